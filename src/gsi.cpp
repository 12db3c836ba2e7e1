// Gas-surface interaction: the facet frame, the table of models and the
// Maxwell, CLL and DRIA scattering kernels. In the facet frame a velocity is (normal, first
// tangential, second tangential); every diffuse kernel re-emits with a
// non-negative normal component, to the side the normal points to.
#include "gsi.h"

#include <math.h>

#include "rand_draws.h"

namespace {

// Smallest positive value of a uniform deviate (one draw over 2^32 - 1).
constexpr double kSmallestUniform = 1.0 / 4294967295.0;

// ln U for a deviate U on [0, 1]. The draw 0 is closed in, so -ln U would be
// infinite and so would the speed drawn from it, spoiling a whole sample's
// momentum sums; it is taken as the next possible draw instead (-ln of that is
// about 22.2). Every other deviate is used as drawn.
inline double log_uniform(double u) { return log(u == 0.0 ? kSmallestUniform : u); }

}  // namespace

void facet_frame(const Facet* facet, FacetFrame* frame) {
    // Frame fixed to the facet: its normal as stored in the mesh, the first
    // tangent along the edge from vertex1 to vertex2, and the second tangent
    // completing the frame. Depends on the order of the vertices. An edge of
    // length 0 leaves the tangents not a number, as every hit on it would.
    const Facet& f = *facet;
    double d[3] = {f.vertex2[0] - f.vertex1[0], f.vertex2[1] - f.vertex1[1],
                   f.vertex2[2] - f.vertex1[2]};
    double L = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double* t1 = frame->t1;
    t1[0] = d[0] / L;
    t1[1] = d[1] / L;
    t1[2] = d[2] / L;
    cross(f.normal, t1, frame->t2);
}

namespace {

// The kernels on the table's terms: the model's own parameters in their
// order. DRIA and CLL each read only their own (dria ignores alpha_n and
// sigma_t; cll under CLL ignores alpha), so the values passed for the others
// change nothing.
void maxwell_kernel(const double* in, double* out, rk_generator* state, double vth,
                    const double* params) {
    maxwell(in, out, state, vth, params[0]);
}
void dria_kernel(const double* in, double* out, rk_generator* state, double vth,
                 const double* params) {
    dria(in, out, ZARN_MODEL_DRIA, state, vth, params[0], params[0], params[0]);
}
void cll_kernel(const double* in, double* out, rk_generator* state, double vth,
                const double* params) {
    cll(in, out, ZARN_MODEL_CLL, state, vth, params[0], params[1], params[1]);
}

}  // namespace

const GsiModel kGsiModels[kNumGsiModels] = {
    {ZARN_MODEL_MAXWELL, "maxwell", 1, {"epsilon", nullptr}, {0, 0}, maxwell_kernel},
    {ZARN_MODEL_DRIA, "dria", 1, {"alpha", nullptr}, {1, 0}, dria_kernel},
    {ZARN_MODEL_CLL, "cll", 2, {"alpha_n", "sigma_t"}, {2, 3}, cll_kernel},
};

const GsiModel* find_gsi_model(int code) {
    for (const GsiModel& m : kGsiModels)
        if (m.code == code) return &m;
    return nullptr;
}

void sample_gsi_params(const GsiModel* model, double param1, double param2, double* params) {
    params[0] = params[1] = 0.0;
    if (model == nullptr) return;
    params[model->num_params - 1] = param2;
    if (model->num_params == 2) params[0] = param1;
}

void gsi_model_framed(const GsiModel* model, const double* V, const double* n,
                      const FacetFrame* frame, double* out, double vth, const double* params,
                      rk_generator* state) {
    out[0] = out[1] = out[2] = 0.0;
    double w[3] = {0.0, 0.0, 0.0};
    const double* t1 = frame->t1;
    const double* t2 = frame->t2;

    // Particle's velocity in the facet frame.
    double in[3] = {dot(V, n), dot(V, t1), dot(V, t2)};

    // Unknown model: no draw, and the particle is left at rest on the facet,
    // which ends its history at the next flight.
    if (model != nullptr) model->kernel(in, w, state, vth, params);

    for (int k = 0; k < 3; k++) out[k] = w[0] * n[k] + w[1] * t1[k] + w[2] * t2[k];
}

