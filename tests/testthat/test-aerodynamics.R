# aerodynamics(): argument checks, the result's layout, reproducibility over
# threads, calls and future workers, and agreement with drag_coefficient().

# The result without the thread time, which is the only value that varies.
values_of <- function(r) {
  r <- as.data.frame(r)
  r$seconds <- NULL
  attributes(r) <- attributes(r)[c("names", "row.names", "class")]
  r
}

test_that("the result holds the inputs, coefficients, errors and diagnostics", {
  cube <- example_mesh("cube")
  d <- orbit(2, yaw = c(0, 0.5))
  r <- aerodynamics(d, cube, fractions = c(O = 0.9, Ar = 0.1), particles = 20000,
    seed = c(3, 4), threads = 2)
  expect_s3_class(r, c("zarn_aerodynamics", "data.frame"))
  expect_identical(names(r)[1:6], names(d))
  coefs <- c("CD", "CL", "CS", "CX", "CY", "CZ", "Cl", "Cm", "Cn")
  expect_true(all(c(coefs, paste0("se_", coefs), "A_ref", "particles", "hit_fraction",
    "hits_per_particle", "trapped", "seconds") %in% names(r)))
  expect_equal(r$particles, c(20000, 20000))
  expect_true(all(r$se_CD > 0 & r$se_CD < 0.05 * r$CD))
  # Face-on the unit cube's shadow is the unit square.
  expect_equal(r$A_ref[1], 1, tolerance = 1e-12)
  # Wind and mesh axes: at yaw 0, CD is CX; at yaw 0.5 it mixes CX and CY.
  expect_identical(r$CD[1], r$CX[1])
  expect_equal(r$CD[2], cos(0.5) * r$CX[2] + sin(0.5) * r$CY[2], tolerance = 1e-12)
  expect_identical(attr(r, "seed"), c(3L, 4L))
  out <- capture.output(print(r))
  expect_match(out[1], "2 conditions")
  expect_true(any(grepl("\u00b1", out)))
  # No rows: no draw from R's generator, an empty frame of the same columns.
  set.seed(1)
  e <- aerodynamics(d[0, ], cube, fractions = c(O = 1))
  expect_identical(runif(1), { set.seed(1); runif(1) })
  expect_identical(names(e), names(r))
  expect_identical(nrow(e), 0L)
})

test_that("the same bits for any thread count and any split of the rows", {
  cube <- example_mesh("cube")
  d <- orbit(3, yaw = c(0, 0.4, -1), pitch = c(0, 0.2, 0.1))
  run <- function(rows, threads, ...) {
    aerodynamics(d[rows, ], cube, fractions = c(O = 0.8, N2 = 0.2), particles = 70000,
      seed = c(11, 12), threads = threads, row_ids = rows, ...)
  }
  all1 <- values_of(run(1:3, 1))
  expect_identical(values_of(run(1:3, 4)), all1)
  split <- rbind(values_of(run(1, 2)), values_of(run(2:3, 3)))
  rownames(split) <- NULL
  expect_identical(split, all1)
  # Seeds from R's generator: set.seed reproduces them.
  set.seed(5)
  a <- aerodynamics(d, cube, fractions = c(O = 1), particles = 5000, threads = 2)
  set.seed(5)
  b <- aerodynamics(d, cube, fractions = c(O = 1), particles = 5000, threads = 3)
  expect_identical(values_of(a), values_of(b))
})

test_that("fractions by row: a matrix of equal rows gives what the vector gives", {
  cube <- example_mesh("cube")
  d <- orbit(2, yaw = c(0, 0.3))
  v <- aerodynamics(d, cube, fractions = c(O = 0.7, Ar = 0.3), particles = 5000,
    seed = c(1, 1), threads = 2)
  m <- aerodynamics(d, cube, fractions = data.frame(Ar = c(0.3, 0.3), O = 0.7),
    particles = 5000, seed = c(1, 1), threads = 2)
  expect_identical(values_of(m), values_of(v))
  # A row of pure argon differs from pure oxygen.
  m2 <- aerodynamics(d, cube, fractions = cbind(O = c(1, 0), Ar = c(0, 1)),
    particles = 5000, seed = c(1, 1), threads = 2)
  expect_false(identical(m2$CD[1], m2$CD[2]))
})

