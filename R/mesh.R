#' Read a surface mesh
#'
#' Reads a triangulated surface mesh from a file into a `zarn_mesh` object,
#' checks it and reports what would make a simulation on it wrong or stop.
#'
#' @param path Path of the mesh file: ASCII or binary STL, Wavefront OBJ or
#'   PLY (ASCII or binary), each optionally gzip-compressed. The format is
#'   taken from the content, not from the name.
#' @param normals Where the facets' outward normals come from: `"check"`
#'   (default) takes the file's normals and reports those that disagree with
#'   the facet's vertex order; `"winding"` takes every normal from the vertex
#'   order (right-hand rule: counter-clockwise seen from outside); `"file"`
#'   takes the file's normals as written, without complaint. Formats without
#'   facet normals (OBJ, PLY) always take them from the vertex order.
#' @param units The length unit of the file's coordinates: `"m"` (default),
#'   `"cm"`, `"mm"`, `"um"`, `"km"`, `"in"` or `"ft"`. The mesh is converted
#'   to metres.
#' @param scale A further positive factor applied to the coordinates (for a
#'   model built at another scale).
#' @param flip If `TRUE`, every facet is turned over (vertex order reversed,
#'   normal negated): for a body whose file describes it inside out.
#'
#' @details
#' ASCII STL may use any white space between fields, blank lines, several
#' `solid` blocks (kept as parts) and keywords in any case, and may lack its
#' final line feed. Binary STL is an 80-byte header, an unsigned 32-bit
#' facet count and 50 bytes per facet; when the count disagrees with the
#' file's size the facets the file holds are read, with a warning, and bytes
#' after the last facet are ignored with a warning. OBJ faces (`f`, with
#' `v`, `v/vt`, `v//vn` or `v/vt/vn` corners, negative numbers counting back)
#' and PLY faces with more than three vertices are fanned into triangles from
#' their first vertex; OBJ groups and objects are kept as parts; vertex
#' normals and texture coordinates are ignored.
#'
#' The simulation takes each facet's normal as its outward unit normal, as
#' written. A normal of `0 0 0` (which many exporters write) is replaced by
#' the one the vertex order gives, with a message. Under `normals = "check"`,
#' a normal that points more than 90 degrees away from its vertex order's,
#' is not of unit length (by more than 1e-4) or is tilted against it by more
#' than 1e-3 rad is reported with a warning of class `zarn_mesh_warning`,
#' and [drag_coefficient()] refuses the mesh until it is read with
#' `normals = "winding"` (repair) or `normals = "file"` (keep as written).
#' A closed surface whose normals enclose a negative volume (normals point
#' inwards) is refused at once.
#'
#' The checks (see [summary.zarn_mesh()]) find open edges, non-manifold
#' edges, edges along which two facets disagree in orientation, degenerate
#' facets, duplicate facets and zero-thickness panels (two facets on the
#' same vertices facing opposite ways), comparing vertices exactly; they are
#' kept in the object, so later calls do not repeat them. The cell grid
#' that every sample builds is sized by the longest facets; when one of its
#' cells would hold more than 4,999 facet entries, every sample would stop
#' with "MAXFACETS is too low!", and a warning says so here, naming the long
#' facets.
#'
#' The library's fixed constants hold only over a range of coordinates: a
#' mesh reaching 4.5e4 units or more from the origin, or less than 1e-8
#' units across, is refused, and a warning is given near those limits (from
#' 4.5e3 units and below 1e-6 units); see the section "Your own mesh" of the
#' README.
#'
#' @return An object of class `zarn_mesh`: a list with `facets`, a matrix
#'   with one row per facet (polygons fanned) in file order and the columns
#'   `normal_x`, `normal_y`, `normal_z`, `v1_x`, `v1_y`, `v1_z`, `v2_x`,
#'   `v2_y`, `v2_z`, `v3_x`, `v3_y`, `v3_z` and `area` (the triangle's area as
#'   the simulation's reader computes it); `path`, the file's normalised
#'   path; `format` (`"ascii"` or `"binary"` for STL, `"obj"`, `"ply"`);
#'   `gzip`; `units` (`"m"`) and `scale` (the factor applied); `parts`, a
#'   list with `id` (the part of each facet) and `names`; `normals`, what was
#'   found about them; and the cached checks.
#'
#' @seealso [summary.zarn_mesh()], [plot.zarn_mesh()], [projected_area()],
#'   [mesh_from_arrays()], [mesh_translate()], [drag_coefficient()].
#' @examples
#' cube <- read_mesh(system.file("extdata", "cube.stl", package = "zarn"))
#' cube
#' summary(cube)
#' @export
read_mesh <- function(path, normals = c("check", "winding", "file"), units = "m", scale = 1,
                      flip = FALSE) {
  call <- sys.call()
  opts <- mesh_options(normals, units, scale, flip, call)
  read_mesh_as(path, call, "path", opts)
}

