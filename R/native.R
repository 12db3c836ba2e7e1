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
# and second model parameter), fractions a 7 x m matrix, ref the reference
# point, length and area (NA: the shadow), row_index the rows' 0-based
# numbers in the batch, births 0 (the domain box) or 1 (the convex hull). An
# m x 25 matrix of results (see engine_columns).
run_engine_C <- function(X, fractions, mesh_file, model, particles, precision, ref, seed,
                         row_index, births = 0L) {
  X <- as.matrix(X)
  storage.mode(X) <- "double"
  .Call("zarn_aerodynamics", X, as.double(fractions), as.character(mesh_file),
    as.integer(model), as.double(particles), as.double(precision), as.double(ref),
    as.integer(seed), as.integer(row_index), as.integer(births), PACKAGE = "zarn")
}
