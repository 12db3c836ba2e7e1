# Mesh files as the native reader takes them: validation of the ASCII layout,
# detection and conversion of binary STL, and the temporary files handed to
# the library.
#
# The native reader takes its layout on trust: one header line, then seven
# lines per facet (the normal in fields 3 to 5 of the first line, the
# vertices in fields 2 to 4 of lines 3 to 5, fields separated by spaces
# only), and it derives the facet count from the number of line feeds,
# (feeds - 2) %/% 7. A file that departs from this is read wrongly without
# a word, so it is checked here first.

# Longest line (without its line feed) that the reader takes in one piece:
# its buffer holds 1023 characters, the line feed included.
max_line_bytes <- 1022L

# A numeric field as the reader's text-to-double conversion reads it whole:
# white space other than the space may surround it (a tab, or the carriage
# return of a CR LF line end, stays inside a field).
number_pattern <- "^[\t\r\v\f]*[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?[\t\r\v\f]*$"

space_pattern <- "[^ \t\r\v\f]"

# Fields of each line (split at spaces only, runs of spaces as one), as a
# character matrix with one row per line and `width` columns, NA where a
# line has fewer fields.
split_fields <- function(lines, width) {
  parts <- strsplit(sub("^ +", "", lines, perl = TRUE, useBytes = TRUE), " +", perl = TRUE,
    useBytes = TRUE)
  len <- lengths(parts)
  flat <- unlist(parts, use.names = FALSE)
  start <- cumsum(c(0L, len[-length(len)]))
  out <- matrix(NA_character_, nrow = length(lines), ncol = width)
  for (k in seq_len(width)) {
    has <- len >= k
    out[has, k] <- flat[start[has] + k]
  }
  out
}

# Parses and checks the ASCII layout; returns the facets as an n x 12 matrix
# (normal, vertex 1, vertex 2, vertex 3) of the values R reads, for checks.
parse_ascii_layout <- function(bytes, label, call, arg = "mesh") {
  feeds <- sum(bytes == as.raw(10L))
  n <- if (feeds < 9) 0L else (feeds - 2L) %/% 7L
  if (n == 0L) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, ") holds no facet: the reader takes one header line, seven lines ",
      "per facet and a closing line, each ending with a line feed (the file has ",
      feeds, " line feeds)."), call = call)
  }
  text <- rawToChar(bytes)
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1]]
  read <- seq_len(7L * n + 1L)

  long <- which(nchar(lines[read], type = "bytes") > max_line_bytes)
  if (length(long)) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): line ", long[1], " is longer than ", max_line_bytes,
      " characters, which the reader would split into several lines (",
      length(long), " such line", if (length(long) > 1) "s", ")."), call = call)
  }

  # Line numbers of the numeric lines of facet f: 7(f - 1) + 2 (normal) and
  # 7(f - 1) + 4, 5, 6 (vertices).
  first <- 7L * (seq_len(n) - 1L) + 2L
  what <- c("the normal", "vertex 1", "vertex 2", "vertex 3")
  offsets <- c(0L, 2L, 3L, 4L)
  positions <- list(3:5, 2:4, 2:4, 2:4)
  templates <- c("facet normal nx ny nz", "vertex x y z", "vertex x y z", "vertex x y z")
  values <- matrix(NA_real_, nrow = n, ncol = 12L)
  bad_line <- integer(0)
  bad_kind <- integer(0)
  for (j in 1:4) {
    at <- first + offsets[j]
    fields <- split_fields(lines[at], max(positions[[j]]))[, positions[[j]], drop = FALSE]
    ok <- !is.na(fields) & grepl(number_pattern, fields, perl = TRUE, useBytes = TRUE)
    wrong <- which(rowSums(!ok) > 0L)
    bad_line <- c(bad_line, at[wrong])
    bad_kind <- c(bad_kind, rep(j, length(wrong)))
    fields[!ok] <- NA_character_
    # The conversion ignores the surrounding tabs and carriage returns.
    values[, 3L * (j - 1L) + 1:3] <- as.numeric(fields)
  }
  if (length(bad_line)) {
    o <- order(bad_line)
    line <- bad_line[o][1]
    j <- bad_kind[o][1]
    facet <- (line - 2L) %/% 7L + 1L
    fields_text <- if (j == 1L) "fields 3 to 5" else "fields 2 to 4"
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): line ", line, " (", what[j], " of facet ", facet,
      ") must hold three numbers in ", fields_text, ", as in \"", templates[j],
      "\", but reads \"", trimws(gsub("[\r\t]", " ", lines[line])), "\"",
      if (length(bad_line) > 1L) paste0(" (", length(bad_line) - 1L, " more such lines)"),
      "; a file that is not ASCII STL with exactly seven lines per facet cannot be read."),
      call = call)
  }

  # After the last facet the reader reads nothing more; only the closing line
  # and blank lines may stand there, else facets would be dropped silently.
  rest <- if (length(lines) > 7L * n + 1L) seq.int(7L * n + 2L, length(lines)) else integer(0)
  filled <- rest[grepl(space_pattern, lines[rest], useBytes = TRUE)]
  if (length(filled) > 1L || (length(filled) == 1L && filled != 7L * n + 2L)) {
    span <- if (length(filled) == 1L) paste("line", filled) else
      paste("lines", filled[1], "to", max(filled))
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): ", span, " would not be read: ",
      "the reader takes (line feeds - 2) %/% 7 = ", n, " facets from the ", feeds,
      " line feeds, and after the last facet only the closing line and blank lines may ",
      "follow (does the file lack the line feed after its closing line, or a line of a facet?)."),
      call = call)
  }
  values
}

