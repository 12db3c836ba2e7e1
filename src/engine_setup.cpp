// Set-up of the second engine and its flights: the mesh read once per call,
// the domain box, the facets' frames and the bounding-volume hierarchy over
// the whole mesh, which finds the nearest facet without any cell grid.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.h"
#include "fatal.h"
#include "flight_bvh_build.h"
#include "flight_bvh_traverse.h"
#include "flight_exit.h"
#include "memory_budget.h"

namespace {

// An axis along which the domain box is thinner than this fraction of its
// largest side is widened (see build_engine_setup).
constexpr double kThinAxis = 0.01;

// Bytes kept per facet by the set-up: the facet, its frame, its whole-mesh
// candidate entry, and the hierarchy (two tests, a build item and half a
// node per facet at most).
constexpr double kSetupBytesPerFacet =
    sizeof(Facet) + sizeof(FacetFrame) + sizeof(int) + 3 * sizeof(double) + 1.0 +
    // the analysis of the facets' sides, while it runs: vertex keys and
    // ids, edges, parts
    3 * 32.0 + 3 * 4.0 + 3 * 16.0 + 50.0 + 2 * sizeof(FacetTest) + 64.0 +
    sizeof(BvhNode8) / 2;

void check_engine_memory(const std::string& what, double num_facets) {
    // One set-up serves every thread of the call.
    const std::uint64_t budget = zarn_memory::machine_bytes() / 4 * 3;
    zarn_memory::check_bytes(what + " (" +
                                 std::to_string((long long)num_facets) + " facets)",
                             num_facets * kSetupBytesPerFacet, budget);
}

// The runner of the hierarchy's build: run_setup_pieces on *ctx threads.
void run_on_threads(void* ctx, int count, void (*body)(void* data, int k), void* data) {
    run_setup_pieces(*static_cast<const int*>(ctx), count, body, data);
}

}  // namespace

void run_setup_pieces(int threads, int count, void (*body)(void* data, int k), void* data) {
    std::atomic<int> next{0};
    auto work = [&] {
        for (int k; (k = next.fetch_add(1)) < count;) body(data, k);
    };
    std::vector<std::thread> helpers;
    const int wanted = std::min(threads, count) - 1;
    for (int h = 0; h < wanted; ++h) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads there are share the pieces
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
}

namespace {
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}
}  // namespace

