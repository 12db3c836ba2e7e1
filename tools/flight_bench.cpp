// Quick single-thread timing of whole samples against the "birth floor": the
// same 1,000,000 births (entry draw, position, velocity) with no geometry,
// measured in the same run, so that the ratio tells how much a sample costs
// beyond the random draws it cannot avoid. Each figure is the fastest of
// `repeats` runs, which keeps the noise of a shared machine out of it.
//
//   flight_bench [--model=N] [REPEATS] MESH...
//
// N is the interaction model (0 Maxwell, 1 DRIA, the default, 2 CLL); the
// set-up (mesh, grid, lists, projected area, flight tables) is timed on its
// own as well, so that the particle loop's share can be told apart.
//
// Build from the repository root against a CMake build of the core:
//   g++ -std=c++17 -O2 -ffp-contract=off -fopenmp -Isrc -Itests/cpp \
//     tools/flight_bench.cpp BUILD/libzarn_core.a BUILD/libzarn_host_stub.a \
//     -o flight_bench
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flight.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "setup.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
const double kU = 7500, kYaw = 0.3, kPitch = -0.2, kTs = 300, kTa = 1000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The births of one sample of this mesh and these conditions, no flights.
double birth_floor(const char* mesh, unsigned seed, double* checksum) {
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, kU, kYaw, kPitch, kFractions);
    const int n = read_num_lines(mesh);
    std::vector<Facet> facets((size_t)n, Facet{});
    facet_properties(mesh, n, facets.data());
    DomainBox box{};
    domain_boundary(&box.x_lo, &box.y_lo, &box.z_lo, &box.x_hi, &box.y_hi, &box.z_hi, n,
                    facets.data());
    freestream_face_areas(&fs, &box);
    freestream_fluxes(&fs, kTa, kFractions);
    rk_generator g;
    rk_seed(seed, &g);
    Particle p;
    std::memset(&p, 0, sizeof p);
    int face = 0, species = 0;
    double sum = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < ZARN_NUM_PARTICLES; ++j) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        pposition(&p, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, &p, 0,
                  species, &g);
        sum += p.x + p.vx;  // keeps the births from being optimised away
    }
    const double s = seconds_since(t0);
    *checksum += sum;
    return s;
}

// The set-up of a sample of this mesh (mesh, grid, lists, frames, flight
// scene, projected area), without particles.
double setup_time(const char* mesh) {
    const auto t0 = std::chrono::steady_clock::now();
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, kU, kYaw, kPitch, kFractions);
    const std::shared_ptr<MeshSetup> setup = build_mesh_setup(mesh, UINT64_MAX);
    volatile double area = projected_area(setup->num_facets, setup->facets.data(),
                                          fs.bulk_velocity[0], fs.bulk_velocity[1],
                                          fs.bulk_velocity[2]);
    (void)area;
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    omp_set_num_threads(1);
    int first = 1, repeats = 3, model = 1;
    if (argc > first && std::strncmp(argv[first], "--model=", 8) == 0) {
        model = std::atoi(argv[first] + 8);
        ++first;
    }
    if (argc > first && std::atoi(argv[first]) > 0) {
        repeats = std::atoi(argv[first]);
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: flight_bench [--model=N] [REPEATS] MESH...\n");
        return 2;
    }
    double checksum = 0.0;
    for (int a = first; a < argc; ++a) {
        const char* mesh = argv[a];
        double floor_s = 1e300, sample_s = 1e300, setup_s = 1e300, cd = 0.0;
        for (int r = 0; r < repeats; ++r) {
            const double b = birth_floor(mesh, 1000u + r, &checksum);
            if (b < floor_s) floor_s = b;
            rk_generator g;
            rk_seed(1000u + r, &g);
            const auto t0 = std::chrono::steady_clock::now();
            cd = testparticle(mesh, kFractions, model, &g, kU, kYaw, kPitch, kTs, kTa, 0.9, 0.9);
            const double s = seconds_since(t0);
            if (s < sample_s) sample_s = s;
            const double u = setup_time(mesh);
            if (u < setup_s) setup_s = u;
        }
        std::printf(
            "%-28s floor %6.3f s  sample %6.3f s  ratio %5.2f  set-up %6.3f s  "
            "particle loop ratio %5.2f  (Cd %.9f)\n",
            mesh, floor_s, sample_s, sample_s / floor_s, setup_s, (sample_s - setup_s) / floor_s,
            cd);
    }
    std::fprintf(stderr, "checksum %g\n", checksum);
    return 0;
}
