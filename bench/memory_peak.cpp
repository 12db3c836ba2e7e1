// Peak memory of one sample: runs one sample of a mesh in a fresh process and
// reports the process's resident high-water mark (VmHWM) before and after it,
// together with the least set-up peak that the memory budget works with.
//
// Build from the repository root, with the core's own flags and every core
// source (all of src/ but the three that include R):
//   g++ -std=c++17 -O2 -ffp-contract=off -fopenmp -Isrc -Itests/cpp \
//     bench/memory_peak.cpp tests/cpp/host_stub.cpp \
//     $(ls src/*.cpp | grep -v -e host_r -e init -e r_api) -o memory_peak
//   ./memory_peak MESH.stl [MESH2.stl ...]   (each mesh in a process of its own)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fatal.h"
#include "geometry.h"
#include "memory_budget.h"
#include "randomkit.h"
#include "zarn.h"

namespace {

long status_kib(const char* field) {
    std::FILE* fp = std::fopen("/proc/self/status", "r");
    if (fp == nullptr) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, fp) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    std::fclose(fp);
    return v;
}

// The grid of the mesh, as the driver sizes it (read in this child only
// after the sample, so that it does not move the peak).
long long grid_cells(const char* path, int n) {
    std::vector<Facet> facets((size_t)n, Facet{});
    facet_properties(path, n, facets.data());
    DomainBox b;
    domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, facets.data());
    GridDims d;
    max_facet_dimension(facets.data(), n, &d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
    return (long long)d.nx * d.ny * d.nz;
}

int measure(const char* path) {
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    const long before = status_kib("VmHWM");
    rk_generator g;
    rk_seed(1, &g);
    const auto t0 = std::chrono::steady_clock::now();
    double cd;
    try {
        cd = testparticle(path, fractions, 0, &g, 7500.0, 0.0, 0.0, 300.0, 1000.0, 0.0, 0.0);
    } catch (const std::exception& e) {
        std::printf("%s: %s", path, e.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long after = status_kib("VmHWM");
    const int n = read_num_lines(path);
    const long long cells = grid_cells(path, n);
    std::printf("%-40s facets %8d cells %8lld  VmHWM before %7ld KiB after %7ld KiB  sample "
                "%7ld KiB  least set-up %7.0f KiB  %.1f s  Cd %.6f\n",
                path, n, cells, before, after, after - before,
                zarn_memory::setup_bytes(n, (double)cells) / 1024.0, seconds, cd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: memory_peak MESH.stl [MESH2.stl ...]\n");
        return 2;
    }
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const int r = measure(argv[a]);
            std::fflush(stdout);
            _exit(r);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
}