# Checks that the simulation can use the facets (n x 12 or more columns,
# normal then three vertices): finite numbers, no zero normal, a body that
# is not flat.
check_facet_values <- function(values, label, call, arg = "mesh") {
  bad <- which(rowSums(!is.finite(values[, 1:12, drop = FALSE])) > 0L)
  if (length(bad)) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): facet", if (length(bad) > 1) "s", " ", enumerate(bad),
      " hold", if (length(bad) == 1) "s", " coordinates that are not finite numbers."),
      rows = bad, call = call)
  }
  zero <- which(values[, 1] == 0 & values[, 2] == 0 & values[, 3] == 0)
  if (length(zero)) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): facet", if (length(zero) > 1) "s", " ", enumerate(zero),
      " ha", if (length(zero) > 1) "ve" else "s", " the normal 0 0 0; the simulation takes ",
      "each facet's normal from the file as its outward unit normal and never computes one."),
      rows = zero, call = call)
  }
  axes <- c("x", "y", "z")
  for (a in 1:3) {
    coords <- values[, c(3L + a, 6L + a, 9L + a)]
    if (max(coords) - min(coords) == 0) {
      stop_input(arg, paste0(
        backtick(arg), " (", label, ") is flat along ", axes[a], " (every vertex has ", axes[a], " = ",
        show_values(min(coords)), "): the simulation domain around it would have no extent ",
        "along that axis."), call = call)
    }
  }
  invisible(values)
}

# Binary STL: an 80-byte header, the facet count as an unsigned 32-bit
# little-endian integer, then 50 bytes per facet (12 single-precision
# numbers, normal and three vertices, and a 2-byte attribute).
binary_count <- function(bytes) {
  if (length(bytes) < 84L) return(NA_real_)
  sum(as.numeric(as.integer(bytes[81:84])) * 256^(0:3))
}

# Text as an ASCII STL writer leaves it: starts with "solid" and holds no
# control byte besides tab, line feed, vertical tab, form feed and carriage
# return. A binary file whose header starts with "solid" fails the second test.
looks_like_text <- function(bytes) {
  codes <- as.integer(bytes)
  length(bytes) >= 5L && identical(bytes[1:5], charToRaw("solid")) &&
    !any(codes < 9L | (codes > 13L & codes < 32L) | codes == 127L)
}

binary_facets <- function(bytes, count) {
  offsets <- 84L + 50L * (seq_len(count) - 1L)
  idx <- as.vector(outer(1:48, offsets, "+"))
  floats <- readBin(bytes[idx], what = "numeric", size = 4L, n = 12L * count, endian = "little")
  matrix(floats, nrow = count, ncol = 12L, byrow = TRUE)
}

