# Mesh files, and the mesh of a call as the library takes it.
#
# Every file is read by the native readers (ASCII and binary STL, OBJ, PLY,
# each possibly gzip-compressed; the format is taken from the content), which
# stream it through one bounded buffer: a hostile file costs what reading it
# costs. The library's own reader takes only its ASCII layout (seven lines
# per facet) on trust, so every batch hands it the facet table exactly as
# that reader reads a copy in that layout, once per call.

# A mesh warning or message names the facets it is about in `facets`.
zarn_mesh_warning <- function(message, call = NULL, facets = NULL) {
  structure(
    class = c("zarn_mesh_warning", "zarn_warning", "warning", "condition"),
    list(message = message, call = call, facets = facets)
  )
}

zarn_mesh_message <- function(message, call = NULL, facets = NULL) {
  structure(
    class = c("zarn_mesh_message", "message", "condition"),
    list(message = paste0(message, "\n"), call = call, facets = facets)
  )
}

# A path as a message shows it: long names cut in the middle.
show_path <- function(path) {
  n <- nchar(path, type = "chars")
  if (n <= 80L) return(quote_text(path))
  paste0(quote_text(paste0(substr(path, 1L, 40L), "...", substr(path, n - 30L, n))),
    " (", n, " characters)")
}

# The path of a readable regular file, or an error that names the real
# cause. Nothing is opened: a FIFO or a device is refused before any read.
check_mesh_path <- function(mesh, call, arg = "mesh") {
  if (!is.character(mesh) || length(mesh) != 1L || is.na(mesh) || !nzchar(mesh)) {
    stop_input(arg, paste0(
      backtick(arg), " must be the path of a mesh file (one string) or a mesh from read_mesh(); got ",
      describe(mesh), "."), call = call)
  }
  path <- path.expand(mesh)
  k <- native_path_kind(path)
  what <- switch(as.character(k$kind),
    "0" = if (file.access(path, 4L) != 0L) "cannot be read (permission denied)",
    "1" = "is a directory, not a mesh file",
    "2" = "is a FIFO (named pipe)",
    "3" = "is a character device",
    "4" = "is a block device",
    "5" = "is a socket",
    "6" = "is not a regular file",
    switch(k$code,
      ENOENT = "does not exist",
      ENAMETOOLONG = paste0("has a name too long for the system (", k$reason,
        "): a path may hold at most 4095 bytes and each of its names 255"),
      EACCES = "cannot be reached (permission denied on a directory of its path)",
      ENOTDIR = "does not exist (a part of its path is a file, not a directory)",
      ELOOP = "cannot be reached (too many symbolic links)",
      paste0("cannot be looked at (", k$reason, ")")))
  if (is.null(what)) return(path)
  if (k$kind %in% 2:6) {
    what <- paste0(what, ", not a regular file: a mesh is read only from a regular file, ",
      "which has an end (copy the stream into a file first)")
  }
  stop_input(arg, paste0(backtick(arg), ": the file ", show_path(mesh), " ", what, "."),
    call = call)
}

# The reader's facet table of a file, or an error naming the file and the
# reason; the readers' notes (a binary count taken from the size, bytes
# ignored) become warnings.
read_mesh_table <- function(path, label, call, arg) {
  t <- native_read_mesh_table(path)
  if (!is.null(t$error)) {
    stop_input(arg, paste0(backtick(arg), " (", label, ") cannot be read as a mesh: ", t$error,
      "."), call = call)
  }
  for (w in t$warnings) warning(zarn_mesh_warning(paste0(label, ": ", w, "."), call = call))
  t
}

