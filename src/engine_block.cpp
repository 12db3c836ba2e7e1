// Blocks of test particles of the second engine: the free stream of a row
// with seven species, the stream of a block, the particle histories with
// two-sided facets, and the sums from which the coefficients and their
// standard errors follow.
#include <cmath>
#include <cstring>
#include <string>

#include "constants.h"
#include "engine.h"
#include "fatal.h"
#include "flight_bvh_traverse.h"
#include "rand_draws.h"

namespace {

// sqrt(pi) and 2 sqrt(pi), as the library's free stream writes them.
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kTwoSqrtPi = 3.5449077018110318;
constexpr int kPairs = 6 * kEngineSpecies;

void check_control(const EngineControl* control) {
    if (control == nullptr) return;
    if (control->poll != nullptr) control->poll(control->poll_data);
    if (control->cancel != nullptr && control->cancel->load(std::memory_order_relaxed) != 0)
        throw SampleCancelled();
}

// The library's entry draw over the 42 (face, species) pairs: the first pair
// whose cumulative share exceeds the draw; above every entry (rounding of
// the last one below 1, or a table of no numbers), species 0 on the previous
// particle's face. The table never decreases (each share is added to the
// running sum), so the first entry above the draw is found by bisection.
inline void entry_draw7(const double* table, rk_generator* g, int* face, int* species) {
    const double u = runi_inline(g);
    if (!(u < table[kPairs - 1])) {
        *species = 0;
        return;
    }
    int lo = 0, hi = kPairs - 1;  // table[hi] > u
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (u < table[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    *face = lo / kEngineSpecies;
    *species = lo % kEngineSpecies;
}

// Index of the product of components a <= b in the packed upper triangle.
constexpr int kProductIndex[6][6] = {{0, 1, 2, 3, 4, 5},      {1, 6, 7, 8, 9, 10},
                                     {2, 7, 11, 12, 13, 14},  {3, 8, 12, 15, 16, 17},
                                     {4, 9, 13, 16, 18, 19},  {5, 10, 14, 17, 19, 20}};

// Covariance of components a and b of one particle's contribution, from sums.
double covariance(const EngineSums& s, int a, int b) {
    const double n = (double)s.particles;
    return (s.prod[kProductIndex[a][b]] - s.sum[a] * (s.sum[b] / n)) / (n - 1.0);
}

// Variance of w . x (x: the six components), and its mean, from sums.
void combination(const EngineSums& s, const double* w, double* mean, double* variance) {
    const double n = (double)s.particles;
    double m = 0.0, v = 0.0;
    for (int a = 0; a < 6; ++a) {
        m += w[a] * (s.sum[a] / n);
        for (int b = 0; b < 6; ++b)
            if (w[a] != 0.0 && w[b] != 0.0) v += w[a] * w[b] * covariance(s, a, b);
    }
    *mean = m;
    *variance = v < 0.0 ? 0.0 : v;
}

// engine_flight of a birth (or of a re-emission from a facet's back, which
// asks for no certificate either) on a flattened scene, a small mesh: the
// same hit and the same point, with the checks of whether the scene's
// bounds hold for the ray combined without a branch each.
ZARN_ALWAYS_INLINE int flat_birth_flight(const EngineSetup& setup, Particle* p) {
    // Read one by one (volatile), as engine_flight reads them: they were
    // just stored one by one.
    const volatile Particle* one_by_one = p;
    const double P[3] = {one_by_one->x, one_by_one->y, one_by_one->z};
    const double V[3] = {one_by_one->vx, one_by_one->vy, one_by_one->vz};
    if (zarn_flight::eligible_at_once(&setup.scene, P, V)) {
        zarn_flight::Nearest r;
        zarn_flight::find_nearest_flat(&setup.scene, P, V, &r);
        if (r.count == 0) return -1;
        if (!r.overflow) return land_on_nearest(r, P, V, p);
    }
    return fly_by_intercept(setup, p);
}

// The flight of a particle: `from` as for engine_flight, kLeaving whether it
// may be a facet (false: -1). On a flattened scene the births take
// flat_birth_flight.
template <bool kFlat, bool kLeaving>
ZARN_ALWAYS_INLINE int fly(const EngineSetup& setup, Particle* p, int from) {
    return kFlat && !kLeaving ? flat_birth_flight(setup, p) : engine_flight(setup, p, from);
}

template <bool kFlat>
void run_block(const EngineSetup& setup, const EngineStream& fs, const EngineRow& row,
               const EngineRequest& request, long block, long count, EngineSums* out,
               const EngineControl* control, const EngineHitHook* hook);

}  // namespace

void engine_stream(EngineStream* fs, const EngineRow& row, const DomainBox& box) {
    std::memset(fs, 0, sizeof *fs);
    // The library's free stream, with the same expressions in the same order.
    const double cp = std::cos(row.pitch), sp = std::sin(row.pitch);
    const double cy = std::cos(row.yaw), sy = std::sin(row.yaw);
    const double Ux = row.U * cy * cp, Uy = row.U * sy * cp, Uz = row.U * sp;
    fs->bulk_velocity[0] = Ux, fs->bulk_velocity[1] = Uy, fs->bulk_velocity[2] = Uz;
    const double fnv[6] = {Ux, -Ux, Uy, -Uy, Uz, -Uz};
    const int sign[6] = {1, -1, 1, -1, 1, -1};
    for (int f = 0; f < 6; ++f) fs->face_normal_velocity[f] = fnv[f], fs->face_sign[f] = sign[f];

    double mean = 0.0;
    for (int s = 0; s < kEngineSpecies; ++s) {
        fs->species_mass[s] = kEngineSpeciesMass[s];
        mean = mean + fs->species_mass[s] * row.fractions[s];
    }
    fs->mean_mass = mean;

    const double Lx = box.x_hi - box.x_lo, Ly = box.y_hi - box.y_lo, Lz = box.z_hi - box.z_lo;
    const double area[6] = {Ly * Lz, Ly * Lz, Lz * Lx, Lz * Lx, Lx * Ly, Lx * Ly};
    for (int f = 0; f < 6; ++f) fs->face_area[f] = area[f];

    double total = 0.0;
    double face_flux[6];
    for (int f = 0; f < 6; ++f) {
        double sum = 0.0;
        for (int s = 0; s < kEngineSpecies; ++s) {
            const double c = std::sqrt((row.Ta * ZARN_TWO_KB) / fs->species_mass[s]);
            fs->thermal_speed[s] = c;
            const double S = fs->face_normal_velocity[f] / c;
            fs->speed_ratio[kEngineSpecies * f + s] = S;
            const double G = c * (row.fractions[s] * ZARN_NUMBER_DENSITY) * fs->face_area[f];
            // One-sided number flux of a drifting Maxwellian through the face.
            const double flux =
                ((1.0 + std::erf(S)) * (S * kSqrtPi) + std::exp(-(S * S))) * G / kTwoSqrtPi;
            fs->inflow_flux[kEngineSpecies * f + s] = flux;
            sum = sum + flux;
        }
        face_flux[f] = sum;
    }
    for (int f = 0; f < 6; ++f) total = total + face_flux[f];
    fs->total_flux = total;
    fs->inflow_table[0] = fs->inflow_flux[0] / total;
    for (int k = 1; k < kPairs; ++k)
        fs->inflow_table[k] = fs->inflow_table[k - 1] + fs->inflow_flux[k] / total;
    for (int s = 0; s < kEngineSpecies; ++s)
        fs->wall_speed[s] = std::sqrt((ZARN_TWO_KB * row.Ts) / fs->species_mass[s]);
}

void seed_engine_block(const uint32_t* seed, int row_id, long block, rk_generator* g) {
    const uint32_t key[5] = {seed[0], seed[1], (uint32_t)row_id, (uint32_t)block,
                             kEngineBlockKeyTag};
    rk_seed_by_array(key, 5, g);
}

void add_engine_sums(EngineSums* into, const EngineSums& b) {
    into->particles += b.particles;
    into->hitting += b.hitting;
    into->hits += b.hits;
    into->trapped += b.trapped;
    for (int k = 0; k < 6; ++k) into->sum[k] += b.sum[k];
    for (int k = 0; k < 21; ++k) into->prod[k] += b.prod[k];
}

void run_engine_block(const EngineSetup& setup, const EngineStream& fs, const EngineRow& row,
                      const EngineRequest& request, long block, long count, EngineSums* out,
                      const EngineControl* control, const EngineHitHook* hook) {
    if (setup.scene.flat_stride != 0)
        run_block<true>(setup, fs, row, request, block, count, out, control, hook);
    else
        run_block<false>(setup, fs, row, request, block, count, out, control, hook);
}

namespace {

template <bool kFlat>
void run_block(const EngineSetup& setup, const EngineStream& fs, const EngineRow& row,
               const EngineRequest& request, long block, long count, EngineSums* out,
               const EngineControl* control, const EngineHitHook* hook) {
    rk_generator g;
    seed_engine_block(request.seed, row.row_id, block, &g);
    EngineSums sums;
    const DomainBox& box = setup.box;
    const Facet* facets = setup.facets.data();
    const FacetFrame* frames = setup.frames.data();
    const double* ref = request.ref_point;
    const int model = request.model;
    const bool hooked = hook != nullptr && hook->on_hit != nullptr;

    int face = 0, species = 0;
    Particle particle;
    std::memset(&particle, 0, sizeof particle);
    for (long j = 0; j < count; ++j) {
        if ((j & 4095) == 0) check_control(control);
        if (fs.hull_births != nullptr) {
            // Born just outside the hull on its line of flight into it.
            draw_hull_birth(fs.hull_births, &g, &particle, &species, nullptr);
        } else {
            entry_draw7(fs.inflow_table, &g, &face, &species);
            pposition(&particle, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                      box.z_hi);
            // The birth reads speed_ratio[6 face + species]; the engine's
            // table has seven species a face, so it is handed on from `face`.
            pvelocity(fs.speed_ratio + face, fs.bulk_velocity, fs.face_sign, fs.thermal_speed,
                      face, &particle, 0, species, &g);
        }

        double x[6] = {0, 0, 0, 0, 0, 0};
        double start[3] = {0, 0, 0};  // the last hit point
        bool left_back = false;       // whether it re-emitted from the back
        int from = -1;                // facet re-emitted from to its front
        long hits = 0;
        const double mass = fs.species_mass[species];
        const double c_w = fs.wall_speed[species];
        // The birth's flight, then one from each hit.
        int hit = fly<kFlat, false>(setup, &particle, -1);
        for (long flights = 1;; ++flights) {
            if (hit < 0) break;
            // What the re-emission reads of the facet, fetched now: on a
            // large mesh each is a miss of the nearest caches, and the
            // kernel reads the frame only after its draws.
            __builtin_prefetch(&frames[hit]);
            __builtin_prefetch(&setup.lift[3 * (size_t)hit]);
            if ((flights & 65535) == 0) check_control(control);
            if (flights == kEngineMaxFlights) {
                ++sums.trapped;
                break;
            }
            const Facet& F = facets[hit];
            const double V[3] = {particle.vx, particle.vy, particle.vz};
            double r[3];
            const int side = setup.side[(size_t)hit];
            bool back = side != 0 ? side < 0 : dot3(F.normal, V) > 0.0;
            if (side == 0 && flights > 1) {
                // A hit right after a re-emission, at an edge shared with the
                // facet the particle left: the stored normals' tilt and the
                // rounding of the hit point can put the re-emitted particle a
                // hair on the wrong side of this facet's plane. Within that
                // hair the particle is taken to meet the side that faces the
                // way it was re-emitted (neighbours of a surface are
                // oriented alike), so that it cannot slip into a body.
                const double d[3] = {particle.x - start[0], particle.y - start[1],
                                     particle.z - start[2]};
                if (dot3(d, d) < setup.leak_distance2) back = left_back;
            }
            if (back) {
                // Re-emitted from the back: the frame of that side, normal
                // and second tangent reversed.
                const double n[3] = {-F.normal[0], -F.normal[1], -F.normal[2]};
                FacetFrame back;
                for (int d = 0; d < 3; ++d) {
                    back.t1[d] = frames[hit].t1[d];
                    back.t2[d] = -frames[hit].t2[d];
                }
                gsi_framed(V, n, &back, r, model, c_w, row.param2, row.param2, row.param1,
                           row.param2, &g);
            } else {
                gsi_framed(V, F.normal, &frames[hit], r, model, c_w, row.param2, row.param2,
                           row.param1, row.param2, &g);
            }
            // Momentum given to the body (incident minus re-emitted) and its
            // moment about the reference point.
            const double dP[3] = {(V[0] - r[0]) * mass, (V[1] - r[1]) * mass,
                                  (V[2] - r[2]) * mass};
            const double arm[3] = {particle.x - ref[0], particle.y - ref[1], particle.z - ref[2]};
            double M[3];
            cross(arm, dP, M);
            for (int d = 0; d < 3; ++d) x[d] += dP[d], x[3 + d] += M[d];
            if (hooked) {
                const double point[3] = {particle.x, particle.y, particle.z};
                const double dE = 0.5 * mass * (dot3(V, V) - dot3(r, r));
                hook->on_hit(hook->data, row.row_id, block, hit, point, dP, dE);
            }
            particle.vx = r[0], particle.vy = r[1], particle.vz = r[2];
            start[0] = particle.x, start[1] = particle.y, start[2] = particle.z;
            left_back = back;
            from = back ? -1 : hit;
            const double* lift = &setup.lift[3 * (size_t)hit];
            if (back) {
                particle.x -= lift[0], particle.y -= lift[1], particle.z -= lift[2];
            } else {
                particle.x += lift[0], particle.y += lift[1], particle.z += lift[2];
            }
            ++hits;
            hit = back ? fly<kFlat, false>(setup, &particle, -1)
                       : fly<kFlat, true>(setup, &particle, from);
        }
        if (hits == 0) continue;
        if (hooked && hook->on_particle_end != nullptr) hook->on_particle_end(hook->data);
        ++sums.hitting;
        sums.hits += hits;
        double* p = sums.prod;
        for (int a = 0; a < 6; ++a) sums.sum[a] += x[a];
        // The upper triangle row by row, written out (kProductIndex order).
        p[0] += x[0] * x[0], p[1] += x[0] * x[1], p[2] += x[0] * x[2];
        p[3] += x[0] * x[3], p[4] += x[0] * x[4], p[5] += x[0] * x[5];
        p[6] += x[1] * x[1], p[7] += x[1] * x[2], p[8] += x[1] * x[3];
        p[9] += x[1] * x[4], p[10] += x[1] * x[5];
        p[11] += x[2] * x[2], p[12] += x[2] * x[3], p[13] += x[2] * x[4];
        p[14] += x[2] * x[5];
        p[15] += x[3] * x[3], p[16] += x[3] * x[4], p[17] += x[3] * x[5];
        p[18] += x[4] * x[4], p[19] += x[4] * x[5];
        p[20] += x[5] * x[5];
    }
    sums.particles = count;
    *out = sums;
}

}  // namespace

double engine_cd_relative_error(const EngineSums& sums, const EngineRow& row) {
    double u[3], s[3], l[3];
    engine_wind_axes(row.yaw, row.pitch, u, s, l);
    const double w[6] = {u[0], u[1], u[2], 0, 0, 0};
    double mean, var;
    combination(sums, w, &mean, &var);
    return std::sqrt(var / (double)sums.particles) / std::fabs(mean);
}

void engine_coefficients(const EngineSums& sums, const EngineStream& fs, const EngineRow& row,
                         const EngineRequest& request, double area, EngineResult* out) {
    // Momentum per second = (total flux / particles) x the sum of the
    // particles' contributions; referred to the dynamic pressure
    // 1/2 n m U^2 and the reference area (and length, for moments).
    const double D = ZARN_NUMBER_DENSITY * (row.U * (0.5 * row.U) * area) * fs.mean_mass;
    const double force_scale = fs.total_flux / D;
    const double moment_scale = force_scale / request.ref_length;
    double u[3], s[3], l[3];
    engine_wind_axes(row.yaw, row.pitch, u, s, l);
    const double* axes[6] = {u, l, s, nullptr, nullptr, nullptr};
    const double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double n = (double)sums.particles;
    for (int c = 0; c < kEngineCoefficients; ++c) {
        double w[6] = {0, 0, 0, 0, 0, 0};
        double scale = force_scale;
        if (c <= kCS) {
            const double* a = c == kCD ? axes[0] : c == kCL ? axes[1] : axes[2];
            for (int d = 0; d < 3; ++d) w[d] = a[d];
        } else if (c <= kCZ) {
            for (int d = 0; d < 3; ++d) w[d] = unit[c - kCX][d];
        } else {
            for (int d = 0; d < 3; ++d) w[3 + d] = unit[c - kCl][d];
            scale = moment_scale;
        }
        double mean, var;
        combination(sums, w, &mean, &var);
        out->coef[c] = mean * scale;
        out->se[c] = std::sqrt(var / n) * std::fabs(scale);
    }
    out->area = area;
    out->particles = n;
    out->hit_fraction = (double)sums.hitting / n;
    out->hits_per_particle = (double)sums.hits / n;
    out->trapped = (double)sums.trapped;
    out->total_flux = fs.total_flux;
}