# The reader's ASCII layout for facets (n x 12 or more columns). Every value
# is written with 17 significant digits, which the reader's conversion reads
# back as exactly the same double.
facets_to_stl <- function(values) {
  f <- function(j) sprintf("%.17g", values[, j])
  vertex <- function(j) paste("    vertex", f(j), f(j + 1L), f(j + 2L))
  n <- nrow(values)
  body <- rbind(
    paste("facet normal", f(1L), f(2L), f(3L)),
    rep("  outer loop", n),
    vertex(4L), vertex(7L), vertex(10L),
    rep("  endloop", n),
    rep("endfacet", n)
  )
  charToRaw(paste0(paste(c("solid zarn", as.vector(body), "endsolid zarn"), collapse = "\n"), "\n"))
}

check_mesh_path <- function(mesh, call, arg = "mesh") {
  if (!is.character(mesh) || length(mesh) != 1L || is.na(mesh) || !nzchar(mesh)) {
    stop_input(arg, paste0(
      backtick(arg), " must be the path of an STL file (one string) or a mesh from read_mesh(); got ",
      describe(mesh), "."), call = call)
  }
  path <- path.expand(mesh)
  if (!file.exists(path)) {
    stop_input(arg, paste0(backtick(arg), ": the file ", quote_text(mesh), " does not exist."),
      call = call)
  }
  if (dir.exists(path)) {
    stop_input(arg, paste0(backtick(arg), ": ", quote_text(mesh),
      " is a directory, not an STL file."), call = call)
  }
  if (file.access(path, 4L) != 0L) {
    stop_input(arg, paste0(backtick(arg), ": the file ", quote_text(mesh),
      " cannot be read (permission denied)."), call = call)
  }
  path
}

# Validates a mesh given as a path or a `zarn_mesh`. Returns a list with
# `path` (the original file, NULL for an object), `format` ("ascii",
# "binary" or "object"), `bytes` (the content in the reader's ASCII layout)
# and `convert` (TRUE when `bytes` differs from the file, so that the
# library must read a temporary copy).
mesh_source <- function(mesh, call, arg = "mesh") {
  if (inherits(mesh, "zarn_mesh")) {
    check_facet_values(mesh$facets, "a zarn_mesh", call, arg)
    return(list(path = NULL, format = "object", bytes = facets_to_stl(mesh$facets),
      convert = TRUE))
  }
  path <- check_mesh_path(mesh, call, arg)
  label <- basename(path)
  size <- file.size(path)
  bytes <- readBin(path, what = "raw", n = size)
  count <- binary_count(bytes)
  if (!is.na(count) && size == 84 + 50 * count && !looks_like_text(bytes)) {
    if (count == 0) {
      stop_input(arg, paste0(backtick(arg), " (", label, ") is a binary STL file with no facet."),
        call = call)
    }
    values <- binary_facets(bytes, count)
    check_facet_values(values, label, call, arg)
    return(list(path = path, format = "binary", bytes = facets_to_stl(values), convert = TRUE))
  }
  if (any(bytes == as.raw(0L))) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, ") is neither ASCII STL (it holds NUL bytes) nor binary STL (its size, ",
      format(size, scientific = FALSE), " bytes, is not 84 + 50 x the facet count ",
      format(count, scientific = FALSE), " in its header)."), call = call)
  }
  values <- parse_ascii_layout(bytes, label, call, arg)
  check_facet_values(values, label, call, arg)
  list(path = path, format = "ascii", bytes = bytes, convert = FALSE)
}

# The file the library reads for a validated source. A temporary copy is
# registered for removal when the calling function exits, however it exits.
mesh_file_for <- function(src, envir = parent.frame()) {
  if (!src$convert) return(src$path)
  file <- tempfile("zarn-mesh-", fileext = ".stl")
  do.call(on.exit, list(substitute(unlink(f), list(f = file)), add = TRUE), envir = envir)
  writeBin(src$bytes, file)
  file
}