void gsi_framed(const double* V, const double* n, const FacetFrame* frame, double* out,
                int model, double vth, double epsilon, double alpha, double alpha_n,
                double sigma_t, rk_generator* state) {
    const GsiModel* m = find_gsi_model(model);
    const double named[4] = {epsilon, alpha, alpha_n, sigma_t};
    double params[2] = {0.0, 0.0};
    if (m != nullptr)
        for (int k = 0; k < m->num_params; ++k) params[k] = named[m->named_slot[k]];
    gsi_model_framed(m, V, n, frame, out, vth, params, state);
}

extern "C" {

void gsi(const Particle* particles, int j, const Facet* facets, int facet, double* out,
         int model, double vth, double epsilon, double alpha, double alpha_n, double sigma_t,
         rk_generator* state) {
    FacetFrame frame;
    facet_frame(&facets[facet], &frame);
    // vx, vy, vz are consecutive.
    gsi_framed(&particles[j].vx, facets[facet].normal, &frame, out, model, vth, epsilon, alpha,
               alpha_n, sigma_t, state);
}

void maxwell(const double* in, double* out, rk_generator* state, double vth, double epsilon) {
    double u1 = runi_inline(state);
    if (u1 <= epsilon) {
        // Specular: the mirror image about the facet plane.
        out[0] = -in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    // Diffuse: full accommodation to the surface temperature. The normal
    // speed has density proportional to w exp(-w^2/vth^2) (the flux of a
    // half-Maxwellian), sampled by inversion; the tangential pair is a 2-D
    // Gaussian sampled in polar form (Rayleigh radius, uniform angle).
    double u2 = runi_inline(state);
    out[0] = vth * sqrt(-log_uniform(u2));
    double u3 = runi_inline(state);
    double theta = kTwoPi * u3;
    double u4 = runi_inline(state);
    double r = vth * sqrt(-log_uniform(u4));
    out[1] = r * cos(theta);
    out[2] = r * sin(theta);
}

void cll(const double* in, double* out, int model, rk_generator* state, double vth,
         double alpha_n, double sigma_t, double alpha) {
    // Under DRIA a single coefficient accommodates both parts; otherwise the
    // tangential energy accommodation follows from the tangential momentum
    // accommodation as sigma_t (2 - sigma_t).
    double an, at;
    if (model == ZARN_MODEL_DRIA) {
        an = alpha;
        at = alpha;
    } else {
        an = alpha_n;
        at = sigma_t * (2 - sigma_t);
    }

    // Speeds in units of the most probable re-emission speed.
    double cn = in[0] / vth;
    double c1 = in[1] / vth;
    double c2 = in[2] / vth;
    double phi = atan2(c2, c1);
    double ct = sqrt(c1 * c1 + c2 * c2);

    // Normal part: the outgoing normal speed is the length of a 2-D vector,
    // the incoming part sqrt(1 - an) cn plus a Gaussian kick of variance an/2
    // per axis (Rayleigh radius r, uniform angle), which reproduces the
    // Bessel-function kernel of Cercignani and Lampis in Lord's sampling.
    double u1 = runi_inline(state);
    double r = sqrt(-an * log_uniform(u1));
    double u2 = runi_inline(state);
    double theta_n = kTwoPi * u2;
    double m = sqrt(1 - an) * cn;
    double wn = sqrt(r * r + m * m + 2 * r * m * cos(theta_n));

    // Tangential part, in the incoming tangential direction (a) and at right
    // angles to it (b): the retained part sqrt(1 - at) ct plus a Gaussian kick.
    double u3 = runi_inline(state);
    double rt = sqrt(-at * log_uniform(u3));
    double u4 = runi_inline(state);
    double theta_t = kTwoPi * u4;
    double a = sqrt(1 - at) * ct + rt * cos(theta_t);
    double b = rt * sin(theta_t);

    out[0] = vth * wn;
    out[1] = vth * (a * cos(phi) - b * sin(phi));
    out[2] = vth * (a * sin(phi) + b * cos(phi));
}

void dria(const double* in, double* out, int model, rk_generator* state, double vth,
          double alpha, double alpha_n, double sigma_t) {
    // The speed comes from the CLL kernel with incomplete accommodation; the
    // direction is then redrawn from the cosine law of diffuse emission.
    cll(in, out, model, state, vth, alpha_n, sigma_t, alpha);
    double s = sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    double u5 = runi_inline(state);
    double psi = kTwoPi * u5;
    double u6 = runi_inline(state);
    // sin^2 of the polar angle is uniform: the emitted flux per solid angle
    // goes as cos(theta).
    double theta = asin(sqrt(u6));
    out[0] = s * cos(theta);
    out[1] = s * sin(theta) * cos(psi);
    out[2] = s * sin(theta) * sin(psi);
}

}  // extern "C"
