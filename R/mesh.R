#' Read a surface mesh
#'
#' Reads a triangulated surface mesh, as ASCII STL in the layout the
#' simulation reads or as binary STL, into a `zarn_mesh` object.
#'
#' @param path Path of the STL file.
#'
#' @details
#' An ASCII file must have one header line, then exactly seven lines per
#' facet (`facet normal nx ny nz`, `outer loop`, three `vertex x y z` lines,
#' `endloop`, `endfacet`), then the closing line, each line ending with a
#' line feed. The simulation's reader takes this layout on trust: it derives
#' the number of facets from the number of line feeds, splits lines at
#' spaces only and looks only at the position of a field, never at its
#' keyword. So that a file is never read wrongly without notice, it is
#' checked first, and rejected with an error of class `zarn_input_error`
#' unless
#' * it holds at least one facet (nine line feeds or more);
#' * no line that the reader reads is longer than 1022 characters (the
#'   reader would split it);
#' * on the first line of every facet, fields 3 to 5, and on its third to
#'   fifth lines, fields 2 to 4 are complete decimal numbers such as `1`,
#'   `-0.5` or `2.5e-3` (a tab, or the carriage return of a CR LF line end,
#'   may stand next to them), and finite;
#' * after the last facet that the line count gives, there is at most one
#'   non-blank line, the closing line (a file whose closing line has no line
#'   feed, or with a facet line missing, would otherwise lose a facet);
#' * no facet has the normal `0 0 0` (the simulation uses each normal as
#'   written, as the facet's outward unit normal);
#' * the vertices are not all in one plane normal to an axis (the simulation
#'   domain would be flat).
#'
#' Keywords are not checked, as the reader does not use them. An error
#' about particular facets lists their numbers in its field `rows`.
#'
#' A file whose size is 84 + 50 n bytes, where n is the unsigned 32-bit
#' count at byte 80, and which is not text beginning with `solid`, is read
#' as binary STL: an 80-byte header, the count, and per facet twelve
#' single-precision numbers (normal, three vertices) and a 2-byte
#' attribute. Its values are written with 17 significant digits into a
#' temporary file in the ASCII layout (removed again before the function
#' returns), which the reader reads back exactly.
#'
#' The facets are read by the simulation's own reader, so the values in the
#' object are exactly those a sample works with.
#'
#' @return An object of class `zarn_mesh`: a list with `facets`, a matrix
#'   with one row per facet in file order and the columns `normal_x`,
#'   `normal_y`, `normal_z`, `v1_x`, `v1_y`, `v1_z`, `v2_x`, `v2_y`, `v2_z`,
#'   `v3_x`, `v3_y`, `v3_z` and `area` (the triangle's area as the reader
#'   computes it); `path`, the file's normalised path; and `format`,
#'   `"ascii"` or `"binary"`.
#'
#' @seealso [summary.zarn_mesh()], [plot.zarn_mesh()], [projected_area()],
#'   [drag_coefficient()].
#' @examples
#' cube <- read_mesh(system.file("extdata", "cube.stl", package = "zarn"))
#' cube
#' summary(cube)
#' @export
read_mesh <- function(path) read_mesh_as(path, sys.call(), "path")

# read_mesh() for any caller, with errors naming the caller's argument.
read_mesh_as <- function(path, call, arg) {
  if (inherits(path, "zarn_mesh")) return(path)
  src <- mesh_source(path, call, arg)
  file <- mesh_file_for(src)
  facets <- native_read_facets(file)
  structure(
    list(facets = facets, path = normalizePath(src$path), format = src$format),
    class = "zarn_mesh"
  )
}

#' @export
print.zarn_mesh <- function(x, ...) {
  f <- x$facets
  ext <- mesh_extent(f)
  cat(sprintf("<zarn_mesh> %d facet%s, %s STL: %s\n", nrow(f), if (nrow(f) == 1) "" else "s",
    x$format, x$path))
  cat(sprintf("  %s in [%s, %s]\n", c("x", "y", "z"), fmt_num(ext[, 1]),
    fmt_num(ext[, 2])), sep = "")
  cat(sprintf("  surface area %s\n", format(sum(f[, "area"]), digits = 6)))
  invisible(x)
}

mesh_extent <- function(facets) {
  out <- t(vapply(1:3, function(a) {
    v <- facets[, c(3L + a, 6L + a, 9L + a)]
    c(min(v), max(v))
  }, numeric(2)))
  dimnames(out) <- list(c("x", "y", "z"), c("min", "max"))
  out
}

