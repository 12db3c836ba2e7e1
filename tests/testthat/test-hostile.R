# Hostile mesh files handed straight to the entry point .C("zarn_R"), with
# none of the R layer's checks in front: each must end in a clear R error or
# in the value the library defines for it, never in a crash, and a failing
# batch must leave neither memory nor state behind.

# One row of low-orbit conditions under the Maxwell model, fully diffuse.
hostile_row <- function(n = 1) {
  cbind(U = rep(7500, n), Ts = 300, Ta = 1000, yaw = 0, pitch = 0, p1 = 0)
}

# The entry point itself, on `threads` threads; returns Cd_out.
call_zarn_R <- function(mesh, X = hostile_row(), threads = 1L) {
  with_threads(threads, .C("zarn_R", m = nrow(X), X = as.double(X),
    fractions = c(0.78, 0.01, 0.02, 0.14, 0.045, 0.005), mesh_file = mesh, model = 0L,
    verbose = 0L, Cd_out = double(nrow(X)), PACKAGE = "zarn")$Cd_out)
}

write_bytes <- function(bytes, path = tempfile(fileext = ".stl")) {
  writeBin(bytes, path)
  path
}

write_text <- function(lines, path = tempfile(fileext = ".stl")) {
  writeBin(charToRaw(paste0(lines, collapse = "")), path)
  path
}

facet_lines <- function(v = c("0 0 0", "1 0 0", "0 1 0")) {
  c("facet normal 0 0 1\n", "  outer loop\n", sprintf("    vertex %s\n", v),
    "  endloop\n", "endfacet\n")
}

rss_kib <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*([0-9]+).*", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

test_that("a mesh path that cannot be read is a missing mesh file", {
  missing <- file.path(tempdir(), "no-such-dir", "mesh.stl")
  dir <- file.path(tempdir(), "a-directory.stl")
  dir.create(dir, showWarnings = FALSE)
  for (mesh in c(missing, dir, "")) {
    set.seed(1)
    expect_error(call_zarn_R(mesh), "Mesh File does not exist\n", fixed = TRUE)
  }
  # With several threads the message is the same and comes once.
  set.seed(1)
  expect_error(call_zarn_R(dir, hostile_row(4), threads = 3L), "^Mesh File does not exist\n$")
})

test_that("empty files and files of only a header are empty meshes", {
  # An empty body has no shadow: the drag coefficient is 0 / 0.
  for (text in list(character(0), "solid x\n", c("solid x\n", "endsolid x\n"),
                    c("solid x\n", rep("\n", 7)))) {
    set.seed(3)
    cd <- call_zarn_R(write_text(text))
    expect_true(is.nan(cd))
  }
})

test_that("truncated, binary and malformed files stop with their file and line", {
  head <- "solid x\n"
  cases <- list(
    # The count promises a second facet that ends after its first vertex.
    list(write_text(c(head, facet_lines(), facet_lines()[1:3], rep("\n", 5))),
         "is malformed: line 12 has fewer fields than a facet line needs\n"),
    list(write_text(c(head, facet_lines(), "facet normal 0 0 1\n", "outer loop\n",
                      rep("\n", 6))), "is malformed: line 11 has fewer fields"),
    list(write_text(c(head, facet_lines(c("0 0 0", "1 0", "0 1 0")), "endsolid\n")),
         "is malformed: line 5 has fewer fields"),
    # A binary STL: an 80-byte header, a facet count and 50-byte records,
    # with line feeds enough for a few facets among them.
    list(write_bytes(c(charToRaw("solid binary"), as.raw(rep(0, 68)), as.raw(c(3, 0, 0, 0)),
                       as.raw(rep(c(10, 0, 128, 63, 255), 30)))),
         "is malformed: line 2 has fewer fields")
  )
  for (case in cases) {
    set.seed(3)
    expect_error(call_zarn_R(case[[1]]), paste0("Mesh file ", case[[1]], " ", case[[2]]),
      fixed = TRUE)
  }
})

