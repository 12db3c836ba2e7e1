# Shared helpers of the R tests.

example_mesh <- function(name) {
  path <- system.file("extdata", paste0(name, ".stl"), package = "zarn")
  if (!nzchar(path)) stop("example mesh not installed: ", name)
  path
}

# Runs the raw entry point with a given runtime thread count and restores
# the previous count afterwards.
with_threads <- function(n, code) {
  old <- zarn:::set_max_threads(n)
  on.exit(zarn:::set_max_threads(old), add = TRUE)
  force(code)
}

raw_batch <- function(X, fractions = c(1, 0, 0, 0, 0, 0), mesh = example_mesh("cube"),
                      model = 0L, verbose = 0L, threads = 1L) {
  with_threads(threads, zarn:::run_zarn_C(X, fractions, mesh, model, verbose))
}

# Writes facets (a list of 3x3 vertex matrices, rows = vertices) as an ASCII
# STL file in the reader's layout and returns its path.
write_stl <- function(tris, path = tempfile(fileext = ".stl")) {
  con <- file(path, "wb")
  on.exit(close(con))
  lines <- "solid test"
  for (v in tris) {
    n <- c(0, 0, 1)
    lines <- c(lines,
      sprintf("facet normal %.17g %.17g %.17g", n[1], n[2], n[3]),
      "outer loop",
      sprintf("vertex %.17g %.17g %.17g", v[1, 1], v[1, 2], v[1, 3]),
      sprintf("vertex %.17g %.17g %.17g", v[2, 1], v[2, 2], v[2, 3]),
      sprintf("vertex %.17g %.17g %.17g", v[3, 1], v[3, 2], v[3, 3]),
      "endloop", "endfacet")
  }
  lines <- c(lines, "endsolid test")
  writeLines(lines, con, sep = "\n")
  path
}
