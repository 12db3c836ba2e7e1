// Births on the convex hull: the inflow table of a free stream over the
// hull's facets and species, and the draw of one birth from it.
#include "hull_births.h"

#include <algorithm>
#include <cmath>

#include "constants.h"
#include "exact_order.h"
#include "rand_draws.h"

namespace {

constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kTwoSqrtPi = 3.5449077018110318;

// A bulk velocity component (m/s) across a facet at or below this is no
// drift: the normal speed ratio is then drawn without acceptance-rejection,
// as on the box faces.
constexpr double kNoDriftSpeed = 1e-6;
// Candidates of the acceptance-rejection; the last is taken untested so that
// a birth always ends (with the ranges used the acceptance rate is above
// 12 % for every S, so the cut is never reached in practice).
constexpr int kMaxCandidates = 1000;
// Half-width of the candidate range about the drift, in speed ratios, and
// the reach of the range beyond 0 for a facet facing away from the flow,
// as a multiple of 1/|S| (the density's scale there is 1/(2|S|)).
constexpr double kHalfWidth = 3.0;
constexpr double kOpposedReach = 10.0;
// Distance of a birth's start point from the hull facet's plane: a 1e-7
// part of the hull's extent, and at least 2^16 units in the last place of
// its largest coordinate (a small body far from the origin), so that the
// start is off the plane whatever the rounding of the drawn point. It may
// be large: the line of flight only reaches back through empty space.
constexpr double kStandoff = 1e-7;
constexpr double kStandoffUlps = 65536.0;
// Least flight time (mesh unit per m/s) from the start point to the hull:
// well above the intercept's least hit time.
constexpr double kMinStartTime = 1000.0 * ZARN_MIN_HIT_TIME;

inline double draw(rk_generator* state) { return runi_inline(state); }

// A deviate in (0, 1]: 0 is drawn again, so that sqrt(-ln u) stays finite.
inline double draw_nonzero(rk_generator* state) {
    double u = draw(state);
    while (u == 0.0) u = draw(state);
    return u;
}

inline void cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Unit tangents of a unit normal n: t1 is n crossed with the coordinate
// axis least aligned with n (never nearly parallel to it), t2 = n x t1, so
// that t1 x t2 = n.
void facet_tangents(const double* n, double* t1, double* t2) {
    int axis = 0;
    if (std::fabs(n[1]) < std::fabs(n[axis])) axis = 1;
    if (std::fabs(n[2]) < std::fabs(n[axis])) axis = 2;
    double e[3] = {0.0, 0.0, 0.0};
    e[axis] = 1.0;
    double t[3];
    cross3(n, e, t);
    const double len = std::sqrt(dot3(t, t));
    for (int c = 0; c < 3; ++c) t1[c] = t[c] / len;
    cross3(n, t1, t2);
}

// Normal speed ratio w >= 0 with density proportional to w exp(-(w - S)^2).
double draw_normal_ratio(double S, rk_generator* state) {
    double lo, hi;
    if (S >= 0.0) {
        lo = std::max(0.0, S - kHalfWidth);
        hi = S + kHalfWidth;
    } else {
        lo = 0.0;
        hi = std::min(kHalfWidth, kOpposedReach / -S);
    }
    const double width = hi - lo;
    // The density's maximum lies at w = A / 2, A = S + sqrt(S^2 + 2); for
    // S < 0 the same A as 2 / (sqrt(S^2 + 2) - S), free of cancellation.
    const double root = std::sqrt(S * S + 2.0);
    const double A = S >= 0.0 ? S + root : 2.0 / (root - S);
    const double peak = 0.5 * (1.0 + S * (S - root));
    double w = lo;
    for (int candidate = 1;; ++candidate) {
        w = width * draw(state) + lo;
        if (candidate == kMaxCandidates) break;
        const double y = w - S;
        // Density at w over its maximum.
        const double r = (2.0 * w / A) * std::exp(peak - y * y);
        if (!(draw(state) > r)) break;
    }
    return w;
}

}  // namespace

