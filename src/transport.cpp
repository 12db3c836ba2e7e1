// Test-particle transport: the free stream of a sample, the birth of each
// test particle on a face of the domain box, the walk of a straight flight
// through the cell grid, the gather of the facets listed in the crossed cells
// and the ray-facet intercept that ends the flight.
//
// Every formula is evaluated in the order in which it is written (plain IEEE
// double, no contraction), and the generator is drawn exactly as many times
// and in exactly the order given, because a sample must be reproducible bit
// for bit.
#include "transport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "rand_draws.h"

namespace {

// sqrt(pi) and 2 sqrt(pi), as literals so that no library rounding enters
// the fluxes.
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kTwoSqrtPi = 3.5449077018110318;
constexpr double kTwoPi = 6.283185307179586;

// A bulk velocity component (m/s) at or below this is treated as no drift
// across a face: the normal speed ratio is then drawn without acceptance-
// rejection.
constexpr double kNoDriftSpeed = 1e-6;
// Candidates of the normal speed ratio's acceptance-rejection; the last one is
// taken untested so that a birth always ends.
constexpr int kMaxCandidates = 1000;

// Half-width (mesh length unit) of the band around the grid's far faces
// within which a start index of n is taken as the last cell.
constexpr double kFarFaceTolerance = 2e-15;
// Step (in the time parameter) past an exit face, so that the moved position
// lies in the next cell rather than on the shared bound.
constexpr double kFaceStep = 1e-15;

// A facet met at t at or below this (time parameter) is the one the flight
// starts on, or indistinguishable from it: never the hit.
constexpr double kMinHitTime = 1e-15;
// No hit at or beyond this time parameter.
constexpr double kMaxHitTime = 1e6;

// The inline form of runi: the same deviate, without a call per draw.
inline double draw(rk_generator* state) { return runi_inline(state); }

// The shared dot product, with its operation order (x + y first, then z).
inline double dot3(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// Cell index of a coordinate along one axis, truncated toward zero as an int
// conversion would, but without converting a value out of the int range (or
// not a number): such values become -1 or n + 1, which are outside the grid
// as the converted value would be. Exactly n is kept, for the far-face rules.
inline int axis_index(double coord, double origin, double width, int n) {
    const double q = std::trunc((coord - origin) / width);
    if (!(q >= 0.0)) return -1;  // negative, or not a number
    if (q > (double)n) return n + 1;
    return (int)q;
}

// Start index n on a far face becomes n - 1 when the coordinate lies strictly
// within the absolute band around the far face, or (because the last cell's
// stored upper bound is (1.0 x extent) + lower bound and can sit a rounding
// step below the box's own bound, and an absolute band is lost in the
// rounding of coordinates of a few tens of units) when it exceeds that stored
// bound by no more than a relative rounding allowance.
inline int far_face_index(int index, int n, double coord, double origin, double width,
                          double last_hi) {
    if (index != n) return index;
    const double face = origin + n * width;
    if (coord > face - kFarFaceTolerance && coord < face + kFarFaceTolerance) return n - 1;
    if (coord - last_hi <= kFarFaceTolerance * std::max(1.0, std::fabs(last_hi))) return n - 1;
    return index;
}

// A start position outside its start cell's stored bounds (past a far face by
// a rounding step, or below the grid's origin by less than a cell) would
// otherwise leave through the face it lies beyond; the walk starts on that
// bound instead.
inline double clamp_to_cell(double coord, double lo, double hi) {
    if (coord > hi) return hi;
    if (coord < lo) return lo;
    return coord;
}

// A hint to load array element `index` into the cache. The address is formed
// as an integer, so an index just outside the array (the cell beyond the
// grid's last) is harmless: a prefetch never faults.
template <typename T>
inline void prefetch(const T* base, int index) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                                     (uintptr_t)(intptr_t)index * sizeof(T)));
#else
    (void)base, (void)index;
#endif
}

