// Stand-in for the R host in the unit tests: a scripted uniform stream for the
// seeding draws, captured console output, and errors turned into exceptions.
#include "host_stub.h"

#include <cstdio>
#include <stdexcept>

namespace host_stub {
std::vector<double> uniforms;
size_t uniform_pos = 0;
int get_rng_calls = 0;
int put_rng_calls = 0;
std::string out;
std::string err;
int flush_calls = 0;
int interrupt_checks = 0;
int process_event_calls = 0;
int interrupt_pending = 0;

// These globals outlive a test case, so counts and text carry over unless this runs; it also
// empties the script, leaving each draw at 0.5 until uniforms is refilled.
void reset() {
    uniforms.clear();
    uniform_pos = 0;
    get_rng_calls = put_rng_calls = 0;
    out.clear();
    err.clear();
    flush_calls = interrupt_checks = process_event_calls = 0;
    interrupt_pending = 0;
}
}  // namespace host_stub

// Text beyond 4095 characters is cut off, since vsnprintf keeps one byte of buf for the
// terminator. The call uses up ap.
static std::string vformat(const char* format, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    return buf;
}

extern "C" {

void host_get_rng_state(void) { host_stub::get_rng_calls++; }
double host_unif_rand(void) {
    using namespace host_stub;
    if (uniform_pos < uniforms.size()) return uniforms[uniform_pos++];
    // Counting goes on past the script's end: two scripted values and five draws leave uniform_pos
    // at 5, which exposes the three extra draws.
    uniform_pos++;
    return 0.5;
}
void host_put_rng_state(void) { host_stub::put_rng_calls++; }
void host_error(const char* message) { throw HostError(message); }
void host_vprintf(const char* format, va_list ap) { host_stub::out += vformat(format, ap); }
void host_evprintf(const char* format, va_list ap) { host_stub::err += vformat(format, ap); }
void host_flush_console(void) { host_stub::flush_calls++; }
// Only counts; a set interrupt_pending does not make it throw.
void host_check_user_interrupt(void) { host_stub::interrupt_checks++; }
void host_process_events(void) { host_stub::process_event_calls++; }
int host_interrupt_pending(void) { return host_stub::interrupt_pending; }

}  // extern "C"

// Same exception type as host_error, so only the message tells them apart.
extern "C" void host_raise_interrupt(void) { throw HostError("interrupt"); }
