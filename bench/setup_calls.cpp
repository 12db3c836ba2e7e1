// The set-up of a sample on its own, one piece per function, for instruction
// counts under callgrind (each piece's inclusive cost is that of its
// function below):
//
//   valgrind --tool=callgrind --callgrind-out-file=cg.out setup_calls MESH
//   callgrind_annotate --inclusive=yes cg.out | grep piece_
//
// Every piece runs once, on the mesh of the first argument, at the flow
// angles of sample_bench (yaw 0.3, pitch -0.2).
//
//   setup_calls --time MESH ...
//
// times the pieces instead (milliseconds, one thread, each piece once):
// the file's line count and facet table, box and grid, cell lists, frames,
// the flights' hierarchy, the exit certificates on top of it, the projected
// area, and a lone sample's whole set-up.
//
//   setup_calls --area[=THREADS] MESH ...
//
// the projected area alone at three flow angles, fastest of 3 each, counted
// on THREADS threads (default 1).
//
//   setup_calls --samples MESH ...
//
// the set-up against the particle loop of one sample (1,000,000 particles,
// Maxwell, yaw 0.3, pitch -0.2, one thread) on the mesh handed over in
// memory, as R hands it: the first sample of a batch builds the set-up, a
// second one on it runs the loop alone; once without and once with exit
// certificates (the saving per sample that the certificates' cost model
// weighs against their build), and the set-up's share of a batch of one row
// and of eight rows with the certificates the cost model chooses.
//
//   setup_calls --call[=THREADS] MESH ...
//
// a one-row call of each engine on a mesh handed over in memory, as R
// hands over a `zarn_mesh`, with THREADS threads for the call (default 1;
// the library's rows on one thread, its set-up on THREADS, the second
// engine's blocks on THREADS): the table taken over, each set-up step, the
// projected area or shadow, the row, and the set-up's share of the call
// (ms, each call once; the row of the library's engine is its loop alone,
// timed on the finished set-up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "gsi.h"
#include "memory_budget.h"
#include "setup_cache.h"
#include "area.h"
#include "flight.h"
#include "freestream.h"
#include "mesh_snapshot.h"
#include "randomkit.h"
#include "sample.h"
#include "flight_exit.h"
#include "batch.h"
#include "engine.h"
#include "setup.h"

#include <omp.h>

