// Benchmark of the second engine against the library's sample and the birth
// floor, and its scaling over threads.
//
//   engine_bench [--reps N] [--threads T] [--maps-only] [MESH ...]
//   (--threads 1: the one-thread tables alone)
//   Without meshes: inst/extdata/{cube,satellite,sphere}.stl and, when it has
//   been generated (make bench), the 20,480-facet sphere of the build.
//   engine_bench --exits[-build] [--reps N] MESH ...
//   The exit certificates alone, each mesh in a child process, one thread:
//   their build (fastest of N), a fingerprint of their bytes, the share the
//   call's rule samples and its cost, what one row and 8 rows build (up
//   front, lazily as particles first leave their facets, or not), and
//   (--exits) one row and two rows of 1,000,000 with and without them, and
//   one row with them built lazily (their preparation included).
//   engine_bench --large [--threads T] [--certificates] [MESH ...]
//   The large meshes alone (default: the build's 1,310,720-facet sphere
//   sphere8.stl and the ~105,000-facet satellite with a dense antenna
//   dish_satellite.stl, both written by `make bench`), each in a child
//   process: peak resident memory (VmHWM) after the set-up and a row on T
//   threads, the engine's physics on it, the set-up's steps on 1 and T
//   threads, the shadow per flow angle, the exit certificates (on meshes
//   of more than 500,000 facets only with --certificates), one row and 8
//   rows of 1,000,000 on 1 and T threads beside the birth floor, and the
//   set-up's share of those calls.
//
// For each mesh, on one thread (fastest of N):
//   floor     1,000,000 births (entry draw, pposition, pvelocity) with the
//             library's free stream and box, and no geometry
//   library   one testparticle call (1,000,000 particles, set-up included)
//   set-up    the engine's set-up: the mesh read once, box, frames, hierarchy,
//             and what a one-row call builds for its particles (exit
//             certificates when they pay for themselves)
//   engine    one row of 1,000,000 particles on the built set-up, no hooks
//             (shadow area included)
//   batch     the same row on the set-up a call of 8 such rows builds up
//             front (exit certificates where they pay for the batch): the
//             sample time of a row in a batch
// and on the parallel mesh (the last): one row of 1,000,000 particles on
// 1 and T threads (speed-up), and 4 rows on T threads against 4 rows on one
// (efficiency); then on every mesh one row of 1,000,000 on one thread with
// and without surface maps (--maps-only: that table alone). The machine may
// be shared: compare runs taken back to back.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_surface.h"
#include "flight_exit.h"
#include "freestream.h"
#include "grid.h"
#include "mesh.h"
#include "proc_status.h"
#include "randomkit.h"
#include "sample.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
const double kFractions7[7] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005, 0.0};

// Orbital speed, both angles non-zero, diffuse Maxwell walls.
const double kU = 7500.0, kYaw = 0.3, kPitch = -0.2, kTs = 300.0, kTa = 1000.0;

std::string base_name(const std::string& p) {
    const size_t k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

// The library's free stream and box for a mesh.
struct Births {
    FreeStream fs;
    DomainBox box;
};

Births births_of(const std::string& path) {
    Births b;
    std::memset(&b.fs, 0, sizeof b.fs);
    freestream_flow(&b.fs, kU, kYaw, kPitch, kFractions);
    const int n = read_num_lines(path.c_str());
    std::vector<Facet> facets((size_t)n, Facet{});
    facet_properties(path.c_str(), n, facets.data());
    domain_boundary(&b.box.x_lo, &b.box.y_lo, &b.box.z_lo, &b.box.x_hi, &b.box.y_hi,
                    &b.box.z_hi, n, facets.data());
    freestream_face_areas(&b.fs, &b.box);
    freestream_fluxes(&b.fs, kTa, kFractions);
    return b;
}

// `count` births; their time.
double births_time(const Births& b, unsigned seed, double* checksum, int count) {
    const FreeStream& fs = b.fs;
    const DomainBox& box = b.box;
    rk_generator g;
    rk_seed(seed, &g);
    Particle p;
    std::memset(&p, 0, sizeof p);
    int face = 0, species = 0;
    double sum = 0.0;
    const auto t0 = Clock::now();
    for (int j = 0; j < count; ++j) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        pposition(&p, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, &p, 0,
                  species, &g);
        sum += p.x + p.vx;
    }
    const double s = since(t0);
    *checksum += sum;
    return s;
}

