# One progress report per batch: the rows-done counter that the native batch
# hands to R's thread, its callback's safety, and the reports drag_coefficient()
# makes through progressr.

cube <- example_mesh("cube")

# Runs the reporting entry and records every call of its callback.
reported_batch <- function(X, threads, row_index = NULL, seed = NULL) {
  calls <- list()
  report <- function(done, rows, values) {
    calls[[length(calls) + 1L]] <<- list(done = done, rows = rows, values = values)
  }
  Cd <- with_threads(threads, zarn:::run_batch_native(X, c(1, 0, 0, 0, 0, 0), cube, 0L, 0L,
    row_index, seed, report))
  list(Cd = Cd, calls = calls)
}

test_that("the counter reaches every row on any thread count, each row reported once", {
  X <- as.matrix(orbit(5, yaw = seq(0, 0.4, length.out = 5)))
  for (threads in c(1L, 3L, 15L)) {
    set.seed(5)
    res <- reported_batch(X, threads)
    set.seed(5)
    expect_identical(res$Cd, raw_batch(X, threads = threads))
    done <- vapply(res$calls, `[[`, 0L, "done")
    rows <- unlist(lapply(res$calls, `[[`, "rows"))
    expect_identical(done[length(done)], 5L, info = paste(threads, "threads"))
    expect_false(is.unsorted(done, strictly = TRUE))
    expect_identical(sort(rows), 1:5)
    # The values handed over are those returned.
    values <- unlist(lapply(res$calls, `[[`, "values"))
    expect_identical(values[order(rows)], res$Cd)
  }
  # Row seeding through the same entry gives the row-seeded values.
  res <- reported_batch(X, 3L, row_index = 0:4, seed = c(7L, 9L))
  expect_identical(res$Cd, with_threads(2L, zarn:::run_rows_C(X, c(1, 0, 0, 0, 0, 0), cube,
    0L, 0L, 0:4, c(7L, 9L))))
})

test_that("a callback that fails stops the batch and the error reaches the caller", {
  X <- as.matrix(orbit(6))
  runtime <- zarn:::get_max_threads()
  calls <- 0L
  fail <- function(done, rows, values) {
    calls <<- calls + 1L
    stop("callback gave up")
  }
  expect_error(with_threads(2L, zarn:::run_batch_native(X, c(1, 0, 0, 0, 0, 0), cube, 0L, 0L,
    NULL, NULL, fail)), "callback gave up")
  expect_identical(calls, 1L)
  expect_identical(zarn:::get_max_threads(), runtime)
  # A condition handled by an exiting handler of the caller unwinds the
  # batch as well; the session goes on and the next batch runs normally.
  warn <- function(done, rows, values) warning("from the callback")
  got <- tryCatch(zarn:::run_batch_native(X, c(1, 0, 0, 0, 0, 0), cube, 0L, 0L, NULL, NULL,
    warn), warning = function(w) conditionMessage(w))
  expect_identical(got, "from the callback")
  expect_length(reported_batch(X[1:2, ], 2L)$Cd, 2L)
})

test_that("drag_coefficient() reports the whole batch through progressr, and only when asked", {
  d <- orbit(4, yaw = c(0, 0.1, 0.2, 0.3))
  rec <- recording_handler()
  old <- options(progressr.handlers = list(rec$handler))
  on.exit(options(old))
  set.seed(2)
  with_progress <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 3, progress = TRUE)
  expect_equal(rev(rec$steps())[1], 4)
  set.seed(2)
  rec$clear()
  expect_identical(drag_coefficient(d, cube, fractions = c(O = 1), threads = 3,
    progress = FALSE), with_progress)
  expect_null(rec$steps())
  # The default follows the option, and it is off in this non-interactive run.
  withr_opt <- options(zarn.progress = TRUE)
  set.seed(2)
  drag_coefficient(d[1:2, ], cube, fractions = c(O = 1), threads = 2)
  options(withr_opt)
  expect_equal(rev(rec$steps())[1], 2)
  expect_error(drag_coefficient(d, cube, fractions = c(O = 1), progress = NA),
    "`progress` \\(or the option `zarn.progress`\\) must be TRUE or FALSE", class = "zarn_input_error")
})

test_that("the default report shows rows done, elapsed time and the time left", {
  expect_identical(zarn:::progress_line(0L, 10L, 0), "0 of 10 rows, 0:00 elapsed")
  expect_identical(zarn:::progress_line(4L, 10L, 80), "4 of 10 rows, 1:20 elapsed, about 2:00 left")
  expect_identical(zarn:::progress_line(10L, 10L, 3725), "10 of 10 rows, 1:02:05 elapsed")
  out <- capture.output(type = "message", {
    old <- options(progressr.handlers = NULL)
    on.exit(options(old))
    set.seed(1)
    drag_coefficient(orbit(2), cube, fractions = c(O = 1), threads = 2, progress = TRUE)
  })
  expect_match(paste(out, collapse = ""), "2 of 2 rows, [0-9]+:[0-9]{2} elapsed")
})

test_that("verbose prints the library's lines unchanged, with or without the report", {
  d <- orbit(10)
  for (progress in c(FALSE, TRUE)) {
    set.seed(4)
    out <- capture.output(v <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 4,
      verbose = TRUE, progress = progress), type = "output")
    expect_identical(out, c("i = 1 (of 10)", "i = 5 (of 10)", "i = 9 (of 10)"))
  }
  set.seed(4)
  expect_identical(v, raw_batch(as.matrix(d), threads = 4))
})
