# aerodynamics() in a drag-database workflow: one progress report for the
# call counted on every thread, thread defaults from the cores and the work
# items, the flow checks on its conditions and gas, and the inputs carried
# through to the result.

cube <- example_mesh("cube")

without_seconds <- function(r) {
  r <- as.data.frame(r)
  r$seconds <- NULL
  r
}

# Runs the native call and records every report it makes.
reported_engine <- function(X, particles, threads, precision = 0) {
  calls <- list()
  report <- function(done, rows, values) {
    calls[[length(calls) + 1L]] <<- list(done = done, rows = rows, values = values)
  }
  m <- nrow(X)
  Xn <- cbind(as.matrix(X[, 1:6]), 0)
  fr <- matrix(c(1, 0, 0, 0, 0, 0, 0), 7, m)
  out <- with_threads(threads, zarn:::run_engine_C(Xn, fr, cube, 0L, particles, precision,
    c(0, 0, 0, 1, NA), c(5L, 6L), seq_len(m) - 1L, report = report))
  list(values = out, done = vapply(calls, `[[`, 0L, "done"),
    rows = unlist(lapply(calls, `[[`, "rows")))
}

test_that("the counter reaches every block of every row on 1, 3 and 15 threads", {
  d <- orbit(2, yaw = c(0, 0.3))
  # 5 blocks a row (the last one short): 10 work items.
  particles <- 4 * 8192 + 100
  expect_identical(zarn:::engine_progress_steps(2, particles), 10)
  ref <- NULL
  for (threads in c(1L, 3L, 15L)) {
    res <- reported_engine(d, particles, threads)
    expect_identical(res$done[length(res$done)], 10L, info = paste(threads, "threads"))
    expect_false(is.unsorted(res$done, strictly = TRUE))
    expect_length(res$rows, 0L)
    res$values[, match("seconds", zarn:::engine_columns)] <- 0  # thread time
    if (is.null(ref)) ref <- res$values else expect_identical(res$values, ref)
  }
  # A precision target stops rows early: the items skipped count as done.
  res <- reported_engine(d[1, ], 40 * 8192, 3L, precision = 0.05)
  expect_identical(res$done[length(res$done)], 40L)
  expect_lt(res$values[1, 20], 40 * 8192)  # particles run
  # Past a million items the steps are shares of the call.
  expect_identical(zarn:::engine_progress_steps(1000, 1e10), 1e6)
  # A reporter that fails stops the call, and the error reaches the caller.
  fail <- function(done, rows, values) stop("reporter gave up")
  expect_error(with_threads(2L, zarn:::run_engine_C(cbind(as.matrix(d[, 1:6]), 0),
    matrix(c(1, 0, 0, 0, 0, 0, 0), 7, 2), cube, 0L, 1e5, 0, c(0, 0, 0, 1, NA), c(1L, 1L),
    0:1, report = fail)), "reporter gave up")
  expect_identical(nrow(reported_engine(d, 8192, 2L)$values), 2L)
})

test_that("aerodynamics() reports rows through progressr, the same bits on and off", {
  d <- orbit(2, yaw = c(0, 0.3))
  rec <- recording_handler()
  old <- options(progressr.handlers = list(rec$handler))
  on.exit(options(old))
  run <- function(...) {
    aerodynamics(d, cube, fractions = c(O = 1), particles = 3 * 8192, seed = c(1, 2),
      threads = 3, ...)
  }
  on <- run(progress = TRUE)
  steps <- rec$steps()
  expect_equal(steps[length(steps)], 2)
  # One row moves block by block: the call's reporter turns blocks into
  # parts of the row (on one thread, a report before each block).
  ticks <- NULL
  report <- zarn:::engine_reporter(function(amount) ticks <<- c(ticks, amount), 1, 5 * 8192)
  with_threads(1L, zarn:::run_engine_C(cbind(as.matrix(d[1, 1:6]), 0),
    c(1, 0, 0, 0, 0, 0, 0), cube, 0L, 5 * 8192, 0, c(0, 0, 0, 1, NA), c(1L, 2L), 0L, report = report))
  expect_equal(cumsum(ticks), c(0.2, 0.4, 0.6, 0.8, 1))
  rec$clear()
  expect_identical(without_seconds(run(progress = FALSE)), without_seconds(on))
  expect_null(rec$steps())
  # The default follows the option (off in this non-interactive run).
  expect_identical(without_seconds(run()), without_seconds(on))
  expect_null(rec$steps())
  opt <- options(zarn.progress = TRUE)
  run()
  options(opt)
  expect_equal(rev(rec$steps())[1], 2)
  expect_error(run(progress = "yes"), class = "zarn_input_error")
  # The default handler's line counts rows, with parts of a row.
  expect_identical(zarn:::progress_line(0.45, 1, 9), "0.4 of 1 rows, 0:09 elapsed, about 0:11 left")
  expect_identical(zarn:::progress_line(1 - 1e-12, 1, 9), "1 of 1 rows, 0:09 elapsed")
})

