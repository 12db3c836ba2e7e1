# The thread count of a batch: the argument, the option zarn.threads, the
# runtime's default and its thread limit. A batch under batch seeding takes
# one seeding draw per thread from R's generator, so the draw that follows a
# batch tells how many threads it ran with.

cube <- example_mesh("cube")

test_that("the argument, then the option, then the runtime's default set the thread count", {
  runtime <- zarn:::get_max_threads()
  limit <- zarn:::get_thread_limit()
  old <- options(zarn.threads = NULL)
  on.exit(options(old))
  cases <- list(
    list(option = NULL, argument = 3, threads = 3L),
    list(option = 2, argument = NULL, threads = 2L),
    list(option = 2, argument = 1, threads = 1L),
    # By default the cores available, within the runtime's default and
    # limit, and no more than the rows.
    list(option = NULL, argument = NULL, threads = 1L)
  )
  for (case in cases) {
    options(zarn.threads = case$option)
    set.seed(31)
    if (is.null(case$argument)) {
      drag_coefficient(orbit(), cube, fractions = c(O = 1))
    } else {
      drag_coefficient(orbit(), cube, fractions = c(O = 1), threads = case$argument)
    }
    expect_identical(runif(1), draw_after(31, case$threads))
    # The runtime's setting is the caller's again.
    expect_identical(zarn:::get_max_threads(), runtime)
  }
  options(zarn.threads = "many")
  expect_error(drag_coefficient(orbit(), cube, fractions = c(O = 1)),
    "`threads` \\(or the option `zarn.threads`\\) must be", class = "zarn_input_error")
})

test_that("the runtime's thread setting is restored when the batch fails", {
  runtime <- zarn:::get_max_threads()
  set.seed(1)
  expect_error(drag_coefficient(orbit(), file.path(tempdir(), "gone.stl"),
    fractions = c(O = 1), threads = 2), class = "zarn_input_error")
  tiny <- lapply(seq_len(1700), function(i) unit_triangle() * 1e-3 + 0.01 * i / 1700)
  crowded <- write_lines_raw(stl_lines(c(list(rbind(c(-1, -1, -1), c(1, -1, -1),
    c(-1, 1, 1))), tiny)))
  on.exit(unlink(crowded))
  expect_warning(expect_error(drag_coefficient(orbit(), crowded, fractions = c(O = 1),
    threads = 2), class = "zarn_native_error"), class = "zarn_mesh_warning")
  expect_identical(zarn:::get_max_threads(), runtime)
})

test_that("no batch uses more threads than OMP_THREAD_LIMIT allows", {
  # The limit is read when the runtime starts, so it is set for a fresh R.
  out <- run_rscript(c(
    "library(zarn)",
    "cube <- system.file('extdata', 'cube.stl', package = 'zarn')",
    "d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)",
    "cat('limit', zarn:::get_thread_limit(), '\\n')",
    "set.seed(8)",
    "w <- tryCatch(drag_coefficient(d, cube, fractions = c(O = 1), threads = 4),",
    "  zarn_thread_warning = function(w) conditionMessage(w))",
    "cat('warning:', w, '\\n')",
    "set.seed(8)",
    "withCallingHandlers(drag_coefficient(d, cube, fractions = c(O = 1), threads = 4),",
    "  zarn_thread_warning = function(w) invokeRestart('muffleWarning'))",
    "after_capped <- runif(1)",
    "set.seed(8)",
    "drag_coefficient(d, cube, fractions = c(O = 1))",
    "after_default <- runif(1)",
    "set.seed(8)",
    "expected <- runif(3)[3]",
    "cat('capped', identical(after_capped, expected), 'default', identical(after_default, {set.seed(8); runif(2)[2]}), '\\n')"
  ), env = c(OMP_THREAD_LIMIT = "2", OMP_NUM_THREADS = "6"))
  expect_true("limit 2 " %in% out, info = paste(out, collapse = "\n"))
  expect_true(any(grepl("warning: `threads` = 4 exceeds the thread limit of 2 \\(OMP_THREAD_LIMIT\\); using 2 threads", out)),
    info = paste(out, collapse = "\n"))
  expect_true("capped TRUE default TRUE " %in% out, info = paste(out, collapse = "\n"))
})
