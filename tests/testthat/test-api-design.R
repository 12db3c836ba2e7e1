# Design tables as users bring them: extra columns, a gas per row, results
# with their inputs, and the default thread count.

cube <- example_mesh("cube")

test_that("a gas per row equals separate calls under row seeding", {
  d <- orbit(4, yaw = c(0, 0.2, 0.4, 0.6))
  gas <- rbind(c(O = 1, N2 = 0), c(O = 0.5, N2 = 0.5), c(O = 1, N2 = 0), c(O = 0.2, N2 = 0.8))
  by_columns <- cbind(d, x_O = gas[, "O"], x_N2 = gas[, "N2"], altitude = c(300, 350, 400, 450))
  set.seed(1)
  one <- drag_coefficient(by_columns, cube, threads = 2, seeding = "row", seed = c(3, 4))
  two <- drag_coefficient(d, cube, fractions = gas, threads = 3, seeding = "row", seed = c(3, 4))
  separate <- vapply(1:4, function(i) drag_coefficient(d[i, ], cube, fractions = gas[i, ],
    threads = 1, seeding = "row", seed = c(3, 4), row_ids = i), 0)
  expect_identical(one, separate)
  expect_identical(two, separate)
  # Six unnamed columns are the species in order.
  expect_identical(drag_coefficient(d, cube, fractions = cbind(gas[, 1], 0, 0, gas[, 2], 0, 0),
    threads = 2, seeding = "row", seed = c(3, 4)), separate)
})

test_that("the composition is checked per row and argon only where the species include it", {
  d <- orbit(2)
  cases <- list(
    list(args = list(conditions = cbind(d, x_O = 1), fractions = c(O = 1)), message = "the gas is given twice"),
    list(args = list(conditions = cbind(d, x_O = 1, x_Ar = 0.1)), message = "`x_Ar` of unknown species"),
    list(args = list(fractions = rbind(c(O = 1), c(O = -1))), message = "must not be negative; row 2", rows = 2L),
    list(args = list(conditions = cbind(d, x_O = c(0, 1))), message = "all zero in row 1", rows = 1L),
    list(args = list(fractions = matrix(1, 3, 6)), message = "has 3 rows; a matrix of fractions needs one row per condition \\(2\\)"),
    list(args = list(fractions = cbind(O = c(1, 1), Ar = 1)), message = "names unknown species `Ar`")
  )
  for (case in cases) {
    args <- modifyList(list(conditions = d, mesh = cube, fractions = NULL, progress = FALSE), case$args)
    if (is.null(case$args$fractions)) args["fractions"] <- list(NULL)
    err <- tryCatch(do.call(drag_coefficient, args), zarn_input_error = function(e) e)
    expect_s3_class(err, "zarn_input_error")
    expect_match(conditionMessage(err), case$message)
    expect_identical(err$rows, case$rows)
  }
  seven <- names(zarn:::species_masses)
  comp <- zarn:::resolve_composition(cbind(d, x_Ar = 1, x_O = c(0, 1)), NULL, seven)
  expect_identical(comp[, "Ar"], c(1, 1))
  expect_identical(comp[, "O"], c(0, 1))
  expect_identical(dim(comp), c(2L, 7L))
})

