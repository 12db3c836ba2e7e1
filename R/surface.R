#' Surface maps: pressure, shear, heat flux and hits per facet
#'
#' With `surface = TRUE`, [aerodynamics()] also tallies, for every row and
#' every facet, the molecules that hit the facet, the momentum and the
#' kinetic energy they give it. `surface_maps()` returns these maps from the
#' result, as an object of class `zarn_surface`; `as.data.frame()` turns
#' them into one row per facet and condition, `plot()` draws them on the
#' body and [write_vtk()] writes them for ParaView.
#'
#' @section Values per facet:
#' For each facet, with `A_f` its area, `n` the unit normal of the side the
#' gas reaches (its stored normal, reversed on a closed part of the mesh
#' wound inwards; on an open panel, hit from both sides, the stored normal)
#' and `p` the momentum the gas gives the facet per second and per unit
#' area:
#' * `hits`: test-particle hits (the Monte Carlo count behind the values);
#' * `CD`, `CX`, `CY`, `CZ`: the facet's share of the row's `CD` and of the
#'   force along the mesh axes, over `q A_ref`; over all facets they add up
#'   to the row's coefficients (to rounding);
#' * `Cp = -(p . n) / q`: the pressure coefficient, positive when the gas
#'   pushes on the facet;
#' * `Cf`: the magnitude of the tangential part of `p` over `q`, the shear
#'   coefficient, and `Cf_x`, `Cf_y`, `Cf_z` that part along the mesh axes
#'   (the direction in which the gas drags the facet);
#' * `Ch`: the kinetic energy the gas gives the facet (incident minus
#'   re-emitted) per unit area and second over `rho U^3 / 2`;
#' * `flux`: molecules hitting the facet per square metre and second (for
#'   the free-stream density of the library, 7.5e14 per cubic metre; the
#'   unit of the mesh does not matter).
#'
#' `se_Cp`, `se_Cf`, `se_Ch` and `se_flux` are their Monte Carlo standard
#' errors: each molecule's contribution to a facet (all its hits there) is
#' one independent draw, and the tallies keep its sums of squares, so that
#' the errors are those of the mean of independent draws (that of `Cf` to
#' first order in the noise; it is too small on facets where the shear is
#' below its noise). They are `NaN` when a row ran a single particle.
#'
#' @section Reproducibility and memory:
#' The tallies of a block of particles are added to its row's maps when the
#' engine adds the block to the row's sums, in block order, so every value
#' is the same, bit for bit, whatever the thread count, the split of rows
#' over calls or `parallel = "future"`, and the rows' coefficients are those
#' of the same call without maps. While a call runs, each thread keeps 4
#' bytes per facet, and 136 bytes per facet hit in its block of 8,192
#' particles; the maps take 88 bytes per facet and row during the call and
#' 128 in the result, so ask for them on the rows you mean to look at.
#'
#' @param x For `surface_maps()`, a result of [aerodynamics()] called with
#'   `surface = TRUE`; otherwise a `zarn_surface`.
#' @return `surface_maps()`: an object of class `zarn_surface`, a list with
#'   `facets` (the mesh's facet matrix, as in [read_mesh()]), `values` (a
#'   matrix with one row per facet and condition, the facets of the first
#'   condition first, and the columns above), `conditions` (the result's
#'   rows, without the maps), `model` and `reference`.
#' @seealso [aerodynamics()], [plot.zarn_surface()], [write_vtk()].
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0.4, pitch = 0.2, epsilon = 0)
#' res <- aerodynamics(leo, cube, "maxwell", fractions = c(O = 1), particles = 50000,
#'   seed = c(1, 2), threads = 2, surface = TRUE)
#' maps <- surface_maps(res)
#' maps
#' head(as.data.frame(maps))
#' plot(maps, value = "Cp")
#' @export
surface_maps <- function(x) {
  maps <- attr(x, "surface", exact = TRUE)
  if (!inherits(x, "zarn_aerodynamics") || !inherits(maps, "zarn_surface")) {
    stop_input("x", paste0("`x` must be a result of aerodynamics(..., surface = TRUE) ",
      "(the maps are an attribute, which subsetting the result drops); got ",
      describe(x), "."), call = sys.call())
  }
  maps
}

