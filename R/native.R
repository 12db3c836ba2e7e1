# Every call into the native library, in one place. The exported functions
# and the tests reach the library only through these wrappers, so the
# argument types the routines expect are written once.

# --- threads ---------------------------------------------------------------

# Sets the OpenMP runtime's maximum thread count for the following batches;
# returns the previous value invisibly.
set_max_threads <- function(n) {
  invisible(.Call("zarn_set_max_threads", as.integer(n), PACKAGE = "zarn"))
}

get_max_threads <- function() .Call("zarn_get_max_threads", PACKAGE = "zarn")

# Sets the threads the following batches' set-ups may use (the mesh's
# tables and projected areas, built while the rows' threads wait or stay
# idle; 0: only the rows' threads); returns the previous value invisibly.
set_setup_threads <- function(n) {
  invisible(.Call("zarn_set_setup_threads", as.integer(n), PACKAGE = "zarn"))
}

get_thread_limit <- function() .Call("zarn_get_thread_limit", PACKAGE = "zarn")

# --- meshes ----------------------------------------------------------------

# The facet table of the ASCII STL file `file` (in the layout the
# simulation reads), as the native reader reads it.
native_read_facets <- function(file) .Call("zarn_read_facets", file, PACKAGE = "zarn")

# The domain box (x, y, z minima and maxima) and the cells per axis that a
# sample builds for the facet table `facets`.
native_grid_of <- function(facets) .Call("zarn_grid_of", facets, PACKAGE = "zarn")

# The projected area of `facets` for each (yaw, pitch) pair.
native_projected_area <- function(facets, yaw, pitch) {
  .Call("zarn_projected_area", facets, as.double(yaw), as.double(pitch), PACKAGE = "zarn")
}

# The reference area of each row of a batch: the projected area for the flow
# velocity a sample forms from the row's speed and angles.
native_reference_area <- function(facets, U, yaw, pitch) {
  .Call("zarn_reference_area", facets, as.double(U), as.double(yaw), as.double(pitch),
    PACKAGE = "zarn")
}

# A mesh file of any format the readers take: a list with `facets` (count x
# 13), `part`, `part_names`, `format`, `encoding`, `gzip`, `has_normals`
# and `warnings`; or with `error`, the reason it cannot be read.
native_read_mesh_table <- function(path) .Call("zarn_read_mesh_table", path, PACKAGE = "zarn")

# The kind of object a path names (0 regular file, 1 directory, 2 FIFO,
# 3 character device, 4 block device, 5 socket, 6 other, -1 none) and, when
# it cannot be looked at, the system's reason.
native_path_kind <- function(path) .Call("zarn_path_kind", path, PACKAGE = "zarn")

# A count x 13 facet table (areas as the reader computes them) from count x
# 12 values: normal, vertex 1, 2, 3.
native_facet_table <- function(values) {
  values <- as.matrix(values)
  storage.mode(values) <- "double"
  .Call("zarn_facet_table", values, PACKAGE = "zarn")
}

# Facets whose normal is zero, reversed, not of unit length or tilted
# against the unit normal of their vertex order.
native_mesh_normals <- function(facets, len_tol, angle_tol) {
  .Call("zarn_mesh_normals", facets, as.double(len_tol), as.double(angle_tol), PACKAGE = "zarn")
}

# The unit normals of the facets' vertex order (count x 3).
native_winding_normals <- function(facets) .Call("zarn_winding_normals", facets, PACKAGE = "zarn")

# Open, non-manifold and inconsistent edges, degenerate, duplicate and
# zero-thickness facets, closedness and the enclosed volumes.
native_mesh_topology <- function(facets) .Call("zarn_mesh_topology", facets, PACKAGE = "zarn")

# The grid a sample builds and the most entries one of its cells gets.
native_grid_load <- function(facets) .Call("zarn_grid_load", facets, PACKAGE = "zarn")

# One pass over a facet table: `non_finite` and `zero_normal` (rows with a
# value that is not a finite number, rows with the normal 0 0 0), the
# vertices' extremes per axis `lo`, `hi` and largest magnitude `reach` (when
# all values are finite), and `mark`, the sums facet_fingerprint() keeps;
# with `zero_only`, only `zero_normal`; with `mark_only`, only `zero_normal`
# and `mark` (for a table checked before).
native_facet_scan <- function(facets, zero_only = FALSE, mark_only = FALSE) {
  scope <- if (isTRUE(zero_only)) 1L else if (isTRUE(mark_only)) 2L else 0L
  .Call("zarn_facet_scan", facets, scope, PACKAGE = "zarn")
}

# The facet table that the library's reader reads from mesh bytes in its
# layout (a raw vector), `name` naming them in its messages.
native_read_facets_text <- function(bytes, name) {
  .Call("zarn_read_facets_text", bytes, as.character(name), PACKAGE = "zarn")
}

# The facets in the reader's layout, as bytes.
native_canonical_stl <- function(facets) .Call("zarn_canonical_stl", facets, PACKAGE = "zarn")

# --- set-ups kept with a mesh ------------------------------------------------

# A new holder of the set-ups that calls keep for a mesh (an external
# pointer, shared by every copy of the mesh object).
native_kept_new <- function() .Call("zarn_kept_new", PACKAGE = "zarn")

