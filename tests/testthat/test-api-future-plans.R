# Row-seeded batches over the plans users run: several chunks per worker,
# multisession, a cluster of R processes and batchtools' local backend, with
# progress relayed from the workers.

cube <- example_mesh("cube")

with_plan <- function(strategy, ..., code) {
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = lib_env())
  old_plan <- future::plan(strategy, ...)
  on.exit({
    future::plan(old_plan)
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
  })
  force(code)
}

test_that("multisession, cluster and batchtools plans reproduce a local run", {
  skip_if_not_installed("future")
  d <- orbit(5, yaw = seq(0, 0.4, by = 0.1))
  local <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 2, seeding = "row",
    seed = c(8, 9), progress = FALSE)
  rec <- recording_handler()
  old <- options(progressr.handlers = list(rec$handler))
  on.exit(options(old))
  file <- tempfile(fileext = ".zcp")
  on.exit(unlink(file), add = TRUE)
  with_plan(future::multisession, workers = 2, code = {
    spread <- drag_coefficient(d, cube, fractions = c(O = 1), seeding = "row", seed = c(8, 9),
      parallel = "future", chunk_size = 2, progress = TRUE, checkpoint = file)
  })
  expect_identical(spread, local)
  expect_equal(max(rec$steps()), 5)
  # The chunks' rows reached the checkpoint as they came back.
  expect_identical(read_checkpoint(file), data.frame(row_id = 1:5, Cd = local))
  with_plan(future::cluster, workers = 2, code = {
    expect_identical(drag_coefficient(d, cube, fractions = c(O = 1), threads = 1,
      seeding = "row", seed = c(8, 9), parallel = "future", progress = FALSE), local)
  })
  skip_if_not_installed("future.batchtools")
  # batchtools keeps its registries under this path (by default ./.future).
  old_cache <- options(future.cache.path = file.path(tempdir(), "future-cache"))
  on.exit(options(old_cache), add = TRUE)
  with_plan(future.batchtools::batchtools_local, code = {
    expect_identical(drag_coefficient(d[4:5, ], cube, fractions = c(O = 1), seeding = "row",
      seed = c(8, 9), row_ids = 4:5, parallel = "future", progress = FALSE), local[4:5])
  })
  expect_error(drag_coefficient(d, cube, fractions = c(O = 1), seeding = "row",
    chunk_size = 2), "used only with parallel = \"future\"", class = "zarn_input_error")
})
