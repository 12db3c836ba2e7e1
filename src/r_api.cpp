// .Call routines behind the R functions: thread settings of the runtime.
#include <R.h>
#include <Rinternals.h>
#include <omp.h>

extern "C" {

// Sets the runtime's maximum thread count for the following batches and
// returns the previous one.
SEXP zarn_set_max_threads(SEXP n) {
    int previous = omp_get_max_threads();
    int value = Rf_asInteger(n);
    if (value == NA_INTEGER || value < 1) Rf_error("the thread count must be a positive integer");
    omp_set_num_threads(value);
    return Rf_ScalarInteger(previous);
}

SEXP zarn_get_max_threads(void) { return Rf_ScalarInteger(omp_get_max_threads()); }

SEXP zarn_get_thread_limit(void) { return Rf_ScalarInteger(omp_get_thread_limit()); }

}  // extern "C"
