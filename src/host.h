// The thin layer through which the library reaches its R host.
//
// Only host_r.cpp implements it against R's API; the unit tests link a stub of
// their own, so that the core (every source but host_r.cpp, r_api.cpp and
// init.cpp, the three that include R headers) builds and runs without an R
// session.
#ifndef ZARN_HOST_H
#define ZARN_HOST_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

void host_get_rng_state(void);
double host_unif_rand(void);
void host_put_rng_state(void);
// Shows the message and does not return (R longjmps out of it). Only called
// on the host's thread, when no C++ object with a destructor is alive.
[[noreturn]] void host_error(const char* message);
void host_vprintf(const char* format, va_list ap);
void host_evprintf(const char* format, va_list ap);
void host_flush_console(void);
void host_check_user_interrupt(void);
void host_process_events(void);
// Re-raises a user interrupt that host_interrupt_pending consumed, as the
// host's own interrupt condition; returns only if the host declines it.
void host_raise_interrupt(void);
// Non-zero if the user asked to interrupt; never longjmps.
int host_interrupt_pending(void);

#ifdef __cplusplus
}
#endif

#endif
