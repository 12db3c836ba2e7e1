#' Build a mesh from vertex and face arrays
#'
#' Makes a `zarn_mesh` from the arrays other tools hold (a vertex table and
#' faces that index it), checked as [read_mesh()] checks a file.
#'
#' @param vertices A numeric matrix (or data frame) with three columns, the
#'   x, y and z of each vertex.
#' @param faces The faces: an integer matrix with one row per triangle (or
#'   per polygon, all of one size), or a list of integer vectors for
#'   polygons of any size; entries are row numbers of `vertices`, from 1 (or
#'   from 0 with `base = 0`). Polygons are fanned into triangles from their
#'   first vertex. A face's vertices run counter-clockwise seen from outside.
#' @param normals Optional outward unit normals, one row per face (given
#'   normals are checked as `read_mesh(normals = "check")` checks them); by
#'   default each face's normal is taken from its vertex order.
#' @param parts Optional labels, one per face, kept as the mesh's parts.
#' @param units The length unit of `vertices` (see [read_mesh()]); the mesh
#'   is converted to metres.
#' @param base 1 when `faces` counts vertices from 1 (R), 0 when from 0 (C,
#'   Python, PLY).
#'
#' @return A `zarn_mesh` (see [read_mesh()]).
#' @seealso [read_mesh()], [mesh_translate()].
#' @examples
#' # A unit tetrahedron.
#' v <- rbind(c(0, 0, 0), c(1, 0, 0), c(0, 1, 0), c(0, 0, 1))
#' f <- rbind(c(1, 3, 2), c(1, 2, 4), c(1, 4, 3), c(2, 3, 4))
#' tetra <- mesh_from_arrays(v, f)
#' summary(tetra)
#' @export
mesh_from_arrays <- function(vertices, faces, normals = NULL, parts = NULL, units = "m",
                             base = 1L) {
  call <- sys.call()
  opts <- mesh_options(if (is.null(normals)) "winding" else "check", units, 1, FALSE, call)
  if (is.data.frame(vertices)) vertices <- as.matrix(vertices)
  if (!is.matrix(vertices) || !is.numeric(vertices) || ncol(vertices) != 3L ||
      nrow(vertices) < 3L) {
    stop_input("vertices", paste0("`vertices` must be a numeric matrix with three columns ",
      "(x, y, z) and at least three rows; got ", describe(vertices), "."), call = call)
  }
  if (!identical(base, 0L) && !identical(base, 1L) && !(is.numeric(base) && length(base) == 1L &&
      base %in% 0:1)) {
    stop_input("base", "`base` must be 0 or 1.", call = call)
  }
  polys <- if (is.matrix(faces)) {
    lapply(seq_len(nrow(faces)), function(k) faces[k, ])
  } else if (is.list(faces)) faces else NULL
  if (is.null(polys) || !length(polys) ||
      !all(vapply(polys, function(p) is.numeric(p) && length(p) >= 3L && all(is.finite(p)) &&
        all(p == round(p)), NA))) {
    stop_input("faces", paste0("`faces` must be an integer matrix with three or more columns ",
      "or a list of integer vectors of three or more vertex numbers; got ", describe(faces), "."),
      call = call)
  }
  idx <- unlist(polys) - base + 1
  bad <- which(idx < 1 | idx > nrow(vertices))
  if (length(bad)) {
    stop_input("faces", paste0("`faces` refers to vertex ", idx[bad[1]] + base - 1,
      ", but `vertices` has ", nrow(vertices), " rows (counted from ", base, ")."), call = call)
  }
  sizes <- lengths(polys)
  nf <- length(polys)
  for (name in c("normals", "parts")) {
    x <- get(name)
    len <- if (is.matrix(x)) nrow(x) else length(x)
    if (!is.null(x) && len != nf) {
      stop_input(name, paste0(backtick(name), " must have one ", if (name == "normals") "row"
        else "element", " per face (", nf, "); got ", len, "."), call = call)
    }
  }
  if (!is.null(normals) && (!is.numeric(normals) || !is.matrix(normals) || ncol(normals) != 3L)) {
    stop_input("normals", "`normals` must be a numeric matrix with three columns.", call = call)
  }
  # Fan every polygon from its first vertex: triangles (p1, pk, pk+1).
  face_of <- rep(seq_len(nf), sizes - 2L)
  start <- cumsum(c(0L, sizes[-nf]))
  k <- sequence(sizes - 2L)
  a <- idx[start[face_of] + 1L]
  b <- idx[start[face_of] + 1L + k]
  c <- idx[start[face_of] + 2L + k]
  n <- if (is.null(normals)) matrix(0, length(a), 3L) else normals[face_of, , drop = FALSE]
  values <- cbind(n, vertices[a, , drop = FALSE], vertices[b, , drop = FALSE],
    vertices[c, , drop = FALSE])
  storage.mode(values) <- "double"
  part_info <- if (is.null(parts)) NULL else {
    labels <- as.character(parts)
    names <- unique(labels)
    list(id = match(labels, names)[face_of], names = names)
  }
  build_mesh(native_facet_table(values), label = "mesh_from_arrays()", call = call,
    arg = "vertices", opts = opts, has_normals = !is.null(normals), parts = part_info)
}