test_that("coordinates that are not numbers or overflow pass on as values", {
  cube <- paste0(readLines(example_mesh("cube")), "\n")
  plate <- facet_lines(c("0 0 0", "0 1 0", "0 0 1"))
  # A vertex that is not a number changes no extreme, lies in no cell and
  # covers no raster sample: the facets drop out and the cube carries the
  # drag.
  with_nan <- write_text(c(cube[1], facet_lines(c("nan 0 0", "0 nan 0", "0 0 nan")),
    facet_lines(c("0.5 0.5 0.5", "0 1 0", "0 1 nan")), cube[-1]))
  # Coordinates at the ends of the double range make the domain box
  # infinite; the fluxes through its faces are then not numbers, and so is
  # the drag coefficient.
  overflowing <- write_text(c("solid x\n", plate,
    facet_lines(c("1e308 -1e308 0", "-1e308 1e308 1e308", "0 0 -1e308")),
    facet_lines(c("inf 1 0", "0 -inf 0", "4.9e-324 0 1e-308")), "endsolid\n"))
  set.seed(5)
  cd_nan <- call_zarn_R(with_nan)
  expect_true(is.finite(cd_nan) && cd_nan > 1)
  set.seed(5)
  expect_true(is.nan(call_zarn_R(overflowing)))
})

test_that("a line count that promises millions of facets stops before allocating", {
  # The share of a sample is three quarters of the machine's memory over the
  # team's threads; enough threads bring it below 32 MiB, and a file of only
  # line feeds promises twice the facets that share could hold.
  mem_kib <- as.numeric(sub("^MemTotal:\\s*([0-9]+).*", "\\1",
    grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)))
  threads <- as.integer(ceiling(mem_kib * 1024 * 0.75 / 2^25))
  facets <- 2 * ceiling(2^25 / 104)
  path <- tempfile(fileext = ".stl")
  writeBin(as.raw(rep(10L, 7 * facets + 2)), path)
  peak <- function() as.numeric(sub("^VmHWM:\\s*([0-9]+).*", "\\1",
    grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)))
  # The team's threads are started once before the peak is taken.
  set.seed(1)
  expect_error(call_zarn_R(file.path(tempdir(), "none.stl"), threads = threads),
    "Mesh File does not exist")
  before <- peak()
  set.seed(1)
  expect_error(call_zarn_R(path, threads = threads),
    sprintf("The mesh in %s (%d facets, 8 cells) would need at least ", path, facets),
    fixed = TRUE)
  # The facet table alone would have taken 104 bytes a facet.
  expect_lt(peak() - before, facets * 104 / 1024 / 2)
  unlink(path)
})

test_that("failing batches leave no memory behind and no state for the next batch", {
  bad <- write_text(c("solid x\n", facet_lines(c("0 0 0", "1 0", "0 1 0")), "endsolid\n"))
  dir <- file.path(tempdir(), "a-directory.stl")
  dir.create(dir, showWarnings = FALSE)
  # The messages are collected and checked once at the end, so that the
  # expectations' own records do not count as memory of the calls.
  fail <- function() {
    vapply(list(bad, dir), function(mesh) tryCatch({
      call_zarn_R(mesh, hostile_row(3), threads = 2L)
      "no error"
    }, error = conditionMessage), "")
  }
  first <- fail()  # warm-up: the threads, R's condition objects
  gc()
  before <- rss_kib()
  messages <- replicate(50, fail())
  gc()
  expect_lt(rss_kib() - before, 1024)
  expect_identical(unique(as.vector(messages)), first)
  expect_match(first[1], "is malformed: line 5", fixed = TRUE)
  expect_identical(first[2], "Mesh File does not exist\n")

  # The next batch gives what a fresh R session gives for the same seed.
  cube <- example_mesh("cube")
  set.seed(77)
  here <- call_zarn_R(cube, hostile_row(2), threads = 2L)
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    "suppressMessages(library(zarn))",
    sprintf("old <- zarn:::set_max_threads(2L)"),
    "set.seed(77)",
    "X <- cbind(U = rep(7500, 2), Ts = 300, Ta = 1000, yaw = 0, pitch = 0, p1 = 0)",
    sprintf(paste0(".C('zarn_R', m = 2L, X = as.double(X), fractions = c(0.78, 0.01, ",
      "0.02, 0.14, 0.045, 0.005), mesh_file = '%s', model = 0L, verbose = 0L, ",
      "Cd_out = double(2), PACKAGE = 'zarn')$Cd_out -> cd"), cube),
    sprintf("saveRDS(cd, '%s')", out)), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(status, 0L)
  expect_identical(here, readRDS(out))
})
