// Registration of the native routines with R.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "area.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "sample.h"

extern "C" {
// C linkage keeps these names unmangled, so the linker matches each declaration to its definition
// by name alone. A parameter list that differs from the definition would still link and fail only
// when called, so change both together, along with the count in call_methods.
SEXP zarn_set_max_threads(SEXP n);
SEXP zarn_get_max_threads(void);
SEXP zarn_set_setup_threads(SEXP n);
SEXP zarn_get_thread_limit(void);
SEXP zarn_kept_new(void);
SEXP zarn_kept_info(SEXP holder);
SEXP zarn_kept_release(SEXP holder, SEXP keep);
SEXP zarn_kept_check(SEXP holder, SEXP facets, SEXP use, SEXP threads);
SEXP zarn_read_facets(SEXP path);
SEXP zarn_read_facets_text(SEXP bytes, SEXP name);
SEXP zarn_grid_of(SEXP facets);
SEXP zarn_projected_area(SEXP facets, SEXP yaw, SEXP pitch);
SEXP zarn_aerodynamics(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP particles,
                       SEXP precision, SEXP reference, SEXP seed, SEXP row_index,
                       SEXP births, SEXP callback, SEXP env);
// Takes the first ten arguments of zarn_aerodynamics in the same order, without callback and env,
// hence the counts 10 and 12 in the table below.
SEXP zarn_aerodynamics_surface(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model,
                               SEXP particles, SEXP precision, SEXP reference, SEXP seed,
                               SEXP row_index, SEXP births);
SEXP zarn_reference_area(SEXP facets, SEXP U, SEXP yaw, SEXP pitch);
SEXP zarn_batch(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP verbose,
                SEXP row_index, SEXP seed, SEXP callback, SEXP env);
SEXP zarn_read_mesh_table(SEXP path);
SEXP zarn_facet_table(SEXP values);
SEXP zarn_mesh_normals(SEXP facets, SEXP len_tol, SEXP angle_tol);
SEXP zarn_winding_normals(SEXP facets);
SEXP zarn_mesh_topology(SEXP facets);
SEXP zarn_grid_load(SEXP facets);
SEXP zarn_facet_scan(SEXP facets, SEXP scope);
SEXP zarn_canonical_stl(SEXP facets);
SEXP zarn_path_kind(SEXP path);
}

// Argument types in call order, for the .C interface: R checks each argument against its entry
// before the call. The array needs as many entries as the count registered beside it, here 7. It
// is not const because R_CMethodDef holds a plain pointer.
static R_NativePrimitiveArgType zarn_R_types[] = {INTSXP, REALSXP, REALSXP, STRSXP,
                                                  INTSXP, INTSXP, REALSXP};

// The seven types of zarn_R_types followed by two more integer vectors, which makes 9.
static R_NativePrimitiveArgType zarn_rows_R_types[] = {INTSXP, REALSXP, REALSXP, STRSXP, INTSXP,
                                                       INTSXP, REALSXP, INTSXP, INTSXP};

// The cast to DL_FUNC drops the signature, so the compiler cannot check the counts. R finds the
// end of the table by the NULL name, so new rows go before it.
static const R_CMethodDef c_methods[] = {
    {"zarn_R", (DL_FUNC)&zarn_R, 7, zarn_R_types},
    {"zarn_rows_R", (DL_FUNC)&zarn_rows_R, 9, zarn_rows_R_types},
    {NULL, NULL, 0, NULL}};

// Arguments and results here are SEXPs, so R checks only their number: a call to zarn_kept_check
// with three arguments is refused before the routine runs. Type checks are left to the routine or
// its R caller.
static const R_CallMethodDef call_methods[] = {
    {"zarn_set_max_threads", (DL_FUNC)&zarn_set_max_threads, 1},
    {"zarn_get_max_threads", (DL_FUNC)&zarn_get_max_threads, 0},
    {"zarn_set_setup_threads", (DL_FUNC)&zarn_set_setup_threads, 1},
    {"zarn_get_thread_limit", (DL_FUNC)&zarn_get_thread_limit, 0},
    {"zarn_kept_new", (DL_FUNC)&zarn_kept_new, 0},
    {"zarn_kept_info", (DL_FUNC)&zarn_kept_info, 1},
    {"zarn_kept_release", (DL_FUNC)&zarn_kept_release, 2},
    {"zarn_kept_check", (DL_FUNC)&zarn_kept_check, 4},
    {"zarn_read_facets", (DL_FUNC)&zarn_read_facets, 1},
    {"zarn_read_facets_text", (DL_FUNC)&zarn_read_facets_text, 2},
    {"zarn_grid_of", (DL_FUNC)&zarn_grid_of, 1},
    {"zarn_projected_area", (DL_FUNC)&zarn_projected_area, 3},
    {"zarn_aerodynamics", (DL_FUNC)&zarn_aerodynamics, 12},
    {"zarn_aerodynamics_surface", (DL_FUNC)&zarn_aerodynamics_surface, 10},
    {"zarn_batch", (DL_FUNC)&zarn_batch, 9},
    {"zarn_reference_area", (DL_FUNC)&zarn_reference_area, 4},
    {"zarn_read_mesh_table", (DL_FUNC)&zarn_read_mesh_table, 1},
    {"zarn_facet_table", (DL_FUNC)&zarn_facet_table, 1},
    {"zarn_mesh_normals", (DL_FUNC)&zarn_mesh_normals, 3},
    {"zarn_winding_normals", (DL_FUNC)&zarn_winding_normals, 1},
    {"zarn_mesh_topology", (DL_FUNC)&zarn_mesh_topology, 1},
    {"zarn_grid_load", (DL_FUNC)&zarn_grid_load, 1},
    {"zarn_facet_scan", (DL_FUNC)&zarn_facet_scan, 2},
    {"zarn_canonical_stl", (DL_FUNC)&zarn_canonical_stl, 1},
    {"zarn_path_kind", (DL_FUNC)&zarn_path_kind, 1},
    {NULL, NULL, 0}};

// R looks up this function by the library's name when it loads it, so the suffix must match that
// name and the linkage must be C.
extern "C" void R_init_zarn(DllInfo* dll) {
    // The two NULLs stand for the .Fortran and .External tables.
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    // With dynamic lookup off, a routine left out of the tables is not found from R even if the
    // library exports it.
    R_useDynamicSymbols(dll, FALSE);
    // FALSE still lets R code name a registered routine by a character string; TRUE would demand
    // symbol objects.
    R_forceSymbols(dll, FALSE);
}