HullSurface build_hull_surface(const ConvexHull& hull) {
    HullSurface surface;
    if (!hull.solid || hull.facets.empty()) {
        surface.message = hull.message.empty() ? "the hull encloses no volume" : hull.message;
        return surface;
    }
    double extent = 0.0, largest = 0.0;
    for (int c = 0; c < 3; ++c) {
        extent = std::max(extent, hull.upper[c] - hull.lower[c]);
        largest =
            std::max(largest, std::max(std::fabs(hull.lower[c]), std::fabs(hull.upper[c])));
    }
    // One unit in the last place of the largest coordinate is at most
    // largest * 2^-52.
    const double ulp = largest * 2.220446049250313e-16;
    surface.standoff = std::max(kStandoff * extent, kStandoffUlps * ulp);
    surface.facets.resize(hull.facets.size());
    for (size_t f = 0; f < hull.facets.size(); ++f) {
        const HullFacet& h = hull.facets[f];
        HullSurfaceFacet& b = surface.facets[f];
        for (int c = 0; c < 3; ++c) {
            b.origin[c] = h.vertex[0][c];
            b.edge1[c] = h.vertex[1][c] - h.vertex[0][c];
            b.edge2[c] = h.vertex[2][c] - h.vertex[0][c];
            b.inward[c] = -h.normal[c];
        }
        facet_tangents(b.inward, b.tangent1, b.tangent2);
        b.area = h.area;
    }
    surface.solid = true;
    return surface;
}

HullBirths build_hull_births(const HullSurface* surface, const double* bulk_velocity, double Ta,
                             const double* species_mass, const double* fractions,
                             int num_species, double number_density) {
    HullBirths t;
    if (!surface->solid || surface->facets.empty()) {
        t.message = surface->message.empty() ? "the hull encloses no volume" : surface->message;
        return t;
    }
    t.surface = surface;
    t.num_species = num_species;
    for (int c = 0; c < 3; ++c) t.bulk_velocity[c] = bulk_velocity[c];
    t.thermal_speed.resize((size_t)num_species);
    for (int s = 0; s < num_species; ++s)
        t.thermal_speed[(size_t)s] = std::sqrt((Ta * ZARN_TWO_KB) / species_mass[s]);

    const size_t nf = surface->facets.size();
    const size_t pairs = nf * (size_t)num_species;
    t.drift.resize(nf);
    // The running sum of the pairs' inflow, kept as the cumulative table
    // and divided by the total once it is known.
    t.cumulative.resize(pairs);
    double total = 0.0;
    for (size_t f = 0; f < nf; ++f) {
        const HullSurfaceFacet& b = surface->facets[f];
        HullFacetDrift& d = t.drift[f];
        d.normal = dot3(bulk_velocity, b.inward);
        d.tangent1 = dot3(bulk_velocity, b.tangent1);
        d.tangent2 = dot3(bulk_velocity, b.tangent2);
        for (int s = 0; s < num_species; ++s) {
            const double c = t.thermal_speed[(size_t)s];
            const double S = d.normal / c;
            const double G = c * (fractions[s] * number_density) * b.area;
            double flux = (std::erfc(-S) * (S * kSqrtPi) + std::exp(-(S * S))) * G / kTwoSqrtPi;
            // The two terms nearly cancel on a facet facing far away from
            // the flow; a result rounded below 0 is a flux of 0.
            if (flux < 0.0) flux = 0.0;
            const size_t k = f * (size_t)num_species + (size_t)s;
            if (flux > 0.0) t.last_pair = (int)k;
            total = total + flux;
            t.cumulative[k] = total;
        }
    }
    t.total_flux = total;
    t.total_flux_per_density = total / number_density;
    if (!(total > 0.0) || !std::isfinite(total)) {
        t.message = "the free stream brings no molecules through the hull (total inflow " +
                    std::to_string(total) + " per second)";
        t.cumulative.clear();
        return t;
    }
    // Shares of the running sum: they never decrease and the last is 1.
    for (size_t k = 0; k < pairs; ++k) t.cumulative[k] = t.cumulative[k] / total;
    t.guide.resize(pairs);
    size_t k = 0;
    for (size_t i = 0; i < pairs; ++i) {
        const double at = (double)i / (double)pairs;
        while (k + 1 < pairs && !(t.cumulative[k] > at)) ++k;
        t.guide[i] = (int)k;
    }
    t.usable = true;
    return t;
}

