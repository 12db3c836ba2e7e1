// What the flights know of each facet before any ray is cast: the
// intercept's constants of the facet (FacetTest), the box beyond which the
// intercept can never accept it, the exact test itself, and the range of
// rays for which those boxes hold. Shared by the hierarchy's build and
// traversal, the exit certificates and the dispatch (flight.cpp).
#ifndef ZARN_FLIGHT_BOUNDS_H
#define ZARN_FLIGHT_BOUNDS_H

#include <cfloat>
#include <cmath>

#include "exact_order.h"
#include "flight.h"

namespace zarn_flight {

// The intercept's bounds on the time parameter of a hit.
constexpr double kMinHitTime = ZARN_MIN_HIT_TIME;
constexpr double kMaxHitTime = ZARN_MAX_HIT_TIME;

constexpr double kEps = DBL_EPSILON;

// Coordinates (mesh length unit) whose largest magnitude lies outside this
// range get no flight scene: the margins below are relative to it, and the
// single-precision box test needs it within float range with room to spare.
constexpr double kMinScale = 1e-10;
constexpr double kMaxScale = 1e15;
// Velocity components (m/s) above this take the plain steps; components
// below the least one are taken as that (with their sign, + for 0) in the
// box test only: over t < 1e6 such a component moves the particle by less
// than 1e-24, far inside every box margin.
constexpr double kMaxSpeed = 1e30;
constexpr double kMinSpeed = 1e-30;
// A position farther than this multiple of the scale from the origin takes
// the plain steps (every birth and every hit lies within the scale).
constexpr double kMaxPositionScale = 2.0;

// Margin of the single-precision box test, relative to the scale: the float
// rounding of the ray and of the slab products is below 1e-6 of it.
constexpr double kSlabMargin = 1e-5;

// Facets tested on every flight; a mesh with more of them gets no fast
// flights (each would cost a test per flight).
constexpr int kMaxAlways = 64;
// Facets met at exactly the same least t that are tracked; a flight with
// more takes the plain steps.
constexpr int kMaxTies = 16;

enum class FacetKind { kNever, kBounded, kAlways };

// The intercept's constants of a facet (the test classify_facet gives it,
// without the box).
inline void fill_facet_test(const Facet& F, FacetTest* T) {
    const double* a = F.vertex1;
    const double* b = F.vertex2;
    const double* c = F.vertex3;
    for (int d = 0; d < 3; ++d) {
        T->a[d] = a[d];
        T->n[d] = F.normal[d];
        T->e1[d] = b[d] - a[d];
        T->e2[d] = c[d] - a[d];
    }
    T->uu = dot3(T->e1, T->e1);
    T->uv = dot3(T->e1, T->e2);
    T->vv = dot3(T->e2, T->e2);
    T->D = T->uv * T->uv - T->uu * T->vv;
}

// The intercept's constants of a facet and, for a bounded one, the box that
// holds every point at which the intercept can accept it.
FacetKind classify_facet(const Facet& F, double scale, FacetTest* T, double* lo, double* hi);

struct Nearest {
    double best = kMaxHitTime;
    int count = 0;
    bool overflow = false;
    int ties[kMaxTies];
};

// The intercept's test of one facet, with its expressions in its order; the
// checks that only reject are taken first where that cannot change the
// outcome. A facet met at the current best t is kept as well (a tie).
// `facet` points at the facet's index, read only when the facet is met.
ZARN_ALWAYS_INLINE void test_facet(const FacetTest& T, const int* facet, const double* P,
                                   const double* V, Nearest* r) {
    const double den = dot3(T.n, V);
    if (den == 0.0) return;  // parallel to the plane
    const double w[3] = {P[0] - T.a[0], P[1] - T.a[1], P[2] - T.a[2]};
    const double num = -dot3(T.n, w);
    if (num == 0.0) return;  // start point in the plane
    // Of opposite signs, num / den is negative (or zero, by underflow) and
    // fails the tests below: the plane is behind the particle. The division
    // is skipped.
    if ((num > 0.0) != (den > 0.0)) return;
    const double t = num / den;
    if (t < 0.0) return;
    if (!(t > 0.0 && t > kMinHitTime && t < kMaxHitTime && t <= r->best)) return;
    const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
    const double wq[3] = {Q[0] - T.a[0], Q[1] - T.a[1], Q[2] - T.a[2]};
    const double wu = dot3(wq, T.e1);
    const double wv = dot3(wq, T.e2);
    // Both parameters first, so that their divisions overlap; r is only
    // read when s passes, as in the intercept.
    const double s = (T.uv * wv - T.vv * wu) / T.D;
    const double rr = (T.uv * wu - T.uu * wv) / T.D;
    if (s < 0.0 || s > 1.0) return;
    if (rr < 0.0 || s + rr > 1.0) return;
    if (t < r->best) {
        r->best = t;
        r->count = 0;
        r->overflow = false;
    }
    if (r->count < kMaxTies)
        r->ties[r->count++] = *facet;
    else
        r->overflow = true;
}

// Whether the hierarchy's bounds hold for a ray from P with velocity V.
ZARN_ALWAYS_INLINE bool eligible(const FlightScene* scene, const double* P, const double* V) {
    if (!scene->enabled) return false;
    const double reach = kMaxPositionScale * scene->scale;
    bool moving = false;
    for (int d = 0; d < 3; ++d) {
        if (!(std::fabs(P[d]) <= reach)) return false;  // also not a number
        if (!(std::fabs(V[d]) <= kMaxSpeed)) return false;
        moving = moving || V[d] != 0.0;
    }
    return moving;
}

// eligible() with every check taken at once, without a branch each: the
// same answer, for the births on small meshes, whose checks are not
// predictable one by one and whose few facets cost less than the branches.
ZARN_ALWAYS_INLINE bool eligible_at_once(const FlightScene* scene, const double* P,
                                         const double* V) {
    const double reach = kMaxPositionScale * scene->scale;
    const bool within = (std::fabs(P[0]) <= reach) & (std::fabs(P[1]) <= reach) &
                        (std::fabs(P[2]) <= reach) & (std::fabs(V[0]) <= kMaxSpeed) &
                        (std::fabs(V[1]) <= kMaxSpeed) & (std::fabs(V[2]) <= kMaxSpeed);
    const bool moving = (V[0] != 0.0) | (V[1] != 0.0) | (V[2] != 0.0);
    return within & moving & scene->enabled;
}

}  // namespace zarn_flight

#endif
