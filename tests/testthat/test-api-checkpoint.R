# Checkpoints: a row-seeded batch appends its finished rows to a file and a
# re-run with the file computes only the rest, with the values of an
# uninterrupted run.

cube <- example_mesh("cube")

test_that("a batch killed mid-way and resumed equals the uninterrupted run bit for bit", {
  skip_if_not_installed("processx")
  dir <- tempfile("zarn-ckpt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "batch.zcp")
  script <- file.path(dir, "run.R")
  d <- orbit(16, yaw = seq(0, 0.75, by = 0.05))
  saveRDS(d, file.path(dir, "d.rds"))
  writeLines(c(
    "library(zarn)",
    sprintf("d <- readRDS('%s')", file.path(dir, "d.rds")),
    sprintf("drag_coefficient(d, '%s', fractions = c(O = 0.7, N2 = 0.3), threads = 2,", cube),
    sprintf("  seeding = 'row', seed = c(123, 456), checkpoint = '%s', progress = FALSE)", file)
  ), script)
  p <- processx::process$new(rscript(), script, env = c("current", R_LIBS = lib_env()))
  # Kill it once a few rows are in the file, while the rest is running.
  deadline <- Sys.time() + 120
  rows_in_file <- function() if (file.exists(file)) length(readLines(file, warn = FALSE)) - 3L else 0L
  while (rows_in_file() < 4L && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(p$is_alive())
  p$kill()  # SIGKILL
  p$wait()
  done <- rows_in_file()
  expect_gte(done, 4L)
  expect_lt(done, 16L)

  resumed <- drag_coefficient(d, cube, fractions = c(O = 0.7, N2 = 0.3), threads = 3,
    seeding = "row", seed = c(123, 456), checkpoint = file, progress = FALSE)
  whole <- drag_coefficient(d, cube, fractions = c(O = 0.7, N2 = 0.3), threads = 1,
    seeding = "row", seed = c(123, 456), progress = FALSE)
  expect_identical(resumed, whole)
  expect_identical(read_checkpoint(file), data.frame(row_id = 1:16, Cd = whole))
  # A complete file gives the values without running a row.
  expect_identical(drag_coefficient(d, cube, fractions = c(O = 0.7, N2 = 0.3),
    seeding = "row", checkpoint = file, progress = FALSE), whole)
})

test_that("a checkpoint of other inputs, seed or mesh is refused", {
  file <- tempfile(fileext = ".zcp")
  on.exit(unlink(file))
  d <- orbit(2, yaw = c(0, 0.2))
  run <- function(...) {
    args <- modifyList(list(conditions = d, mesh = cube, fractions = c(O = 1), threads = 2,
      seeding = "row", seed = c(1, 2), checkpoint = file, progress = FALSE), list(...))
    do.call(drag_coefficient, args)
  }
  first <- run()
  cases <- list(
    list(args = list(seed = c(1, 3)), message = "seed words 1 2, not with `seed` = c\\(1, 3\\)"),
    list(args = list(mesh = example_mesh("satellite")), message = "another mesh"),
    list(args = list(conditions = transform(d, Ta = c(1000, 900))),
      message = "holds row 2 with other inputs"),
    list(args = list(fractions = c(O = 1, He = 0.1)), message = "holds rows 1 and 2 with other inputs"),
    list(args = list(seeding = "batch", seed = NULL), message = "used only with seeding = \"row\"")
  )
  for (case in cases) {
    expect_error(do.call(run, case$args), case$message, class = "zarn_input_error")
  }
  # seed = NULL takes the file's seed words.
  expect_identical(run(seed = NULL), first)
  writeLines("something else", file)
  expect_error(run(), "is not a checkpoint of zarn", class = "zarn_input_error")
})

test_that("a design split into jobs gives the values of one run", {
  expect_identical(split_design(7, jobs = 3), list(1:2, 3:4, 5:7))
  expect_identical(split_design(orbit(5), rows_per_job = 2), list(1L, 2:3, 4:5))
  expect_identical(split_design(2, jobs = 5), list(1L, 2L))
  expect_error(split_design(5), "either `jobs` or `rows_per_job`", class = "zarn_input_error")
  d <- orbit(3, yaw = c(0, 0.3, 0.6))
  dir <- tempfile("zarn-jobs-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ids <- split_design(d, jobs = 2)
  for (j in seq_along(ids)) {
    drag_coefficient(d[ids[[j]], ], cube, fractions = c(O = 1), threads = 1, seeding = "row",
      seed = c(5, 6), row_ids = ids[[j]], checkpoint = file.path(dir, paste0("job", j)),
      progress = FALSE)
  }
  whole <- drag_coefficient(d, cube, fractions = c(O = 1), threads = 2, seeding = "row",
    seed = c(5, 6), progress = FALSE)
  expect_identical(read_checkpoint(file.path(dir, paste0("job", 1:2)))$Cd, whole)
})