double hull_pair_inflow(const HullBirths* t, int k) {
    const double below = k > 0 ? t->cumulative[(size_t)k - 1] : 0.0;
    return (t->cumulative[(size_t)k] - below) * t->total_flux;
}

void draw_facet_velocity(const HullBirths* t, int facet, int species, rk_generator* state,
                         double* v) {
    const HullSurfaceFacet& b = t->surface->facets[(size_t)facet];
    const HullFacetDrift& d = t->drift[(size_t)facet];
    const double c = t->thermal_speed[(size_t)species];
    const double theta = kTwoPi * draw(state);
    double w;
    if (std::fabs(d.normal) > kNoDriftSpeed) {
        w = draw_normal_ratio(d.normal / c, state);
    } else {
        // No drift: w = sqrt(-ln u) has the density 2 w exp(-w^2).
        w = std::sqrt(-std::log(draw_nonzero(state)));
    }
    // A Box-Muller pair: normal deviates of standard deviation c / sqrt(2)
    // about the bulk velocity's tangential components.
    const double rho = std::sqrt(-std::log(draw_nonzero(state)));
    const double vn = w * c;
    const double vt1 = c * rho * std::cos(theta) + d.tangent1;
    const double vt2 = rho * c * std::sin(theta) + d.tangent2;
    for (int k = 0; k < 3; ++k)
        v[k] = (vn * b.inward[k] + vt1 * b.tangent1[k]) + vt2 * b.tangent2[k];
}

void draw_hull_birth(const HullBirths* t, rk_generator* state, Particle* particle, int* species,
                     int* facet) {
    // The pair: the least k with u < cumulative[k], searched from the guide
    // entry of u (which may be one off through the rounding of u * pairs).
    const int pairs = (int)t->cumulative.size();
    const double u = draw(state);
    int k;
    if (!(u < t->cumulative[(size_t)pairs - 1])) {
        k = t->last_pair;  // u = 1: the last pair that can be drawn
    } else {
        int i = (int)(u * (double)pairs);
        if (i >= pairs) i = pairs - 1;
        k = t->guide[(size_t)i];
        while (k > 0 && u < t->cumulative[(size_t)k - 1]) --k;
        while (!(u < t->cumulative[(size_t)k])) ++k;
    }
    const int f = k / t->num_species;
    const int s = k % t->num_species;

    // A uniform point on the triangle: (u1, u2) uniform on the unit square,
    // folded onto the half below the diagonal.
    double u1 = draw(state);
    double u2 = draw(state);
    if (u1 + u2 > 1.0) {
        u1 = 1.0 - u1;
        u2 = 1.0 - u2;
    }
    const HullSurfaceFacet& b = t->surface->facets[(size_t)f];
    double p[3];
    for (int c = 0; c < 3; ++c) p[c] = b.origin[c] + (u1 * b.edge1[c] + u2 * b.edge2[c]);

    double v[3];
    draw_facet_velocity(t, f, s, state, v);

    // Back along the line of flight to a start outside the hull: nothing of
    // the body lies between (it is inside the hull), so the flight meets
    // what it would have met from the drawn point on. A grazing particle
    // (no speed into the hull) starts at the point itself.
    const double vn = dot3(v, b.inward);
    double back = 0.0;
    if (vn > 0.0) back = std::max(t->surface->standoff / vn, kMinStartTime);
    particle->x = p[0] - back * v[0];
    particle->y = p[1] - back * v[1];
    particle->z = p[2] - back * v[2];
    particle->vx = v[0];
    particle->vy = v[1];
    particle->vz = v[2];
    *species = s;
    if (facet) *facet = f;
}
