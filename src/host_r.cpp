// The host layer against R's API. One of the three sources that include R
// headers, with r_api.cpp (the .Call routines) and init.cpp (their
// registration).
#include <R.h>
#include <R_ext/Print.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "host.h"

// Set by R's SIGINT handler; exported by R, declared only in a graphics header.
extern "C" int R_interrupts_pending;

extern "C" {

void host_get_rng_state(void) { GetRNGstate(); }
double host_unif_rand(void) { return unif_rand(); }
void host_put_rng_state(void) { PutRNGstate(); }

void host_error(const char* message) {
    // The message is passed as a value, never as the format: a file name in it
    // may hold '%'.
    Rf_error("%s", message);
}

void host_vprintf(const char* format, va_list ap) { Rvprintf(format, ap); }
void host_evprintf(const char* format, va_list ap) { REvprintf(format, ap); }
void host_flush_console(void) { R_FlushConsole(); }
void host_check_user_interrupt(void) { R_CheckUserInterrupt(); }
void host_process_events(void) { R_ProcessEvents(); }

static void check_interrupt_toplevel(void*) { R_CheckUserInterrupt(); }

void host_raise_interrupt(void) {
    R_interrupts_pending = 1;
    R_CheckUserInterrupt();
}

int host_interrupt_pending(void) {
    // R_CheckUserInterrupt longjmps on an interrupt; run it under
    // R_ToplevelExec so that the jump ends there and we only learn of it.
    return R_ToplevelExec(check_interrupt_toplevel, nullptr) == FALSE;
}

}  // extern "C"