# Columns of the native maps, in order.
surface_columns <- c("hits", "CD", "CX", "CY", "CZ", "Cp", "se_Cp", "Cf", "se_Cf", "Cf_x",
  "Cf_y", "Cf_z", "Ch", "se_Ch", "flux", "se_flux")

# The values that plot() and write_vtk() colour facets by.
surface_scalars <- c("Cp", "Cf", "Ch", "hits", "flux", "CD")

check_surface_flag <- function(surface, call) {
  if (!is.logical(surface) || length(surface) != 1L || is.na(surface)) {
    stop_input("surface", paste0("`surface` must be TRUE or FALSE; got ", describe(surface),
      "."), call = call)
  }
  surface
}

# The maps object from the native matrix and the call's result.
new_surface <- function(values, facets, conditions, model, reference) {
  colnames(values) <- surface_columns
  structure(list(facets = facets, values = values, conditions = conditions, model = model,
    reference = reference), class = "zarn_surface")
}

#' @rdname surface_maps
#' @param ... Ignored.
#' @export
print.zarn_surface <- function(x, ...) {
  nf <- nrow(x$facets)
  m <- nrow(x$conditions)
  cat(sprintf("<zarn_surface> %d facet%s x %d condition%s (%s model)\n", nf,
    if (nf == 1) "" else "s", m, if (m == 1) "" else "s", x$model))
  for (i in seq_len(min(m, 5L))) {
    v <- surface_rows(x, i)
    cat(sprintf("  row %d: Cp in [%s, %s], Cf up to %s, Ch in [%s, %s], %s hits\n", i,
      fmt_num(min(v[, "Cp"])), fmt_num(max(v[, "Cp"])), fmt_num(max(v[, "Cf"])),
      fmt_num(min(v[, "Ch"])), fmt_num(max(v[, "Ch"])),
      format(sum(v[, "hits"]), big.mark = ",", scientific = FALSE)))
  }
  if (m > 5L) cat("  ...\n")
  invisible(x)
}

# The values of condition `i` (one row per facet).
surface_rows <- function(x, i) {
  nf <- nrow(x$facets)
  x$values[(i - 1L) * nf + seq_len(nf), , drop = FALSE]
}

check_surface_row <- function(row, x, call, several = FALSE) {
  m <- nrow(x$conditions)
  if (!is_whole(row) || length(row) < 1L || (!several && length(row) != 1L) || any(row < 1) ||
      any(row > m)) {
    stop_input("row", paste0("`row` must be ", if (several) "whole numbers" else
      "one whole number", " from 1 to ", m, " (the conditions of the maps); got ",
      describe(row), "."), call = call)
  }
  as.integer(row)
}

#' @rdname surface_maps
#' @param row.names,optional Ignored (for the generic).
#' @param row Conditions (row numbers of the result) to include; all by
#'   default.
#' @return `as.data.frame()`: a data frame with one row per facet and
#'   condition: `row` (the condition), `facet` (its number in the mesh),
#'   `area`, the centroid `x`, `y`, `z`, and the values above.
#' @export
as.data.frame.zarn_surface <- function(x, row.names = NULL, optional = FALSE, ...,
                                       row = NULL) {
  m <- nrow(x$conditions)
  row <- if (is.null(row)) seq_len(m) else check_surface_row(row, x, sys.call(), TRUE)
  f <- x$facets
  nf <- nrow(f)
  idx <- as.vector(outer(seq_len(nf), (row - 1L) * nf, "+"))
  centroid <- function(a) (f[, 3L + a] + f[, 6L + a] + f[, 9L + a]) / 3
  geometry <- data.frame(facet = seq_len(nf), area = f[, "area"], x = centroid(1L),
    y = centroid(2L), z = centroid(3L))
  out <- data.frame(row = rep(row, each = nf), geometry[rep(seq_len(nf), length(row)), ],
    x$values[idx, , drop = FALSE], check.names = FALSE)
  rownames(out) <- NULL
  out
}

