// The second engine's search of the flights' hierarchy: the same facets at
// the same least t as the library's descent (flight_bvh_traverse.h), found
// with fewer branches and earlier memory reads on large hierarchies, and a
// ball about the body that births passing it by never descend into.
#ifndef ZARN_FLIGHT_BVH_EAGER_H
#define ZARN_FLIGHT_BVH_EAGER_H

#include <cmath>

#include "exact_order.h"
#include "flight_bounds.h"

namespace zarn_flight {

// Marks, in each node's `spare` slots, the children whose own children are
// all leaves, of eight tests at most, with the code of those tests as a
// leaf's (0 for the others), for find_nearest_eager to fetch them early.
// The descents of the library do not read `spare`. With a runner of
// several threads, in ranges of nodes on them (the same marks).
struct BuildRunner;
void mark_leaf_nodes(FlightScene* scene, const BuildRunner* runner = nullptr);

// A ball about the hierarchy's leaves, for rays that pass it by (most
// births that miss a rounded body): no bounded facet can be met by such a
// ray. `radius2` bounds from above the square of R, the reach: every point
// at which the intercept can accept a bounded facet lies at least the slab
// margin s = kSlabMargin x scale inside the ball of radius R (see
// bound_leaves); `useful` says whether the ball is tighter than the box of
// the leaves (a rounded body) and so worth its test before the descent.
struct LeafBall {
    double centre[3] = {0.0, 0.0, 0.0};
    double radius2 = 0.0;
    bool useful = false;
};

// The ball of a scene's hierarchy (not useful when it has no nodes); with a
// runner of several threads, its reach is found in ranges of nodes on them
// (maxima of magnitudes: the same ball).
LeafBall bound_leaves(const FlightScene* scene, const BuildRunner* runner = nullptr);

// Whether the ray from P along V (a ray the scene accepts, ray_is_eligible)
// certainly meets no bounded facet: it passes the ball by. Why this never
// passes over a facet the intercept accepts:
//  - the computed point Q at which the intercept accepts a bounded facet
//    has |Q - C| <= R - s, and R >= s;
//  - Q is P + t V rounded twice per coordinate, each coordinate below 4
//    scale in size, so the exact line passes within 2e-15 scale of Q and its
//    least distance d from C is below R - s / 2: d^2 < R^2 - 0.75 s^2 =
//    R^2 - 7.5e-11 scale^2;
//  - the least distance is computed with w = C - P (|w| <= 5.2 scale) and
//    the direction u = V / max |V_d| (its largest component 1, each
//    rounded once), as d^2 |u|^2 = |w|^2 |u|^2 - (w.u)^2 when w.u > 0
//    (else d^2 = |w|^2), against radius2 |u|^2: each
//    term is below 81 scale^2 (|u|^2 <= 3) and every rounding (w, u, the
//    dot products, the products and the difference) adds under 400 ulps of
//    it, 7.2e-12 scale^2 in all, far below the 7.5e-11 |u|^2 above;
//  - so on a hit the computed distance squared is below R^2, and the ray is
//    passed over only when it is above radius2 >= R^2.
ZARN_ALWAYS_INLINE bool ray_misses_ball(const LeafBall& ball, const double* P,
                                        const double* V) {
    const double w[3] = {ball.centre[0] - P[0], ball.centre[1] - P[1], ball.centre[2] - P[2]};
    const double m = std::fmax(std::fabs(V[0]), std::fmax(std::fabs(V[1]), std::fabs(V[2])));
    const double u[3] = {V[0] / m, V[1] / m, V[2] / m};
    const double ww = dot3(w, w);
    const double wu = dot3(w, u);
    if (!(wu > 0.0)) return ww > ball.radius2;
    const double uu = dot3(u, u);
    return ww * uu - wu * wu > ball.radius2 * uu;
}

// find_nearest for the second engine, the same facets at the same least t:
// on a hierarchy of eight children a node the leaves a node's box test
// enters are tested at once, each test carried to its end and decided by
// one branch, with both of its cache lines fetched together, and the tests
// below a node of leaves fetched while that node is read (on a hierarchy
// far beyond the nearest caches the tests then wait for fewer memory
// accesses in turn). With a ball (of this scene: bound_leaves), a ray that
// passes it by has only the facets tested on every flight tested. Four
// children a node: find_nearest, and no ball.
void find_nearest_eager(const FlightScene* scene, const LeafBall* ball, const double* P,
                        const double* V, Nearest* r);

}  // namespace zarn_flight

#endif
