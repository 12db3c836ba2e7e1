// Test-side view of the host stub (see host_stub.cpp).
#ifndef ZARN_TEST_HOST_STUB_H
#define ZARN_TEST_HOST_STUB_H

#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

// What host_error raises in the tests.
struct HostError : std::runtime_error {
    explicit HostError(const std::string& m) : std::runtime_error(m) {}
};

namespace host_stub {
extern std::vector<double> uniforms;  // returned by host_unif_rand, then 0.5
extern size_t uniform_pos;            // number of host_unif_rand calls so far
extern int get_rng_calls, put_rng_calls;
extern std::string out, err;          // console text
extern int flush_calls, interrupt_checks, process_event_calls;
extern int interrupt_pending;         // returned by host_interrupt_pending
void reset();
}  // namespace host_stub

#endif