# Edges of a mesh: every facet's three directed edges, vertices compared as
# exact doubles.
mesh_edges <- function(facets) {
  key <- function(j) sprintf("%a %a %a", facets[, j], facets[, j + 1L], facets[, j + 2L])
  v <- cbind(key(4L), key(7L), key(10L))
  list(from = c(v[, 1], v[, 2], v[, 3]), to = c(v[, 2], v[, 3], v[, 1]),
    facet = rep(seq_len(nrow(facets)), 3L))
}

# Closed: every edge is shared by exactly two facets that run along it in
# opposite directions, so that the surface has no hole and a consistent
# orientation. Returns the number of edges that break this.
open_edge_count <- function(facets) {
  e <- mesh_edges(facets)
  fwd <- paste(e$from, e$to, sep = "|")
  rev <- paste(e$to, e$from, sep = "|")
  # An edge that appears twice in one direction, or whose reverse is
  # missing, or whose two ends coincide, breaks the pairing.
  bad <- duplicated(fwd) | duplicated(fwd, fromLast = TRUE) | !(rev %in% fwd) |
    e$from == e$to
  sum(bad)
}

#' Summarise a surface mesh
#'
#' @param object A `zarn_mesh` from [read_mesh()].
#' @param ... Unused.
#'
#' @details
#' The mesh is closed when every edge is shared by exactly two facets that
#' run along it in opposite directions (vertices compared exactly). The
#' grid is the one every sample builds: a box that exceeds the mesh's
#' extent by 10% on both sides of each axis, divided along each axis into
#' the box's extent divided by the largest extent of a single facet along
#' that axis, truncated and kept within 2 to 100 cells. It is computed by
#' the simulation's own routines.
#'
#' @return An object of class `summary.zarn_mesh`, a list with `facets`
#'   (count), `extent` (3 x 2 matrix of the vertices' minimum and maximum
#'   per axis), `surface_area`, `degenerate` (indices of facets of zero
#'   area), `closed` (logical), `open_edges` (number of directed edges
#'   without a partner), `non_unit_normals` (indices of facets whose normal
#'   differs in length from 1 by more than 1e-6), `domain` (the simulation
#'   box, 3 x 2) and `cells` (cells per axis).
#' @examples
#' satellite <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
#' summary(satellite)
#' @export
summary.zarn_mesh <- function(object, ...) {
  f <- object$facets
  grid <- native_grid_of(f)
  domain <- matrix(grid[1:6], ncol = 2L, dimnames = list(c("x", "y", "z"), c("min", "max")))
  cells <- stats::setNames(as.integer(grid[7:9]), c("x", "y", "z"))
  norm <- sqrt(f[, "normal_x"]^2 + f[, "normal_y"]^2 + f[, "normal_z"]^2)
  open <- open_edge_count(f)
  structure(list(
    path = object$path, format = object$format, facets = nrow(f),
    extent = mesh_extent(f), surface_area = sum(f[, "area"]),
    degenerate = which(f[, "area"] == 0), closed = open == 0L, open_edges = open,
    non_unit_normals = which(abs(norm - 1) > 1e-6), domain = domain, cells = cells
  ), class = "summary.zarn_mesh")
}

#' @export
print.summary.zarn_mesh <- function(x, ...) {
  cat(sprintf("Mesh %s (%s STL)\n", x$path, x$format))
  cat(sprintf("  facets:        %d\n", x$facets))
  cat("  extent:        ", paste(sprintf("%s [%s, %s]", c("x", "y", "z"),
    fmt_num(x$extent[, 1]), fmt_num(x$extent[, 2])), collapse = "  "), "\n", sep = "")
  cat(sprintf("  surface area:  %s\n", format(x$surface_area, digits = 6)))
  cat(sprintf("  degenerate:    %d facet%s of zero area%s\n", length(x$degenerate),
    if (length(x$degenerate) == 1) "" else "s",
    if (length(x$degenerate)) paste0(" (", enumerate(x$degenerate), ")") else ""))
  cat(sprintf("  closed:        %s\n", if (x$closed) "yes" else
    sprintf("no (%d edge%s without an opposite partner)", x$open_edges,
      if (x$open_edges == 1) "" else "s")))
  if (length(x$non_unit_normals)) {
    cat(sprintf("  normals:       %d not of unit length (%s)\n", length(x$non_unit_normals),
      enumerate(x$non_unit_normals)))
  }
  cat(sprintf("  grid:          %d x %d x %d cells over %s\n", x$cells[1], x$cells[2],
    x$cells[3], paste(sprintf("%s [%s, %s]", c("x", "y", "z"),
      fmt_num(x$domain[, 1]), fmt_num(x$domain[, 2])), collapse = " ")))
  invisible(x)
}

