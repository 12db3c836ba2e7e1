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
//   ./memory_peak --batch T MESH.stl ...     a batch of T rows on T threads
//                                            through zarn_R instead: the peak
//                                            of T samples running side by side

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <omp.h>
#include <string>
#include <vector>

#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "host_stub.h"
#include "memory_budget.h"
#include "proc_status.h"
#include "randomkit.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace {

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

// A batch of `threads` rows (the same flow) on as many threads; the team is
// started before the baseline is taken, so that its stacks do not count.
int measure_batch(const char* path, int threads) {
    omp_set_num_threads(threads);
#pragma omp parallel
    { (void)omp_get_thread_num(); }
    const long before = status_kib("VmHWM");
    host_stub::reset();
    for (int t = 0; t < threads; ++t) host_stub::uniforms.push_back((t + 1.0) / (threads + 1.0));
    const int rows = threads;
    std::vector<double> X(7 * (size_t)rows, 0.0);
    for (int i = 0; i < rows; ++i) {
        X[0 * (size_t)rows + i] = 7500.0;
        X[1 * (size_t)rows + i] = 300.0;
        X[2 * (size_t)rows + i] = 1000.0;
    }
    std::vector<double> cd((size_t)rows, -1.0);
    double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    std::vector<char> name(path, path + std::strlen(path) + 1);
    char* files[1] = {name.data()};
    int m = rows, model = 0, verbose = 0;
    const auto t0 = std::chrono::steady_clock::now();
    zarn_R(&m, X.data(), fractions, files, &model, &verbose, cd.data());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long after = status_kib("VmHWM");
    std::printf("%-40s batch of %d rows on %d threads  VmHWM before %7ld KiB after %7ld KiB  "
                "batch %7ld KiB  %.1f s  Cd[0] %.6f\n",
                path, rows, threads, before, after, after - before, seconds, cd[0]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1, batch = 0;
    if (argc > 2 && std::strcmp(argv[1], "--batch") == 0) {
        batch = std::atoi(argv[2]);
        first = 3;
    }
    if (argc <= first || (first == 3 && batch < 1)) {
        std::fprintf(stderr, "usage: memory_peak [--batch T] MESH.stl [MESH2.stl ...]\n");
        return 2;
    }
    int status = 0;
    for (int a = first; a < argc; ++a) {
        const char* path = argv[a];
        const auto body = [&] { return batch > 0 ? measure_batch(path, batch) : measure(path); };
        if (run_in_child(body) != 0) status = 1;
    }
    return status;
}