double birth_floor(const std::string& path, unsigned seed, double* checksum) {
    return births_time(births_of(path), seed, checksum, ZARN_NUM_PARTICLES);
}

double library_sample(const std::string& path, unsigned seed, double* checksum) {
    rk_generator g;
    rk_seed(seed, &g);
    const auto t0 = Clock::now();
    *checksum += testparticle(path.c_str(), kFractions, 0, &g, kU, kYaw, kPitch, kTs, kTa, 0.0,
                              0.0);
    return since(t0);
}

// Wall time of `rows` rows of `particles` on `threads` threads (flow angles
// a tenth of a radian apart: every row has a shadow of its own); the first
// row's result in *first if asked.
double engine_rows(const EngineSetup& setup, int rows, long particles, int threads,
                   unsigned seed, double* checksum, EngineResult* first = nullptr) {
    std::vector<EngineRow> r((size_t)rows);
    for (int i = 0; i < rows; ++i)
        r[(size_t)i] = {kU, kTs, kTa, kYaw + 0.1 * i, kPitch, 0.0, 0.0, kFractions7, i + 1};
    EngineRequest req;
    req.particles = particles;
    req.seed[0] = seed;
    std::vector<EngineResult> out((size_t)rows);
    std::string message;
    const auto t0 = Clock::now();
    if (run_engine(setup, req, rows, r.data(), out.data(), threads, &message) != 0) {
        std::fprintf(stderr, "engine failed: %s", message.c_str());
        std::exit(1);
    }
    const double s = since(t0);
    for (const EngineResult& e : out) *checksum += e.coef[kCD];
    if (first != nullptr) *first = out[0];
    return s;
}

// Wall time of one row of `particles` on one thread with surface maps.
double engine_surface_rows(const EngineSetup& setup, long particles, unsigned seed,
                           double* checksum) {
    const EngineRow r = {kU, kTs, kTa, kYaw, kPitch, 0.0, 0.0, kFractions7, 1};
    EngineRequest req;
    req.particles = particles;
    req.seed[0] = seed;
    EngineResult out;
    std::vector<double> values;
    std::string message;
    const auto t0 = Clock::now();
    if (run_engine_surface(setup, req, 1, &r, &out, 1, &message, &values) != 0) {
        std::fprintf(stderr, "engine failed: %s", message.c_str());
        std::exit(1);
    }
    const double s = since(t0);
    *checksum += out.coef[kCD] + values[kSurfCp];
    return s;
}

