// Registration of the native routines with R.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "zarn.h"

extern "C" {
SEXP zarn_set_max_threads(SEXP n);
SEXP zarn_get_max_threads(void);
SEXP zarn_get_thread_limit(void);
SEXP zarn_read_facets(SEXP path);
SEXP zarn_grid_of(SEXP facets);
SEXP zarn_projected_area(SEXP facets, SEXP yaw, SEXP pitch);
SEXP zarn_aerodynamics(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP particles,
                       SEXP precision, SEXP reference, SEXP seed, SEXP row_index,
                       SEXP births);
}

static R_NativePrimitiveArgType zarn_R_types[] = {INTSXP, REALSXP, REALSXP, STRSXP,
                                                  INTSXP, INTSXP, REALSXP};

static R_NativePrimitiveArgType zarn_rows_R_types[] = {INTSXP, REALSXP, REALSXP, STRSXP, INTSXP,
                                                       INTSXP, REALSXP, INTSXP, INTSXP};

static const R_CMethodDef c_methods[] = {
    {"zarn_R", (DL_FUNC)&zarn_R, 7, zarn_R_types},
    {"zarn_rows_R", (DL_FUNC)&zarn_rows_R, 9, zarn_rows_R_types},
    {NULL, NULL, 0, NULL}};

static const R_CallMethodDef call_methods[] = {
    {"zarn_set_max_threads", (DL_FUNC)&zarn_set_max_threads, 1},
    {"zarn_get_max_threads", (DL_FUNC)&zarn_get_max_threads, 0},
    {"zarn_get_thread_limit", (DL_FUNC)&zarn_get_thread_limit, 0},
    {"zarn_read_facets", (DL_FUNC)&zarn_read_facets, 1},
    {"zarn_grid_of", (DL_FUNC)&zarn_grid_of, 1},
    {"zarn_projected_area", (DL_FUNC)&zarn_projected_area, 3},
    {"zarn_aerodynamics", (DL_FUNC)&zarn_aerodynamics, 10},
    {NULL, NULL, 0}};

extern "C" void R_init_zarn(DllInfo* dll) {
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
