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

// Tangents of a facet's frame: t1 along the edge from vertex1 to vertex2,
// t2 = normal x t1. The normal is the facet's own, as stored.
struct FacetFrame {
    double t1[3];
    double t2[3];
};

// The frame gsi builds for `facet`, with the same expressions in the same
// order, so the same doubles.
void facet_frame(const Facet* facet, FacetFrame* frame);

// gsi for a particle of velocity V (m/s) hitting a facet of normal n and
// frame `frame` (as facet_frame gives it): the same draws and the same
// re-emitted velocity as gsi on that facet.
void gsi_framed(const double* V, const double* n, const FacetFrame* frame, double* out,
                int model, double vth, double epsilon, double alpha, double alpha_n,
                double sigma_t, rk_generator* state);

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