// The engine against the floor and the library on each mesh, and its
// scaling over threads on the last.
void run_engine_tables(const std::vector<std::string>& meshes, int reps, int T,
                       double* checksum_out) {
    double checksum = 0.0;
    std::printf("Second engine, one thread, 1,000,000 particles (fastest of %d)\n", reps);
    std::printf("%-14s %8s %8s %9s %9s %8s %8s %8s %9s %8s\n", "mesh", "facets", "floor ms",
                "library ms", "setup ms", "engine ms", "xfloor", "xlibrary", "batch ms", "xfloor");
    for (const std::string& path : meshes) {
        double floor = 1e300, lib = 1e300, setup_s = 1e300, eng = 1e300, batch_row = 1e300;
        EngineSetup setup;
        // A row of a batch of 8 on the same mesh: what such a call builds
        // up front for its rows (exit certificates where they pay).
        EngineSetup batch;
        read_engine_setup(&batch, path.c_str());
        plan_engine_exits(&batch, 8000000.0);
        for (int r = 0; r < reps; ++r) {
            floor = std::min(floor, birth_floor(path, 100u + r, &checksum));
            lib = std::min(lib, library_sample(path, 100u + r, &checksum));
            const auto t0 = Clock::now();
            read_engine_setup(&setup, path.c_str());
            // What a call of one row builds for its particles, as
            // run_engine_file does.
            plan_engine_exits(&setup, 1000000.0);
            setup_s = std::min(setup_s, since(t0));
            eng = std::min(eng, engine_rows(setup, 1, 1000000, 1, 100u + r, &checksum));
            batch_row = std::min(batch_row, engine_rows(batch, 1, 1000000, 1, 100u + r, &checksum));
        }
        std::printf("%-14s %8d %8.1f %9.1f %9.1f %9.1f %8.2f %8.2f %9.1f %8.2f\n",
                    base_name(path).c_str(), setup.num_facets, 1e3 * floor, 1e3 * lib,
                    1e3 * setup_s, 1e3 * eng, eng / floor, eng / lib, 1e3 * batch_row,
                    batch_row / floor);
        std::fflush(stdout);
    }

    if (T < 2) {
        *checksum_out += checksum;
        return;
    }
    const std::string& par = meshes.back();
    EngineSetup setup;
    read_engine_setup(&setup, par.c_str());
    double one = 1e300, many = 1e300, four_one = 1e300, four_many = 1e300;
    for (int r = 0; r < reps; ++r) {
        one = std::min(one, engine_rows(setup, 1, 1000000, 1, 7u, &checksum));
        many = std::min(many, engine_rows(setup, 1, 1000000, T, 7u, &checksum));
        four_one = std::min(four_one, engine_rows(setup, 4, 1000000, 1, 9u, &checksum));
        four_many = std::min(four_many, engine_rows(setup, 4, 1000000, T, 9u, &checksum));
    }
    // The machine's own scaling in the same minutes: 1,000,000 births on one
    // thread against T threads drawing a T-th each at once (wall time).
    double floor_one = 1e300, floor_many = 1e300;
    const Births births = births_of(par);
    for (int r = 0; r < reps; ++r) {
        floor_one = std::min(floor_one, births_time(births, 5u, &checksum, ZARN_NUM_PARTICLES));
        const auto t0 = Clock::now();
        double sum = 0.0;
#pragma omp parallel num_threads(T) reduction(+ : sum)
        births_time(births, 5u + omp_get_thread_num(), &sum, ZARN_NUM_PARTICLES / T);
        floor_many = std::min(floor_many, since(t0));
        checksum += sum;
    }
    std::printf("\nBirths alone (the machine's scaling now): 1 thread %.1f ms, %d threads %.1f ms, "
                "speed-up %.2f\n",
                1e3 * floor_one, T, 1e3 * floor_many, floor_one / floor_many);
    std::printf("One row of 1,000,000 on %s: 1 thread %.1f ms, %d threads %.1f ms, speed-up "
                "%.2f\n",
                base_name(par).c_str(), 1e3 * one, T, 1e3 * many, one / many);
    std::printf("4 rows: 1 thread %.1f ms, %d threads %.1f ms, speed-up %.2f (efficiency %.0f%%)\n",
                1e3 * four_one, T, 1e3 * four_many, four_one / four_many,
                100.0 * four_one / four_many / T);
    *checksum_out += checksum;
}


// ---------------------------------------------------------------------------
// Large meshes: the engine's set-up step by step, its peak memory, and a row
// beside the birth floor, each mesh in a child process of its own so that
// the peak (VmHWM) is the mesh's alone.

// One call of `rows` rows of `particles` on `threads` threads; its wall time,
// and the first row's result in *first.
double large_call(const EngineSetup& setup, int rows, long particles, int threads,
                  EngineResult* first) {
    double checksum = 0.0;
    return engine_rows(setup, rows, particles, threads, 21u, &checksum, first);
}

// The set-up as a call builds it on `threads` threads, with its steps' times.
void large_setup(const std::string& path, int threads, EngineSetup* setup, EngineSetupTimes* t) {
    omp_set_num_threads(threads);
    read_engine_setup(setup, path.c_str(), t);
}

