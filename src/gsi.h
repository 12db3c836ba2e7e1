// Gas-surface interaction: facet frame and scattering kernels. Velocities in
// the facet frame are (normal, first tangential, second tangential).
#ifndef ZARN_GSI_H
#define ZARN_GSI_H

#include "grid_walk.h"
#include "mesh.h"
#include "randomkit.h"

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

// One gas-surface model: its code (the `model` argument of zarn_R,
// testparticle and gsi), its name, its parameters in the order of a batch's
// conditions columns (the first in column 5, a second in column 6), and its
// kernel, which takes the facet-frame velocity `in` and those parameters and
// gives the re-emitted velocity `out` in the facet frame.
//
// Of testparticle's two parameters, a model's last parameter is param2 and,
// for a model of two, its first is param1: Maxwell's epsilon and DRIA's
// alpha are param2 (param1 is not read), CLL's alpha_n and sigma_t are
// param1 and param2. A batch passes column 5 as param1 and the model's last
// column as param2. `named_slot` maps the parameters to gsi's named
// arguments (0 epsilon, 1 alpha, 2 alpha_n, 3 sigma_t).
struct GsiModel {
    int code;
    const char* name;
    int num_params;  // 1 or 2
    const char* param_names[2];
    int named_slot[2];
    void (*kernel)(const double* in, double* out, rk_generator* state, double vth,
                   const double* params);
};

constexpr int kNumGsiModels = 3;
extern const GsiModel kGsiModels[kNumGsiModels];

// The model of a code, or null for a code no model has.
const GsiModel* find_gsi_model(int code);

// The model's parameters (params[0], params[1]) from testparticle's param1
// and param2, as described at GsiModel; zeros for a null model.
void sample_gsi_params(const GsiModel* model, double param1, double param2, double* params);

// gsi_framed for a model of the table (or null: nothing drawn, `out` zero)
// with its parameters in the model's order.
void gsi_model_framed(const GsiModel* model, const double* V, const double* n,
                      const FacetFrame* frame, double* out, double vth, const double* params,
                      rk_generator* state);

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