#' Move or turn a mesh
#'
#' `mesh_translate()` moves a mesh by a vector; `mesh_rotate()` turns it
#' about an axis through the origin (or by a rotation matrix). Normals turn
#' with the facets. The result is checked again as [read_mesh()] checks a
#' file.
#'
#' @param mesh A `zarn_mesh`.
#' @param by The vector added to every vertex, in the mesh's unit.
#' @param angle The angle in radians, counter-clockwise seen from the tip
#'   of the axis.
#' @param axis `"x"`, `"y"` or `"z"`.
#' @param matrix Instead of `angle` and `axis`, a 3 x 3 rotation matrix
#'   (orthonormal, determinant 1) applied to every vertex as `matrix %*% v`.
#'
#' @return A `zarn_mesh`.
#' @examples
#' cube <- read_mesh(system.file("extdata", "cube.stl", package = "zarn"))
#' centred <- mesh_translate(cube, c(-0.5, -0.5, -0.5))
#' turned <- mesh_rotate(centred, pi / 4, "z")
#' projected_area(turned)
#' @export
mesh_translate <- function(mesh, by) {
  call <- sys.call()
  mesh <- check_transform_mesh(mesh, call)
  if (!is.numeric(by) || length(by) != 3L || !all(is.finite(by))) {
    stop_input("by", paste0("`by` must be three finite numbers (x, y, z); got ", describe(by),
      "."), call = call)
  }
  f <- mesh$facets[, 1:12]
  for (j in c(4L, 7L, 10L)) f[, j:(j + 2L)] <- sweep(f[, j:(j + 2L), drop = FALSE], 2L, by, "+")
  rebuild_mesh(mesh, f, call)
}

#' @rdname mesh_translate
#' @export
mesh_rotate <- function(mesh, angle, axis = c("z", "x", "y"), matrix = NULL) {
  call <- sys.call()
  mesh <- check_transform_mesh(mesh, call)
  if (is.null(matrix)) {
    check_angle(angle, "angle", call)
    axis <- resolve_choice(axis, c("z", "x", "y"), "axis", call)
    c0 <- cos(angle)
    s0 <- sin(angle)
    matrix <- switch(axis,
      x = rbind(c(1, 0, 0), c(0, c0, -s0), c(0, s0, c0)),
      y = rbind(c(c0, 0, s0), c(0, 1, 0), c(-s0, 0, c0)),
      z = rbind(c(c0, -s0, 0), c(s0, c0, 0), c(0, 0, 1)))
  } else if (!is.numeric(matrix) || !identical(dim(matrix), c(3L, 3L)) ||
             !all(is.finite(matrix)) ||
             max(abs(crossprod(matrix) - diag(3))) > 1e-9 || det(matrix) < 0) {
    stop_input("matrix", "`matrix` must be a 3 x 3 rotation matrix (orthonormal, determinant 1).",
      call = call)
  }
  f <- mesh$facets[, 1:12]
  for (j in c(1L, 4L, 7L, 10L)) f[, j:(j + 2L)] <- f[, j:(j + 2L), drop = FALSE] %*% t(matrix)
  rebuild_mesh(mesh, f, call)
}

check_transform_mesh <- function(mesh, call) {
  if (!inherits(mesh, "zarn_mesh")) {
    stop_input("mesh", paste0("`mesh` must be a mesh from read_mesh() or mesh_from_arrays(); got ",
      describe(mesh), "."), call = call)
  }
  check_mesh_object(mesh, call, "mesh")
}

# The mesh with new facet values, checked again; the normals keep their
# origin (from the file or the vertex order) and whether they were accepted.
rebuild_mesh <- function(mesh, values, call) {
  mode <- mesh$normals$mode
  mode <- if (identical(mode, "check")) "check" else "file"
  out <- build_mesh(native_facet_table(values), label = "the moved mesh", call = call,
    arg = "mesh", opts = mesh_options(normals = mode), parts = mesh$parts, meta = mesh)
  out$normals$mode <- mesh$normals$mode
  out$normals$accepted <- isTRUE(mesh$normals$accepted) || identical(mesh$normals$mode, "winding")
  out$normals$from_winding <- mesh$normals$from_winding
  out$source_units <- mesh$source_units
  out$scale <- mesh$scale
  out
}