# The facets projected on the plane across the line of sight d (h across,
# u up), and their depth along it.
surface_view <- function(f, yaw, pitch) {
  v <- view_frame(yaw, pitch)
  project <- function(j, e) f[, j] * e[1] + f[, j + 1L] * e[2] + f[, j + 2L] * e[3]
  h <- cbind(project(4L, v$right), project(7L, v$right), project(10L, v$right))
  u <- cbind(project(4L, v$up), project(7L, v$up), project(10L, v$up))
  depth <- (project(4L, v$d) + project(7L, v$d) + project(10L, v$d)) / 3
  list(h = h, u = u, depth = depth, d = v$d)
}

#' Draw surface maps on the body
#'
#' Draws the body as an observer sees it, every facet filled with the
#' colour of its pressure, shear or energy-flux coefficient, hits or number
#' flux for one condition, with a colour key; the condition and the
#' reference area are in the subtitle.
#'
#' @param x A `zarn_surface` from [surface_maps()].
#' @param row The condition (row of the result) to draw.
#' @param value What colours the facets: `"Cp"` (default), `"Cf"`, `"Ch"`,
#'   `"hits"`, `"flux"` or `"CD"` (see [surface_maps()]).
#' @param view `NULL` (default: seen from upstream, looking along the
#'   condition's flow), or the line of sight as two angles in radians,
#'   `c(yaw, pitch)`: the observer looks along
#'   (cos yaw cos pitch, sin yaw cos pitch, sin pitch), as in
#'   [plot.zarn_mesh()].
#' @param palette Colours of the key, from low to high; by default 64 of
#'   the viridis palette (`grDevices::hcl.colors(64, "viridis")`).
#' @param limits `NULL` (the values' range), or two numbers: the values at
#'   the ends of the key (values beyond take the end colours).
#' @param border Colour of the facets' edges; `NA` (default) for none.
#' @param main Title; by default the value's name.
#' @param interactive `TRUE` for a 3-D view that can be turned with the
#'   mouse (needs the package rgl); `FALSE` (default) for base graphics.
#' @param ... Further graphical parameters passed to
#'   [graphics::plot.window()].
#'
#' @details
#' Facets are drawn from the farthest to the nearest along the line of
#' sight (the painter's order), so that near ones cover far ones; on a body
#' whose facets cross each other in depth the order can be wrong where they
#' overlap. The vertical axis of the drawing is the direction to which a
#' positive pitch of the line of sight lifts it (the mesh's z axis at zero
#' pitch).
#'
#' @return `x`, invisibly.
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0.4, pitch = 0.2, epsilon = 0)
#' res <- aerodynamics(leo, cube, "maxwell", fractions = c(O = 1), particles = 50000,
#'   seed = c(1, 2), threads = 2, surface = TRUE)
#' plot(surface_maps(res), value = "Cf", view = c(0.9, -0.4))
#' @export
plot.zarn_surface <- function(x, row = 1, value = c("Cp", "Cf", "Ch", "hits", "flux", "CD"),
                              view = NULL, palette = NULL,
                              limits = NULL, border = NA, main = NULL, interactive = FALSE,
                              ...) {
  call <- sys.call()
  row <- check_surface_row(row, x, call)
  value <- resolve_choice(value, surface_scalars, "value", call)
  cond <- x$conditions[row, , drop = FALSE]
  if (is.null(view)) {
    view <- c(cond$yaw, cond$pitch)
  } else if (!is.numeric(view) || length(view) != 2L || !all(is.finite(view))) {
    stop_input("view", paste0("`view` must be NULL or two finite angles in radians, ",
      "c(yaw, pitch); got ", describe(view), "."), call = call)
  }
  if (is.null(palette)) palette <- grDevices::hcl.colors(64, "viridis")
  if (!is.character(palette) || length(palette) < 2L) {
    stop_input("palette", paste0("`palette` must be two or more colours; got ",
      describe(palette), "."), call = call)
  }
  if (!is.logical(interactive) || length(interactive) != 1L || is.na(interactive)) {
    stop_input("interactive", paste0("`interactive` must be TRUE or FALSE; got ",
      describe(interactive), "."), call = call)
  }
  z <- surface_rows(x, row)[, value]
  if (is.null(limits)) {
    limits <- range(z[is.finite(z)], 0)
  } else if (!is.numeric(limits) || length(limits) != 2L || !all(is.finite(limits)) ||
             limits[1] >= limits[2]) {
    stop_input("limits", paste0("`limits` must be NULL or two increasing finite numbers; got ",
      describe(limits), "."), call = call)
  }
  span <- if (limits[2] > limits[1]) limits[2] - limits[1] else 1
  k <- length(palette)
  level <- pmin(pmax(floor((z - limits[1]) / span * k) + 1, 1), k)
  col <- ifelse(is.finite(z), palette[level], "grey60")
  subtitle <- surface_subtitle(cond, x$model)
  if (is.null(main)) main <- paste(value, "per facet")
  if (interactive) {
    draw_surface_rgl(x$facets, col, main, subtitle, call)
    return(invisible(x))
  }

  s <- surface_view(x$facets, view[1], view[2])
  order <- order(s$depth, decreasing = TRUE)
  h <- s$h[order, , drop = FALSE]
  u <- s$u[order, , drop = FALSE]
  xr <- range(h)
  yr <- range(u)
  w <- diff(xr)
  if (!(w > 0)) w <- 1
  # The key to the right of the body.
  key_x <- xr[2] + c(0.08, 0.14) * w
  graphics::plot.new()
  graphics::plot.window(c(xr[1], xr[2] + 0.3 * w), yr, asp = 1, ...)
  graphics::polygon(as.vector(rbind(t(h), NA)), as.vector(rbind(t(u), NA)), col = col[order],
    border = border)
  edges <- seq(yr[1], yr[2], length.out = k + 1L)
  graphics::rect(key_x[1], edges[-(k + 1L)], key_x[2], edges[-1L], col = palette, border = NA)
  graphics::rect(key_x[1], yr[1], key_x[2], yr[2], border = "black")
  ticks <- pretty(limits, n = 5)
  ticks <- ticks[ticks >= limits[1] & ticks <= limits[2]]
  at <- yr[1] + (ticks - limits[1]) / span * diff(yr)
  graphics::segments(key_x[2], at, key_x[2] + 0.02 * w, at)
  graphics::text(key_x[2] + 0.03 * w, at, format(ticks), adj = c(0, 0.5), cex = 0.8)
  graphics::text(mean(key_x), yr[2], value, pos = 3, cex = 0.9, xpd = TRUE)
  graphics::title(main = main)
  graphics::mtext(subtitle, side = 1, line = 1, cex = 0.8)
  invisible(x)
}