# Lengths of the units a file may be written in, in metres.
length_units <- c(m = 1, cm = 0.01, mm = 0.001, um = 1e-6, km = 1000, `in` = 0.0254,
  ft = 0.3048)

# Tolerances of the normals check: length, and angle against the vertex
# order's normal (rad).
normal_tolerance <- c(length = 1e-4, angle = 1e-3)

mesh_options <- function(normals = "check", units = "m", scale = 1, flip = FALSE, call = NULL) {
  normals <- resolve_choice(normals, c("check", "winding", "file"), "normals", call)
  if (!is.character(units) || length(units) != 1L || !(units %in% names(length_units))) {
    stop_input("units", paste0("`units` must be one of ",
      paste(quote_text(names(length_units)), collapse = ", "), "; got ", describe(units), "."),
      call = call)
  }
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    stop_input("scale", paste0("`scale` must be one positive number; got ", describe(scale), "."),
      call = call)
  }
  if (!is.logical(flip) || length(flip) != 1L || is.na(flip)) {
    stop_input("flip", paste0("`flip` must be TRUE or FALSE; got ", describe(flip), "."),
      call = call)
  }
  list(normals = normals, units = units, scale = as.double(scale), flip = flip)
}

# read_mesh() for any caller, with errors naming the caller's argument.
# `quiet_normals`: the caller refuses bad normals itself, so they are not
# warned about here.
read_mesh_as <- function(path, call, arg, opts = mesh_options(), quiet_normals = FALSE) {
  if (inherits(path, "zarn_mesh")) return(path)
  file <- check_mesh_path(path, call, arg)
  label <- basename(path)
  t <- read_mesh_table(file, label, call, arg)
  format <- switch(t$format, stl = "ascii", `binary stl` = "binary", t$format)
  build_mesh(t$facets, label = label, call = call, arg = arg, opts = opts,
    has_normals = t$has_normals, parts = list(id = t$part, names = t$part_names),
    meta = list(path = normalizePath(file), format = format, encoding = t$encoding,
      gzip = t$gzip), quiet_normals = quiet_normals)
}

