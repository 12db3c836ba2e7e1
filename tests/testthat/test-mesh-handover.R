# The mesh of a call goes to the library in memory, read once: every value
# must be the one the library gives on the call's canonical copy read from a
# file by its own reader, for both engines, both seedings, one row (set-up
# alone) and a batch (set-up shared, exit certificates), on a body whose
# coordinates need all 17 digits.

handover_mesh <- function() {
  m <- read_mesh(example_mesh("sphere"), scale = 1 / 3)
  mesh_rotate(mesh_translate(m, c(0.1, -0.2, 1 / 7)), 0.3)
}

canonical_file <- function(m) {
  path <- tempfile(fileext = ".stl")
  writeBin(zarn:::native_canonical_stl(m$facets), path)
  path
}

test_that("drag_coefficient() on the handed-over mesh gives the values of its copy's file", {
  m <- handover_mesh()
  file <- canonical_file(m)
  on.exit(unlink(file))
  fr <- c(O = 0.7, N2 = 0.2, He = 0.1)
  comp <- c(0.7, 0, 0, 0.2, 0.1, 0)
  for (rows in c(1L, 8L)) {
    d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = seq(0, 0.7, length.out = rows),
      pitch = -0.1, epsilon = 0.2)
    X <- as.matrix(d)
    set.seed(3)
    batch <- drag_coefficient(d, m, "maxwell", fr, threads = 2, progress = FALSE)
    set.seed(3)
    want <- with_threads(2L, zarn:::run_batch_native(X, comp, file, 0L))
    expect_identical(batch, want)
    row <- drag_coefficient(d, m, "maxwell", fr, threads = 2, seeding = "row", seed = c(5, 6),
      row_ids = 10 + seq_len(rows), progress = FALSE)
    want <- with_threads(2L, zarn:::run_batch_native(X, comp, file, 0L, 0L,
      row_index = 9L + seq_len(rows), seed = c(5L, 6L)))
    expect_identical(row, want)
    # The reference areas of the details are those the samples used.
    det <- drag_coefficient(d, m, "maxwell", fr, threads = 2, seeding = "row", seed = c(5, 6),
      row_ids = 10 + seq_len(rows), details = TRUE, progress = FALSE)
    expect_identical(det$Cd, row)
    f <- zarn:::native_read_facets(file)
    expect_identical(det$projected_area,
      zarn:::native_reference_area(f, d$U, d$yaw, d$pitch))
  }
})

test_that("aerodynamics() on the handed-over mesh gives the values of its copy's file", {
  m <- handover_mesh()
  file <- canonical_file(m)
  on.exit(unlink(file))
  fr <- c(O = 0.7, N2 = 0.2, Ar = 0.1)
  for (rows in c(1L, 3L)) {
    d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = seq(0, 0.7, length.out = rows),
      pitch = -0.1, epsilon = 0.2)
    got <- aerodynamics(d, m, "maxwell", fr, particles = 30000, seed = c(7, 8), threads = 2,
      reference = list(point = c(0.1, 0, 0)), progress = FALSE)
    Xn <- cbind(as.matrix(d), d$epsilon)
    fractions <- matrix(c(0.7, 0, 0, 0.2, 0, 0, 0.1), 7L, rows)
    want <- with_threads(2L, zarn:::run_engine_C(Xn, fractions, file, 0L, 30000, 0,
      c(0.1, 0, 0, 1, NA), c(7L, 8L), seq_len(rows) - 1L))
    keep <- setdiff(zarn:::engine_columns, c("seconds", "births"))
    colnames(want) <- zarn:::engine_columns
    expect_identical(unname(as.matrix(got[keep])), unname(want[, keep, drop = FALSE]))
  }
})

test_that("native messages name the user's file, not a copy", {
  # Normals pointing into a closed box: particles never leave it.
  cube <- read_mesh(example_mesh("cube"))
  f <- cube$facets
  f[, 1:3] <- -f[, 1:3]
  path <- tempfile(fileext = ".stl")
  on.exit(unlink(path))
  writeBin(zarn:::native_canonical_stl(f), path)
  d <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)
  err <- tryCatch(zarn:::run_batch_native(as.matrix(d), c(1, 0, 0, 0, 0, 0),
    list(f, normalizePath(path)), 0L), error = identity)
  expect_match(conditionMessage(err), normalizePath(path), fixed = TRUE)
  expect_no_match(conditionMessage(err), "/proc/self/fd", fixed = TRUE)
})
