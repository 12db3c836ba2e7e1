// libFuzzer target: arbitrary bytes as a mesh file, through the reader and the
// whole set-up of a sample.
//
// The bytes are written to an in-memory file (memfd) and read back through
// its /proc/self/fd path, so the reader opens, counts and reads them exactly
// as it would a mesh on disk. A fatal condition (ZarnFatal) is an expected
// outcome of hostile input; anything else that escapes, and every sanitizer
// report, is a finding.
//
// Environment switches (all optional):
//   ZARN_FUZZ_AREA=1        also measure the projected area (16.7 million
//                           raster samples, about 0.1 s a call), for inputs
//                           of up to ZARN_FUZZ_AREA_MAX_FACETS facets
//                           (default 64)
//   ZARN_FUZZ_DRIVER=1      run the sample driver itself (its own set-up and
//                           flights), stopped after 4,096 particles, instead
//                           of the set-up replica
//   ZARN_FUZZ_PARTICLES=n   test particles flown through the grid after the
//                           set-up (default 16), each for at most 64 flights
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mesh_setup.h"

namespace {

int mesh_fd() {
    static const int fd = memfd_create("zarn-fuzz-mesh", 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const int fd = mesh_fd();
    if (ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t w = pwrite(fd, data + done, size - done, (off_t)done);
        if (w <= 0) std::abort();
        done += (size_t)w;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    using namespace zarn_fuzz;
    const Flow flow = flow_of(data, size);
    try {
        if (options().driver) run_driver(path, flow);
        else run_setup(path, flow, options());
    } catch (const ZarnFatal&) {
        // The expected end of a hostile mesh: a clear message for the user.
    }
    return 0;
}
