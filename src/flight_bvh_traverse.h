// The traversal of the flights' hierarchy: the least valid t over the whole
// mesh for one ray and the facets that reach it.
#ifndef ZARN_FLIGHT_BVH_TRAVERSE_H
#define ZARN_FLIGHT_BVH_TRAVERSE_H

#include "flight_bounds.h"

namespace zarn_flight {

// Pending subtrees the traversal's stack holds; the build's depth must stay
// within it (build_flight_scene checks).
constexpr int kStackSize = 256;

// Tests the facets tested on every flight and then searches the hierarchy,
// adding to `r` every facet the intercept would accept at the least t.
void find_nearest(const FlightScene* scene, const double* P, const double* V, Nearest* r);

// Bounded facets up to which a hierarchy is flattened: the slab tests of
// every leaf's box at once cost less than the descent through a few small
// nodes with its ordering and stack.
constexpr int kFlatMaxLeaves = 32;

// Lists the leaves of the scene's hierarchy in the scene's flat table when
// it has at most kFlatMaxLeaves of them (true), else leaves it empty.
bool flatten_flight_scene(FlightScene* scene);

// Constants of a FacetTest held by the flattened scene, one array each.
constexpr int kFlatTestConstants = 16;

// find_nearest on a flattened scene: the same facets at the same least t.
void find_nearest_flat(const FlightScene* scene, const double* P, const double* V, Nearest* r);

}  // namespace zarn_flight

#endif
