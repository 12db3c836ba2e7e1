# Shared helpers of the tests of the user-facing functions.

# Conditions of a low orbit, one row per element of the recycled columns,
# with the parameter columns of the model.
orbit <- function(n = 1, model = "maxwell", yaw = 0, pitch = 0, p1 = 0, p2 = 0.5) {
  r <- function(x) rep_len(x, n)
  base <- data.frame(U = r(7500), Ts = r(300), Ta = r(1000), yaw = r(yaw), pitch = r(pitch))
  switch(model,
    maxwell = cbind(base, epsilon = r(p1)),
    dria = cbind(base, alpha = r(p1)),
    cll = cbind(base, alpha_n = r(p1), sigma_t = r(p2))
  )
}

# The RNG draw that follows `draws` draws from seed `seed`: what runif(1)
# returns after a batch that took `draws` draws.
draw_after <- function(seed, draws) {
  set.seed(seed)
  runif(draws + 1L)[draws + 1L]
}

# Writes facets (n x 12 or more: normal, vertex 1, 2, 3) as binary STL.
write_binary_stl <- function(values, path = tempfile(fileext = ".stl")) {
  n <- nrow(values)
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(charToRaw(formatC("binary test mesh", width = -80)), con)
  writeBin(as.integer(n), con, size = 4L, endian = "little")
  for (f in seq_len(n)) {
    writeBin(as.double(values[f, 1:12]), con, size = 4L, endian = "little")
    writeBin(as.raw(c(0, 0)), con)
  }
  path
}

# A double rounded to single precision, as a binary STL file stores it.
as_single <- function(x) {
  readBin(writeBin(as.double(x), raw(), size = 4L), "numeric", size = 4L, n = length(x))
}

# Writes text lines as a file, each ending with a line feed unless
# `final_newline` is FALSE.
write_lines_raw <- function(lines, path = tempfile(fileext = ".stl"), final_newline = TRUE) {
  text <- paste(lines, collapse = "\n")
  if (final_newline) text <- paste0(text, "\n")
  writeBin(charToRaw(text), path)
  path
}

# Lines of an ASCII STL file in the reader's layout for facets given as a
# list of 3 x 3 vertex matrices (rows = vertices), each with the unit normal
# of its vertex order.
stl_lines <- function(tris) {
  out <- "solid test"
  for (v in tris) {
    n <- winding_normal(v)
    out <- c(out, sprintf("facet normal %.17g %.17g %.17g", n[1], n[2], n[3]), "outer loop",
      sprintf("vertex %.17g %.17g %.17g", v[, 1], v[, 2], v[, 3]), "endloop", "endfacet")
  }
  c(out, "endsolid test")
}

# The unit normal of a triangle's vertex order (rows = vertices), as the
# right-hand rule gives it; 0 0 1 for a triangle of no area.
winding_normal <- function(v) {
  a <- v[2, ] - v[1, ]
  b <- v[3, ] - v[1, ]
  n <- c(a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1])
  len <- sqrt(sum(n^2))
  if (len == 0) c(0, 0, 1) else n / len
}

unit_triangle <- function(z = 0) rbind(c(0, 0, z), c(1, 0, z), c(0, 1, z))

zarn_temp_files <- function() list.files(tempdir(), pattern = "^zarn-mesh-")

rscript <- function() file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")

# The library path of this session, for R processes started by a test.
lib_env <- function() paste(.libPaths(), collapse = .Platform$path.sep)

# Runs R code in a fresh R process with extra environment variables and
# returns its standard output lines (standard error is appended on failure).
run_rscript <- function(code, env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  env <- c(R_LIBS = lib_env(), env)
  if (requireNamespace("processx", quietly = TRUE)) {
    res <- processx::run(rscript(), script, env = c("current", env), error_on_status = FALSE)
    out <- strsplit(res$stdout, "\n")[[1]]
    if (res$status != 0) out <- c(out, res$stderr)
    return(out)
  }
  old <- Sys.getenv(names(env), unset = NA)
  on.exit({
    for (k in names(old)) if (is.na(old[[k]])) Sys.unsetenv(k) else do.call(Sys.setenv, as.list(old[k]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(env))
  suppressWarnings(system2(rscript(), shQuote(script), stdout = TRUE, stderr = TRUE))
}

# A progressr handler that records the step of each of its updates; set it
# as the session's handler with options(progressr.handlers = list(r$handler)).
recording_handler <- function() {
  steps <- NULL
  handler <- progressr::make_progression_handler("recorder", list(
    update = function(config, state, progression, ...) steps <<- c(steps, state$step)
  ), enable = TRUE)
  list(handler = handler, steps = function() steps, clear = function() steps <<- NULL)
}