# Checks that the simulation can use the facets (normal then three vertices
# in the first 12 columns): finite numbers and a body that is not flat.
# Returns the table's native_facet_scan(), which the later checks share.
check_facet_values <- function(values, label, call, arg = "mesh") {
  if (nrow(values) == 0L) {
    stop_input(arg, paste0(backtick(arg), " (", label, ") holds no facet."), call = call)
  }
  scan <- native_facet_scan(values)
  bad <- scan$non_finite
  if (length(bad)) {
    stop_input(arg, paste0(
      backtick(arg), " (", label, "): facet", if (length(bad) > 1) "s", " ", enumerate(bad),
      " hold", if (length(bad) == 1) "s", " coordinates that are not finite numbers."),
      rows = bad, call = call)
  }
  axes <- c("x", "y", "z")
  for (a in 1:3) {
    if (scan$hi[a] - scan$lo[a] == 0) {
      stop_input(arg, paste0(
        backtick(arg), " (", label, ") is flat along ", axes[a], " (every vertex has ", axes[a],
        " = ", show_values(scan$lo[a]), "): the simulation domain around it would have no ",
        "extent along that axis."), call = call)
    }
  }
  invisible(scan)
}

# Scales over which a sample is sound, from the library's fixed constants
# (lengths in the mesh's unit, speeds in m/s, so that a time parameter t
# moves a molecule t * speed units):
# * The domain box and the projected area start their search for the
#   body's extremes at +-1e6: a vertex beyond it is cut off.
# * The cell walk steps 1e-15 * speed past each cell face it leaves. A
#   coordinate of magnitude R is resolved to R * 2^-52, so the step of a
#   molecule slower than R * 2^-52 / 1e-15 (per axis) is lost in rounding:
#   its flight stalls on the face and takes the slow way out (a sample at
#   1e5 units from the origin runs hundreds of times longer and comes out
#   biased). Refused where molecules up to 1e4 m/s (the speeds of a flow)
#   lose their steps, R > 4.5e4; warned from where those below 1e3 m/s do,
#   R > 4.5e3.
# * A hit at a time parameter of 1e-15 or less is taken for the facet a
#   flight starts on. Molecules of thermospheric flows move at up to about
#   1e5 m/s (the orbital speed plus the fast tail of hydrogen), so features
#   closer than 1e-10 units are not told apart: a body of less than 1e-8
#   units (one part in a hundred) is refused, one of less than 1e-6 warned.
# * A hit at 1e6 or more is not found: within the bounds above only
#   molecules slower than a few mm/s are lost, which no flow has.
# * A body that spans few rounding steps of its distance from the origin
#   cannot be resolved: refused when that distance exceeds 2^52 * 1e-6
#   times its size, warned from 2^52 * 1e-9 times.
scale_limits <- list(coordinate = 1e6, step_speed = 1e4, step_speed_warn = 1e3, size = 1e-8,
  size_warn = 1e-6, offset_ratio = 2^52 * 1e-6, offset_ratio_warn = 2^52 * 1e-9)

# Molecules slower than this (m/s) lose the walk's face step at coordinates
# of magnitude `reach`.
lost_step_speed <- function(reach) reach * 2^-52 / 1e-15

