// The free stream of a sample and the birth of each test particle on a face
// of the domain box.
#ifndef ZARN_FREESTREAM_H
#define ZARN_FREESTREAM_H

#include <cmath>

#include "constants.h"
#include "grid.h"
#include "grid_walk.h"
#include "randomkit.h"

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

// The flow velocity of speed U (m/s) at yaw and pitch (rad): yaw turns the
// flow from +x towards +y, pitch lifts it towards +z, so
// U (cos yaw cos pitch, sin yaw cos pitch, sin pitch).
inline void flow_velocity(double U, double yaw, double pitch, double* v) {
    const double cp = std::cos(pitch);
    const double sp = std::sin(pitch);
    const double cy = std::cos(yaw);
    const double sy = std::sin(yaw);
    v[0] = U * cy * cp;
    v[1] = U * sy * cp;
    v[2] = U * sp;
}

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

}  // extern "C"

#endif
