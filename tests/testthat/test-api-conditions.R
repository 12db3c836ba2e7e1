# The flows drag_coefficient() accepts: the range a sample can resolve in
# double precision (refused outside it, a warning where the estimate is
# noise), fractions far from 1, implausible inputs (a classed warning), and
# messages that show the offending value as it is.

cube <- example_mesh("cube")

# The first condition of class `class` that drag_coefficient() signals, or
# NULL; the batch stops there, so no sample runs for a failing case. Other
# warnings are muffled.
first_condition <- function(class, conditions, fractions = c(O = 1), ...) {
  handlers <- list(function(e) e)
  names(handlers) <- class
  do.call(tryCatch, c(list(quote(withCallingHandlers({
    drag_coefficient(conditions, cube, fractions = fractions, threads = 2, ...)
    NULL
  }, warning = function(w) if (!inherits(w, class)) invokeRestart("muffleWarning")))),
  handlers))
}

test_that("messages quote strings and show every digit that tells a value apart", {
  two <- orbit(2)
  cases <- list(
    list(args = list(model = "Maxwell "), pattern = "got character \"Maxwell \"\\.$"),
    list(args = list(seeding = "row\n"), pattern = "got character \"row\\\\n\"\\.$"),
    list(args = list(conditions = transform(two, epsilon = c(0, 1 + 1e-12))),
      pattern = "row 2 holds 1.000000000001\\.$"),
    list(args = list(conditions = transform(two, Ts = c(300, -1e-300))),
      pattern = "row 2 holds -1e-300\\.$"),
    list(args = list(threads = 2.000001), pattern = "got numeric 2.000001\\.$"),
    list(args = list(fractions = c(O = 1, N2 = -0.1 - 1e-15)),
      pattern = "N2 is -0.100000000000001\\.$"),
    list(args = list(verbose = NA_character_), pattern = "got character NA\\.$")
  )
  for (case in cases) {
    args <- utils::modifyList(list(conditions = two, mesh = cube, fractions = c(O = 1)),
      case$args)
    err <- tryCatch(do.call(drag_coefficient, args), zarn_input_error = function(e) e)
    expect_s3_class(err, "zarn_input_error")
    expect_match(conditionMessage(err), case$pattern)
  }
})

test_that("fractions far from 1 are scaled by their largest; ordinary ones reach the library as given", {
  leo <- orbit()
  run <- function(fractions) {
    set.seed(12)
    drag_coefficient(leo, cube, fractions = fractions, threads = 1)
  }
  # Only the ratios matter: each pair gives the same bits.
  expect_identical(run(c(O = 1e-320)), run(c(O = 1)))
  expect_identical(run(c(O = 1e308, N2 = 1e308)), run(c(O = 1, N2 = 1)))
  expect_identical(run(c(O = 3e-150, He = 1.5e-150)), run(c(O = 1, He = 0.5)))
  # Ordinary fractions are not rescaled: the checked call gives the raw
  # entry's bits for the same six numbers (a division by the largest would
  # change the last bits).
  set.seed(12)
  raw <- raw_batch(as.matrix(leo), c(0.8, 0, 0, 0.2, 0, 0))
  expect_identical(run(c(O = 0.8, N2 = 0.2)), raw)
  set.seed(12)
  raw_small <- raw_batch(as.matrix(leo), c(2e-90, 0, 0, 3e-91, 0, 0))
  expect_identical(run(c(O = 2e-90, N2 = 3e-91)), raw_small)
  expect_true(is.finite(raw_small))
})