# "U 7500 m/s, Ta 1000 K, Ts 300 K, yaw 20°, pitch 10°, maxwell; A_ref 1.23"
surface_subtitle <- function(cond, model) {
  deg <- function(a) format(a * 180 / pi, digits = 4)
  sprintf("U %s m/s, Ta %s K, Ts %s K, yaw %s\u00b0, pitch %s\u00b0, %s model; A_ref %s",
    format(cond$U, digits = 6), format(cond$Ta, digits = 6), format(cond$Ts, digits = 6),
    deg(cond$yaw), deg(cond$pitch), model, format(cond$A_ref, digits = 5))
}

draw_surface_rgl <- function(f, col, main, subtitle, call) {
  if (!requireNamespace("rgl", quietly = TRUE)) {
    stop_input("interactive", "interactive = TRUE needs the package rgl.", call = call)
  }
  xyz <- function(a) as.vector(t(f[, c(3L + a, 6L + a, 9L + a)]))
  rgl::open3d()
  rgl::triangles3d(xyz(1L), xyz(2L), xyz(3L), col = rep(col, each = 3L), lit = FALSE)
  rgl::title3d(main = main, sub = subtitle)
  rgl::aspect3d("iso")
}

#' Write surface maps as a VTK file
#'
#' Writes the body and its surface maps as a legacy ASCII VTK file
#' (`DATASET POLYDATA`, one triangle per facet, the values as `CELL_DATA`),
#' which ParaView, VisIt and other VTK readers open.
#'
#' @param x A `zarn_surface` from [surface_maps()].
#' @param file Path of the file to write (by convention ending in `.vtk`).
#' @param row The conditions (rows of the result) to write; by default all.
#'   With more than one, each value's name ends in `_` and the row number.
#' @return `file`, invisibly.
#' @details
#' Vertices shared by facets (equal coordinates) are written once. Numbers
#' are written with 17 significant digits, so they read back exactly; a
#' standard error that does not exist (a row of one particle) is written as
#' `nan`. The scalars are `hits`, `CD`, `Cp`, `se_Cp`, `Cf`, `se_Cf`,
#' `Ch`, `se_Ch`, `flux`, `se_flux`; the vectors `force` (`CX`, `CY`, `CZ`),
#' `shear` (`Cf_x`, `Cf_y`, `Cf_z`) and `normal` (the stored normals).
#' @examples
#' cube <- system.file("extdata", "cube.stl", package = "zarn")
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0.4, pitch = 0.2, epsilon = 0)
#' res <- aerodynamics(leo, cube, "maxwell", fractions = c(O = 1), particles = 20000,
#'   seed = c(1, 2), threads = 2, surface = TRUE)
#' out <- write_vtk(surface_maps(res), tempfile(fileext = ".vtk"))
#' readLines(out, n = 5)
#' @export
write_vtk <- function(x, file, row = NULL) {
  call <- sys.call()
  if (!inherits(x, "zarn_surface")) {
    stop_input("x", paste0("`x` must be surface maps from surface_maps(); got ", describe(x),
      "."), call = call)
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop_input("file", paste0("`file` must be one path; got ", describe(file), "."),
      call = call)
  }
  m <- nrow(x$conditions)
  row <- if (is.null(row)) seq_len(m) else check_surface_row(row, x, call, TRUE)
  f <- x$facets
  nf <- nrow(f)
  num <- function(v) {
    out <- sprintf("%.17g", v)
    out[is.nan(v) | is.na(v)] <- "nan"
    out
  }
  # Points: the vertices, each distinct one once.
  corner <- rbind(f[, 4:6], f[, 7:9], f[, 10:12])
  key <- paste(num(corner[, 1]), num(corner[, 2]), num(corner[, 3]))
  first <- !duplicated(key)
  id <- match(key, key[first]) - 1L
  pts <- corner[first, , drop = FALSE]
  tri <- matrix(id, ncol = 3L)
  lines <- c("# vtk DataFile Version 3.0",
    sprintf("zarn surface maps, %s model", x$model), "ASCII", "DATASET POLYDATA",
    sprintf("POINTS %d double", nrow(pts)), paste(num(pts[, 1]), num(pts[, 2]), num(pts[, 3])),
    sprintf("POLYGONS %d %d", nf, 4L * nf), paste(3L, tri[, 1], tri[, 2], tri[, 3]),
    sprintf("CELL_DATA %d", nf),
    "NORMALS normal double", paste(num(f[, 1]), num(f[, 2]), num(f[, 3])))
  scalars <- c("hits", "CD", "Cp", "se_Cp", "Cf", "se_Cf", "Ch", "se_Ch", "flux", "se_flux")
  vectors <- list(force = c("CX", "CY", "CZ"), shear = c("Cf_x", "Cf_y", "Cf_z"))
  for (i in row) {
    v <- surface_rows(x, i)
    suffix <- if (length(row) > 1L) paste0("_", i) else ""
    for (name in scalars) {
      lines <- c(lines, sprintf("SCALARS %s%s double 1", name, suffix), "LOOKUP_TABLE default",
        num(v[, name]))
    }
    for (name in names(vectors)) {
      cols <- vectors[[name]]
      lines <- c(lines, sprintf("VECTORS %s%s double", name, suffix),
        paste(num(v[, cols[1]]), num(v[, cols[2]]), num(v[, cols[3]])))
    }
  }
  writeLines(lines, file)
  invisible(file)
}
