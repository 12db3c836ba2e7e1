// The sample driver: one sample of ZARN_NUM_PARTICLES test particles on a
// mesh, and its drag coefficient.
#include "sample.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fatal.h"
#include "flight.h"
#include "freestream.h"
#include "gsi.h"
#include "memory_budget.h"
#include "setup_cache.h"

namespace {

// Working memory of one sample. Everything is held by RAII containers, so a
// fatal condition thrown anywhere in the sample releases it on the way out.
// Only one particle is alive at a time: its record is the whole particle
// table the transport operations see (index 0), so a running sample does not
// hold 1,000,000 records it never reads again.
struct SampleMemory {
    std::vector<int> candidates;
};

// Frees the gather's visit marks of the sample's thread when the sample
// ends, however it ends: they are sized by the sample's mesh.
struct GatherScratchRelease {
    GatherScratchRelease() = default;
    ~GatherScratchRelease() { release_thread_gather_scratch(); }
    GatherScratchRelease(const GatherScratchRelease&) = delete;
    GatherScratchRelease& operator=(const GatherScratchRelease&) = delete;
};

[[noreturn]] void fail_allocation() {
    throw ZarnFatal(ZARN_MSG_SAMPLE_ALLOC);
}

// Flights of one test particle after which its mesh is taken to trap it.
constexpr long kMaxFlightsPerParticle = 1L << 22;

std::string trapped_message(const char* mesh_file) {
    return std::string("A test particle hit the body in ") + mesh_file + " " +
           std::to_string(kMaxFlightsPerParticle) +
           " times without leaving it: the mesh traps particles (do its normals point "
           "inwards?)\n";
}

void check_control(const SampleControl* control) {
    if (control == nullptr) return;
    if (control->poll != nullptr) control->poll(control->poll_data);
    if (control->cancel != nullptr && control->cancel->load(std::memory_order_relaxed) != 0)
        throw SampleCancelled();
}

}  // namespace

extern "C" double compute_Cd(double U, double yaw, double pitch, double Px, double Py,
                             double Pz, double area, double n, double mean_mass) {
    // Dynamic pressure 1/2 rho U^2 (rho = n * mean mass) times the reference area.
    double D = n * (U * (0.5 * U) * area) * mean_mass;
    double cy = cos(yaw), sy = sin(yaw), cp = cos(pitch), sp = sin(pitch);
    // Momentum along the flow keeps its sign; the cross-flow parts count by size.
    return (Px / D) * cy * cp + (fabs(Py * sy * cp) + fabs(Pz * sp)) / D;
}