# A checked `zarn_mesh` from a facet table (count x 13), as read.
build_mesh <- function(facets, label, call, arg, opts, has_normals = TRUE, parts = NULL,
                       meta = list(), quiet_normals = FALSE) {
  scan <- check_facet_values(facets, label, call, arg)
  factor <- length_units[[opts$units]] * opts$scale
  if (factor != 1 || opts$flip) {
    values <- facets[, 1:12, drop = FALSE]
    if (factor != 1) values[, 4:12] <- values[, 4:12] * factor
    if (opts$flip) values <- cbind(-values[, 1:3, drop = FALSE], values[, 4:6, drop = FALSE],
      values[, 10:12, drop = FALSE], values[, 7:9, drop = FALSE])
    facets <- native_facet_table(values)
    scan <- check_facet_values(facets, label, call, arg)
  }
  check_mesh_scale(facets, label, call, arg, scan)

  from_winding <- integer(0)
  if (!has_normals || opts$normals == "winding") {
    facets[, 1:3] <- native_winding_normals(facets)
    from_winding <- seq_len(nrow(facets))
  } else {
    zero <- scan$zero_normal
    if (length(zero)) {
      w <- native_winding_normals(facets[zero, , drop = FALSE])
      facets[zero, 1:3] <- w
      from_winding <- zero
      message(zarn_mesh_message(paste0(label, ": ", count_facets(zero), " (", enumerate(zero),
        ") ha", if (length(zero) == 1) "s" else "ve", " the normal 0 0 0; ",
        if (length(zero) == 1) "its normal was" else "their normals were",
        " taken from the vertex order (counter-clockwise seen from outside)."), call = call,
        facets = zero))
    }
  }
  normals <- normals_report(facets, opts$normals, from_winding)
  if (normals$issues && opts$normals == "check" && !quiet_normals) {
    warning(zarn_mesh_warning(paste0(label, ": ", normals_text(normals), " ",
      normals_remedy()), call = call, facets = normals_facets(normals)))
  }
  checks <- native_mesh_topology(facets)
  check_orientation(checks, normals, label, call, arg)
  topology_notes(checks, label, call)
  grid <- native_grid_load(facets)
  grid_warning(grid, facets, label, call)
  structure(c(
    list(facets = facets),
    list(path = meta$path, format = if (is.null(meta$format)) "arrays" else meta$format,
      encoding = meta$encoding, gzip = isTRUE(meta$gzip), units = "m", scale = factor,
      source_units = opts$units,
      parts = if (is.null(parts)) list(id = rep(1L, nrow(facets)), names = "") else parts,
      normals = normals, checks = checks, grid = grid,
      fingerprint = if (length(from_winding)) facet_fingerprint(facets) else
        c(nrow(facets), scan$mark))
  ), class = "zarn_mesh")
}

count_facets <- function(idx) {
  paste0(length(idx), " facet", if (length(idx) == 1L) "" else "s")
}

# What is wrong with the normals that the simulation will use.
normals_report <- function(facets, mode, from_winding = integer(0)) {
  r <- native_mesh_normals(facets, normal_tolerance[["length"]], normal_tolerance[["angle"]])
  r$mode <- mode
  r$from_winding <- from_winding
  r$issues <- length(r$reversed) + length(r$non_unit) + length(r$tilted) > 0L
  r$accepted <- mode == "file"
  r
}

normals_facets <- function(r) sort(unique(c(r$reversed, r$non_unit, r$tilted)))

normals_text <- function(r) {
  parts <- c(
    if (length(r$reversed)) paste0(count_facets(r$reversed), " (", enumerate(r$reversed),
      ") point more than 90 degrees away from the normal of their vertex order"),
    if (length(r$non_unit)) paste0(count_facets(r$non_unit), " (", enumerate(r$non_unit),
      ") are not of unit length"),
    if (length(r$tilted)) paste0(count_facets(r$tilted), " (", enumerate(r$tilted),
      ") are tilted by more than ", normal_tolerance[["angle"]],
      " rad against the normal of their vertex order"))
  paste0("the normals of ", paste(parts, collapse = "; "), ".")
}

normals_remedy <- function() {
  paste0("The simulation takes every normal as written, as the facet's outward unit normal, ",
    "so the drag coefficient would be wrong: read the mesh with normals = \"winding\" to take ",
    "each normal from its vertex order, or with normals = \"file\" to use them as written.")
}

# A closed surface whose normals enclose a negative volume traps every
# molecule that enters it: refused before any run.
check_orientation <- function(checks, normals, label, call, arg) {
  if (!isTRUE(checks$closed) || !(checks$volume_normals < 0)) return(invisible())
  remedy <- if (checks$volume_winding > 0) {
    "read it with normals = \"winding\": the vertex order faces outwards"
  } else {
    "read it with flip = TRUE, which turns every facet over, or fix the export"
  }
  stop_input(arg, paste0(backtick(arg), " (", label, "): the normals point inwards: the ",
    "surface is closed and its normals enclose a volume of ",
    format(checks$volume_normals, digits = 4), ", so every molecule that hits it would be ",
    "re-emitted into the body and never leave; ", remedy, "."), call = call)
}