void build_engine_setup(EngineSetup* setup, std::vector<Facet> facets, EngineSetupTimes* times) {
    const Clock::time_point start = Clock::now();
    EngineSetupTimes t;
    check_engine_memory("The mesh", (double)facets.size());
    *setup = EngineSetup();
    try {
        setup->num_facets = (int)facets.size();
        setup->facets = std::move(facets);
        const int n = setup->num_facets;
        const Facet* F = setup->facets.data();
        DomainBox& b = setup->box;
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, F);
        // A body flat or nearly flat along an axis (a panel in or near a
        // coordinate plane) would get a box of almost no depth there:
        // particles born on the faces of that axis would start in the
        // panel's plane, or so near it that the meeting falls inside the
        // intercept's least time, and the panel would feel no gas from that
        // side. Such an axis gets the margin of the box's largest side
        // instead (the estimate does not depend on the box, only the cost);
        // every other box is the library's.
        double lo[3] = {b.x_lo, b.y_lo, b.z_lo}, hi[3] = {b.x_hi, b.y_hi, b.z_hi};
        double largest = 0.0;
        for (int a = 0; a < 3; ++a)
            if (hi[a] - lo[a] > largest) largest = hi[a] - lo[a];
        for (int a = 0; a < 3; ++a)
            if (hi[a] - lo[a] < kThinAxis * largest) {
                const double margin = 0.1 * largest;
                lo[a] -= margin;
                hi[a] += margin;
            }
        b = DomainBox{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};

        // On one thread the sides are worked out first, on this thread. On
        // more, they run on threads of their own (a quarter of the call's,
        // at least one) while the frames and the hierarchy are built on the
        // others: the hierarchy takes several times longer and gains less
        // from its last few threads than the sides lose by waiting.
        int threads = omp_get_max_threads();
        if (threads < 1) threads = 1;
        const bool beside = threads > 1;
        const int side_threads = beside ? std::max(1, (threads + 2) / 4) : 1;
        int build_threads = beside ? std::max(1, threads - side_threads) : 1;
        zarn_flight::BuildRunner runner;
        runner.run = run_on_threads;
        runner.ctx = &build_threads;
        runner.threads = build_threads;
        std::exception_ptr sides_failed;
        auto work_out_sides = [&] {
            try {
                const Clock::time_point t0 = Clock::now();
                engine_facet_sides(F, n, &setup->side, side_threads, &setup->closed);
                t.sides = seconds_since(t0);
            } catch (...) {
                sides_failed = std::current_exception();
            }
        };
        std::thread sides;
        if (beside) {
            sides = std::thread(work_out_sides);
        } else {
            work_out_sides();
            if (sides_failed) std::rethrow_exception(sides_failed);
        }
        struct Join {
            std::thread& t;
            ~Join() {
                if (t.joinable()) t.join();
            }
        } join{sides};
        const double step = kEngineLiftOff * largest;
        setup->leak_distance2 = (kEngineLeakDistance * largest) * (kEngineLeakDistance * largest);
        // Per facet, on the build's threads: its frame, its lift and its
        // entry in the whole-mesh candidate list.
        setup->frames.resize((size_t)n);
        setup->lift.assign(3 * (size_t)n, 0.0);
        setup->all_facets.resize((size_t)n);
        struct PerFacet {
            EngineSetup* setup;
            double step;
            int n, pieces;
        } per{setup, step, n, n < 4096 ? 1 : 8 * build_threads};
        auto per_facet = [](void* data, int k) {
            const PerFacet* w = static_cast<const PerFacet*>(data);
            EngineSetup* s = w->setup;
            const int b = (int)((long long)w->n * k / w->pieces);
            const int e = (int)((long long)w->n * (k + 1) / w->pieces);
            for (int f = b; f < e; ++f) {
                const Facet& facet = s->facets[(size_t)f];
                facet_frame(&facet, &s->frames[(size_t)f]);
                s->all_facets[(size_t)f] = f;
                const double* nf = facet.normal;
                const double len = std::sqrt((nf[0] * nf[0] + nf[1] * nf[1]) + nf[2] * nf[2]);
                if (!(len > 0.0) || !std::isfinite(len)) continue;  // never hit
                for (int d = 0; d < 3; ++d) s->lift[3 * (size_t)f + d] = w->step * (nf[d] / len);
            }
        };
        run_setup_pieces(build_threads, per.pieces, per_facet, &per);

        // The hierarchy takes its scale from one cell spanning the box and
        // lists no facet in it: no walk ever runs on it.
        CellGrid& grid = setup->grid;
        grid.dims = GridDims{1, 1, 1};
        grid.cells.assign(1, GridCell{b.z_hi, b.z_lo, b.y_hi, b.y_lo, b.x_hi, b.x_lo});
        grid.list_start.assign(2, 0);
        const Clock::time_point t0 = Clock::now();
        build_flight_scene(&setup->scene, F, n, &grid, &grid.dims, false, &runner);
        // A hierarchy of few leaves is searched as one list of boxes.
        zarn_flight::flatten_flight_scene(&setup->scene);
        if (setup->scene.flat_stride == 0) {
            setup->ball = zarn_flight::bound_leaves(&setup->scene, &runner);
            if (setup->scene.node_width == 8) zarn_flight::mark_leaf_nodes(&setup->scene, &runner);
        }
        t.hierarchy = seconds_since(t0);
        if (sides.joinable()) sides.join();
        if (sides_failed) std::rethrow_exception(sides_failed);
        t.total = seconds_since(start);
        if (times != nullptr) *times = t;
    } catch (const std::bad_alloc&) {
        *setup = EngineSetup();
        throw ZarnFatal("cannot allocate the set-up of the mesh (mesh too large?)\n");
    }
}

void read_engine_setup(EngineSetup* setup, const char* mesh_file, EngineSetupTimes* times) {
    const Clock::time_point start = Clock::now();
    const int count = read_num_lines(mesh_file);
    check_engine_memory(std::string("The mesh in ") + mesh_file, count > 0 ? count : 0);
    std::vector<Facet> facets;
    try {
        facets.assign((size_t)(count > 0 ? count : 0), Facet{});
    } catch (const std::bad_alloc&) {
        throw ZarnFatal("cannot allocate the facet table of the mesh\n");
    }
    facet_properties(mesh_file, count, facets.data());
    const double read = seconds_since(start);
    build_engine_setup(setup, std::move(facets), times);
    if (times != nullptr) {
        times->read = read;
        times->total += read;
    }
}

void certify_engine_exits(EngineSetup* setup) {
    if (!setup->scene.enabled || !setup->scene.exit_floor.empty()) return;
    try {
        zarn_flight::build_exit_certificates(&setup->scene, setup->facets.data(),
                                             setup->num_facets, setup->scene.scale, true,
                                             !setup->scene.flat_child.empty());
        zarn_flight::pack_exit_records(&setup->scene, &setup->exits);
    } catch (const std::bad_alloc&) {
        // Without certificates every flight asks the hierarchy.
        setup->scene.exit_floor.clear();
        setup->exits = zarn_flight::ExitTable();
    }
}

double engine_certify_particles_per_facet(int num_facets) {
    return num_facets <= zarn_flight::kExitCertificateMaxFacets
               ? kEngineCertifySmallParticlesPerFacet
               : kEngineCertifyParticlesPerFacet;
}

