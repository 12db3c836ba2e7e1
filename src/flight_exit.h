// Flights that leave a facet: per-facet certificates, built once, that a
// particle re-emitted from a facet meets nothing but that facet itself and
// the facets tested on every flight.
#ifndef ZARN_FLIGHT_EXIT_H
#define ZARN_FLIGHT_EXIT_H

#include <cfloat>
#include <cmath>

#include "exact_order.h"
#include "flight_bounds.h"

namespace zarn_flight {

// The most facets a mesh may have for its certificates to save time: beyond
// it each facet is left about once a sample, so its certificate is out of
// the cache when read while the hierarchy's nodes near the facet are still
// warm from the flight that arrived (measured on spheres of 82k-1.3M
// facets: loops 0.06-0.25 s slower with certificates).
constexpr int kExitCertificateMaxFacets = 40000;

// Builds the certificates of the scene's facets (see flight_exit.cpp);
// leaves them empty on small meshes, where the hierarchy is as quick,
// unless `any_size` (a scene whose hierarchy is flattened, where a
// certificate is still quicker). `slabs`: the neighbour search passes over
// the hierarchy's nodes by tight slabs as well as by their boxes (the same
// certificates, found faster on large meshes; false only to compare the two).
void build_exit_certificates(FlightScene* scene, const Facet* facets, int num_facets,
                             double scale, bool slabs = true, bool any_size = false);

// The share of the scene's bounded facets that get a certificate, estimated
// from every `stride`-th of them in leaf order (about 1/stride of the
// build's work, without its slabs; at least 64 facets, all on smaller
// meshes): where few would get one, the build costs time for nothing (tiled
// flat faces: too many coplanar neighbours; open or concave surfaces:
// neighbours in front of the plane). `any_size` as for the build: 0 where
// the build would leave them empty.
double exit_certificate_share(const FlightScene* scene, const Facet* facets, double scale,
                              int stride, bool any_size = false);

// Whether facet `from`'s certificate holds for this flight; if so, r holds
// the exact tests of `from` itself and of the facets tested on every
// flight, which is what the whole mesh gives (see build_exit_certificates).
ZARN_ALWAYS_INLINE bool leave_facet(const FlightScene* scene, int from, const double* P,
                                    const double* V, Nearest* r) {
    if (from < 0 || (size_t)from >= scene->exit_floor.size()) return false;
    const double floor = scene->exit_floor[(size_t)from];
    if (!(floor == floor)) return false;  // no certificate
    const int q = scene->exit_test[(size_t)from];
    const FacetTest& T = scene->tests[(size_t)q];
    const double w[3] = {P[0] - T.a[0], P[1] - T.a[1], P[2] - T.a[2]};
    if (!(dot3(T.n, w) >= floor)) return false;
    // n . V positive beyond the rounding of the dot product itself.
    const double nv = dot3(T.n, V);
    const double size =
        std::fabs(T.n[0] * V[0]) + std::fabs(T.n[1] * V[1]) + std::fabs(T.n[2] * V[2]);
    if (!(nv > 4.0 * kEps * size)) return false;
    const float* pl = scene->exit_planes.data();
    double least = DBL_MAX;
    for (int k = scene->exit_start[(size_t)from], e = scene->exit_start[(size_t)from + 1];
         k < e; ++k) {
        const float* u = pl + 4 * (size_t)k;
        const double d = (double)u[3] - (((double)u[0] * P[0] + (double)u[1] * P[1]) +
                                         (double)u[2] * P[2]);
        least = min_of(least, d);
    }
    const double L1 = std::fabs(V[0]) + std::fabs(V[1]) + std::fabs(V[2]);
    if (!((least - scene->exit_clear[(size_t)from]) * nv > scene->exit_rise[(size_t)from] * L1))
        return false;
    for (size_t k = 0; k < scene->always.size(); ++k)
        test_facet(scene->always[k], &scene->always_facets[k], P, V, r);
    test_facet(T, &scene->test_facets[(size_t)q], P, V, r);
    return true;
}

}  // namespace zarn_flight

#endif
