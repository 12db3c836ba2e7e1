// Flights that leave a facet: per-facet certificates, built once, that a
// particle re-emitted from a facet meets nothing but that facet itself and
// the facets tested on every flight.
#ifndef ZARN_FLIGHT_EXIT_H
#define ZARN_FLIGHT_EXIT_H

#include <atomic>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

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

// The certificate of one facet packed into two cache lines, for flights
// that fetch it as soon as the facet is hit (the second engine): the
// facet's first vertex and stored normal (bit copies of its bounded test),
// the clearance and rise rounded up to floats (a stricter condition), and
// the first four neighbour planes; planes beyond the fourth, rare on
// smooth surfaces, lie in ExitTable::more from 4 * more on.
struct alignas(64) ExitRecord {
    double a[3];
    double n[3];
    float rise, clear;
    int count;  // neighbour planes; -1: no certificate
    int more;
    float plane[4][4];
};
static_assert(sizeof(ExitRecord) == 128, "an exit record fills two cache lines");

class ExitBuilder;
struct ExitTable {
    std::vector<ExitRecord> records;  // one per facet, or none
    std::vector<float> more;
    // Certificates built when first needed (prepare_exit_records): per
    // facet whether its record is built, and what it is built from; both
    // null when every record was packed up front.
    std::unique_ptr<std::atomic<unsigned char>[]> state;  // per group of facets
    std::vector<int> group_of;  // per facet its group, or -1 (never a certificate)
    std::shared_ptr<const ExitBuilder> builder;
};
constexpr unsigned char kExitUnbuilt = 0, kExitBuilding = 1, kExitReady = 2;

// A table whose certificates are built when a particle first leaves their
// facet (build_exit_record), with what they are built from prepared now
// (the boxes' growths, the slabs, the facets' own planes: about a fifth of
// a whole build). Returns the share of facets that get one, from every
// `stride`-th facet in leaf order as exit_certificate_share estimates it
// (0, with an empty table, where build_exit_certificates would build none).
// Each facet's certificate is build_exit_certificates' one, so flights
// take the same values whichever facets have been built, and when.
double prepare_exit_records(const FlightScene* scene, const Facet* facets, int num_facets,
                            double scale, int stride, bool any_size, ExitTable* table);

// Certificates built when needed are built for this many consecutive
// facets of the hierarchy's leaf order at once (one state per group).
constexpr int kExitGroupTests = 32;

// Builds the records of the group of `facet` unless another thread is
// building them (a flight then asks the hierarchy); true when its record
// is ready.
bool build_exit_record(const ExitTable& table, int facet);

// Whether facet f's record can be read: packed up front, built, or built
// now.
ZARN_ALWAYS_INLINE bool exit_record_ready(const ExitTable& table, int f) {
    if (!table.state) return true;
    const int q = table.group_of[(size_t)f];
    if (q < 0 || table.state[(size_t)q].load(std::memory_order_acquire) == kExitReady)
        return true;
    return build_exit_record(table, f);
}

// Packs the scene's certificates (build_exit_certificates) by facet; an
// empty table when the scene has none.
void pack_exit_records(const FlightScene* scene, ExitTable* table);

// Whether the packed certificate of facet `from` holds for this flight; if
// so, r holds the exact tests of the facets tested on every flight, which
// is what the whole mesh gives. The certificate's conditions are those of
// leave_facet with the particle required to start in front of the facet's
// plane (n . (P - a) > 0 as the intercept computes it; a re-emitted
// particle is lifted off the surface): with n . V > 0 the intercept's test
// of the facet itself then meets a numerator and a denominator of opposite
// signs and rejects it, so it is not run.
ZARN_ALWAYS_INLINE bool leave_record(const ExitTable& table, const FlightScene* scene, int from,
                                     const double* P, const double* V, Nearest* r) {
    const ExitRecord& R = table.records[(size_t)from];
    if (R.count < 0) return false;
    const double w[3] = {P[0] - R.a[0], P[1] - R.a[1], P[2] - R.a[2]};
    if (!(dot3(R.n, w) > 0.0)) return false;
    const double nv = dot3(R.n, V);
    const double size =
        std::fabs(R.n[0] * V[0]) + std::fabs(R.n[1] * V[1]) + std::fabs(R.n[2] * V[2]);
    if (!(nv > 4.0 * kEps * size)) return false;
    double least = DBL_MAX;
    const int inline_planes = R.count < 4 ? R.count : 4;
    for (int k = 0; k < inline_planes; ++k) {
        const float* u = R.plane[k];
        const double d = (double)u[3] - (((double)u[0] * P[0] + (double)u[1] * P[1]) +
                                         (double)u[2] * P[2]);
        least = min_of(least, d);
    }
    for (int k = 4; k < R.count; ++k) {
        const float* u = table.more.data() + 4 * ((size_t)R.more + (size_t)(k - 4));
        const double d = (double)u[3] - (((double)u[0] * P[0] + (double)u[1] * P[1]) +
                                         (double)u[2] * P[2]);
        least = min_of(least, d);
    }
    const double L1 = std::fabs(V[0]) + std::fabs(V[1]) + std::fabs(V[2]);
    if (!((least - (double)R.clear) * nv > (double)R.rise * L1)) return false;
    for (size_t k = 0; k < scene->always.size(); ++k)
        test_facet(scene->always[k], &scene->always_facets[k], P, V, r);
    return true;
}

}  // namespace zarn_flight

#endif
