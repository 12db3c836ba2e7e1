// Console routines: all output of the library goes through MYprintf.
#ifndef ZARN_CONSOLE_H
#define ZARN_CONSOLE_H

#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Markers, never real streams: MYstdout is the null handle (host standard
// output), MYstderr the handle value 1 (host error output).
extern FILE* MYstdout;
extern FILE* MYstderr;

void MYprintf(FILE* outfile, const char* format, ...);
void MYflush(void);
time_t MY_r_process_events(time_t last);

#ifdef __cplusplus
}
#endif

#endif
