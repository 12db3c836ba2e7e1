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

}  // namespace zarn_flight

#endif