void plan_engine_exits(EngineSetup* setup, double particles, int threads) {
    const double n = (double)setup->num_facets;
    if (n > kEngineCertifyMaxFacets || !setup->scene.enabled ||
        !setup->scene.exit_floor.empty())
        return;
    // The threads the call's blocks keep busy share the saving, not the
    // build (engine.h).
    const double blocks = std::ceil(particles / (double)kEngineBlockParticles);
    const double busy = std::max(1.0, std::min((double)threads, blocks));
    const double per_facet = busy * engine_certify_particles_per_facet(setup->num_facets);
    // Too few particles for a whole build even if every facet got a
    // certificate.
    if (!(particles >= per_facet * n)) {
        certify_engine_exits_lazily(setup, particles);
        return;
    }
    // The saving scales with the share of facets that get one, estimated
    // from every kEngineCertifyProbeStride-th facet (a few per cent of the
    // build's cost).
    const double share = zarn_flight::exit_certificate_share(
        &setup->scene, setup->facets.data(), setup->scene.scale, kEngineCertifyProbeStride,
        !setup->scene.flat_child.empty());
    if (particles * share >= per_facet * n) {
        certify_engine_exits(setup);
        return;
    }
    // Fewer particles: certificates built as particles first leave their
    // facets, so that facets nothing leaves (on a convex body the half of
    // it in the lee of the flow) cost nothing.
    certify_engine_exits_lazily(setup, particles);
}

void certify_engine_exits_lazily(EngineSetup* setup, double particles) {
    const double n = (double)setup->num_facets;
    if (n > zarn_flight::kExitCertificateMaxFacets || !setup->scene.enabled ||
        !setup->scene.exit_floor.empty() || !setup->exits.records.empty())
        return;
    if (!(particles >= kEngineLazyParticlesPerFacet * n)) return;
    try {
        const double share = zarn_flight::prepare_exit_records(
            &setup->scene, setup->facets.data(), setup->num_facets, setup->scene.scale,
            kEngineCertifyProbeStride, !setup->scene.flat_child.empty(), &setup->exits);
        if (!(particles * share >= kEngineLazyParticlesPerFacet * n))
            setup->exits = zarn_flight::ExitTable();
    } catch (const std::bad_alloc&) {
        setup->exits = zarn_flight::ExitTable();
    }
}

int engine_flight(const EngineSetup& setup, Particle* p, int from) {
    // The particle's coordinates were just stored one by one (by the birth
    // or the last hit); read one by one (volatile: not merged into wider
    // loads, which the processor cannot serve from two pending stores and
    // which then wait for them to reach the cache).
    const volatile Particle* one_by_one = p;
    const double P[3] = {one_by_one->x, one_by_one->y, one_by_one->z};
    const double V[3] = {one_by_one->vx, one_by_one->vy, one_by_one->vz};
    if (zarn_flight::eligible(&setup.scene, P, V)) {
        // A particle re-emitted to the front of a certified facet meets at
        // most that facet and the facets tested on every flight: the same
        // least t and facets as the whole hierarchy gives.
        zarn_flight::Nearest r;
        const bool certified = !setup.exits.records.empty();
        if (!(certified && from >= 0 &&
              zarn_flight::exit_record_ready(setup.exits, from) &&
              zarn_flight::leave_record(setup.exits, &setup.scene, from, P, V, &r))) {
            if (setup.scene.flat_stride != 0) {
                zarn_flight::find_nearest_flat(&setup.scene, P, V, &r);
            } else if (setup.scene.node_width == 8) {
                // Births (and flights from a facet's back) may pass the
                // body's ball by; a flight from a facet's front starts
                // inside it.
                const zarn_flight::LeafBall* ball =
                    from < 0 && setup.ball.useful ? &setup.ball : nullptr;
                zarn_flight::find_nearest_eager(&setup.scene, ball, P, V, &r);
            } else {
                zarn_flight::find_nearest(&setup.scene, P, V, &r);
            }
        }
        if (r.count == 0) return -1;
        if (!r.overflow) {
            const int f = land_on_nearest(r, P, V, p);
            // The particle leaves f next (unless re-emitted from its back):
            // its certificate is fetched while the kernel runs.
            if (certified) {
                const char* rec = reinterpret_cast<const char*>(&setup.exits.records[(size_t)f]);
                __builtin_prefetch(rec);
                __builtin_prefetch(rec + 64);
            }
            return f;
        }
    }
    return fly_by_intercept(setup, p);
}

int fly_by_intercept(const EngineSetup& setup, Particle* p) {
    int hit = -1;
    pf_intercept(&hit, setup.facets.data(), p, 0, setup.num_facets, setup.all_facets.data(),
                 setup.num_facets);
    return hit;
}