int large_mesh(const std::string& path, int T, bool certificates) {
    const long hwm_start = status_kib("VmHWM");
    // The peak: a call's set-up on T threads and one row on T threads.
    EngineSetup setup;
    EngineSetupTimes tT;
    large_setup(path, T, &setup, &tT);
    const long hwm_setup = status_kib("VmHWM");
    EngineResult first;
    const double row_T = large_call(setup, 1, 1000000, T, &first);
    const long hwm_row = status_kib("VmHWM");
    const int n = setup.num_facets;
    long two_sided = 0;
    for (signed char c : setup.side) two_sided += c == 0;
    std::printf("\n%s: %d facets (%ld two-sided)\n", base_name(path).c_str(), n, two_sided);
    std::printf("  peak resident (VmHWM): %.0f MiB after the set-up, %.0f MiB after a row on %d "
                "threads (%.0f MiB at the start)\n",
                hwm_setup / 1024.0, hwm_row / 1024.0, T, hwm_start / 1024.0);
    std::printf("  physics (yaw %.1f, pitch %.1f): CD %.4f +- %.4f, CL %.4f, CS %.4f, area %.4f, "
                "hit fraction %.4f, hits per particle %.3f, trapped %.0f\n",
                kYaw, kPitch, first.coef[kCD], first.se[kCD], first.coef[kCL], first.coef[kCS],
                first.area, first.hit_fraction, first.hits_per_particle, first.trapped);

    EngineSetupTimes t1;
    {
        EngineSetup one;
        large_setup(path, 1, &one, &t1);
    }
    // Shadows alone: calls of one particle a row (8 rows: 8 flow angles).
    const double shadow_1 = large_call(setup, 1, 1, 1, nullptr);
    const double shadow8_1 = large_call(setup, 8, 1, 1, nullptr);
    const double shadow_T = large_call(setup, 1, 1, T, nullptr);
    const double shadow8_T = large_call(setup, 8, 1, T, nullptr);
    const double row_1 = large_call(setup, 1, 1000000, 1, nullptr);
    const double eight_T = large_call(setup, 8, 1000000, T, nullptr);
    // 8 rows on one thread are run when they take under about 10 s.
    const bool eight_run = 8.0 * row_1 < 10.0;
    const double eight_1 = eight_run ? large_call(setup, 8, 1000000, 1, nullptr) : 8.0 * row_1;
    double sum = 0.0;
    const double floor = births_time(births_of(path), 3u, &sum, ZARN_NUM_PARTICLES);

    auto steps = [](const EngineSetupTimes& t) {
        char text[160];
        std::snprintf(text, sizeof text, "%.2f s (read %.2f, sides %.2f, hierarchy %.2f)",
                      t.total, t.read, t.sides, t.hierarchy);
        return std::string(text);
    };
    std::printf("  set-up: 1 thread %s; %d threads %s\n", steps(t1).c_str(), T, steps(tT).c_str());
    std::printf("  shadow: one flow angle 1 thread %.2f s, %d threads %.2f s; 8 angles 1 thread "
                "%.2f s, %d threads %.2f s\n",
                shadow_1, T, shadow_T, shadow8_1, T, shadow8_T);
    // When a call of the engine builds them (plan_engine_exits).
    char when[96];
    if (n > kEngineCertifyMaxFacets)
        std::snprintf(when, sizeof when, "never built by a call: more than %d facets",
                      kEngineCertifyMaxFacets);
    else {
        // The share of facets that get one, as the call's rule samples it.
        const double share = zarn_flight::exit_certificate_share(
            &setup.scene, setup.facets.data(), setup.scene.scale, kEngineCertifyProbeStride,
            !setup.scene.flat_child.empty());
        if (share > 0.0)
            std::snprintf(when, sizeof when,
                          "built up front for calls of >= %.0f particles in all, share %.3f",
                          engine_certify_particles_per_facet(n) * n / share, share);
        else
            std::snprintf(when, sizeof when, "never built by a call: no sampled facet gets one");
    }
    if (certificates || n <= 500000) {
        const auto t0 = Clock::now();
        certify_engine_exits(&setup);
        std::printf("  exit certificates %.2f s (%s)\n", since(t0), when);
    } else {
        std::printf("  exit certificates not timed (--certificates; %s)\n", when);
    }
    std::printf("  one row of 1,000,000: 1 thread %.2f s, %d threads %.2f s; birth floor %.3f s "
                "(1 thread / floor %.1f)\n",
                row_1, T, row_T, floor, row_1 / floor);
    std::printf("  8 rows of 1,000,000: 1 thread %.2f s%s, %d threads %.2f s\n", eight_1,
                eight_run ? "" : " (8 x one row)", T, eight_T);
    // Set-up's share of the call: the set-up and the shadows (counted inside
    // the call, before its sampling) against the whole.
    auto share = [](const EngineSetupTimes& t, double shadows, double call_s) {
        return 100.0 * (t.total + shadows) / (t.total + call_s);
    };
    std::printf("  set-up share of the call: one row %.0f %% (1 thread), %.0f %% (%d threads); "
                "8 rows %.0f %% (1 thread), %.0f %% (%d threads)\n",
                share(t1, shadow_1, row_1), share(tT, shadow_T, row_T), T,
                share(t1, shadow8_1, eight_1), share(tT, shadow8_T, eight_T), T);
    std::printf("  (checksum %.6g)\n", sum + first.coef[kCD]);
    std::fflush(stdout);
    return 0;
}