// Exit test of one cell face: the plane A on axis a, with the crossing
// point on the other two axes b and c checked against the cell's half-open
// rectangle (lo, hi]. On success *t is (A - Pa) / Va.
inline bool exit_time(double A, double Pa, double Va, double Pb, double Vb, double lo_b,
                      double hi_b, double Pc, double Vc, double lo_c, double hi_c, double* t) {
    const double d = A - Pa;
    // The quotient can be positive only when d and Va share a strict sign;
    // otherwise it is negative, zero or not a number, and the division is
    // skipped. A zero component (t infinite or not a number) fails here too.
    if (!((d > 0.0 && Va > 0.0) || (d < 0.0 && Va < 0.0))) return false;
    const double q = d / Va;
    if (!(q > 0.0)) return false;  // underflow to 0
    const double cb = Pb + Vb * q;
    if (!(cb > lo_b && cb <= hi_b)) return false;
    const double cc = Pc + Vc * q;
    if (!(cc > lo_c && cc <= hi_c)) return false;
    *t = q;
    return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Free stream
// ---------------------------------------------------------------------------

void freestream_flow(FreeStream* fs, double U, double yaw, double pitch,
                     const double* fractions) {
    // Yaw turns the flow from +x towards +y, pitch lifts it towards +z.
    const double cp = std::cos(pitch);
    const double sp = std::sin(pitch);
    const double cy = std::cos(yaw);
    const double sy = std::sin(yaw);
    const double Ux = U * cy * cp;
    const double Uy = U * sy * cp;
    const double Uz = U * sp;
    fs->bulk_velocity[0] = Ux;
    fs->bulk_velocity[1] = Uy;
    fs->bulk_velocity[2] = Uz;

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

// ---------------------------------------------------------------------------
// Cell walk and candidate facets
// ---------------------------------------------------------------------------

void cell_track(const Particle* particles, int j, const CellGrid* grid, const GridDims* dims,
                int* cell_path) {
    cell_walk(&particles[j], grid, dims, cell_path);
}

void compile_facet_list(const CellGrid* grid, const int* cell_path, int* candidates,
                        int* count) {
    int n = 0;
    *count = 0;
    // A fresh visit mark per gather makes the duplicate test one comparison.
    // When the counter wraps to 0, old marks could equal new ones: clear them
    // (once every 2^32 gathers).
    std::vector<unsigned>& marks = grid->facet_mark;
    unsigned mark = ++grid->mark;
    if (mark == 0) {
        std::fill(marks.begin(), marks.end(), 0u);
        mark = grid->mark = 1;
    }
    for (int e = 0; e < CELLPATH_LEN; ++e) {
        const int c = cell_path[e];
        if (c < 0) break;
        // A cell repeated right after itself (a walk that found no exit face)
        // adds nothing new.
        if (e > 0 && c == cell_path[e - 1]) continue;
        for (const int* it = grid->list_begin(c), *end = grid->list_end(c); it != end; ++it) {
            const int f = *it;
            if (f < 0) break;
            // Marks are sized with the lists; a grid filled by other means
            // gets them on first use.
            if ((size_t)f >= marks.size()) marks.resize((size_t)f + 1, 0u);
            if (marks[(size_t)f] != mark) {
                marks[(size_t)f] = mark;
                candidates[n++] = f;
            }
        }
    }
    *count = n;
}

// ---------------------------------------------------------------------------
// Ray-facet intercept
// ---------------------------------------------------------------------------

void pf_intercept(int* hit, const Facet* facets, Particle* particles, int j, int num_facets,
                  const int* candidates, int count) {
    (void)num_facets;  // no per-facet scratch: each candidate is tested once
    *hit = -1;
    Particle* p = &particles[j];
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};

    int best = -1;
    double best_t = kMaxHitTime;
    for (int idx = 0; idx < count; ++idx) {
        const int f = candidates[idx];
        const Facet& F = facets[f];
        const double* a = F.vertex1;
        const double w[3] = {P[0] - a[0], P[1] - a[1], P[2] - a[2]};
        const double num = -dot3(F.normal, w);
        const double den = dot3(F.normal, V);
        // Start point in the plane, or a path parallel to it: never a hit.
        if (num == 0.0 || den == 0.0) continue;
        const double t = num / den;
        if (t < 0.0) continue;  // behind the particle
        // Only a nearer meeting can change the hit, and a meeting at t at or
        // below the step past the start is the facet the flight starts on.
        // Skipping the triangle test otherwise leaves the choice unchanged.
        if (!(t > 0.0 && t > kMinHitTime && t < best_t)) continue;

        const double* b = F.vertex2;
        const double* cv = F.vertex3;
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double e2[3] = {cv[0] - a[0], cv[1] - a[1], cv[2] - a[2]};
        const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
        const double wq[3] = {Q[0] - a[0], Q[1] - a[1], Q[2] - a[2]};
        const double uu = dot3(e1, e1);
        const double uv = dot3(e1, e2);
        const double vv = dot3(e2, e2);
        const double wu = dot3(wq, e1);
        const double wv = dot3(wq, e2);
        const double D = uv * uv - uu * vv;
        // Coincident or collinear vertices: no area, and s and r below would
        // be infinite or not a number (which the range tests let through).
        // A vertex that is not a number, or products beyond the double
        // range, leave D not finite: no point can be inside such a facet.
        if (D == 0.0 || !std::isfinite(D)) continue;
        // Barycentric parameters along e1 and e2; the triangle is closed.
        const double s = (uv * wv - vv * wu) / D;
        if (s < 0.0 || s > 1.0) continue;
        const double r = (uv * wu - uu * wv) / D;
        if (r < 0.0 || s + r > 1.0) continue;
        // Strictly nearer: of two facets met at the same t the earlier
        // candidate stays the hit.
        best = f;
        best_t = t;
    }

    *hit = best;
    if (best != -1) {
        p->x = P[0] + best_t * V[0];
        p->y = P[1] + best_t * V[1];
        p->z = P[2] + best_t * V[2];
    }
}

}  // extern "C"

