// Registration of the native routines with R.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "zarn.h"

static R_NativePrimitiveArgType zarn_R_types[] = {INTSXP, REALSXP, REALSXP, STRSXP,
                                                  INTSXP, INTSXP, REALSXP};

static const R_CMethodDef c_methods[] = {
    {"zarn_R", (DL_FUNC)&zarn_R, 7, zarn_R_types},
    {NULL, NULL, 0, NULL}};

extern "C" void R_init_zarn(DllInfo* dll) {
    R_registerRoutines(dll, c_methods, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, FALSE);
}
