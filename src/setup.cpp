// The set-up sequence of a sample (see setup.h).
#include "setup.h"

#include <chrono>
#include <new>

#include "fatal.h"
#include "flight_bvh_build.h"
#include "memory_budget.h"
#include "thread_pieces.h"

namespace {

// The hierarchy builder's runner: its pieces on *ctx threads.
void run_build_pieces(void* ctx, int count, void (*body)(void* data, int k), void* data) {
    run_pieces(*static_cast<const int*>(ctx), count, [&](int, int k) { body(data, k); });
}

using Clock = std::chrono::steady_clock;

// Seconds from `t0` to now, and now.
double lap(Clock::time_point* t0) {
    const Clock::time_point t = Clock::now();
    const double s = std::chrono::duration<double>(t - *t0).count();
    *t0 = t;
    return s;
}

}  // namespace

std::shared_ptr<MeshSetup> build_mesh_setup(const char* path, std::uint64_t budget,
                                            bool exit_certificates, int threads) {
    const int count = read_num_lines(path);
    // Nothing is allocated for a mesh whose set-up cannot fit in this
    // sample's share of memory; the least grid has 8 cells.
    zarn_memory::check_setup(path, count, 8, budget);
    return build_mesh_setup_counted(path, count, budget, exit_certificates, threads);
}

std::shared_ptr<MeshSetup> build_mesh_setup_counted(const char* path, int count,
                                                    std::uint64_t budget,
                                                    bool exit_certificates, int threads) {
    std::shared_ptr<MeshSetup> setup;
    try {
        setup = std::make_shared<MeshSetup>();
        setup->facets.assign((std::size_t)count, Facet{});
    } catch (const std::bad_alloc&) {
        throw ZarnFatal(ZARN_MSG_SAMPLE_ALLOC);
    }
    setup->num_facets = count;
    facet_properties(path, count, setup->facets.data());
    complete_mesh_setup(setup.get(), path, budget, exit_certificates, threads);
    return setup;
}

void complete_mesh_setup(MeshSetup* setup, const char* name, std::uint64_t budget,
                         bool exit_certificates, int threads, MeshSetupTimes* times) {
    MeshSetupTimes t;
    Clock::time_point t0 = Clock::now();
    MeshSetup& s = *setup;
    const int count = s.num_facets;
    Facet* facets = s.facets.data();
    DomainBox& box = s.box;
    GridDims& dims = s.dims;
    // Every step below gives the same bits on any number of threads.
    domain_boundary_on_threads(&box, count, facets, threads);
    max_facet_dimension_on_threads(facets, count, &dims, box, threads);
    zarn_memory::check_setup(name, count, (long long)dims.nx * dims.ny * dims.nz, budget);
    try {
        create_grid_on_threads(&s.grid, &dims, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                               box.z_hi, threads);
        t.box = lap(&t0);
        sort_facets_on_threads(facets, &s.grid, count, &dims, threads);
        t.lists = lap(&t0);
        s.frames.resize((std::size_t)count);
        // Each facet's frame on its own; the hierarchy's builder splits its
        // work so that the nodes, tests and order are those of one thread.
        const int pieces = (threads > 1 && count >= 16384) ? 4 * threads : 1;
        run_pieces(threads, pieces, [&](int, int k) {
            const int b = (int)((long long)count * k / pieces);
            const int e = (int)((long long)count * (k + 1) / pieces);
            for (int f = b; f < e; ++f) facet_frame(&facets[f], &s.frames[(std::size_t)f]);
        });
        t.frames = lap(&t0);
        zarn_flight::BuildRunner runner;
        runner.run = run_build_pieces;
        runner.ctx = &threads;
        runner.threads = threads;
        build_flight_scene(&s.scene, facets, count, &s.grid, &dims, exit_certificates,
                           threads > 1 ? &runner : nullptr);
        t.scene = lap(&t0);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal(ZARN_MSG_SAMPLE_ALLOC);
    }
    if (times != nullptr) *times = t;
}
