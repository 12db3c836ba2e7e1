// The set-up of a sample on a mesh file, as the fuzz target and the
// regression test of its findings run it: the reader, the domain, the grid,
// the facet-to-cell lists, optionally the projected area, and a few test
// particles; or the sample driver itself, stopped after 4,096 particles.
#ifndef ZARN_FUZZ_MESH_SETUP_H
#define ZARN_FUZZ_MESH_SETUP_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "gsi.h"
#include "memory_budget.h"
#include "randomkit.h"
#include "setup.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace zarn_fuzz {

// A sample's share of memory while fuzzing: well below libFuzzer's default
// RSS limit of 2 GiB, so that an input which the budget lets through but
// which would still need gigabytes shows up as an out-of-memory finding.
const std::uint64_t kFuzzBudget = std::uint64_t(512) << 20;
const int kFlightsPerParticle = 64;

struct Options {
    bool area = false;
    int area_max_facets = 64;
    bool driver = false;
    int particles = 16;
};

inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::atoi(v) : fallback;
}

inline const Options& options() {
    static const Options opt = [] {
        Options o;
        o.area = env_int("ZARN_FUZZ_AREA", 0) != 0;
        o.area_max_facets = env_int("ZARN_FUZZ_AREA_MAX_FACETS", 64);
        o.driver = env_int("ZARN_FUZZ_DRIVER", 0) != 0;
        o.particles = env_int("ZARN_FUZZ_PARTICLES", 16);
        return o;
    }();
    return opt;
}

// Flow conditions picked by the input's last byte, so that a crash input
// reproduces with the same direction and model.
struct Flow {
    double U, yaw, pitch;
    int model;
};
inline Flow flow_of(const std::uint8_t* data, size_t size) {
    // Yaw and pitch, rad: along x, two oblique flows, and straight up z.
    static const double kAngles[4][2] = {
        {0.0, 0.0}, {0.35, -0.2}, {-1.1, 0.6}, {0.0, 1.5707963267948966}};
    const unsigned b = size > 0 ? data[size - 1] : 0;
    return Flow{7500.0, kAngles[b & 3][0], kAngles[b & 3][1], (int)((b >> 2) % 3)};
}

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

// A few particles through the sample's grid and facets: birth, walk, gather,
// intercept and re-emission, with the flights of one particle bounded (a
// closed body with inward normals can trap a particle for ever).
inline void fly_particles(const Flow& flow, const std::vector<Facet>& facets, CellGrid* grid,
                          const GridDims& dims, const DomainBox& box, FreeStream* fs, int n) {
    rk_generator gen;
    rk_seed(12345, &gen);
    std::vector<int> candidates(facets.size(), -1);
    int cell_path[CELLPATH_LEN];
    for (int& c : cell_path) c = -1;
    int path_written = 0;
    int face = 0, species = 0, count = 0, hit = -1;
    Particle p;
    std::memset(&p, 0, sizeof p);
    const int num_facets = (int)facets.size();
    for (int j = 0; j < n; ++j) {
        entry_draw(fs->inflow_table, &gen, &face, &species);
        pposition(&p, 0, face, &gen, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
        pvelocity(fs->speed_ratio, fs->bulk_velocity, fs->face_sign, fs->thermal_speed, face, &p,
                  0, species, &gen);
        for (int flight = 0; flight < kFlightsPerParticle; ++flight) {
            for (int k = 0; k < path_written; ++k) cell_path[k] = -1;
            path_written = cell_walk(&p, grid, &dims, cell_path);
            compile_facet_list(grid, cell_path, candidates.data(), &count);
            pf_intercept(&hit, facets.data(), &p, 0, num_facets, candidates.data(), count);
            if (hit < 0) break;
            double out[3];
            gsi(&p, 0, facets.data(), hit, out, flow.model, 1000.0, 0.5, 0.5, 0.9, 0.8, &gen);
            p.vx = out[0], p.vy = out[1], p.vz = out[2];
        }
    }
}

// The set-up of a sample as the driver builds it (build_mesh_setup), the
// projected area and a few flights.
inline void run_setup(const char* path, const Flow& flow, const Options& opt) {
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, flow.U, flow.yaw, flow.pitch, kFractions);

    const std::shared_ptr<MeshSetup> setup = build_mesh_setup(path, kFuzzBudget);
    const int num_facets = setup->num_facets;
    const std::vector<Facet>& facets = setup->facets;
    const DomainBox box = setup->box;
    const GridDims dims = setup->dims;
    CellGrid& grid = setup->grid;
    freestream_face_areas(&fs, &box);
    if (dims.nx < 2 || dims.nx > 100 || dims.ny < 2 || dims.ny > 100 || dims.nz < 2 ||
        dims.nz > 100)
        __builtin_trap();  // the grid sizing broke its own range
    // Every listed facet must be a facet of the table.
    for (int f : grid.list_facets)
        if (f < 0 || f >= num_facets) __builtin_trap();

    if (opt.area && num_facets <= opt.area_max_facets) {
        const double a = projected_area(num_facets, facets.data(), fs.bulk_velocity[0],
                                        fs.bulk_velocity[1], fs.bulk_velocity[2]);
        if (a < 0.0) __builtin_trap();  // a count times a cell area
    }
    freestream_fluxes(&fs, 1000.0, kFractions);
    if (opt.particles > 0) fly_particles(flow, facets, &grid, dims, box, &fs, opt.particles);
}

// The sample driver itself, cancelled at its second check of the batch's
// controls, after the whole set-up and the first 4,096 particles.
struct DriverStop {
    std::atomic<int> cancel{0};
    int polls = 0;
};

inline void stop_at_second_poll(void* data) {
    DriverStop* stop = static_cast<DriverStop*>(data);
    if (++stop->polls == 2) stop->cancel.store(1);
}

inline void run_driver(const char* path, const Flow& flow) {
    DriverStop stop;
    SampleControl control;
    control.cancel = &stop.cancel;
    control.poll = stop_at_second_poll;
    control.poll_data = &stop;
    rk_generator gen;
    rk_seed(1, &gen);
    try {
        testparticle_controlled(path, kFractions, flow.model, &gen, flow.U, flow.yaw,
                                flow.pitch, 300.0, 1000.0, 0.5, 0.5, &control);
    } catch (const SampleCancelled&) {
    }
}

}  // namespace zarn_fuzz

#endif