# `scan`: the table's native_facet_scan(), of finite values.
check_mesh_scale <- function(values, label, call, arg = "mesh", scan = native_facet_scan(values)) {
  reach <- scan$reach
  size <- max(scan$hi - scan$lo)
  lim <- scale_limits
  fix_origin <- "move the origin to the body (mesh_translate())"
  fix_scale <- "give its length unit (read_mesh(units =)) or rescale it (read_mesh(scale =))"
  fix_both <- paste0("if it is not in metres, ", fix_scale, "; else ", fix_origin)
  what <- paste0(backtick(arg), " (", label, ") ")
  if (reach >= lim$coordinate) {
    stop_input(arg, paste0(what, "reaches ", format(reach, digits = 4),
      " units from the origin: the library looks for the body's extremes within +-1e6 units, ",
      "so the simulation box and the projected area would cut it off; ", fix_both, "."),
      call = call)
  }
  lost <- lost_step_speed(reach)
  if (lost >= lim$step_speed) {
    stop_input(arg, paste0(what, "reaches ", format(reach, digits = 4), " units from the ",
      "origin: coordinates there are too coarse for the cell walk's step of 1e-15 s x speed ",
      "past a cell face, which molecules slower than ", format(signif(lost, 2)), " m/s lose ",
      "in rounding, so flights stall and the result is biased; ", fix_both, "."), call = call)
  }
  if (size < lim$size) {
    stop_input(arg, paste0(what, "is only ", format(size, digits = 4),
      " units across: the library takes hits within 1e-15 s of a flight's start (up to 1e-10 ",
      "units at molecular speeds) for the facet it starts on, so its facets cannot be told ",
      "apart; ", fix_scale, "."), call = call)
  }
  ratio <- reach / size
  if (ratio > lim$offset_ratio) {
    stop_input(arg, paste0(what, "is ", format(size, digits = 4),
      " units across but ", format(reach, digits = 4), " from the origin: coordinates there ",
      "are too coarse to resolve it; ", fix_origin, "."), call = call)
  }
  warn <- character()
  if (lost >= lim$step_speed_warn) {
    warn <- c(warn, paste0("reaches ", format(reach, digits = 4), " units from the origin, ",
      "where molecules slower than ", format(signif(lost, 2)), " m/s lose the cell walk's ",
      "step past a cell face in rounding (slow and biased flights); ", fix_both))
  }
  if (size < lim$size_warn) {
    warn <- c(warn, paste0("is only ", format(size, digits = 4), " units across, near the ",
      "1e-10 units within which hits are not told apart; ", fix_scale))
  }
  if (ratio > lim$offset_ratio_warn && ratio <= lim$offset_ratio) {
    warn <- c(warn, paste0("lies ", format(ratio, digits = 3), " times its size from the ",
      "origin, where coordinates resolve it coarsely; ", fix_origin))
  }
  for (w in warn) warning(zarn_mesh_warning(paste0(label, " ", w, "."), call = call))
  invisible(NULL)
}

# The mesh of one call, for a path or a `zarn_mesh`: read and checked once,
# then handed to the library in memory (`native`: the facet table and the
# name its messages give the mesh, the user's file where there is one). The
# library takes the table exactly as its own reader would read the call's
# canonical copy of it (see mesh_bytes()), so nothing is written or read
# again. `use`: "library" or "engine" for a local call that may reuse a
# set-up kept with a prepared mesh (its table is then compared with the kept
# one's on `threads` threads, and `native` carries the check's ticket).
# Returns a list with `facets`, `mesh`, `name` and `native`.
mesh_for_call <- function(mesh, call, arg = "mesh", use = NULL, threads = 1L) {
  zero <- NULL
  ticket <- NULL
  if (inherits(mesh, "zarn_mesh")) {
    checked <- checked_mesh_object(mesh, call, arg,
      kept = if (!is.null(use)) list(use = use, threads = threads))
    m <- checked$mesh
    zero <- checked$zero_normal
    ticket <- checked$ticket
  } else {
    m <- read_mesh_as(mesh, call, arg, quiet_normals = TRUE)
  }
  check_mesh_for_samples(m, call, arg, zero)
  name <- if (is.null(m$path)) "a zarn_mesh" else m$path
  # A prepared mesh's holder goes with its table: the library reuses a set-up
  # kept there only for exactly this table (also after the checks above
  # rebuilt the object of a table changed in place) and keeps a new one.
  holder <- if (inherits(mesh, "zarn_mesh")) kept_holder(mesh)
  native <- if (is.null(holder)) list(m$facets, name)
    else if (is.null(ticket)) list(m$facets, name, holder)
    else list(m$facets, name, holder, ticket)
  list(facets = m$facets, mesh = m, name = name, native = native)
}

# The canonical bytes of a call's mesh (the library's ASCII layout, every
# value with the shortest digits that read back as the same double), for
# workers elsewhere and the checkpoint's fingerprint.
mesh_bytes <- function(src) native_canonical_stl(src$facets)

# The mesh of a worker's chunk from those bytes: the facet table the
# library's reader reads from them, in the form of mesh_for_call()'s
# `native`.
mesh_from_bytes <- function(bytes, name) list(native_read_facets_text(bytes, name), name)