test_that("details give the inputs, extra columns unchanged, the area and the mean mass", {
  d <- cbind(orbit(3, yaw = c(0, 0.3, 0)), id = c("a", "b", "c"), altitude = c(250, 300, 350))
  fr <- c(O = 0.6, N2 = 0.3, He = 0.1)
  set.seed(9)
  out <- drag_coefficient(d, cube, fractions = fr, threads = 2, details = TRUE)
  set.seed(9)
  expect_identical(out$Cd, drag_coefficient(d, cube, fractions = fr, threads = 2))
  expect_identical(out[names(d)], d)
  # The area of the flow velocity at the row's speed: the unit velocity of
  # projected_area() gives it up to the rounding of the direction.
  expect_equal(out$projected_area, projected_area(cube, yaw = d$yaw, pitch = d$pitch),
    tolerance = 1e-12)
  m <- zarn:::species_masses
  expect_equal(out$mean_mass, rep((0.6 * m[["O"]] + 0.3 * m[["N2"]] + 0.1 * m[["He"]]), 3))
  expect_identical(names(out), c(names(d), "Cd", "projected_area", "mean_mass"))
  # Extra columns do not change a value.
  set.seed(9)
  expect_identical(drag_coefficient(d[, 1:6], cube, fractions = fr, threads = 2), out$Cd)
  empty <- drag_coefficient(d[0, ], cube, fractions = fr, details = TRUE)
  expect_identical(nrow(empty), 0L)
})

test_that("threads default to the cores available, never above the rows", {
  cores <- parallelly::availableCores()
  old <- options(zarn.threads = NULL, mc.cores = NULL)
  on.exit(options(old))
  set.seed(31)
  drag_coefficient(orbit(2), cube, fractions = c(O = 1))
  expect_identical(runif(1), draw_after(31, 2L))
  # Above the cores available (here two, by the option parallelly reads) a
  # warning; not when the rows keep the threads within the cores.
  options(mc.cores = 2)
  expect_warning(drag_coefficient(orbit(3), cube, fractions = c(O = 1), threads = 3),
    "`threads` = 3 starts 3 threads on the 2 cores available", class = "zarn_thread_warning")
  expect_warning(drag_coefficient(orbit(2), cube, fractions = c(O = 1), threads = 40), NA)
  # Under batch seeding forty generators are still drawn for two rows.
  set.seed(31)
  drag_coefficient(orbit(2), cube, fractions = c(O = 1), threads = 40)
  expect_identical(runif(1), draw_after(31, 40L))
})

test_that("a model per row gives the values of one call per model under row seeding", {
  d <- orbit(3, yaw = c(0, 0.2, 0.4))
  mixed <- data.frame(d[1:5], model = c("maxwell", "cll", "dria"), epsilon = c(0.2, NA, NA),
    alpha = c(NA, NA, 0.9), alpha_n = c(NA, 0.5, NA), sigma_t = c(NA, 0.8, NA))
  out <- drag_coefficient(mixed, cube, fractions = c(O = 1), threads = 2, seeding = "row",
    seed = c(1, 1), details = TRUE, progress = FALSE)
  one <- function(i, model, params) {
    drag_coefficient(cbind(d[i, 1:5], params), cube, model, c(O = 1), threads = 1,
      seeding = "row", seed = c(1, 1), row_ids = i, progress = FALSE)
  }
  expect_identical(out$Cd, c(one(1, "maxwell", data.frame(epsilon = 0.2)),
    one(2, "cll", data.frame(alpha_n = 0.5, sigma_t = 0.8)),
    one(3, "dria", data.frame(alpha = 0.9))))
  expect_identical(out$model, mixed$model)
  cases <- list(
    list(args = list(details = FALSE), message = "a model per row needs details = TRUE"),
    list(args = list(model = "dria"), message = "the model is given twice"),
    list(args = list(conditions = transform(mixed, alpha = c(NA, NA, 2))),
      message = "must lie in \\[0, 1\\] under the DRIA model; row 3 holds 2", rows = 3L),
    list(args = list(conditions = transform(mixed, model = c("maxwell", "cll", "specular"))),
      message = "`conditions\\$model`: each model must be one of .* \\(row 3\\)", rows = 3L)
  )
  for (case in cases) {
    args <- modifyList(list(conditions = mixed, mesh = cube, fractions = c(O = 1),
      details = TRUE, progress = FALSE), case$args)
    err <- tryCatch(do.call(drag_coefficient, args), zarn_input_error = function(e) e)
    expect_s3_class(err, "zarn_input_error")
    expect_match(conditionMessage(err), case$message)
    expect_identical(err$rows, case$rows)
  }
})