int run_large_tables(const std::vector<std::string>& meshes, int T, bool certificates) {
    std::printf("Large meshes: set-up, peak memory, one row of 1,000,000 against the birth floor "
                "(%d threads = all cores)\n",
                T);
    int status = 0;
    for (const std::string& path : meshes) {
        if (run_in_child([&] { return large_mesh(path, T, certificates); }) != 0) status = 1;
    }
    return status;
}


// ---------------------------------------------------------------------------
// Exit certificates: their build on one thread (fastest of reps), a
// fingerprint of what was built (equal fingerprints: the same bits), and one
// row of 1,000,000 on one thread with and without them (set-up included),
// taken in turn.

// FNV-1a over the bytes of the certificates.
template <class T>
void fingerprint_add(unsigned long long* h, const std::vector<T>& v) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(T); ++i) *h = (*h ^ b[i]) * 1099511628211ull;
}

int exit_build(const std::string& path, int reps, bool rows) {
    omp_set_num_threads(1);
    EngineSetup setup;
    EngineSetupTimes times;
    read_engine_setup(&setup, path.c_str(), &times);
    // The call's rule: the sampled share and its cost, and whether one row
    // and 8 rows of 1,000,000 build the certificates.
    double probe = 1e300, share = 0.0;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        share = zarn_flight::exit_certificate_share(&setup.scene, setup.facets.data(),
                                                    setup.scene.scale, kEngineCertifyProbeStride,
                                                    !setup.scene.flat_child.empty());
        probe = std::min(probe, since(t0));
    }
    // Built up front, as particles first leave their facets, or not.
    const char* planned[2];
    for (int k = 0; k < 2; ++k) {
        EngineSetup trial;
        read_engine_setup(&trial, path.c_str());
        plan_engine_exits(&trial, k == 0 ? 1e6 : 8e6);
        planned[k] = !trial.scene.exit_floor.empty() ? "yes"
                     : trial.exits.state             ? "lazily"
                                                     : "no";
    }
    double build = 1e300;
    for (int r = 0; r < reps; ++r) {
        setup.scene.exit_floor.clear();
        const auto t0 = Clock::now();
        certify_engine_exits(&setup);
        build = std::min(build, since(t0));
    }
    const FlightScene& s = setup.scene;
    unsigned long long h = 1469598103934665603ull;
    fingerprint_add(&h, s.exit_start);
    fingerprint_add(&h, s.exit_planes);
    fingerprint_add(&h, s.exit_test);
    fingerprint_add(&h, s.exit_floor);
    fingerprint_add(&h, s.exit_rise);
    fingerprint_add(&h, s.exit_clear);
    long certified = 0;
    for (double f : s.exit_floor) certified += f == f;
    const int n = setup.num_facets;
    double with = 1e300, without = 1e300, checksum = 0.0;
    EngineSetup bare;
    if (rows) read_engine_setup(&bare, path.c_str());
    double with2 = 1e300, without2 = 1e300, lazily = 1e300;
    for (int r = 0; r < reps && rows; ++r) {
        without = std::min(without, engine_rows(bare, 1, 1000000, 1, 100u + r, &checksum));
        with = std::min(with, engine_rows(setup, 1, 1000000, 1, 100u + r, &checksum));
        {
            // Built as the row's particles first leave their facets: the
            // preparation and the row, on a fresh set-up.
            EngineSetup fresh;
            read_engine_setup(&fresh, path.c_str());
            const auto t0 = Clock::now();
            certify_engine_exits_lazily(&fresh, 1e6);
            const double prepared = since(t0);
            lazily = std::min(lazily, prepared + engine_rows(fresh, 1, 1000000, 1, 100u + r,
                                                             &checksum));
        }
        without2 = std::min(without2, engine_rows(bare, 2, 1000000, 1, 100u + r, &checksum));
        with2 = std::min(with2, engine_rows(setup, 2, 1000000, 1, 100u + r, &checksum));
    }
    std::printf("%-20s %9d  set-up %7.1f ms, certificates %8.1f ms (%5.2f us a facet, %ld "
                "certified, %zu planes, fingerprint %016llx)",
                base_name(path).c_str(), n, 1e3 * times.total, 1e3 * build, 1e6 * build / n,
                certified, s.exit_planes.size() / 4, h);
    std::printf("  sampled share %.3f in %.1f ms; built for 1 row: %s, 8 rows: %s", share,
                1e3 * probe, planned[0], planned[1]);
    if (rows)
        std::printf("  row without %7.1f ms, with %7.1f ms (+ certificates %7.1f ms; built "
                    "lazily, all in %7.1f ms); 2 rows without %7.1f ms, with %7.1f ms (+ "
                    "certificates %7.1f ms)",
                    1e3 * without, 1e3 * with, 1e3 * (with + build), 1e3 * lazily,
                    1e3 * without2, 1e3 * with2, 1e3 * (with2 + build));
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    int T = omp_get_num_procs();
    bool maps_only = false;  // only the table of surface maps
    bool large = false;      // only the large meshes
    bool certificates = false;  // time the exit certificates on the largest meshes too
    bool exits = false;         // only the certificates' build and their effect on a row
    bool exit_rows = true;      // with --exits: the rows too
    std::vector<std::string> meshes;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--reps") && a + 1 < argc)
            reps = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--maps-only"))
            maps_only = true;
        else if (!std::strcmp(argv[a], "--large"))
            large = true;
        else if (!std::strcmp(argv[a], "--certificates"))
            certificates = true;
        else if (!std::strcmp(argv[a], "--exits"))
            exits = true;
        else if (!std::strcmp(argv[a], "--exits-build"))
            exits = true, exit_rows = false;
        else if (!std::strcmp(argv[a], "--threads") && a + 1 < argc)
            T = std::atoi(argv[++a]);
        else
            meshes.push_back(argv[a]);
    }
    if (exits) {
        int status = 0;
        for (const std::string& path : meshes)
            if (run_in_child([&] { return exit_build(path, reps, exit_rows); }) != 0) status = 1;
        return status;
    }
    if (large) {
        if (meshes.empty())
            for (const char* m : {"sphere8.stl", "dish_satellite.stl"})
                meshes.push_back(std::string(ZARN_BENCH_DIR) + "/" + m);
        return run_large_tables(meshes, T, certificates);
    }
    if (meshes.empty()) {
        for (const char* m : {"cube.stl", "satellite.stl", "sphere.stl"})
            meshes.push_back(std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + m);
        const std::string big = std::string(ZARN_BENCH_DIR) + "/sphere5.stl";
        if (std::FILE* fp = std::fopen(big.c_str(), "r")) {
            std::fclose(fp);
            meshes.push_back(big);
        }
    }
    double checksum = 0.0;
    if (!maps_only) run_engine_tables(meshes, reps, T, &checksum);
    // Surface maps: one row of 1,000,000 on one thread with and without
    // them, taken in turn (fastest of reps each).
    std::printf("\nSurface maps, one row of 1,000,000, one thread (fastest of %d)\n", reps);
    std::printf("%-14s %8s %9s %9s %7s\n", "mesh", "facets", "plain ms", "maps ms", "ratio");
    for (const std::string& path : meshes) {
        EngineSetup s;
        read_engine_setup(&s, path.c_str());
        double plain = 1e300, maps = 1e300;
        for (int r = 0; r < reps; ++r) {
            plain = std::min(plain, engine_rows(s, 1, 1000000, 1, 11u + r, &checksum));
            maps = std::min(maps, engine_surface_rows(s, 1000000, 11u + r, &checksum));
        }
        std::printf("%-14s %8d %9.1f %9.1f %7.3f\n", base_name(path).c_str(), s.num_facets,
                    1e3 * plain, 1e3 * maps, maps / plain);
        std::fflush(stdout);
    }
    std::printf("(checksum %.6g)\n", checksum);
    return 0;
}
