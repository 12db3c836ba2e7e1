// Test-particle transport: free stream, particle birth, cell walk, candidate
// facets and the ray-facet intercept.
#ifndef ZARN_TRANSPORT_H
#define ZARN_TRANSPORT_H

#include <vector>

#include "constants.h"
#include "geometry.h"
#include "randomkit.h"

// Position (mesh length unit) and velocity (m/s) of one test particle.
typedef struct Particle {
    double x, y, z, vx, vy, vz;
} Particle;

// Free-stream tables of one sample. Faces: 0 x_lo, 1 x_hi, 2 y_lo, 3 y_hi,
// 4 z_lo, 5 z_hi; species: 0 O, 1 O2, 2 N, 3 N2, 4 He, 5 H. Face-major 6x6
// tables are indexed 6*face + species.
typedef struct FreeStream {
    double bulk_velocity[3];         // m/s, gas velocity relative to the body
    double face_normal_velocity[6];  // m/s, bulk velocity along each face's inward normal
    int face_sign[6];                // direction of the inward normal along its axis
    double species_mass[6];          // kg
    double mean_mass;                // kg, sum of fraction x mass
    double face_area[6];             // mesh length unit squared
    double thermal_speed[6];         // m/s, most probable speed at Ta
    double speed_ratio[36];
    double inflow_flux[36];          // 1/s
    double face_flux[6];             // 1/s
    double total_flux;               // 1/s
    double inflow_table[36];         // cumulative probability of (face, species)
    double particle_weight;          // real molecules per second per test particle
} FreeStream;

extern "C" {

// Free-stream set-up, in the three steps the sample driver runs at different
// times: flow and masses (before the mesh is read), face areas (once the box
// is known), fluxes and the inflow table (after the projected area).
void freestream_flow(FreeStream* fs, double U, double yaw, double pitch, const double* fractions);
void freestream_face_areas(FreeStream* fs, const DomainBox* box);
void freestream_fluxes(FreeStream* fs, double Ta, const double* fractions);

// Face and species of a new particle: one draw. `face` holds the previous
// particle's face on entry and is kept when no table entry exceeds the draw.
void entry_draw(const double* inflow_table, rk_generator* state, int* face, int* species);

void pposition(Particle* particles, int j, int face, rk_generator* state, double x_lo,
               double y_lo, double z_lo, double x_hi, double y_hi, double z_hi);
void pvelocity(const double* speed_ratio, const double* bulk_velocity, const int* face_sign,
               const double* thermal_speed, int face, Particle* particles, int j, int species,
               rk_generator* state);

// Cells crossed by particle j's flight. The caller has set all CELLPATH_LEN
// entries to -1; the walk fills entries from 0 on.
void cell_track(const Particle* particles, int j, const CellGrid* grid, const GridDims* dims,
                int* cell_path);
// Distinct facets of the crossed cells, in order of first appearance.
void compile_facet_list(const CellGrid* grid, const int* cell_path, int* candidates, int* count);
// Nearest candidate hit (or -1); on a hit particle j is moved onto the facet.
void pf_intercept(int* hit, const Facet* facets, Particle* particles, int j, int num_facets,
                  const int* candidates, int count);

}  // extern "C"

// Visit marks of the candidate gather: one per facet index met so far, and
// the mark of the latest gather, so that the duplicate test is one
// comparison. Every gather takes a mark no stored entry holds, so one
// scratch serves any grid, and grids carry no scratch: the threads of a
// batch walk one grid side by side, each with scratch of its own.
struct GatherScratch {
    std::vector<unsigned> facet_mark;
    unsigned mark = 0;
};

// compile_facet_list with the caller's scratch: the same candidates, in the
// same order, whatever marks the scratch held.
void gather_candidates(const CellGrid* grid, const int* cell_path, int* candidates, int* count,
                       GatherScratch* scratch);

// The calling thread's scratch, which compile_facet_list uses.
GatherScratch& thread_gather_scratch();

// Sizes the calling thread's marks for facet indices below `num_facets`, so
// that gathers on such a mesh allocate nothing.
void size_thread_gather_scratch(int num_facets);

// Frees the calling thread's marks (they grow to the largest facet index the
// thread has gathered); the next gather sizes them again.
void release_thread_gather_scratch();

// The walk of cell_track, returning the number of entries it wrote, so that
// the driver can reset only those before the next flight.
int cell_walk(const Particle* particle, const CellGrid* grid, const GridDims* dims, int* cell_path);

#endif
