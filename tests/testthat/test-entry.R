# The raw entry point .C("zarn_R"): seeding from R's generator, the cyclic
# division of rows among the per-thread generators, progress lines, errors.

leo <- function(n = 1, yaw = 0, pitch = 0, eps = 0) {
  cbind(U = rep(7500, n), Ts = 300, Ta = 1000, yaw = yaw, pitch = pitch, p1 = eps)
}

test_that("an empty batch takes one seeding draw per thread and writes nothing", {
  for (threads in c(1L, 3L)) {
    set.seed(11)
    res <- with_threads(threads, .C("zarn_R", m = 0L, X = double(0), fractions = double(6),
      mesh_file = "does-not-matter.stl", model = 0L, verbose = 1L, Cd_out = 42,
      PACKAGE = "zarn"))
    after <- runif(1)
    set.seed(11)
    expected <- runif(threads + 1L)[threads + 1L]
    expect_identical(after, expected)
    expect_identical(res$Cd_out, 42)
  }
  expect_silent(with_threads(2L, .C("zarn_R", m = 0L, X = double(0), fractions = double(6),
    mesh_file = "x", model = 0L, verbose = 1L, Cd_out = double(0), PACKAGE = "zarn")))
})

test_that("rows are divided cyclically, row i on generator i mod T", {
  X <- leo(3, eps = c(0, 0.5, 1))
  set.seed(5)
  two <- raw_batch(X, threads = 2L)
  # Generator 0 of the two-thread batch is seeded from R's first draw and
  # computes rows 0 and 2 in turn; a one-thread batch from the same state
  # does exactly that.
  set.seed(5)
  one <- raw_batch(X[c(1, 3), , drop = FALSE], threads = 1L)
  expect_identical(two[c(1, 3)], one)
  # Generator 1 is seeded from R's second draw.
  set.seed(5)
  invisible(runif(1))
  one_b <- raw_batch(X[2, , drop = FALSE], threads = 1L)
  expect_identical(two[2], one_b)
})

test_that("the same seed and thread count reproduce a batch; another thread count does not", {
  X <- leo(2)
  set.seed(99); a <- raw_batch(X, threads = 2L)
  set.seed(99); b <- raw_batch(X, threads = 2L)
  set.seed(99); c1 <- raw_batch(X, threads = 1L)
  expect_identical(a, b)
  expect_true(all(is.finite(a)))
  expect_false(identical(a, c1))
})

test_that("more threads than rows leave the extra workers idle", {
  X <- leo(2)
  set.seed(3); four <- raw_batch(X, threads = 4L)
  set.seed(3); u <- runif(4)
  set.seed(3); first <- raw_batch(X[1, , drop = FALSE], threads = 1L)
  expect_identical(four[1], first)
})

test_that("worker 0 prints a progress line after each of its rows", {
  set.seed(1)
  out <- capture.output(res <- raw_batch(leo(3), verbose = 1L, threads = 1L))
  expect_identical(out, c("i = 1 (of 3)", "i = 2 (of 3)", "i = 3 (of 3)"))
  set.seed(1)
  out <- capture.output(res <- raw_batch(leo(10), verbose = 1L, threads = 4L))
  expect_identical(out, c("i = 1 (of 10)", "i = 5 (of 10)", "i = 9 (of 10)"))
  set.seed(1)
  expect_identical(capture.output(res <- raw_batch(leo(2), verbose = 0L, threads = 2L)), character(0))
})

test_that("Maxwell and DRIA read only six columns", {
  X6 <- leo(1, eps = 0.3)
  X7 <- cbind(X6, p2 = 123)
  for (model in 0:1) {
    set.seed(8); a <- raw_batch(X6, model = model)
    set.seed(8); b <- raw_batch(X7, model = model)
    expect_identical(a, b)
  }
})

test_that("fatal conditions reach R with their exact message and the session goes on", {
  set.seed(2)
  expect_error(raw_batch(leo(3), mesh = file.path(tempdir(), "no-such-mesh.stl"), threads = 2L),
    "Mesh File does not exist\n", fixed = TRUE)

  # 1,700 tiny triangles inside one cell: 5,100 stage-one entries.
  tiny <- lapply(seq_len(1700), function(i) {
    rbind(c(0, 0, 0), c(1e-3, 0, 0), c(0, 1e-3, 0)) + 0.01 * i / 1700
  })
  frame <- list(rbind(c(-1, -1, -1), c(1, -1, -1), c(-1, 1, 1)))
  crowded <- write_stl(c(frame, tiny))
  set.seed(2)
  expect_error(raw_batch(leo(2), mesh = crowded, threads = 2L),
    "MAXFACETS is too low! Increase its value!\n", fixed = TRUE)

  set.seed(4); after_errors <- raw_batch(leo(1))
  set.seed(4); again <- raw_batch(leo(1))
  expect_identical(after_errors, again)
  expect_true(is.finite(after_errors))
})

test_that("a malformed mesh file is a fatal condition naming the file and line", {
  path <- tempfile(fileext = ".stl")
  writeLines(c("solid x", "facet normal 0 0 1", "outer loop", "vertex 0 0 0",
    "vertex 1 0", "vertex 0 1 0", "endloop", "endfacet", "endsolid x"), path)
  set.seed(2)
  expect_error(raw_batch(leo(1), mesh = path),
    sprintf("Mesh file %s is malformed: line 5", path), fixed = TRUE)
})
