// Construction of the flights' bounding-volume hierarchy over the bounded
// facets: nodes of four or eight children (BvhNode8), split by the
// surface-area heuristic and, below a fixed depth, at the median.
#ifndef ZARN_FLIGHT_BVH_BUILD_H
#define ZARN_FLIGHT_BVH_BUILD_H

#include <vector>

#include "flight.h"

namespace zarn_flight {

// Facets per leaf of the hierarchy (at most 8 by the child encoding).
constexpr int kLeafSize = 1;
// Bounded facets from which the hierarchy has eight children a node: fewer
// levels to descend, each a little dearer. A small hierarchy stays in the
// nearest cache, where four children a node are quicker.
constexpr int kWideFrom = 256;

// One bounded facet as the build sorts it.
struct Item {
    double lo[3], hi[3], centre[3];
    int test;   // its rank among the bounded facets, in facet order
    int facet;  // index into the facet table
};

// The items, not zeroed when the list is sized (the threads that classify
// the facets write each item first).
using ItemList = std::vector<Item, DefaultInitAllocator<Item>>;

// Threads the build may use: run(ctx, count, body, data) calls body(data, k)
// once for every k in [0, count), in any order and on any threads, and
// returns when all have returned. A body catches its own failures.
struct BuildRunner {
    void (*run)(void* ctx, int count, void (*body)(void* data, int k), void* data) = nullptr;
    void* ctx = nullptr;
    int threads = 1;
};

// Fills the scene's nodes, tests and test_facets from `items` (reordered in
// place), each test as classify_facet gives it for the item's facet of
// `facets` at `scale` (copied from `bounded`, the tests by the items' rank,
// when given; computed again otherwise), with children of `width` (4 or 8)
// a node
// and boxes grown by `slab` (mesh units) before they are rounded outwards to
// floats. Returns the number of levels of inner nodes below the root.
// With a runner of several threads the subtrees below the top levels are
// built side by side: the same nodes, tests and order as on one thread.
int build_bvh(ItemList& items, const Facet* facets, double scale,
              const std::vector<FacetTest>* bounded, double slab, int width, FlightScene* scene,
              const BuildRunner* runner = nullptr);

}  // namespace zarn_flight

#endif