# Unit vectors of the view along the flow direction d: `up` is the flow
# frame's third axis (pitch lifts d towards it), `right` completes a frame
# in which an observer looking along d sees `right` to the right of `up`.
view_frame <- function(yaw, pitch) {
  d <- c(cos(yaw) * cos(pitch), sin(yaw) * cos(pitch), sin(pitch))
  up <- c(-cos(yaw) * sin(pitch), -sin(yaw) * sin(pitch), cos(pitch))
  right <- c(d[2] * up[3] - d[3] * up[2], d[3] * up[1] - d[1] * up[3], d[1] * up[2] - d[2] * up[1])
  list(d = d, up = up, right = right)
}

# The facets projected on the plane normal to the flow (h across, u up, one
# column per vertex) and the outline's segments.
mesh_view <- function(f, yaw, pitch) {
  v <- view_frame(yaw, pitch)
  project <- function(j, e) f[, j] * e[1] + f[, j + 1L] * e[2] + f[, j + 2L] * e[3]
  h <- cbind(project(4L, v$right), project(7L, v$right), project(10L, v$right))
  u <- cbind(project(4L, v$up), project(7L, v$up), project(10L, v$up))

  # Facing: the stored normal when there is one, else the vertex order.
  n <- f[, 1:3, drop = FALSE]
  geometric <- cbind(
    (f[, 8] - f[, 5]) * (f[, 12] - f[, 6]) - (f[, 9] - f[, 6]) * (f[, 11] - f[, 5]),
    (f[, 9] - f[, 6]) * (f[, 10] - f[, 4]) - (f[, 7] - f[, 4]) * (f[, 12] - f[, 6]),
    (f[, 7] - f[, 4]) * (f[, 11] - f[, 5]) - (f[, 8] - f[, 5]) * (f[, 10] - f[, 4]))
  zero <- rowSums(n != 0) == 0
  n[zero, ] <- geometric[zero, , drop = FALSE]
  facing <- as.vector(n %*% v$d) < 0

  # Silhouette: an edge with facets on both sides of the facing divide, or
  # with only one facet.
  e <- mesh_edges(f)
  undirected <- ifelse(e$from < e$to, paste(e$from, e$to), paste(e$to, e$from))
  facing_e <- facing[e$facet]
  n_front <- tapply(facing_e, undirected, sum)
  n_all <- tapply(facing_e, undirected, length)
  outline_keys <- names(n_all)[n_all == 1L | (n_front > 0L & n_front < n_all)]
  first <- !duplicated(undirected) & undirected %in% outline_keys
  k <- rep(1:3, each = nrow(f))
  nxt <- c(2L, 3L, 1L)[k]
  idx <- e$facet[first]
  from_h <- h[cbind(idx, k[first])]
  from_u <- u[cbind(idx, k[first])]
  to_h <- h[cbind(idx, nxt[first])]
  to_u <- u[cbind(idx, nxt[first])]
  list(h = h, u = u, outline = data.frame(from_h = from_h, from_u = from_u, to_h = to_h,
    to_u = to_u))
}

