// The free stream of a sample and the birth of each test particle on a face
// of the domain box.
//
// Every formula is evaluated in the order in which it is written (plain IEEE
// double, no contraction), and the generator is drawn exactly as many times
// and in exactly the order given, because a sample must be reproducible bit
// for bit.
#include "freestream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rand_draws.h"

namespace {

// sqrt(pi) and 2 sqrt(pi), as literals so that no library rounding enters
// the fluxes.
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kTwoSqrtPi = 3.5449077018110318;

// A bulk velocity component (m/s) at or below this is treated as no drift
// across a face: the normal speed ratio is then drawn without acceptance-
// rejection.
constexpr double kNoDriftSpeed = 1e-6;
// Candidates of the normal speed ratio's acceptance-rejection; the last one is
// taken untested so that a birth always ends.
constexpr int kMaxCandidates = 1000;

// The inline form of runi: the same deviate, without a call per draw.
inline double draw(rk_generator* state) { return runi_inline(state); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Free stream
// ---------------------------------------------------------------------------

void freestream_flow(FreeStream* fs, double U, double yaw, double pitch,
                     const double* fractions) {
    flow_velocity(U, yaw, pitch, fs->bulk_velocity);
    const double Ux = fs->bulk_velocity[0];
    const double Uy = fs->bulk_velocity[1];
    const double Uz = fs->bulk_velocity[2];

    // Inward normals: +x on the low-x face, -x on the high-x face, and so on.
    const double fnv[6] = {Ux, -Ux, Uy, -Uy, Uz, -Uz};
    const int sign[6] = {1, -1, 1, -1, 1, -1};
    for (int f = 0; f < 6; ++f) {
        fs->face_normal_velocity[f] = fnv[f];
        fs->face_sign[f] = sign[f];
    }

    // Mole fractions are used as given, not normalised.
    double mean = 0.0;
    for (int s = 0; s < ZARN_NUM_SPECIES; ++s) {
        fs->species_mass[s] = ZARN_SPECIES_MASS[s];
        mean = mean + fs->species_mass[s] * fractions[s];
    }
    fs->mean_mass = mean;
}

void freestream_face_areas(FreeStream* fs, const DomainBox* box) {
    const double Lx = box->x_hi - box->x_lo;
    const double Ly = box->y_hi - box->y_lo;
    const double Lz = box->z_hi - box->z_lo;
    fs->face_area[0] = Ly * Lz;
    fs->face_area[1] = Ly * Lz;
    fs->face_area[2] = Lz * Lx;
    fs->face_area[3] = Lz * Lx;
    fs->face_area[4] = Lx * Ly;
    fs->face_area[5] = Lx * Ly;
}

void freestream_fluxes(FreeStream* fs, double Ta, const double* fractions) {
    for (int f = 0; f < 6; ++f) {
        double face_flux = 0.0;
        for (int s = 0; s < ZARN_NUM_SPECIES; ++s) {
            // Most probable speed sqrt(2 k Ta / m), m/s.
            const double c = std::sqrt((Ta * ZARN_TWO_KB) / fs->species_mass[s]);
            fs->thermal_speed[s] = c;
            const double S = fs->face_normal_velocity[f] / c;
            fs->speed_ratio[6 * f + s] = S;
            const double G = c * (fractions[s] * ZARN_NUMBER_DENSITY) * fs->face_area[f];
            // One-sided number flux of a drifting Maxwellian through the face:
            // n x c / (2 sqrt(pi)) (exp(-S^2) + sqrt(pi) S (1 + erf S)) A.
            const double flux =
                ((1.0 + std::erf(S)) * (S * kSqrtPi) + std::exp(-(S * S))) * G / kTwoSqrtPi;
            fs->inflow_flux[6 * f + s] = flux;
            face_flux = face_flux + flux;
        }
        fs->face_flux[f] = face_flux;
    }

    double total = 0.0;
    for (int f = 0; f < 6; ++f) total = total + fs->face_flux[f];
    fs->total_flux = total;
    fs->particle_weight = total / ZARN_NUM_PARTICLES;

    // Each share is divided on its own and added to the running sum, so the
    // last entry is 1 only up to rounding (and not a number for a zero flux).
    fs->inflow_table[0] = fs->inflow_flux[0] / total;
    for (int k = 1; k < 36; ++k)
        fs->inflow_table[k] = fs->inflow_table[k - 1] + fs->inflow_flux[k] / total;
}

// ---------------------------------------------------------------------------
// Birth of a test particle
// ---------------------------------------------------------------------------

void entry_draw(const double* inflow_table, rk_generator* state, int* face, int* species) {
    const double u = draw(state);
    // Strictly below: a pair of zero flux repeats the previous cumulative
    // value and can never be chosen. Not-a-number entries compare false.
    for (int k = 0; k < 36; ++k) {
        if (u < inflow_table[k]) {
            *face = k / 6;
            *species = k % 6;
            return;
        }
    }
    // Above every entry (rounding of the last entry below 1, or a table of
    // no numbers): species 0 on the previous particle's face.
    *species = 0;
}

void pposition(Particle* particles, int j, int face, rk_generator* state, double x_lo,
               double y_lo, double z_lo, double x_hi, double y_hi, double z_hi) {
    Particle* p = &particles[j];
    p->x = 0.0;
    p->y = 0.0;
    p->z = 0.0;
    // All three coordinates are drawn whatever the face, so that every birth
    // takes the same number of draws.
    const double u1 = draw(state);
    p->x = (x_hi - x_lo) * u1 + x_lo;
    const double u2 = draw(state);
    p->y = (y_hi - y_lo) * u2 + y_lo;
    const double u3 = draw(state);
    p->z = (z_hi - z_lo) * u3 + z_lo;
    switch (face) {
        case 0: p->x = x_lo; break;
        case 1: p->x = x_hi; break;
        case 2: p->y = y_lo; break;
        case 3: p->y = y_hi; break;
        case 4: p->z = z_lo; break;
        case 5: p->z = z_hi; break;
        default: break;
    }
}

void pvelocity(const double* speed_ratio, const double* bulk_velocity, const int* face_sign,
               const double* thermal_speed, int face, Particle* particles, int j, int species,
               rk_generator* state) {
    Particle* p = &particles[j];
    p->vx = 0.0;
    p->vy = 0.0;
    p->vz = 0.0;
    double* v = &p->vx;

    // Normal and tangential axes of the face (0 x, 1 y, 2 z).
    int N, T1, T2;
    if (face == 0 || face == 1) {
        N = 0, T1 = 1, T2 = 2;
    } else if (face == 2 || face == 3) {
        N = 1, T1 = 0, T2 = 2;
    } else {
        N = 2, T1 = 1, T2 = 0;
    }

    const double S = speed_ratio[6 * face + species];
    const double c = thermal_speed[species];
    const int sigma = face_sign[face];

    const double theta = kTwoPi * draw(state);

    // Normal speed ratio w >= 0 from the flux-weighted density
    // w exp(-(w - S)^2).
    double w;
    if (std::fabs(bulk_velocity[N]) > kNoDriftSpeed) {
        // Candidates w = S + y, y uniform on [-h, width - h]. A strongly
        // opposed face (S < -3) widens the range so that it still reaches
        // from 0 to 1, where nearly all of the density lies.
        double h, width;
        if (S < -3.0) {
            h = std::fabs(S) + 1.0;
            width = 2.0 * h;
        } else {
            h = 3.0;
            width = 6.0;
        }
        // The density's maximum lies at w = A / 2; the root is taken once.
        const double root = std::sqrt(S * S + 2.0);
        const double A = S + root;
        const double peak = 0.5 * (1.0 + S * (S - root));
        for (int candidate = 1;; ++candidate) {
            const double y = width * draw(state) - h;
            w = S + y;
            if (candidate == kMaxCandidates) break;
            if (w < 0.0) continue;
            // Density at w over its maximum.
            const double r = (2.0 * w / A) * std::exp(peak - y * y);
            if (!(draw(state) > r)) break;
        }
    } else {
        // No drift: w = sqrt(-ln u) has the density 2 w exp(-w^2). A deviate
        // of exactly 0 gives an infinite speed ratio, passed on as it is.
        w = std::sqrt(-std::log(draw(state)));
    }
    v[N] = w * sigma * c;

    // Tangential components: a Box-Muller pair, normal deviates of standard
    // deviation c / sqrt(2) about the bulk velocity.
    const double rho = std::sqrt(-std::log(draw(state)));
    v[T1] = c * rho * std::cos(theta) + bulk_velocity[T1];
    v[T2] = rho * c * std::sin(theta) + bulk_velocity[T2];
}

}  // extern "C"