namespace {

__attribute__((noinline)) int piece_read_num_lines(const char* path) { return read_num_lines(path); }

__attribute__((noinline)) void piece_facet_properties(const char* path, int n, Facet* f) {
    facet_properties(path, n, f);
}

__attribute__((noinline)) void piece_grid(const Facet* f, int n, CellGrid* grid, GridDims* d) {
    DomainBox b;
    domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, f);
    max_facet_dimension(f, n, d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
    create_grid(grid, d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
}

__attribute__((noinline)) void piece_sort_facets(const Facet* f, int n, CellGrid* grid,
                                                 const GridDims* d) {
    sort_facets(f, grid, n, d);
}

__attribute__((noinline)) void piece_frames(const Facet* f, int n, std::vector<FacetFrame>* out) {
    out->resize(std::size_t(n));
    for (int i = 0; i < n; ++i) facet_frame(&f[i], &(*out)[std::size_t(i)]);
}

__attribute__((noinline)) double piece_projected_area(const Facet* f, int n) {
    return projected_area_at(n, f, 0.3, -0.2, RasterKernel::spans);
}

// The whole lone-sample set-up as the driver takes it (scene included).
__attribute__((noinline)) int piece_mesh_setup_acquire(const char* path) {
    const MeshSetupHandle h = mesh_setup_acquire(path, std::uint64_t(1) << 34);
    return h.setup->num_facets;
}

// A later row of a batch: the file read again and compared.
__attribute__((noinline)) int piece_cached_row(const char* path) {
    const MeshSetupHandle h = mesh_setup_acquire(path, std::uint64_t(1) << 34);
    return h.entry ? h.setup->num_facets : -1;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

// One line of times per mesh.
void time_pieces(const char* path) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    const int n = read_num_lines(path);
    const double t_count = ms_since(t0);
    std::vector<Facet> facets(std::size_t(n), Facet{});
    t0 = Clock::now();
    facet_properties(path, n, facets.data());
    const double t_read = ms_since(t0);
    CellGrid grid;
    GridDims d;
    t0 = Clock::now();
    piece_grid(facets.data(), n, &grid, &d);
    const double t_grid = ms_since(t0);
    t0 = Clock::now();
    sort_facets(facets.data(), &grid, n, &d);
    const double t_lists = ms_since(t0);
    std::vector<FacetFrame> frames;
    t0 = Clock::now();
    piece_frames(facets.data(), n, &frames);
    const double t_frames = ms_since(t0);
    FlightScene scene;
    t0 = Clock::now();
    build_flight_scene(&scene, facets.data(), n, &grid, &d, false);
    const double t_scene = ms_since(t0);
    t0 = Clock::now();
    zarn_flight::build_exit_certificates(&scene, facets.data(), n, scene.scale);
    const double t_cert = ms_since(t0);
    std::size_t certified = 0;
    for (double f : scene.exit_floor) certified += f == f;
    t0 = Clock::now();
    const double area = projected_area_at(n, facets.data(), 0.3, -0.2, RasterKernel::spans);
    const double t_area = ms_since(t0);
    t0 = Clock::now();
    piece_mesh_setup_acquire(path);
    const double t_lone = ms_since(t0);
    std::printf("%-28s %8d | count %8.1f read %8.1f grid %6.1f lists %8.1f frames %6.1f "
                "scene %8.1f cert %9.1f (%zu) area %8.1f | lone set-up %8.1f  (area %.6g)\n",
                path, n, t_count, t_read, t_grid, t_lists, t_frames, t_scene, t_cert, certified,
                t_area, t_lone, area);
    std::fflush(stdout);
}

// One line per mesh: set-up and loop of a sample without and with
// certificates (ms).
void time_samples(const char* path) {
    using Clock = std::chrono::steady_clock;
    const int n = read_num_lines(path);
    std::vector<Facet> facets(std::size_t(n), Facet{});
    facet_properties(path, n, facets.data());
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    double setup_ms[2], loop_ms[2] = {1e300, 1e300}, cd[2];
    // The facet table as R holds it, column by column.
    std::vector<double> columns(13 * std::size_t(n));
    for (int f = 0; f < n; ++f)
        for (int k = 0; k < 13; ++k) columns[std::size_t(k) * n + f] = (&facets[f].normal[0])[k];
    std::unique_ptr<GivenMesh> given[2];
    MeshSetupHandle held[2];
    double v[3];
    flow_velocity(7500.0, 0.3, -0.2, v);
    for (int with = 0; with < 2; ++with) {
        // The set-up of a call's first sample: the table taken over, the
        // set-up built from it, the projected area at the row's angles.
        const auto t0 = Clock::now();
        given[with].reset(new GivenMesh(
            "bench mesh", facets_as_read(columns.data(), std::size_t(n), "bench mesh"), 1L));
        given[with]->exit_certificates = with;
        GivenMeshUse use(given[with].get());
        held[with] = mesh_setup_acquire("bench mesh", std::uint64_t(1) << 34);
        mesh_setup_area(held[with], v[0], v[1], v[2]);
        setup_ms[with] = ms_since(t0);
    }
    rk_generator g;
    for (int with = 0; with < 2; ++with) {
        GivenMeshUse use(given[with].get());
        rk_seed(7, &g);
        cd[with] = testparticle("bench mesh", fractions, 0, &g, 7500.0, 0.3, -0.2, 300.0,
                                1000.0, 0.0, 0.0);
    }
    // The loops alternate, fastest of three each (the machine's load moves
    // them by more than the difference).
    for (int rep = 0; rep < 3; ++rep)
        for (int with = 0; with < 2; ++with) {
            GivenMeshUse use(given[with].get());
            rk_seed(7, &g);
            const auto t0 = Clock::now();
            testparticle("bench mesh", fractions, 0, &g, 7500.0, 0.3, -0.2, 300.0, 1000.0, 0.0,
                         0.0);
            loop_ms[with] = std::min(loop_ms[with], ms_since(t0));
        }
    // The set-up's share of a batch of one and of eight rows on one thread,
    // with the certificates that the cost model builds for it.
    double share[2];
    const int batch_rows[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
        const int with = exit_certificates_pay(batch_rows[k], n) ? 1 : 0;
        share[k] = setup_ms[with] / (setup_ms[with] + batch_rows[k] * loop_ms[with]);
    }
    std::printf("%-28s %8d | no certificates: set-up %8.1f loop %8.1f | certificates: set-up "
                "%8.1f loop %8.1f | saving per sample %6.1f ms | set-up share: 1 row %5.1f %%, "
                "8 rows %5.1f %%%s\n",
                path, n, setup_ms[0], loop_ms[0], setup_ms[1], loop_ms[1], loop_ms[0] - loop_ms[1],
                100.0 * share[0], 100.0 * share[1], cd[0] == cd[1] ? "" : "  VALUES DIFFER");
    std::fflush(stdout);
}

// One line per engine and mesh: a one-row call's set-up steps and its row.
void time_call(const char* path, int threads) {
    using Clock = std::chrono::steady_clock;
    const int n = read_num_lines(path);
    std::vector<Facet> read(std::size_t(n), Facet{});
    facet_properties(path, n, read.data());
    std::vector<double> columns(13 * std::size_t(n));
    for (int f = 0; f < n; ++f)
        for (int k = 0; k < 13; ++k) columns[std::size_t(k) * n + f] = (&read[f].normal[0])[k];
    read = std::vector<Facet>();
    double v[3];
    flow_velocity(7500.0, 0.3, -0.2, v);

    // The library's engine: the steps one by one, then the loop of a row on
    // that set-up (as a sample of a batch that shares it runs).
    {
        auto t0 = Clock::now();
        std::vector<Facet> facets =
            facets_as_read(columns.data(), std::size_t(n), "bench mesh", threads);
        const double t_take = ms_since(t0);
        GivenMesh given("bench mesh", std::move(facets), 1L);
        MeshSetupTimes st;
        auto built = std::make_shared<MeshSetup>();
        built->num_facets = n;
        built->facets = std::move(given.facets);
        t0 = Clock::now();
        complete_mesh_setup(built.get(), "bench mesh", std::uint64_t(1) << 34,
                            exit_certificates_pay(1.0, n), threads, &st);
        const double t_setup = ms_since(t0);
        double yaw, pitch;
        projected_area_angles(v[0], v[1], v[2], &yaw, &pitch);
        t0 = Clock::now();
        projected_area_at(n, built->facets.data(), yaw, pitch, RasterKernel::spans, threads);
        const double t_area = ms_since(t0);
        // The loop alone: the set-up handed to the sample through a given
        // mesh whose build is done.
        GivenMesh done("bench mesh", std::vector<Facet>(built->facets), 2L);
        const double fractions[6] = {1, 0, 0, 0, 0, 0};
        rk_generator g;
        double loop = 0.0;
        {
            MeshCacheScope scope(2, 1);
            GivenMeshUse use(&done);
            rk_seed(7, &g);
            // The first sample builds the set-up and its area; the second
            // runs on them.
            testparticle("bench mesh", fractions, 0, &g, 7500.0, 0.3, -0.2, 300.0, 1000.0, 0.0,
                         0.0);
            rk_seed(7, &g);
            t0 = Clock::now();
            testparticle("bench mesh", fractions, 0, &g, 7500.0, 0.3, -0.2, 300.0, 1000.0, 0.0,
                         0.0);
            loop = ms_since(t0);
        }
        const double setup = t_take + t_setup + t_area;
        std::printf("%-28s %8d | library, %2d threads | take %7.1f box+grid %7.1f lists %7.1f "
                    "frames %6.1f scene %7.1f area %7.1f | set-up %7.1f row %7.1f | share "
                    "%5.1f %%\n",
                    path, n, threads, t_take, st.box * 1e3, st.lists * 1e3, st.frames * 1e3,
                    st.scene * 1e3, t_area, setup, loop, 100.0 * setup / (setup + loop));
        std::fflush(stdout);
    }

    // The second engine: its set-up from the table, then one row of
    // 1,000,000 particles (blocks and shadow) on the call's threads.
    {
        omp_set_num_threads(threads);
        auto t0 = Clock::now();
        std::vector<Facet> facets =
            facets_as_read(columns.data(), std::size_t(n), "bench mesh", threads);
        const double t_take = ms_since(t0);
        EngineSetup setup;
        EngineSetupTimes et;
        t0 = Clock::now();
        build_engine_setup(&setup, std::move(facets), &et);
        plan_engine_exits(&setup, 1e6, threads);
        const double t_build = ms_since(t0);
        EngineRequest req;
        req.seed[0] = 1, req.seed[1] = 2;
        const double fr[kEngineSpecies] = {1, 0, 0, 0, 0, 0, 0};
        EngineRow row{7500.0, 300.0, 1000.0, 0.3, -0.2, 0.0, 0.0, fr, 0};
        EngineResult res;
        std::string message;
        t0 = Clock::now();
        run_engine(setup, req, 1, &row, &res, threads, &message);
        const double t_row = ms_since(t0);
        const double set = t_take + t_build;
        std::printf("%-28s %8d | engine,  %2d threads | take %7.1f set-up %7.1f (sides %7.1f "
                    "hierarchy %7.1f) | row %7.1f (blocks %7.1f s summed) | share %5.1f %%\n",
                    path, n, threads, t_take, t_build, et.sides * 1e3, et.hierarchy * 1e3,
                    t_row, res.seconds, 100.0 * set / (set + t_row));
        std::fflush(stdout);
    }
}

// The projected area alone at a few flow angles, fastest of `reps` calls
// each (ms), with the count's area so that kernels can be compared.
void time_area(const char* path, int reps, int threads) {
    using Clock = std::chrono::steady_clock;
    const int n = read_num_lines(path);
    std::vector<Facet> facets(std::size_t(n), Facet{});
    facet_properties(path, n, facets.data());
    const double angles[][2] = {{0.0, 0.0}, {0.3, -0.2}, {1.1, 0.7}};
    std::printf("%-28s %8d | %2d threads |", path, n, threads);
    for (const auto& a : angles) {
        double best = 1e300, area = 0.0;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = Clock::now();
            area = projected_area_at(n, facets.data(), a[0], a[1], RasterKernel::spans, threads);
            best = std::min(best, ms_since(t0));
        }
        std::printf(" (%.1f, %.1f) %8.1f ms %.17g |", a[0], a[1], best, area);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strncmp(argv[1], "--area", 6) == 0 &&
        (argv[1][6] == '\0' || argv[1][6] == '=')) {
        const int threads = argv[1][6] == '=' ? std::max(1, std::atoi(argv[1] + 7)) : 1;
        for (int k = 2; k < argc; ++k) time_area(argv[k], 3, threads);
        return 0;
    }
    if (argc >= 3 && std::strncmp(argv[1], "--call", 6) == 0 &&
        (argv[1][6] == '\0' || argv[1][6] == '=')) {
        const int threads = argv[1][6] == '=' ? std::max(1, std::atoi(argv[1] + 7)) : 1;
        for (int k = 2; k < argc; ++k) time_call(argv[k], threads);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--samples") == 0) {
        for (int k = 2; k < argc; ++k) time_samples(argv[k]);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--time") == 0) {
        for (int k = 2; k < argc; ++k) time_pieces(argv[k]);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: setup_calls MESH | setup_calls --time MESH ...\n");
        return 2;
    }
    const char* path = argv[1];
    const int n = piece_read_num_lines(path);
    std::vector<Facet> facets(std::size_t(n), Facet{});
    piece_facet_properties(path, n, facets.data());
    CellGrid grid;
    GridDims d;
    piece_grid(facets.data(), n, &grid, &d);
    piece_sort_facets(facets.data(), n, &grid, &d);
    std::vector<FacetFrame> frames;
    piece_frames(facets.data(), n, &frames);
    const double area = piece_projected_area(facets.data(), n);
    const int lone = piece_mesh_setup_acquire(path);
    int row = 0;
    {
        MeshCacheScope scope(2);
        const MeshSetupHandle first = mesh_setup_acquire(path, std::uint64_t(1) << 34);
        row = piece_cached_row(path);
    }
    std::printf("%d facets, area %.17g, %zu list entries, %d %d\n", n, area,
                grid.list_facets.size(), lone, row);
    return 0;
}