int cell_walk(const Particle* particle, const CellGrid* grid, const GridDims* dims,
              int* cell_path) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    const GridCell* cells = grid->cells.data();
    if (grid->cells.empty() || nx <= 0 || ny <= 0 || nz <= 0) return 0;

    // The grid is uniform: origin and widths from cell (0, 0, 0).
    const GridCell& c0 = cells[0];
    const double x0 = c0.x_lo, dx = c0.x_hi - c0.x_lo;
    const double y0 = c0.y_lo, dy = c0.y_hi - c0.y_lo;
    const double z0 = c0.z_lo, dz = c0.z_hi - c0.z_lo;

    double P[3] = {particle->x, particle->y, particle->z};
    const double V[3] = {particle->vx, particle->vy, particle->vz};

    // Start cell; a quotient between -1 and 0 truncates to index 0.
    int i = axis_index(P[0], x0, dx, nx);
    int jj = axis_index(P[1], y0, dy, ny);
    int k = axis_index(P[2], z0, dz, nz);
    // Stored upper bounds of the last cells along x, y and z.
    i = far_face_index(i, nx, P[0], x0, dx, cells[(nx - 1) * ny * nz].x_hi);
    jj = far_face_index(jj, ny, P[1], y0, dy, cells[(ny - 1) * nz].y_hi);
    k = far_face_index(k, nz, P[2], z0, dz, cells[nz - 1].z_hi);
    if (i < 0 || i >= nx || jj < 0 || jj >= ny || k < 0 || k >= nz) return 0;

    int cell = (i * ny + jj) * nz + k;
    const int step_i = ny * nz, step_j = nz;
    {
        const GridCell& g = cells[cell];
        P[0] = clamp_to_cell(P[0], g.x_lo, g.x_hi);
        P[1] = clamp_to_cell(P[1], g.y_lo, g.y_hi);
        P[2] = clamp_to_cell(P[2], g.z_lo, g.z_hi);
    }

    // Index steps towards the cells ahead (0 along an axis the path does
    // not move on); used only to prefetch.
    const int sx = V[0] > 0.0 ? step_i : V[0] < 0.0 ? -step_i : 0;
    const int sy = V[1] > 0.0 ? step_j : V[1] < 0.0 ? -step_j : 0;
    const int sz = V[2] > 0.0 ? 1 : V[2] < 0.0 ? -1 : 0;

    int n = 0;
    for (;;) {
        cell_path[n++] = cell;
        if (n == CELLPATH_LEN) return n;

        const GridCell& g = cells[cell];
        // The next cell is one of the three ahead along the signs of V; a
        // long walk crosses cells far apart in memory, so fetch them early.
        prefetch(cells, cell + sx);
        prefetch(cells, cell + sy);
        prefetch(cells, cell + sz);
        // The six faces in a fixed order; the first that the path crosses at
        // t > 0 with the crossing point in the face's half-open rectangle
        // (lo, hi] is the exit. At an edge or corner the earlier face wins.
        // A zero velocity component never gives an exit along its axis.
        int face = 0;
        double t = 0.0;
        if (exit_time(g.x_hi, P[0], V[0], P[1], V[1], g.y_lo, g.y_hi, P[2], V[2], g.z_lo,
                      g.z_hi, &t))
            face = 1;
        else if (exit_time(g.z_hi, P[2], V[2], P[0], V[0], g.x_lo, g.x_hi, P[1], V[1], g.y_lo,
                           g.y_hi, &t))
            face = 2;
        else if (exit_time(g.z_lo, P[2], V[2], P[0], V[0], g.x_lo, g.x_hi, P[1], V[1], g.y_lo,
                           g.y_hi, &t))
            face = 3;
        else if (exit_time(g.y_hi, P[1], V[1], P[0], V[0], g.x_lo, g.x_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 4;
        else if (exit_time(g.y_lo, P[1], V[1], P[0], V[0], g.x_lo, g.x_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 5;
        else if (exit_time(g.x_lo, P[0], V[0], P[1], V[1], g.y_lo, g.y_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 6;

        if (face == 0) {
            // Nothing changes from here on: every further entry is this cell.
            std::fill(cell_path + n, cell_path + CELLPATH_LEN, cell);
            return CELLPATH_LEN;
        }

        // Just past the face, so that the next cell's tests start inside it.
        const double step = t + kFaceStep;
        P[0] = P[0] + step * V[0];
        P[1] = P[1] + step * V[1];
        P[2] = P[2] + step * V[2];
        switch (face) {
            case 1: if (++i >= nx) return n; cell += step_i; break;
            case 2: if (++k >= nz) return n; cell += 1; break;
            case 3: if (--k < 0) return n; cell -= 1; break;
            case 4: if (++jj >= ny) return n; cell += step_j; break;
            case 5: if (--jj < 0) return n; cell -= step_j; break;
            default: if (--i < 0) return n; cell -= step_i; break;
        }
    }
}