# What a holder keeps: `library`, `engine` (TRUE where a set-up is kept),
# `library_bytes`, `engine_bytes`, the set-ups built and kept
# (`library_builds`, `engine_builds`) and the calls that reused one
# (`library_reuses`, `engine_reuses`), `released`, `in_use` and
# `library_certified` (the library's set-up has exit certificates) and
# `engine_certificates` ("none", "lazy": built as needed, "all").
native_kept_info <- function(holder) .Call("zarn_kept_info", holder, PACKAGE = "zarn")

# Frees what a holder keeps; with keep = FALSE it keeps nothing more.
native_kept_release <- function(holder, keep = TRUE) {
  invisible(.Call("zarn_kept_release", holder, isTRUE(keep), PACKAGE = "zarn"))
}

# A prepared mesh's table checked against the set-up a call of `use`
# ("library" or "engine") would reuse, on `threads` threads: NULL when none
# is kept or the table is not exactly its table; else a list of the table's
# `mark` and `zero_normal` rows as native_facet_scan(mark_only = TRUE) gives
# them, and the check's `ticket` for the call's batches.
native_kept_check <- function(holder, facets, use, threads) {
  .Call("zarn_kept_check", holder, facets, if (use == "engine") 1L else 0L,
    as.integer(threads), PACKAGE = "zarn")
}

# --- batches ---------------------------------------------------------------

# The raw entry point: X is the m x 6 (or m x 7 under CLL) matrix of sample
# inputs, columns U, Ts, Ta, yaw, pitch, first and second model parameter.
run_zarn_C <- function(X, fractions, mesh_file, model, verbose = 0L) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  m <- nrow(X)
  out <- .C("zarn_R",
    m = as.integer(m), X = X, fractions = as.double(fractions),
    mesh_file = as.character(mesh_file), model = as.integer(model),
    verbose = as.integer(verbose), Cd_out = double(m),
    PACKAGE = "zarn"
  )
  out$Cd_out
}

# Row seeding: the same X layout; row_index holds the rows' global 0-based
# indices and seed the batch's two seed words.
run_rows_C <- function(X, fractions, mesh_file, model, verbose, row_index, seed) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  m <- nrow(X)
  out <- .C("zarn_rows_R",
    m = as.integer(m), X = X, fractions = as.double(fractions),
    mesh_file = as.character(mesh_file), model = as.integer(model),
    verbose = as.integer(verbose), Cd_out = double(m),
    row_index = as.integer(row_index), seed = as.integer(seed),
    PACKAGE = "zarn"
  )
  out$Cd_out
}

# The second engine: X is the m x 7 matrix (U, Ts, Ta, yaw, pitch, first
# and second model parameter), fractions a 7 x m matrix, mesh_file a path or
# the `native` mesh of mesh_for_call(), ref the reference
# point, length and area (NA: the shadow), row_index the rows' 0-based
# numbers in the batch, births 0 (the domain box) or 1 (the convex hull). An
# m x 25 matrix of results (see engine_columns). `report`, if not NULL, is
# called on this thread while the call runs as report(done, integer(0),
# numeric(0)), `done` the steps done of engine_progress_steps().
run_engine_C <- function(X, fractions, mesh_file, model, particles, precision, ref, seed,
                         row_index, births = 0L, report = NULL) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  if (!is.list(mesh_file)) mesh_file <- as.character(mesh_file)
  .Call("zarn_aerodynamics", X, as.double(fractions), mesh_file,
    as.integer(model), as.double(particles), as.double(precision), as.double(ref),
    as.integer(seed), as.integer(row_index), as.integer(births), report, environment(),
    PACKAGE = "zarn")
}

# The same with surface maps: a list of `values` (as run_engine_C) and
# `maps`, an (m * facets) x 16 matrix (see surface_columns), the facets of
# the first row first.
run_engine_surface_C <- function(X, fractions, mesh_file, model, particles, precision, ref,
                                 seed, row_index, births = 0L) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  if (!is.list(mesh_file)) mesh_file <- as.character(mesh_file)
  out <- .Call("zarn_aerodynamics_surface", X, as.double(fractions), mesh_file,
    as.integer(model), as.double(particles), as.double(precision), as.double(ref),
    as.integer(seed), as.integer(row_index), as.integer(births), PACKAGE = "zarn")
  list(values = out[[1]], maps = out[[2]])
}

# A batch of either seeding through the reporting entry: the values are those
# of run_zarn_C (row_index NULL, batch seeding) or run_rows_C (row_index the
# rows' global 0-based indices, seed the two words). `mesh_file`: a path, or
# the `native` mesh of mesh_for_call() (the same values as its copy's file). `report`, if not NULL,
# is called on this thread while the batch runs as report(done, rows,
# values): the number of finished rows, and the rows (1-based, in X)
# finished since the last call with their values.
run_batch_native <- function(X, fractions, mesh_file, model, verbose = 0L, row_index = NULL,
                             seed = NULL, report = NULL) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  if (!is.null(row_index)) {
    row_index <- as.integer(row_index)
    seed <- as.integer(seed)
  }
  if (!is.list(mesh_file)) mesh_file <- as.character(mesh_file)
  .Call("zarn_batch", X, as.double(fractions), mesh_file, as.integer(model),
    as.integer(verbose), row_index, seed, report, environment(), PACKAGE = "zarn")
}
