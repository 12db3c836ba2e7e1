#' Keep a mesh ready for many calls
#'
#' Marks a mesh so that [drag_coefficient()] and [aerodynamics()] keep what
#' they build for it between calls: for a drag database or an emulator that
#' reads one large mesh once and then calls row by row or in small batches.
#'
#' Every call builds a set-up from its mesh before its first particle: the
#' library's domain box, cell grid and cell lists, the facets' re-emission
#' frames, the flights' hierarchy and the projected area of each flow
#' direction; the engine's box, frames, the sides the gas reaches, its
#' hierarchy and exit certificates, and with `births = "hull"` the body's
#' convex hull. On a mesh of hundreds of thousands of
#' facets that is much of a one-row call (on a sphere of 1.3 million facets
#' about 1 s on 15 threads, 2-3.5 s on one). On a prepared mesh the first call of each function
#' builds its set-up as usual and keeps it in the mesh object; later calls
#' reuse it.
#'
#' A call reuses a kept set-up only when the facet table it is given is
#' exactly, bit for bit, the one the set-up was built from (compared in one
#' pass over the table, on the call's threads, in place of the copy a call
#' otherwise takes of it; the same pass serves the call's checks of the mesh
#' object); otherwise it builds a new one and keeps that. So a
#' prepared mesh whose facets are changed in place gives the values of the
#' changed facets, and the meshes that [mesh_translate()] and
#' [mesh_rotate()] return are not prepared. The values are bit for bit those
#' of a call on the unprepared mesh, on any number of threads; a kept set-up
#' never changes a value, and a build that fails (a mesh too large for a
#' sample's memory, an interrupt) keeps nothing, so every call meets the
#' failure as it would without one.
#'
#' What is kept lives in memory shared by every copy of the object (an
#' external pointer): assigning the mesh to another variable or passing it
#' to a function does not copy it, and it is freed when the last copy is
#' garbage collected, or by `prepare_mesh(mesh, keep = FALSE)`. A prepared
#' mesh saved with [saveRDS()] and read back, or sent to another process,
#' keeps nothing at first and builds again on its first call. Calls with
#' `parallel = "future"` send their workers the mesh's facets and do not use
#' what is kept here. A process forked from this one (the `multicore` plan,
#' [parallel::mclapply()]) reads the parent's kept set-ups as they were at
#' the fork.
#'
#' Exit certificates (tables that speed up the flights leaving a facet, on
#' meshes of up to 40,000 facets for the library and 400,000 for the engine)
#' are built where the samples they serve repay their build. On a prepared
#' mesh those count the rows (library) or particles (engine) of every call
#' on the kept set-up so far, so that calls row by row get them as one batch
#' of the same rows would: the library then builds its set-up once more,
#' with them; the engine adds them to its kept set-up (on a sphere of
#' 327,680 facets after some 26 million particles: 1.7 s once on one
#' thread, then some 0.2 s less a row of a million particles).
#'
#' Memory: the library's set-up takes some 500-620 bytes a facet (its facet
#' table, frames, grid, cell lists and hierarchy), the engine's some 470
#' (see `print()` of the mesh for the figure of yours): 194 and 147 MB on a
#' sphere of 327,680 facets, 622 and 586 MB on one of 1,310,720. Each is
#' what a call on the plain mesh holds while it runs, so the peak of the
#' session stays about what one call needs.
#'
#' @param mesh A mesh from [read_mesh()] or [mesh_from_arrays()].
#' @param keep `TRUE` (default) to keep set-ups from now on; `FALSE` to free
#'   what is kept and keep nothing more (for every copy of the object).
#' @return The mesh, marked (`keep = TRUE`) or not (`keep = FALSE`); its
#'   `print()` says what is kept and how many bytes it holds.
#' @seealso [read_mesh()], [drag_coefficient()], [aerodynamics()].
#' @examples
#' cube <- prepare_mesh(read_mesh(system.file("extdata", "cube.stl", package = "zarn")))
#' leo <- data.frame(U = 7500, Ts = 300, Ta = 1000, yaw = 0, pitch = 0, epsilon = 0)
#' for (i in 1:3) drag_coefficient(leo, cube, "maxwell", c(O = 1), threads = 1,
#'   seeding = "row", seed = c(1, i), progress = FALSE)
#' cube
#' cube <- prepare_mesh(cube, keep = FALSE)
#' @export
prepare_mesh <- function(mesh, keep = TRUE) {
  call <- sys.call()
  if (!inherits(mesh, "zarn_mesh")) {
    stop_input("mesh", paste0("`mesh` must be a mesh from read_mesh() or mesh_from_arrays(); got ",
      describe(mesh), "."), call = call)
  }
  keep <- check_flag(keep, "keep", call)
  holder <- kept_holder(mesh)
  if (keep) {
    if (is.null(holder) || isTRUE(native_kept_info(holder)$released)) {
      mesh$kept <- native_kept_new()
    }
    return(mesh)
  }
  if (!is.null(holder)) native_kept_release(holder, keep = FALSE)
  mesh$kept <- NULL
  mesh
}

# The holder of a prepared mesh's kept set-ups, or NULL.
kept_holder <- function(mesh) {
  h <- mesh[["kept"]]
  if (typeof(h) == "externalptr") h else NULL
}

# The line print() shows for a prepared mesh.
kept_text <- function(holder) {
  k <- native_kept_info(holder)
  size <- function(b) {
    if (b >= 2^30) sprintf("%.2f GB", b / 2^30) else if (b >= 2^20) sprintf("%.1f MB", b / 2^20)
    else sprintf("%.0f kB", b / 2^10)
  }
  part <- function(has, bytes, what) {
    paste0(what, " ", if (has) size(bytes) else "none yet")
  }
  paste0("  prepared: set-ups kept between calls: ",
    part(k$library, k$library_bytes, "drag_coefficient()"), ", ",
    part(k$engine, k$engine_bytes, "aerodynamics()"), "\n")
}