test_that("a precision target stops at a block boundary", {
  cube <- example_mesh("cube")
  r <- aerodynamics(orbit(1), cube, fractions = c(O = 1), precision = 0.004,
    seed = c(2, 2), threads = 2)
  expect_equal(r$particles %% 8192, 0)
  expect_lte(r$se_CD / r$CD, 0.004)
  capped <- aerodynamics(orbit(1), cube, fractions = c(O = 1), precision = 1e-6,
    particles = 70000, seed = c(2, 2), threads = 2)
  expect_identical(capped$particles, 70000)
})

test_that("arguments are checked up front, naming the argument", {
  cube <- example_mesh("cube")
  d <- orbit(2)
  bad <- list(
    list(fractions = c(Xe = 1), arg = "fractions"),
    list(fractions = 1:6, arg = "fractions"),
    list(fractions = matrix(1, 3, 1, dimnames = list(NULL, "O")), arg = "fractions"),
    list(fractions = cbind(O = c(1, 0)), arg = "fractions"),
    list(fractions = cbind(O = c(1, -1)), arg = "fractions"),
    list(particles = 0, arg = "particles"),
    list(particles = 1.5, arg = "particles"),
    list(precision = 1, arg = "precision"),
    list(precision = c(0.1, 0.2), arg = "precision"),
    list(reference = list(area = -1), arg = "reference"),
    list(reference = list(point = c(0, 0)), arg = "reference"),
    list(reference = list(centre = c(0, 0, 0)), arg = "reference"),
    list(reference = 3, arg = "reference"),
    list(row_ids = c(1, 1), arg = "row_ids"),
    list(seed = -1, arg = "seed"),
    list(parallel = "cluster", arg = "parallel"),
    list(threads = 0, arg = "threads")
  )
  for (case in bad) {
    args <- modifyList(list(conditions = d, mesh = cube, fractions = c(O = 1)),
      case[names(case) != "arg"])
    err <- expect_error(do.call(aerodynamics, args), class = "zarn_input_error")
    expect_identical(err$argument, case$arg)
  }
  err <- expect_error(aerodynamics(transform(d, epsilon = 2), cube, fractions = c(O = 1)),
    class = "zarn_input_error")
  expect_identical(err$argument, "conditions")
  expect_error(aerodynamics(d, cube), class = "zarn_input_error")
  expect_error(aerodynamics(d, fractions = c(O = 1)), class = "zarn_input_error")
})

test_that("at yaw 0 on the sphere CD agrees with drag_coefficient() within the joint error", {
  sphere <- example_mesh("sphere")
  d <- orbit(1)
  area <- projected_area(sphere)
  set.seed(3)
  lib <- drag_coefficient(d, sphere, fractions = c(O = 1), seeding = "row", threads = 1)
  eng <- aerodynamics(d, sphere, fractions = c(O = 1), reference = list(area = area),
    seed = c(8, 9))
  # Both run 1e6 particles of the same physics: the library's sample has the
  # engine's standard error.
  joint <- sqrt(2) * eng$se_CD
  expect_lt(abs(eng$CD - lib), 4 * joint)
  # Lift and side force vanish by symmetry.
  expect_lt(abs(eng$CL), 4 * eng$se_CL)
  expect_lt(abs(eng$CS), 4 * eng$se_CS)
})

test_that("a two-worker multisession plan reproduces a local run", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = lib_env())
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit({
    future::plan(old_plan)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  })
  d <- orbit(3, yaw = c(0, 0.4, 0.8))
  cube <- example_mesh("cube")
  local <- aerodynamics(d, cube, fractions = c(O = 1, Ar = 0.1), particles = 30000,
    seed = c(4, 5), threads = 3)
  spread <- aerodynamics(d, cube, fractions = c(O = 1, Ar = 0.1), particles = 30000,
    seed = c(4, 5), threads = 1, parallel = "future")
  expect_identical(values_of(spread), values_of(local))
  # The workers relay their progress: the report reaches every row, and
  # the values stay the same. A worker's default is its share of the cores.
  rec <- recording_handler()
  old <- options(progressr.handlers = list(rec$handler))
  reported <- aerodynamics(d, cube, fractions = c(O = 1, Ar = 0.1), particles = 30000,
    seed = c(4, 5), parallel = "future", progress = TRUE)
  options(old)
  expect_equal(rev(rec$steps())[1], 3)
  expect_identical(values_of(reported), values_of(local))
})