double testparticle_controlled(const char* mesh_file, const double* fractions, int model,
                               rk_generator* state, double U, double yaw, double pitch,
                               double Ts, double Ta, double param1, double param2,
                               const SampleControl* control) {
    FreeStream fs;
    memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, U, yaw, pitch, fractions);

    int hit = -1;
    GridDims dims = {0, 0, 0};
    DomainBox box = {0, 0, 0, 0, 0, 0};

    // The mesh, box, grid with its cell lists and the facets' frames: the
    // file is opened and read by every sample; within a batch the rest is
    // shared when the bytes are those of a set-up already built
    // (setup_cache.h). Nothing is allocated for a mesh whose set-up cannot fit
    // in this sample's share of memory.
    const std::uint64_t budget = zarn_memory::current_sample_budget_bytes();
    MeshSetupHandle mesh = mesh_setup_acquire(mesh_file, budget);
    const int num_facets = mesh.setup->num_facets;
    const Facet* facets = mesh.setup->facets.data();
    box = mesh.setup->box;
    dims = mesh.setup->dims;
    const CellGrid* grid = &mesh.setup->grid;
    const FacetFrame* frames = mesh.setup->frames.data();

    SampleMemory mem;
    Particle particle;
    memset(&particle, 0, sizeof particle);
    GatherScratchRelease gather_release;
    try {
        mem.candidates.assign((size_t)num_facets, -1);
        size_thread_gather_scratch(num_facets);
    } catch (const std::bad_alloc&) {
        fail_allocation();
    }
    freestream_face_areas(&fs, &box);
    double area = mesh_setup_area(mesh, fs.bulk_velocity[0], fs.bulk_velocity[1],
                                  fs.bulk_velocity[2]);
    freestream_fluxes(&fs, Ta, fractions);

    // Flights: the hierarchy over the facets and the per-facet cell lists
    // come with the mesh's set-up; the state holds the cell path.
    const FlightScene& scene = mesh.setup->scene;
    FlightState flight;
    reset_flight_state(&flight);

    int face = 0;
    int species = 0;
    double Px = 0.0, Py = 0.0, Pz = 0.0;
    double reemitted[3];
    int* candidates = mem.candidates.data();

    // Per species, fixed for the sample: the most probable speed at the wall
    // and the real mass per test particle, the same expressions as at a hit,
    // so the same doubles.
    double wall_speed[6], momentum_mass[6];
    for (int s = 0; s < 6; ++s) {
        wall_speed[s] = sqrt((ZARN_TWO_KB * Ts) / fs.species_mass[s]);
        momentum_mass[s] = fs.species_mass[s] * fs.particle_weight;
    }

    // The gas-surface model and its parameters (see GsiModel in gsi.h).
    const GsiModel* gsi_model = find_gsi_model(model);
    double gsi_params[2];
    sample_gsi_params(gsi_model, param1, param2, gsi_params);

    for (int j = 0; j < ZARN_NUM_PARTICLES; j++) {
        if ((j & 4095) == 0) check_control(control);

        entry_draw(fs.inflow_table, state, &face, &species);
        pposition(&particle, 0, face, state, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                  box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face,
                  &particle, 0, species, state);

        for (long flights = 1;; ++flights) {
            // The hit of the cell walk, candidate gather and intercept, or -1;
            // on a hit the particle has been moved onto the facet.
            hit = fly_particle_from(&scene, &flight, facets, num_facets, &particle, 0, grid,
                                    &dims, candidates, hit);
            if (hit < 0) break;
            // A closed body whose normals point inwards re-emits a particle
            // into itself at every hit, so it never leaves: such a mesh must
            // stop the batch (and stay interruptible) instead of hanging it.
            // No particle of a body with outward normals comes near the cap.
            if ((flights & 65535) == 0) check_control(control);
            if (flights == kMaxFlightsPerParticle) throw ZarnFatal(trapped_message(mesh_file));

            // Re-emission at the wall with the most probable speed of the
            // particle's species (gsi on the facet's frame built once).
            const double c_w = wall_speed[species];
            gsi_model_framed(gsi_model, &particle.vx, facets[hit].normal, &frames[hit],
                             reemitted, c_w, gsi_params, state);

            // Momentum given to the body: incident minus re-emitted, per real
            // molecule the test particle stands for.
            const double mass = momentum_mass[species];
            double dP = (particle.vx - reemitted[0]) * mass;
            particle.vx = reemitted[0];
            Px = Px + dP;
            dP = (particle.vy - reemitted[1]) * mass;
            particle.vy = reemitted[1];
            Py = Py + dP;
            dP = (particle.vz - reemitted[2]) * mass;
            particle.vz = reemitted[2];
            Pz = Pz + dP;
        }
    }

    return compute_Cd(U, yaw, pitch, Px, Py, Pz, area, ZARN_NUMBER_DENSITY, fs.mean_mass);
}

extern "C" double testparticle(const char* mesh_file, const double* fractions, int model,
                               rk_generator* state, double U, double yaw, double pitch,
                               double Ts, double Ta, double param1, double param2) {
    return testparticle_controlled(mesh_file, fractions, model, state, U, yaw, pitch, Ts, Ta,
                                   param1, param2, nullptr);
}
