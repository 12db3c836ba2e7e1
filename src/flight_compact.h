// A compact copy of the flights' hierarchy for the second engine: each
// eight-wide node's child boxes quantized to 8 bits per bound relative to
// the node's own box, rounded outwards, so that a node fills two cache
// lines instead of four (half the hierarchy's bytes, which on meshes of
// tens of thousands of facets no longer fit the second-level cache).
//
// Why the search finds the same facets at the same least t as the
// hierarchy it was made from (find_nearest):
//  - every decoded bound is a float computed as origin + (float)q * step,
//    and q is chosen so that the decoded low bound is at or below the
//    node's float low bound and the decoded high bound at or above its high
//    bound: each decoded box holds the box it replaces;
//  - the slab test is the descent's, operation for operation, on the same
//    single-precision ray. IEEE rounding is monotone, so a lower near bound
//    (a higher one for a ray running towards -) gives an entry t no later
//    and a wider far bound an exit t no earlier: a child the descent enters
//    is entered here, at an entry t no later, and a pending child is passed
//    over only when its entry t lies beyond the best t, which it then does
//    in the descent as well;
//  - so every facet the intercept accepts at the final least t is tested
//    (flight_bounds.cpp: the float boxes hold every such facet), and each
//    tested facet is tested once, with the same exact double test. The
//    boxes entered beyond those only add tests of facets whose t is larger
//    or not valid: the least t, the set of facets met at it (kept up to
//    kMaxTies, more raising the overflow flag) and so the engine's hit,
//    the lowest index of that set, are those of the descent.
#ifndef ZARN_FLIGHT_COMPACT_H
#define ZARN_FLIGHT_COMPACT_H

#include <cstdint>
#include <vector>

#include "flight.h"
#include "flight_bounds.h"

namespace zarn_flight {

// Levels of the quantized bounds: q in [0, kCompactLevels].
constexpr int kCompactLevels = 255;

// One node of eight children, two cache lines. Child box k along axis d
// spans [origin[d] + q[d][0][k] * step[d], origin[d] + q[d][1][k] * step[d]]
// (each product and sum rounded to float as written). `child` as in
// BvhNode8; slots whose bit in `used` is clear are empty and never entered.
struct alignas(64) CompactNode {
    float origin[3];
    float step[3];
    int child[kBvhWidth];
    std::uint32_t used;
    std::uint32_t spare;
    std::uint8_t q[3][2][kBvhWidth];
    std::uint8_t pad[16];
};
static_assert(sizeof(CompactNode) == 128, "a compact node fills two cache lines");

// The decoded bound of level q, as the search computes it.
inline float compact_bound(float origin, float step, int q) {
    return origin + (float)q * step;
}

// The compact copy of the scene's hierarchy (node for node, the same child
// codes) when its nodes are eight wide and it is not flattened; else clears
// `nodes` and returns false.
bool build_compact_nodes(const FlightScene& scene, std::vector<CompactNode>* nodes);

// find_nearest on the compact copy: the scene's facets tested on every
// flight, then the compact hierarchy over the scene's tests. The same
// least t and the same set of facets at it (see the top of this file).
void find_nearest_compact(const FlightScene* scene, const std::vector<CompactNode>& nodes,
                          const double* P, const double* V, Nearest* r);

}  // namespace zarn_flight

#endif
