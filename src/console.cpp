// Console routines. All output of the library goes through MYprintf, which
// routes the two marker handles to the host's consoles.
#include "console.h"

#include <stdarg.h>

#include "host.h"

extern "C" {

FILE* MYstdout = NULL;
FILE* MYstderr = (FILE*)1;

void MYprintf(FILE* outfile, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (outfile == MYstdout)
        host_vprintf(format, ap);
    else if (outfile == MYstderr)
        host_evprintf(format, ap);
    else
        vfprintf(outfile, format, ap);
    va_end(ap);
}

void MYflush(void) { host_flush_console(); }

time_t MY_r_process_events(time_t last) {
    time_t now = time(NULL);
    // More than one whole second: the host gets control at most once per two
    // seconds of calendar time however often this is called.
    if (now - last > 1) {
        host_flush_console();
        host_check_user_interrupt();
        host_process_events();
        return now;
    }
    return last;
}

}  // extern "C"