# Faults of the surface that a simulation runs through but a user should
# hear of; the details are in summary().
topology_notes <- function(checks, label, call) {
  notes <- c(
    if (nrow(checks$inconsistent_edges)) paste0(nrow(checks$inconsistent_edges) %/% 2L,
      " edges along which two facets disagree in orientation (facets ",
      enumerate(unique(checks$inconsistent_edges[, 1])), ")"),
    if (nrow(checks$open_edges)) paste0("an open surface (", nrow(checks$open_edges),
      " edges used by one facet only)"),
    if (nrow(checks$non_manifold_edges)) paste0(nrow(checks$non_manifold_edges),
      " uses of edges shared by three facets or more"),
    if (length(checks$panel)) paste0(length(checks$panel), " zero-thickness panel pair",
      if (length(checks$panel) > 1) "s", " (facets ", enumerate(checks$panel), " lie on ",
      enumerate(checks$panel_of), " facing the other way)"),
    if (length(checks$duplicate)) paste0(count_facets(checks$duplicate),
      " repeating earlier ones (", enumerate(checks$duplicate), ")"),
    if (length(checks$degenerate)) paste0(count_facets(checks$degenerate), " of zero area (",
      enumerate(checks$degenerate), ")"))
  if (length(notes)) {
    message(zarn_mesh_message(paste0(label, ": ", paste(notes, collapse = "; "),
      ". See summary() of the mesh."), call = call))
  }
}

# The grid's worst cell, warned about when it stops every sample.
grid_warning <- function(grid, facets, label, call) {
  if (grid$worst < grid$limit) return(invisible())
  ext <- function(a) {
    x <- facets[, c(3L + a, 6L + a, 9L + a), drop = FALSE]
    pmax(abs(x[, 1] - x[, 2]), abs(x[, 1] - x[, 3]), abs(x[, 2] - x[, 3]))
  }
  long <- integer(0)
  for (a in which(grid$cells < 100L)) {
    e <- ext(a)
    long <- c(long, which(e > 0.5 * grid$largest_extent[a]))
  }
  long <- unique(long)
  long <- long[order(-pmax(ext(1), ext(2), ext(3))[long])]
  warning(zarn_mesh_warning(paste0(label, ": every sample on this mesh would stop with ",
    "\"MAXFACETS is too low!\": its cell grid (", paste(grid$cells, collapse = " x "),
    " cells, as coarse as the longest facets are long) would put ", grid$worst,
    " facet entries into cell (", paste(grid$worst_cell, collapse = ", "), "), more than the ",
    grid$limit - 1L, " one cell holds", if (grid$cells_over > 1L) paste0(" (", grid$cells_over,
    " such cells)"), ". The long facets that make the cells coarse are ", enumerate(long),
    ": split them into shorter facets, or use the sample engine that has no such limit."),
    call = call, facets = long))
  invisible()
}

# A cheap mark of a facet table, to tell whether a mesh object's cached
# checks still describe its facets.
facet_fingerprint <- function(facets) {
  # The native scan's mark: sum(facets[, 1:12]) and
  # sum(facets[, 4:12] * facets[, c(5:12, 4)]), summed as R sums, in one pass.
  c(nrow(facets), native_facet_scan(facets, mark_only = TRUE)$mark)
}

# A `zarn_mesh` as passed by the user: its facets checked again when they
# are not those the cached checks describe.
check_mesh_object <- function(mesh, call, arg) checked_mesh_object(mesh, call, arg)$mesh