#' Draw a mesh as seen along the flow
#'
#' Draws the body's shadow (every facet projected on the plane normal to
#' the flow direction, filled) and its outline (the edges between facets
#' that face the flow and facets that face away from it, and the edges of
#' an open surface), as an observer looking along the flow sees them.
#'
#' @param x A `zarn_mesh` from [read_mesh()].
#' @param yaw,pitch Flow angles in radians: the flow runs along
#'   (cos yaw cos pitch, sin yaw cos pitch, sin pitch) in the mesh's axes.
#' @param col Fill colour of the shadow.
#' @param border Colour of the outline; `NA` for none.
#' @param lwd Line width of the outline.
#' @param main Title; by default the two angles in degrees.
#' @param axes Whether to draw axes (in the mesh's length unit).
#' @param ... Further graphical parameters passed to [graphics::plot.window()].
#'
#' @details
#' The vertical axis of the drawing is the direction to which a positive
#' pitch lifts the flow, (-cos yaw sin pitch, -sin yaw sin pitch, cos pitch);
#' at zero pitch it is the mesh's z axis. Facets whose normal points against
#' the flow face it. The filled area is the body's shadow along the flow;
#' see [projected_area()] for the reference area the drag coefficient uses.
#'
#' @return `x`, invisibly.
#' @examples
#' satellite <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
#' plot(satellite)
#' plot(satellite, yaw = pi / 6, pitch = pi / 12)
#' @export
plot.zarn_mesh <- function(x, yaw = 0, pitch = 0, col = "grey75", border = "black", lwd = 1.5,
                           main = NULL, axes = TRUE, ...) {
  call <- sys.call()
  check_angle(yaw, "yaw", call)
  check_angle(pitch, "pitch", call)
  view <- mesh_view(x$facets, yaw, pitch)
  h <- view$h
  u <- view$u
  seg <- view$outline
  if (is.null(main)) {
    main <- sprintf("yaw %s\u00b0, pitch %s\u00b0", format(yaw * 180 / pi, digits = 4),
      format(pitch * 180 / pi, digits = 4))
  }
  graphics::plot.new()
  graphics::plot.window(range(h), range(u), asp = 1, ...)
  graphics::polygon(as.vector(rbind(t(h), NA)), as.vector(rbind(t(u), NA)), col = col,
    border = NA)
  if (!is.na(border)) {
    graphics::segments(seg$from_h, seg$from_u, seg$to_h, seg$to_u, col = border, lwd = lwd)
  }
  if (axes) {
    graphics::axis(1)
    graphics::axis(2)
  }
  graphics::title(main = main, xlab = "across the flow", ylab = "up")
  invisible(x)
}

check_angle <- function(x, name, call) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) {
    stop_input(name, paste0(backtick(name), " must be one finite angle in radians; got ",
      describe(x), "."), call = call)
  }
}

#' Projected area of a mesh
#'
#' The area of the body's shadow that the simulation takes as the reference
#' area of the drag coefficient, computed by the library's own routine.
#'
#' @param mesh A `zarn_mesh` from [read_mesh()], or the path of an STL file.
#' @param yaw,pitch Flow angles in radians, recycled to a common length.
#'
#' @details
#' The library counts the points of a 4096 x 4096 raster over the bounding
#' rectangle of the projected body that lie strictly inside a projected
#' facet. The body is projected along (cos yaw cos pitch, -sin yaw,
#' cos yaw sin pitch): along the flow direction when the yaw is zero, and
#' for a non-zero yaw along a direction mirrored in the x-z plane, which
#' gives the same area for a body symmetric about that plane. The flow
#' velocity passed to the routine is the unit vector
#' (cos yaw cos pitch, sin yaw cos pitch, sin pitch).
#'
#' @return The projected areas, in the square of the mesh's length unit, one
#'   per angle pair.
#' @examples
#' cube <- read_mesh(system.file("extdata", "cube.stl", package = "zarn"))
#' # Face on, and along a diagonal of a face: 1 and sqrt(2), up to the raster.
#' projected_area(cube, yaw = c(0, pi / 4))
#' @export
projected_area <- function(mesh, yaw = 0, pitch = 0) {
  call <- sys.call()
  for (name in c("yaw", "pitch")) {
    x <- get(name)
    if (!is.numeric(x) || any(!is.finite(x))) {
      bad <- if (is.numeric(x)) which(!is.finite(x)) else NULL
      stop_input(name, paste0(backtick(name), " must be finite angles in radians",
        if (length(bad) == 1L) paste0("; element ", bad, " is not"),
        if (length(bad) > 1L) paste0("; elements ", enumerate(bad), " are not"), "."),
        rows = bad, call = call)
    }
  }
  n <- if (length(yaw) == 0L || length(pitch) == 0L) 0L else max(length(yaw), length(pitch))
  if (n > 0L && (n %% length(yaw) != 0L || n %% length(pitch) != 0L)) {
    stop_input("yaw", paste0("`yaw` (length ", length(yaw), ") and `pitch` (length ",
      length(pitch), ") cannot be recycled to a common length."), call = call)
  }
  mesh <- read_mesh_as(mesh, call, "mesh")
  native_projected_area(mesh$facets, rep_len(yaw, n), rep_len(pitch, n))
}
