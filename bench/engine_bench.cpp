// Benchmark of the second engine against the library's sample and the birth
// floor, and its scaling over threads.
//
//   engine_bench [--reps N] [--threads T] [--maps-only] [MESH ...]
//   (--threads 1: the one-thread tables alone)
//   Without meshes: inst/extdata/{cube,satellite,sphere}.stl and, when it has
//   been generated (make bench), the 20,480-facet sphere of the build.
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
#include "freestream.h"
#include "grid.h"
#include "mesh.h"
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

// Wall time of `rows` rows of `particles` on `threads` threads.
double engine_rows(const EngineSetup& setup, int rows, long particles, int threads,
                   unsigned seed, double* checksum) {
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
    std::printf("%-14s %8s %8s %9s %9s %8s %8s %8s\n", "mesh", "facets", "floor ms", "library ms",
                "setup ms", "engine ms", "xfloor", "xlibrary");
    for (const std::string& path : meshes) {
        double floor = 1e300, lib = 1e300, setup_s = 1e300, eng = 1e300;
        EngineSetup setup;
        for (int r = 0; r < reps; ++r) {
            floor = std::min(floor, birth_floor(path, 100u + r, &checksum));
            lib = std::min(lib, library_sample(path, 100u + r, &checksum));
            const auto t0 = Clock::now();
            read_engine_setup(&setup, path.c_str());
            // What a call of one row builds for its particles, as
            // run_engine_file does.
            plan_engine_exits(&setup, 1000000.0, 1);
            setup_s = std::min(setup_s, since(t0));
            eng = std::min(eng, engine_rows(setup, 1, 1000000, 1, 100u + r, &checksum));
        }
        std::printf("%-14s %8d %8.1f %9.1f %9.1f %9.1f %8.2f %8.2f\n", base_name(path).c_str(),
                    setup.num_facets, 1e3 * floor, 1e3 * lib, 1e3 * setup_s, 1e3 * eng,
                    eng / floor, eng / lib);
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

}  // namespace

int main(int argc, char** argv) {
    int reps = 3;
    int T = omp_get_num_procs();
    bool maps_only = false;  // only the table of surface maps
    std::vector<std::string> meshes;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--reps") && a + 1 < argc)
            reps = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--maps-only"))
            maps_only = true;
        else if (!std::strcmp(argv[a], "--threads") && a + 1 < argc)
            T = std::atoi(argv[++a]);
        else
            meshes.push_back(argv[a]);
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
