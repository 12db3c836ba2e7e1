// Helpers of the tests that compare the engine's searches of its hierarchy
// with one another and with the intercept over every facet: the set-up of a
// facet table, the hard points of a facet to aim rays at, and the facets a
// search found, in an order that does not depend on the search.
#ifndef ZARN_FLIGHT_RAYS_H
#define ZARN_FLIGHT_RAYS_H

#include <algorithm>
#include <utility>
#include <vector>

#include "engine.h"

namespace flight_rays {

inline EngineSetup setup_of(std::vector<Facet> facets) {
    EngineSetup s;
    build_engine_setup(&s, std::move(facets));
    return s;
}

// A point of the mesh's hard places: a vertex, the middle of an edge or
// a dyadic point of an edge of one of its facets, or its centroid.
inline void hard_point(const Facet& F, int kind, double lambda, double* X) {
    const double* v[3] = {F.vertex1, F.vertex2, F.vertex3};
    for (int d = 0; d < 3; ++d) {
        switch (kind) {
            case 0: X[d] = v[0][d]; break;
            case 1: X[d] = 0.5 * (v[0][d] + v[1][d]); break;
            case 2: X[d] = v[1][d] + lambda * (v[2][d] - v[1][d]); break;
            default: X[d] = (v[0][d] + v[1][d] + v[2][d]) / 3.0; break;
        }
    }
}

// The facets at the least t, as a sorted list, with the least t and the
// overflow flag.
struct Found {
    double best;
    bool overflow;
    std::vector<int> ties;
};
inline Found sorted(const zarn_flight::Nearest& r) {
    Found f{r.best, r.overflow, std::vector<int>(r.ties, r.ties + r.count)};
    std::sort(f.ties.begin(), f.ties.end());
    return f;
}

}  // namespace flight_rays

#endif