test_that("speeds and temperatures outside what a sample resolves are refused with the reason", {
  leo <- orbit(2)
  cases <- list(
    list(column = "U", values = c(7500, 1e-160),
      pattern = "`conditions\\$U` \\(speed, m/s\\) must be at least 4.8e-149 m/s for this gas: below it the dynamic pressure 1/2 rho U\\^2 underflows.*row 2 holds 1e-160\\."),
    list(column = "U", values = c(1e300, 7500),
      pattern = "must be below the speed of light, 299792458 m/s.*row 1 holds 1e\\+300\\."),
    list(column = "U", values = c(299792458, 3e8),
      pattern = "rows 1 and 2 hold 299792458 and 3e\\+08\\."),
    list(column = "Ta", values = c(1e300, 1000),
      pattern = "`conditions\\$Ta` .* must be below 8.6e\\+13 K for this gas: above it the most probable thermal speed of O, sqrt\\(2 k T / m\\), exceeds the speed of light"),
    list(column = "Ts", values = c(300, 1e15),
      pattern = "`conditions\\$Ts` .* must be below 8.6e\\+13 K"),
    list(column = "Ta", values = c(1e-300, 1000),
      pattern = "must be at least 8.1e-286 K: below it 2 k T underflows")
  )
  for (case in cases) {
    d <- leo
    d[[case$column]] <- case$values
    err <- first_condition("zarn_input_error", d)
    expect_s3_class(err, "zarn_input_error")
    expect_identical(err$argument, "conditions")
    expect_match(conditionMessage(err), case$pattern)
  }
  # The lightest species present sets the temperature bound: 1e13 K is
  # within it for O alone, beyond it once H is present.
  d <- transform(leo, Ta = c(1e13, 1000))
  expect_error(suppressWarnings(zarn:::check_flow(as.matrix(d), c(1, 0, 0, 0, 0, 0), NULL)),
    NA)
  err <- first_condition("zarn_input_error", d, fractions = c(O = 1, H = 1e-6))
  expect_match(conditionMessage(err), "below 5.4e\\+12 K .* thermal speed of H")
})

test_that("a flow far below the thermal speed warns with the expected relative error", {
  w <- first_condition("zarn_precision_warning", transform(orbit(2), U = c(7500, 1e-3)))
  expect_s3_class(w, "zarn_precision_warning")
  expect_identical(w$rows, 2L)
  expect_match(conditionMessage(w), paste0("`conditions\\$U` is far below the thermal ",
    "speed of the gas in row 2 \\(U / sqrt\\(2 k Ta / m\\) = 9.81e-07\\).*relative ",
    "standard error of about 102000 %\\."))
  # The estimate against the scatter of 8 samples at 30 m/s (estimate 3.4 %):
  # within a factor of 3 either way.
  slow <- transform(orbit(8), U = 30)
  set.seed(4)
  cd <- suppressWarnings(drag_coefficient(slow, cube, fractions = c(O = 1), seeding = "row"))
  estimate <- sqrt(2.7613e-23 * 1000 / 2.65676e-26) / (30 * 1000)
  expect_gt(sd(cd) / mean(cd), estimate / 3)
  expect_lt(sd(cd) / mean(cd), estimate * 3)
})

test_that("implausible inputs draw a classed warning; a normal design does not", {
  leo <- orbit(2)
  cases <- list(
    list(column = "yaw", values = c(0, 45), rows = 2L, pattern = "radians are expected"),
    list(column = "pitch", values = c(-7, 0), rows = 1L, pattern = "exceeds a full turn"),
    list(column = "U", values = c(7.5, 7.8), rows = 1:2,
      pattern = "outside the usual 500 to 20,000 m/s: speeds are in m/s .*rows 1 and 2 hold 7.5 and 7.8"),
    list(column = "U", values = c(7500, 25000), rows = 2L, pattern = "row 2 holds 25000"),
    list(column = "Ts", values = c(27, 300), rows = 1L,
      pattern = "outside the usual 50 to 5,000 K: temperatures are in kelvin"),
    list(column = "Ta", values = c(1000, 6000), rows = 2L, pattern = "row 2 holds 6000")
  )
  for (case in cases) {
    d <- leo
    d[[case$column]] <- case$values
    w <- first_condition("zarn_plausibility_warning", d)
    expect_s3_class(w, "zarn_plausibility_warning")
    expect_identical(w$column, case$column)
    expect_identical(w$rows, case$rows)
    expect_match(conditionMessage(w), case$pattern)
    expect_match(conditionMessage(w), "options\\(zarn.plausibility = FALSE\\)")
    old <- options(zarn.plausibility = FALSE)
    expect_null(tryCatch({
      zarn:::warn_implausible(as.matrix(d), NULL)
      NULL
    }, warning = function(w) w))
    options(old)
  }
  # A drag database over a low-orbit envelope: every corner is plausible.
  design <- expand.grid(U = c(6800, 8000), Ts = c(100, 600), Ta = c(400, 2500),
    yaw = c(-pi, 2 * pi), pitch = c(-pi / 2, pi / 2))
  expect_null(tryCatch({
    zarn:::warn_implausible(as.matrix(design), NULL)
    zarn:::check_flow(as.matrix(design), c(0.8, 0, 0, 0.2, 0, 0), NULL)
    NULL
  }, warning = function(w) w))
})