# The same, with `zero_normal`, the rows of the checked mesh whose normal is
# 0 0 0 when the one pass that compares the mark found them (NULL after a
# new check). `kept`: for a call that may reuse a set-up kept with a
# prepared mesh, list(use = "library" or "engine", threads = ...). Its
# table is then first compared with the kept set-up's, bit for bit, in one
# pass; where it is that table, its mark is the one worked out of the same
# values before, and the result's `ticket` lets the call's batches reuse the
# set-up without comparing the table again. Either way the object's mark
# decides as below.
checked_mesh_object <- function(mesh, call, arg, kept = NULL) {
  f <- mesh$facets
  if (!is.matrix(f) || !is.double(f) || ncol(f) != 13L) {
    stop_input(arg, paste0(backtick(arg), " is a zarn_mesh whose `facets` is not the ",
      "13-column numeric matrix read_mesh() makes."), call = call)
  }
  holder <- if (!is.null(kept)) kept_holder(mesh)
  if (!is.null(holder) && !is.null(mesh$normals)) {
    seen <- native_kept_check(holder, f, kept$use, kept$threads)
    if (!is.null(seen) && identical(mesh$fingerprint, c(nrow(f), seen$mark))) {
      return(list(mesh = mesh, zero_normal = seen$zero_normal, ticket = seen$ticket))
    }
  }
  scan <- native_facet_scan(f, mark_only = TRUE)
  if (identical(mesh$fingerprint, c(nrow(f), scan$mark)) && !is.null(mesh$normals)) {
    return(list(mesh = mesh, zero_normal = scan$zero_normal))
  }
  label <- "a zarn_mesh"
  mode <- if (is.null(mesh$normals$mode)) "check" else mesh$normals$mode
  mesh <- build_mesh(native_facet_table(f[, 1:12, drop = FALSE]), label, call, arg,
    mesh_options(normals = if (mode == "winding") "file" else mode),
    parts = mesh$parts, meta = mesh, quiet_normals = TRUE)
  list(mesh = mesh, zero_normal = NULL)
}

# What the specified sample cannot run on. `zero`: the rows of m's facets
# whose normal is 0 0 0, when known.
check_mesh_for_samples <- function(m, call, arg, zero = NULL) {
  label <- if (is.null(m$path)) "a zarn_mesh" else basename(m$path)
  if (is.null(zero)) zero <- native_facet_scan(m$facets, zero_only = TRUE)$zero_normal
  if (length(zero)) {
    stop_input(arg, paste0(backtick(arg), " (", label, "): ", count_facets(zero), " (",
      enumerate(zero), ") have neither a normal nor an area to take one from; remove them ",
      "(they add no surface)."), rows = zero, call = call)
  }
  r <- m$normals
  if (isTRUE(r$issues) && !isTRUE(r$accepted)) {
    stop_input(arg, paste0(backtick(arg), " (", label, "): ", normals_text(r), " ",
      normals_remedy()), rows = normals_facets(r), call = call)
  }
  invisible(m)
}

#' @export
print.zarn_mesh <- function(x, ...) {
  f <- x$facets
  ext <- mesh_extent(f)
  cat(sprintf("<zarn_mesh> %d facet%s, %s: %s\n", nrow(f), if (nrow(f) == 1) "" else "s",
    format_label(x), if (is.null(x$path)) "(from arrays)" else x$path))
  unit <- if (is.null(x$units)) "m" else x$units
  cat(sprintf("  %s in [%s, %s] %s\n", c("x", "y", "z"), fmt_num(ext[, 1]),
    fmt_num(ext[, 2]), unit), sep = "")
  cat(sprintf("  surface area %s %s^2%s\n", format(sum(f[, "area"]), digits = 6), unit,
    if (!is.null(x$source_units) && (x$source_units != unit || x$scale != 1))
      sprintf(" (file in %s, coordinates scaled by %s)", x$source_units, format(x$scale))
    else ""))
  holder <- kept_holder(x)
  if (!is.null(holder) && !isTRUE(native_kept_info(holder)$released)) cat(kept_text(holder))
  invisible(x)
}

