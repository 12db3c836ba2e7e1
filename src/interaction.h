// Gas-surface interaction: facet frame and scattering kernels. Velocities in
// the facet frame are (normal, first tangential, second tangential).
#ifndef ZARN_INTERACTION_H
#define ZARN_INTERACTION_H

#include "geometry.h"
#include "randomkit.h"
#include "transport.h"

// Interaction model codes.
#define ZARN_MODEL_MAXWELL 0
#define ZARN_MODEL_DRIA 1
#define ZARN_MODEL_CLL 2

extern "C" {

void gsi(const Particle* particles, int j, const Facet* facets, int facet, double* out,
         int model, double vth, double epsilon, double alpha, double alpha_n, double sigma_t,
         rk_generator* state);
void maxwell(const double* in, double* out, rk_generator* state, double vth, double epsilon);
void dria(const double* in, double* out, int model, rk_generator* state, double vth,
          double alpha, double alpha_n, double sigma_t);
void cll(const double* in, double* out, int model, rk_generator* state, double vth,
         double alpha_n, double sigma_t, double alpha);

}  // extern "C"

#endif