test_that("threads default to the cores, capped by rows x blocks, with a warning above", {
  old <- options(zarn.threads = NULL, mc.cores = 2)
  on.exit(options(old))
  one <- orbit(1)
  # One row of 3 blocks on 3 threads starts 3 threads on 2 cores.
  expect_warning(aerodynamics(one, cube, fractions = c(O = 1), particles = 3 * 8192,
    threads = 3, seed = c(1, 1)), "`threads` = 3 starts 3 threads on the 2 cores available",
    class = "zarn_thread_warning")
  # A single block cannot use more than one thread: no warning.
  expect_warning(aerodynamics(one, cube, fractions = c(O = 1), particles = 100, threads = 40,
    seed = c(1, 1)), NA)
  expect_warning(aerodynamics(one, cube, fractions = c(O = 1), particles = 100, seed = c(1, 1)),
    NA)
  # A future worker's default: its share here, all it has elsewhere, never
  # above its work items.
  host <- Sys.info()[["nodename"]]
  expect_identical(zarn:::worker_threads(NULL, 3L, host, 100), 3L)
  expect_identical(zarn:::worker_threads(NULL, 3L, host, 2), 2L)
  expect_identical(zarn:::worker_threads(NULL, 3L, paste0(host, "-elsewhere"), 100),
    as.integer(min(parallelly::availableCores(), zarn:::get_max_threads(),
      zarn:::get_thread_limit())))
  expect_identical(zarn:::worker_threads(5, 3L, host, 100), 5L)
})

test_that("the flow checks run on the conditions and the gas of every row", {
  # Implausible inputs warn (degrees for radians, km/s for m/s), and the
  # option silences them.
  expect_warning(aerodynamics(orbit(1, yaw = 45), cube, fractions = c(O = 1), particles = 100,
    seed = c(1, 1), threads = 1), "radians are expected", class = "zarn_plausibility_warning")
  expect_warning(aerodynamics(transform(orbit(1), U = 400), cube, fractions = c(O = 1), particles = 100,
    seed = c(1, 1), threads = 1), "speeds are in m/s", class = "zarn_plausibility_warning")
  old <- options(zarn.plausibility = FALSE)
  expect_warning(aerodynamics(orbit(1, yaw = 45), cube, fractions = c(O = 1), particles = 100,
    seed = c(1, 1), threads = 1), NA)
  options(old)
  # A speed whose dynamic pressure underflows is refused before anything runs.
  expect_error(aerodynamics(transform(orbit(1), U = 1e-170), cube, fractions = c(O = 1)),
    "underflows", class = "zarn_input_error")
  # A flow far below the thermal speed draws the noise warning.
  old <- options(zarn.plausibility = FALSE)
  expect_warning(aerodynamics(transform(orbit(1), U = 7.5), cube, fractions = c(O = 1),
    particles = 100, seed = c(1, 1), threads = 1), "far below the thermal speed",
    class = "zarn_precision_warning")
  options(old)
  # Argon among seven species passes; its mass, not another's, bounds Ta:
  # the ceiling for a gas of argon alone is above that of hydrogen.
  X <- as.matrix(orbit(2)[, 1:6])
  gas <- cbind(O = c(0.5, 0), O2 = 0, N = 0, N2 = c(0.3, 0), He = 0, H = 0, Ar = c(0.2, 1))
  expect_silent(zarn:::check_flow(X, gas, NULL))
  hot <- X
  hot[, "Ta"] <- 1e13
  suppressWarnings(expect_error(zarn:::check_flow(hot[2, , drop = FALSE],
    gas[2, , drop = FALSE], NULL), NA))
  expect_error(zarn:::check_flow(hot[2, , drop = FALSE],
    cbind(O = 0, O2 = 0, N = 0, N2 = 0, He = 0, H = 1, Ar = 0), NULL), "speed of light",
    class = "zarn_input_error")
})

test_that("extra columns and the gas's x_ columns come back unchanged", {
  d <- data.frame(id = c("a", "b"), orbit(2, yaw = c(0, 0.2)), altitude = c(300L, 400L),
    x_O = c(0.9, 0.5), x_Ar = c(0.1, 0.5), stringsAsFactors = FALSE)
  r <- aerodynamics(d, cube, particles = 5000, seed = c(2, 3), threads = 2)
  expect_identical(as.list(r[names(d)]), as.list(d))
  expect_identical(names(r)[seq_along(d)], names(d))
  # The x_ columns give what a matrix of fractions gives, and the extra
  # columns change no value.
  by_matrix <- aerodynamics(d[, 2:7], cube, particles = 5000, seed = c(2, 3), threads = 2,
    fractions = cbind(O = d$x_O, Ar = d$x_Ar))
  coefs <- setdiff(names(by_matrix), c(names(d), "seconds"))
  expect_identical(r[coefs], by_matrix[coefs])
  # The gas given twice, or a column named like a result, is an error.
  expect_error(aerodynamics(d, cube, fractions = c(O = 1)), "given twice",
    class = "zarn_input_error")
  expect_error(aerodynamics(transform(orbit(1), CD = 1), cube, fractions = c(O = 1)),
    "`CD`, a name of the results", class = "zarn_input_error")
})