format_label <- function(x) {
  base <- switch(if (is.null(x$format)) "" else x$format, ascii = "ascii STL",
    binary = "binary STL", obj = "OBJ",
    ply = paste0("PLY", if (nzchar(x$encoding)) paste0(" (", x$encoding, ")")),
    arrays = "arrays", x$format)
  if (isTRUE(x$gzip)) paste(base, "(gzip)") else base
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

#' Summarise a surface mesh
#'
#' @param object A `zarn_mesh` from [read_mesh()].
#' @param ... Unused.
#'
#' @details
#' Vertices are compared exactly. An edge is open when one facet only uses
#' it, non-manifold when three or more do, and inconsistent when two facets
#' run along it in the same direction (one of them is turned over). The mesh
#' is closed when it has neither open nor non-manifold edges. Two facets on
#' the same three vertices are a duplicate when they face the same way and a
#' zero-thickness panel when they face opposite ways. The volume is the one
#' the normals enclose (negative: they point inwards).
#'
#' The grid is the one every sample builds: a box that exceeds the mesh's
#' extent by 10% on both sides of each axis, divided along each axis into
#' the box's extent divided by the largest extent of a single facet along
#' that axis, truncated and kept within 2 to 100 cells. A cell whose facet
#' list reaches 5,000 entries stops every sample ("MAXFACETS is too low!").
#'
#' @return An object of class `summary.zarn_mesh`, a list with `facets`
#'   (count), `extent` (3 x 2 matrix of the vertices' minimum and maximum
#'   per axis), `surface_area`, `degenerate` (indices of facets of zero
#'   area), `closed` (logical), `open_edges`, `non_manifold_edges` and
#'   `inconsistent_edges` (numbers of edge uses), `duplicates` and `panels`
#'   (facet indices), `volume`, `non_unit_normals`, `reversed_normals`,
#'   `tilted_normals` and `normals_from_winding` (facet indices), `parts`
#'   (facets per part), `domain` (the simulation box, 3 x 2), `cells` (cells
#'   per axis) and `worst_cell_count` (the most entries of one cell).
#' @examples
#' satellite <- read_mesh(system.file("extdata", "satellite.stl", package = "zarn"))
#' summary(satellite)
#' @export
summary.zarn_mesh <- function(object, ...) {
  object <- check_mesh_object(object, sys.call(), "object")
  f <- object$facets
  grid <- native_grid_of(f)
  domain <- matrix(grid[1:6], ncol = 2L, dimnames = list(c("x", "y", "z"), c("min", "max")))
  cells <- stats::setNames(as.integer(grid[7:9]), c("x", "y", "z"))
  ch <- object$checks
  nr <- object$normals
  parts <- object$parts
  part_counts <- if (length(parts$names) > 1L) {
    stats::setNames(tabulate(parts$id, length(parts$names)), parts$names)
  } else NULL
  structure(list(
    path = object$path, format = format_label(object), facets = nrow(f),
    extent = mesh_extent(f), surface_area = sum(f[, "area"]),
    degenerate = ch$degenerate, closed = ch$closed, open_edges = nrow(ch$open_edges),
    non_manifold_edges = nrow(ch$non_manifold_edges),
    inconsistent_edges = nrow(ch$inconsistent_edges), duplicates = ch$duplicate,
    panels = ch$panel, volume = ch$volume_normals,
    non_unit_normals = nr$non_unit, reversed_normals = nr$reversed, tilted_normals = nr$tilted,
    normals_from_winding = nr$from_winding, normals_mode = nr$mode, parts = part_counts,
    domain = domain, cells = cells, worst_cell_count = object$grid$worst,
    cell_limit = object$grid$limit - 1L, units = object$units
  ), class = "summary.zarn_mesh")
}

#' @export
print.summary.zarn_mesh <- function(x, ...) {
  plural <- function(n, word) sprintf("%d %s%s", n, word, if (n == 1) "" else "s")
  listed <- function(idx) if (length(idx)) paste0(" (", enumerate(idx), ")") else ""
  cat(sprintf("Mesh %s (%s)\n", if (is.null(x$path)) "from arrays" else x$path, x$format))
  cat(sprintf("  facets:        %d\n", x$facets))
  if (length(x$parts)) {
    cat(sprintf("  parts:         %s\n", paste(sprintf("%s (%d)",
      ifelse(nzchar(names(x$parts)), names(x$parts), "unnamed"), x$parts), collapse = ", ")))
  }
  cat("  extent:        ", paste(sprintf("%s [%s, %s]", c("x", "y", "z"),
    fmt_num(x$extent[, 1]), fmt_num(x$extent[, 2])), collapse = "  "), "\n", sep = "")
  cat(sprintf("  surface area:  %s\n", format(x$surface_area, digits = 6)))
  cat(sprintf("  degenerate:    %s of zero area%s\n", plural(length(x$degenerate), "facet"),
    listed(x$degenerate)))
  cat(sprintf("  closed:        %s\n", if (x$closed) "yes" else
    sprintf("no (%s used by one facet only%s)", plural(x$open_edges, "edge"),
      if (x$non_manifold_edges) sprintf(", %d uses of non-manifold edges",
        x$non_manifold_edges) else "")))
  if (x$inconsistent_edges) {
    cat(sprintf("  orientation:   inconsistent along %s\n",
      plural(x$inconsistent_edges %/% 2L, "edge")))
  }
  if (length(x$duplicates)) {
    cat(sprintf("  duplicates:    %s%s\n", plural(length(x$duplicates), "facet"),
      listed(x$duplicates)))
  }
  if (length(x$panels)) {
    cat(sprintf("  panels:        %s of zero thickness%s\n", plural(length(x$panels), "pair"),
      listed(x$panels)))
  }
  if (x$closed) cat(sprintf("  volume:        %s\n", format(x$volume, digits = 6)))
  if (length(x$normals_from_winding) && length(x$normals_from_winding) < x$facets) {
    cat(sprintf("  normals:       %s from the vertex order%s\n",
      plural(length(x$normals_from_winding), "facet"), listed(x$normals_from_winding)))
  } else if (length(x$normals_from_winding)) {
    cat("  normals:       all from the vertex order\n")
  }
  for (k in c("reversed", "non_unit", "tilted")) {
    idx <- x[[paste0(k, "_normals")]]
    if (length(idx)) {
      what <- c(reversed = "pointing against the vertex order", non_unit = "not of unit length",
        tilted = "tilted against the vertex order")[[k]]
      cat(sprintf("  normals:       %d %s%s%s\n", length(idx), what, listed(idx),
        if (identical(x$normals_mode, "file")) ", used as written" else ""))
    }
  }
  cat(sprintf("  grid:          %d x %d x %d cells over %s\n", x$cells[1], x$cells[2],
    x$cells[3], paste(sprintf("%s [%s, %s]", c("x", "y", "z"),
      fmt_num(x$domain[, 1]), fmt_num(x$domain[, 2])), collapse = " ")))
  cat(sprintf("  fullest cell:  %d facet entries (a cell holds %d)%s\n", x$worst_cell_count,
    x$cell_limit, if (x$worst_cell_count > x$cell_limit) ": every sample would stop" else ""))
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
#' @param open_edges If `TRUE`, the edges that only one facet uses (the
#'   holes of an open surface) are drawn in red.
#' @param normals If `TRUE`, each facet's normal is drawn as a short blue
#'   line from its centroid (a twentieth of the body's largest extent);
#'   normals seen along the flow shrink to points.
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
                           main = NULL, axes = TRUE, open_edges = FALSE, normals = FALSE, ...) {
  call <- sys.call()
  check_angle(yaw, "yaw", call)
  check_angle(pitch, "pitch", call)
  for (name in c("open_edges", "normals")) {
    v <- get(name)
    if (!is.logical(v) || length(v) != 1L || is.na(v)) {
      stop_input(name, paste0(backtick(name), " must be TRUE or FALSE; got ", describe(v), "."),
        call = call)
    }
  }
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
  frame <- view_frame(yaw, pitch)
  project <- function(p, e) p[, 1] * e[1] + p[, 2] * e[2] + p[, 3] * e[3]
  if (open_edges) {
    x <- check_mesh_object(x, call, "x")
    e <- x$checks$open_edges
    if (nrow(e)) {
      col_of <- function(k) 3L + 3L * (k - 1L) + 0:2
      from <- t(vapply(seq_len(nrow(e)), function(r) x$facets[e[r, 1], col_of(e[r, 2])], numeric(3)))
      to <- t(vapply(seq_len(nrow(e)), function(r) x$facets[e[r, 1], col_of(e[r, 2] %% 3L + 1L)],
        numeric(3)))
      graphics::segments(project(from, frame$right), project(from, frame$up),
        project(to, frame$right), project(to, frame$up), col = "red", lwd = 2 * lwd)
    }
  }
  if (normals) {
    f <- x$facets
    centre <- (f[, 4:6] + f[, 7:9] + f[, 10:12]) / 3
    ext <- mesh_extent(f)
    tip <- centre + f[, 1:3] * (max(ext[, 2] - ext[, 1]) / 20)
    graphics::segments(project(centre, frame$right), project(centre, frame$up),
      project(tip, frame$right), project(tip, frame$up), col = "blue", lwd = lwd / 1.5)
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
