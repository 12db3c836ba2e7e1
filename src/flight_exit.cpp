// The exit certificates of the facets (see flight_exit.h).
#include "flight_exit.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "batch_guard.h"
#include "flight_replay.h"

namespace zarn_flight {
namespace {

// Leaving a facet
//
// A re-emitted particle leaves facet f from a point P on it (the intercept
// put it on the plane through f's first vertex a with f's stored normal n),
// with a velocity V on the side n points to. On a convex part of a body no
// facet can stop it, but the hierarchy has to find that out by visiting
// every box the ray starts in: about ten nodes and a dozen facet tests,
// more than any other flight. A certificate built once per facet decides
// it in a few dot products instead. Depths are measured along the unit
// normal n / |n| from the plane of f; M = 1e-9 S (S: the scale).
//
//  - The intercept accepts facet g only at a computed point Q within
//    margin_g (its box growth, classify_facet) of its triangle, and Q lies
//    within 11 * 2^-53 S of the exact ray point P + t V for the computed t.
//    Every such point X is within W_g = 4 margin_g + 1e-12 S of the
//    triangle (twice the growth, for safety).
//  - Facets whose three vertices all lie deeper than 2 margin_g + M behind
//    the plane: X would lie deeper than M / 2, while the exact ray never
//    gets deeper than P itself when n . V > 0, and P is required to lie
//    less than M / 4 (plus rounding) behind the plane.
//  - The other facets (the neighbours) must lie behind the plane up to
//    eps_f (the highest of their vertices, at most 1e-6 S; shared vertices
//    sit on the plane up to rounding and the tilt of a stored normal), or f
//    gets no certificate. A point X near neighbour g then has depth at most
//    eps_f + W_g, so the ray can be near g only while
//    t <= t1 = (eps_f + W_g + M / 2) / (n^ . V), when it is still within
//    |V| t1 = (eps_f + W_g + M / 2) / c of P (c: the cosine of V against
//    the normal). It never comes within W_g of g if P's distance from g
//    exceeds that plus W_g; the least distance of P from a set of planes
//    with every point of g beyond one of them, less their reach o (a
//    point of g beyond none lies within o of one's far side), bounds it
//    from below (neighbour_planes: on a smooth surface f's three walls
//    serve every neighbour). The planes are stored in single precision,
//    whose rounding (under 5e-7 S for positions within twice the scale) is
//    added to W_g, and o to the clearance.
//  - f itself is tested exactly (a slow or grazing particle can meet its
//    own plane again just past t = 1e-15), and so are the facets that are
//    tested on every flight.
// The flight conditions (n . (P - a) >= -M |n| / 4; n . V above its own
// rounding; the least distance of P from the neighbours' planes, less the
// clearance, times n . V above the rise times |n| times the L1 norm of V,
// which bounds |V| from above) cost about twenty operations per plane
// and hold for all but the particles that leave within about 1e-5 S / c of
// a bend; the others, and facets without a certificate, ask the hierarchy.
constexpr int kMaxNeighbours = 40;
constexpr int kMinCertifiedTests = 512;
constexpr long kMinShareSample = 64;  // facets sampled for the share, at least
constexpr double kMaxRise = 1e-6;        // eps_f, relative to the scale
constexpr double kPlaneRounding = 4e-6;  // single-precision planes, relative to the scale
// Allowance of the slab test (see Slab), relative to the scale and |n|.
constexpr double kSlabSlack = 1e-6;

// Tight bounds of the hierarchy's boxes for the neighbour search
//
// The search passes over a box only when every point of it lies deeper
// behind f's plane than the cut. An axis-aligned box of a patch of a curved
// surface pokes out of the patch's tangent planes by about its own size,
// so on a finely tessellated sphere the boxes of a wide cap around f (all
// facets within some sqrt(3 s) radians for boxes of size s) pass that test
// and are searched down to their facets: the work per facet grew as the
// square root of the facet count (6.6 us a facet at 5,120 facets, 41 us at
// 1,310,720). Each node and leaf therefore also gets a slab: a centre c, a
// unit axis m (the mean normal of its facets), the least and greatest
// height (X - c) . m of its vertices and their largest distance r from the
// axis. For any normal n, n . (X - c) = (n . m)((X - c) . m) + n_perp .
// (X - c)_perp <= max((n . m) h_lo, (n . m) h_hi) + |n_perp| r over the
// vertices X, with |n_perp| = sqrt(|n|^2 - (n . m)^2): the highest point of
// a vertex of the node in front of f's plane is at most that plus n . (c - a).
// A flat patch at angle theta to f lies about theta^2 / 2 behind the plane
// and its slab lifts it by only about r theta, so only nodes within about
// their own size of f are entered. The slab is compared with the same cut
// less an allowance of kSlabSlack S |n|, ten times its rounding: the sums
// and products err by some 1e-15 S |n|, and the square root of |n|^2 -
// (n . m)^2, whose argument errs by 2 eps |n|^2, by up to sqrt(2 eps) |n|,
// 2.1e-8 |n|, times r, at most 3.5 S (the box's diagonal within the scale). Since a node passed over
// holds only facets every vertex of which lies deeper than the cut, which
// is deeper than every facet's own threshold, the search finds the same
// neighbours in the same order as without the slabs: the certificates are
// the same.
constexpr int kSlabBands = 6;
struct Slab {
    double c[3] = {0, 0, 0};
    double m[3] = {0, 0, 1};
    double h_lo = 0.0, h_hi = 0.0, r = 0.0;
    // The vertices by bands of height: band k holds those of heights
    // within [band_lo[k], band_hi[k]], all within band_r[k] of the axis.
    int bands = 0;
    double band_lo[kSlabBands], band_hi[kSlabBands], band_r[kSlabBands];
    bool valid = false;
};

// A slab as the search reads it: the axis, heights and radius it tests
// first in 80 bytes, the bands it rarely reaches beside them.
struct SlabAxis {
    double c[3], m[3];
    double h_lo, h_hi, r;
    int bands;
    bool valid;
};
struct SlabBands {
    double lo[kSlabBands], hi[kSlabBands], r[kSlabBands];
};

void split_slab(const Slab& s, SlabAxis* axis, SlabBands* bands) {
    for (int d = 0; d < 3; ++d) axis->c[d] = s.c[d], axis->m[d] = s.m[d];
    axis->h_lo = s.h_lo, axis->h_hi = s.h_hi, axis->r = s.r;
    axis->bands = s.bands;
    axis->valid = s.valid;
    for (int k = 0; k < kSlabBands; ++k)
        bands->lo[k] = s.band_lo[k], bands->hi[k] = s.band_hi[k], bands->r[k] = s.band_r[k];
}

// Per bounded test, its unit normal from its edges, and whether it has one.
struct TestNormal {
    double u[3];
    bool valid;
};

// The slab of the vertices of bounded tests [lo, hi) (`by_test`: their
// facets in test order); `normals` per test, `heights` a scratch of two
// doubles a vertex.
Slab slab_of(const Facet* by_test, const TestNormal* normals, int lo, int hi, double scale,
             std::vector<double>* heights) {
    Slab s;
    double bl[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, bh[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    double sum_n[3] = {0, 0, 0}, sum_len = 0.0;
    for (int q = lo; q < hi; ++q) {
        const Facet& G = by_test[q];
        const double* v[3] = {G.vertex1, G.vertex2, G.vertex3};
        for (const double* p : v)
            for (int d = 0; d < 3; ++d) {
                bl[d] = std::min(bl[d], p[d]);
                bh[d] = std::max(bh[d], p[d]);
            }
        if (!normals[q].valid) continue;
        for (int d = 0; d < 3; ++d) sum_n[d] += normals[q].u[d];
        sum_len += 1.0;
    }
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(bl[d]) || !std::isfinite(bh[d])) return s;
        s.c[d] = 0.5 * bl[d] + 0.5 * bh[d];
    }
    const double mlen = std::sqrt(dot3(sum_n, sum_n));
    if (mlen > 1e-3 * sum_len && std::isfinite(mlen)) {
        for (int d = 0; d < 3; ++d) s.m[d] = sum_n[d] / mlen;
    } else {
        // Normals that cancel (a closed part): the axis of the box's
        // thinnest side, which any unit vector may be.
        int thin = 0;
        for (int d = 1; d < 3; ++d)
            if (bh[d] - bl[d] < bh[thin] - bl[thin]) thin = d;
        s.m[0] = s.m[1] = s.m[2] = 0.0;
        s.m[thin] = 1.0;
    }
    // Each vertex's height and squared distance from the axis, kept for
    // the bands.
    double h_lo = DBL_MAX, h_hi = -DBL_MAX, r2 = 0.0;
    heights->resize(6 * (size_t)(hi - lo));
    double* hv = heights->data();
    for (int q = lo; q < hi; ++q) {
        const Facet& G = by_test[q];
        const double* v[3] = {G.vertex1, G.vertex2, G.vertex3};
        for (const double* p : v) {
            const double w[3] = {p[0] - s.c[0], p[1] - s.c[1], p[2] - s.c[2]};
            const double h = dot3(w, s.m);
            const double off2 = dot3(w, w) - h * h;
            h_lo = std::min(h_lo, h);
            h_hi = std::max(h_hi, h);
            r2 = std::max(r2, off2);
            *hv++ = h;
            *hv++ = off2;
        }
    }
    // Outwards by far more than the rounding of the sums above.
    const double pad = 1e-12 * scale;
    s.h_lo = h_lo - pad;
    s.h_hi = h_hi + pad;
    s.r = std::sqrt(r2) * (1.0 + 1e-9) + pad;
    s.valid = std::isfinite(s.h_lo) && std::isfinite(s.h_hi) && std::isfinite(s.r);
    if (!s.valid) return s;
    // The bands: equal steps of height (any split holds, each band bounds
    // its own vertices). On a curved patch the vertices far from the axis
    // lie low, so the highest band is narrow.
    double b_lo[kSlabBands], b_hi[kSlabBands], b_r2[kSlabBands];
    for (int k = 0; k < kSlabBands; ++k) b_lo[k] = DBL_MAX, b_hi[k] = -DBL_MAX, b_r2[k] = 0.0;
    const double range = h_hi - h_lo;
    const double per_band = range > 0.0 ? kSlabBands / range : 0.0;
    for (size_t i = 0; i < heights->size(); i += 2) {
        const double h = (*heights)[i], off2 = (*heights)[i + 1];
        const double at = (h - h_lo) * per_band;
        const int k = at >= kSlabBands - 1 ? kSlabBands - 1 : (at > 0.0 ? (int)at : 0);
        b_lo[k] = std::min(b_lo[k], h);
        b_hi[k] = std::max(b_hi[k], h);
        b_r2[k] = std::max(b_r2[k], off2);
    }
    for (int k = 0; k < kSlabBands; ++k) {
        if (!(b_lo[k] <= b_hi[k])) continue;  // no vertex
        s.band_lo[s.bands] = b_lo[k] - pad;
        s.band_hi[s.bands] = b_hi[k] + pad;
        s.band_r[s.bands] = std::sqrt(b_r2[k]) * (1.0 + 1e-9) + pad;
        ++s.bands;
    }
    return s;
}

// The slabs of every node and of every leaf (by its first test), built on
// the leaves' tests lying in depth-first order: a node's tests are one
// contiguous range. A node whose tests are not (no such hierarchy is built
// today) gets no slab and is searched by its box alone.
// A leaf of fewer than kLeafSlabTests facets gets no slab: its facets are
// tested at once, as quickly as its slab would be.
constexpr int kLeafSlabTests = 3;
struct Slabs {
    std::vector<SlabAxis> node;
    std::vector<SlabBands> node_bands;
    std::vector<int> leaf_index;  // per first test of a leaf: its slab in `leaf`, or -1
    std::vector<SlabAxis> leaf;
    std::vector<SlabBands> leaf_bands;
};

void build_slabs(const FlightScene* scene, const Facet* by_test, double scale, Slabs* out) {
    const int nn = (int)scene->nodes.size();
    {
        SlabAxis none;
        SlabBands no_bands;
        split_slab(Slab(), &none, &no_bands);
        out->node.assign((size_t)nn, none);
        out->node_bands.assign((size_t)nn, no_bands);
    }
    out->leaf_index.assign(scene->tests.size(), -1);
    out->leaf.clear();
    out->leaf_bands.clear();
    std::vector<int> lo((size_t)nn, INT_MAX), hi((size_t)nn, -1);
    std::vector<long long> count((size_t)nn, 0);
    std::vector<TestNormal> normals(scene->tests.size());
    for (size_t q = 0; q < normals.size(); ++q) {
        const Facet& G = by_test[q];
        const double* v[3] = {G.vertex1, G.vertex2, G.vertex3};
        const double e1[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
        const double e2[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
        double w[3];
        cross(e1, e2, w);
        const double len = std::sqrt(dot3(w, w));
        normals[q].valid = len > 0.0 && std::isfinite(len);
        for (int d = 0; d < 3; ++d) normals[q].u[d] = normals[q].valid ? w[d] / len : 0.0;
    }
    std::vector<double> heights;
    // Children are created after their parent, so a pass from the last node
    // to the first meets every child before its parent.
    for (int i = nn - 1; i >= 0; --i) {
        const BvhNode8& node = scene->nodes[(size_t)i];
        for (int k = 0; k < kBvhWidth; ++k) {
            if (node.bounds[0][0][k] > node.bounds[0][1][k]) continue;  // empty slot
            const int child = node.child[k];
            int clo, chi;
            long long ccount;
            if (child >= 0) {
                if (child <= i || child >= nn || hi[(size_t)child] < 0) {
                    hi[(size_t)i] = -2;  // not the layout assumed: no slab
                    continue;
                }
                clo = lo[(size_t)child], chi = hi[(size_t)child], ccount = count[(size_t)child];
                if (chi < 0) {
                    hi[(size_t)i] = -2;
                    continue;
                }
            } else {
                const int code = ~child;
                clo = code >> 3;
                chi = clo + (code & 7) + 1;
                ccount = chi - clo;
                if (ccount >= kLeafSlabTests && out->leaf_index[(size_t)clo] < 0) {
                    out->leaf_index[(size_t)clo] = (int)out->leaf.size();
                    out->leaf.emplace_back();
                    out->leaf_bands.emplace_back();
                    split_slab(
                        slab_of(by_test, normals.data(), clo, chi, scale, &heights),
                        &out->leaf.back(), &out->leaf_bands.back());
                }
            }
            if (hi[(size_t)i] == -2) continue;
            lo[(size_t)i] = std::min(lo[(size_t)i], clo);
            hi[(size_t)i] = std::max(hi[(size_t)i], chi);
            count[(size_t)i] += ccount;
        }
        if (hi[(size_t)i] >= 0 && count[(size_t)i] == (long long)hi[(size_t)i] - lo[(size_t)i])
            split_slab(slab_of(by_test, normals.data(), lo[(size_t)i], hi[(size_t)i], scale,
                               &heights),
                       &out->node[(size_t)i], &out->node_bands[(size_t)i]);
        else
            hi[(size_t)i] = -2;
    }
}

// Whether every vertex of the slab's node lies deeper than `cut` behind the
// plane through a with normal n (length nlen), with the allowance `slack`.
bool slab_below(const SlabAxis& s, const SlabBands& b, const double* n, const double* a,
                double nlen, double cut, double slack) {
    if (!s.valid) return false;
    const double ca[3] = {s.c[0] - a[0], s.c[1] - a[1], s.c[2] - a[2]};
    const double nm = dot3(n, s.m);
    // Looser bounds first, each above the next: |n_perp| <= |n|, and the
    // whole slab's height and radius above those of its bands.
    const double base = dot3(n, ca);
    const double whole = std::max(nm * s.h_lo, nm * s.h_hi);
    if (base + (whole + nlen * s.r) < cut - slack) return true;
    const double perp = std::sqrt(std::max(0.0, nlen * nlen - nm * nm));
    if (base + (whole + perp * s.r) < cut - slack) return true;
    double rise = -DBL_MAX;
    for (int k = 0; k < s.bands; ++k)
        rise = std::max(rise, std::max(nm * b.lo[k], nm * b.hi[k]) + perp * b.r[k]);
    const double top = dot3(n, ca) + rise;
    return top < cut - slack;
}

// The facets of the bounded tests as the searches read them, by test:
// through the scene's table of each test's facet, or a copy of them in
// test order (bit copies, so the same values), where consecutive tests'
// neighbours lie side by side in memory.
struct ByLeaf {
    const Facet* facets;
    const int* leaf_facet;
    const Facet& operator[](int q) const { return facets[leaf_facet[q]]; }
};

std::vector<Facet> facets_by_test(const FlightScene* scene, const Facet* facets) {
    std::vector<Facet> by_test(scene->tests.size());
    for (size_t q = 0; q < by_test.size(); ++q) by_test[q] = facets[scene->test_facets[q]];
    return by_test;
}

// The neighbours of the facet of bounded test qf (normal n of length nlen,
// first vertex a): the bounded tests of the facets not wholly deeper than
// twice their growth plus M behind its plane, found through the hierarchy,
// with the highest depth of their vertices in front of the plane (*eps) and
// the widest clearance they need (*W). False when a neighbour lies in front
// of the plane by more than the rise allowed, or there are too many.
template <class TestFacets>
bool find_neighbours(const BvhNode8* nodes, TestFacets facets, int qf, const double* n,
                     const double* a, double nlen, const std::vector<double>& growth,
                     double worst, double M, double scale, const Slabs* slabs,
                     std::vector<int>* near, std::vector<int>* stack, double* eps_out,
                     double* W_out) {
    // Boxes wholly deeper than this hold no neighbour.
    const double cut = -(2.0 * worst + 2.0 * M) * nlen;
    // The single-precision sum below errs by under 2e-6 S |n| (the
    // rounding of a, n, the differences, products and sums, for boxes
    // within twice the scale); a box is passed over only beyond 1e-5.
    const float cut_f = (float)(cut - 1e-5 * scale * nlen);
    const double slack = kSlabSlack * scale * nlen;
    const float af[3] = {(float)a[0], (float)a[1], (float)a[2]};
    const float nf[3] = {(float)n[0], (float)n[1], (float)n[2]};
    near->clear();
    bool ok = true;
    double eps = 0.0, W = 0.0;
    stack->assign(1, 0);
    while (!stack->empty() && ok) {
        const int at = stack->back();
        const BvhNode8& node = nodes[at];
        stack->pop_back();
        // The highest n . (X - a) over each child's box, in single
        // precision for four children at once; a box is passed over
        // only when that lies below the cut by more than the rounding
        // of the sum (see cut_f).
        unsigned enter = 0;
#ifdef ZARN_SSE
        for (int h = 0; h < kBvhWidth; h += 4) {
            __m128 top = _mm_setzero_ps();
            for (int d = 0; d < 3; ++d) {
                const __m128 b = _mm_load_ps(node.bounds[d][n[d] > 0.0 ? 1 : 0] + h);
                top = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(b, _mm_set1_ps(af[d])),
                                                 _mm_set1_ps(nf[d])));
            }
            enter |= (unsigned)_mm_movemask_ps(_mm_cmpge_ps(top, _mm_set1_ps(cut_f))) << h;
        }
#else
        for (int k = 0; k < kBvhWidth; ++k) {
            float top = 0.0f;
            for (int d = 0; d < 3; ++d)
                top += (node.bounds[d][n[d] > 0.0 ? 1 : 0][k] - af[d]) * nf[d];
            if (top >= cut_f) enter |= 1u << k;
        }
#endif
        for (int k = 0; k < kBvhWidth && ok; ++k) {
            if (!(enter & (1u << k))) continue;
            if (node.bounds[0][0][k] > node.bounds[0][1][k]) continue;  // empty slot
            const int child = node.child[k];
            if (child >= 0) {
                // A node's slab is tested before it is entered (the root
                // always is): its 256 bytes are not fetched for nothing.
                if (slabs == nullptr ||
                    !slab_below(slabs->node[(size_t)child], slabs->node_bands[(size_t)child], n,
                                a, nlen, cut, slack))
                    stack->push_back(child);
                continue;
            }
            const int code = ~child;
            const int first = code >> 3, count = (code & 7) + 1;
            if (slabs != nullptr && count >= kLeafSlabTests) {
                const int li = slabs->leaf_index[(size_t)first];
                if (li >= 0 && slab_below(slabs->leaf[(size_t)li], slabs->leaf_bands[(size_t)li],
                                          n, a, nlen, cut, slack))
                    continue;
            }
            for (int q = first; q < first + count && ok; ++q) {
                if (q == qf) continue;
                const Facet& G = facets[q];
                const double* v[3] = {G.vertex1, G.vertex2, G.vertex3};
                double high = -DBL_MAX;
                for (const double* p : v) {
                    const double w[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
                    high = std::max(high, dot3(n, w));
                }
                if (high < -(2.0 * growth[(size_t)q] + M) * nlen) continue;
                if (high > kMaxRise * scale * nlen || (int)near->size() == kMaxNeighbours) {
                    ok = false;  // in front of the plane, or too many
                    break;
                }
                eps = std::max(eps, high / nlen);
                W = std::max(W, 4.0 * growth[(size_t)q] + 1e-12 * scale);
                near->push_back(q);
            }
        }
    }
    *eps_out = eps;
    *W_out = W;
    return ok;
}

// A facet's own plane as a neighbour's candidate plane (see
// neighbour_planes): its unit normal u, from its edges, and the least and
// greatest u . Y over its vertices Y and u . Y at its first vertex; the
// same for every facet it is a neighbour of, so worked out once.
struct OwnPlane {
    double u[3];
    double k_lo, k_hi, at_first;
    bool valid;
};

OwnPlane own_plane(const Facet& G) {
    OwnPlane o;
    const double* gv[3] = {G.vertex1, G.vertex2, G.vertex3};
    const double e1[3] = {gv[1][0] - gv[0][0], gv[1][1] - gv[0][1], gv[1][2] - gv[0][2]};
    const double e2[3] = {gv[2][0] - gv[0][0], gv[2][1] - gv[0][1], gv[2][2] - gv[0][2]};
    double m[3];
    cross(e1, e2, m);
    const double mlen = std::sqrt(dot3(m, m));
    o.valid = mlen > 0.0 && std::isfinite(mlen);
    for (int d = 0; d < 3; ++d) o.u[d] = o.valid ? m[d] / mlen : 0.0;
    o.k_lo = DBL_MAX, o.k_hi = -DBL_MAX;
    for (const double* y : gv) {
        o.k_lo = std::min(o.k_lo, dot3(o.u, y));
        o.k_hi = std::max(o.k_hi, dot3(o.u, y));
    }
    o.at_first = dot3(o.u, gv[0]);
    return o;
}

// For each neighbour (bounded tests `near`) of facet F (normal n of length
// nlen), planes with every point of the neighbour beyond one of them, up
// to *reach, appended to `planes` as unit normal and offset in single
// precision. False when some neighbour has no such plane with F's centroid
// on the near side.
template <class TestFacets>
bool neighbour_planes(TestFacets facets, const OwnPlane* own, const Facet& F, const double* n, double nlen, const std::vector<int>& near,
                      double scale, std::vector<float>* planes, double* reach) {
    // The distance of P from a plane with point X of a neighbour g on the
    // far side bounds the distance of P from X from below. The planes:
    //  - The walls through f's edges at right angles to f's plane, each
    //    through the lower end of its edge (u . X = k_e, u outwards). For a
    //    point X whose projection onto f's plane lies outside f's triangle
    //    some wall has X beyond it; if the projection lies inside f or
    //    beyond every wall by less than o, some wall has u . X >= k_e - o,
    //    and |P - X| >= (least distance of P from the walls) - o.
    //    A neighbour whose projection lies outside f up to o_g is served by
    //    the walls: one that lies beyond a single wall up to o_g (an edge
    //    neighbour; a neighbour at a vertex, across the line of an edge),
    //    or one whose projection is separated from f's by a line through an
    //    edge of its own, f reaching across that line by at most o_g (a
    //    neighbour at a vertex beside both lines): a point of f's triangle
    //    across that line lies within o_g of f's boundary. On a smooth
    //    surface the three walls serve every neighbour; *reach is the
    //    largest o_g, plus a margin far above the rounding of these
    //    products.
    //  - For any other neighbour, a plane with the whole triangle on its
    //    far side: its own plane or a wall moved out to it, whichever lies
    //    farther from f's centroid. A unit normal u and the least u . Y
    //    over g's vertices give the plane u . X = k with g on its far side,
    //    scored by how far f's centroid lies on the near side.
    const double* fv[3] = {F.vertex1, F.vertex2, F.vertex3};
    double centroid[3], nu[3];
    for (int d = 0; d < 3; ++d) {
        centroid[d] = (fv[0][d] + fv[1][d] + fv[2][d]) / 3.0;
        nu[d] = n[d] / nlen;
    }
    // The walls, outwards from f, u . centroid of each, and the lower of
    // u . X at the ends of its edge.
    double wall[3][3], wall_c[3], wall_edge[3];
    bool wall_ok[3];
    for (int e = 0; e < 3; ++e) {
        const double* p0 = fv[e];
        const double* p1 = fv[(e + 1) % 3];
        const double t[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        double w[3];
        cross(t, nu, w);  // in f's plane, at right angles to the edge
        const double wlen = std::sqrt(dot3(w, w));
        wall_ok[e] = wlen > 0.0 && std::isfinite(wlen);
        if (!wall_ok[e]) continue;
        double* u = wall[e];
        for (int d = 0; d < 3; ++d) u[d] = w[d] / wlen;
        if (dot3(u, centroid) > dot3(u, p0))
            for (int d = 0; d < 3; ++d) u[d] = -u[d];
        wall_c[e] = dot3(u, centroid);
        wall_edge[e] = std::min(dot3(u, p0), dot3(u, p1));
        wall_ok[e] = wall_edge[e] - wall_c[e] > 0.0;
    }
    const bool walls = wall_ok[0] && wall_ok[1] && wall_ok[2];
    // Reaches beyond this take the neighbour's own plane: far below the
    // clearance every certificate needs anyway (kPlaneRounding).
    const double wall_tolerance = 1e-8 * scale;
    double widest = 0.0;
    bool walls_used = false;
    for (int q : near) {
        const Facet& G = facets[q];
        const double* gv[3] = {G.vertex1, G.vertex2, G.vertex3};
        if (walls) {
            double o_g = DBL_MAX;
            for (int e = 0; e < 3; ++e) {
                double k = DBL_MAX;
                for (const double* y : gv) k = std::min(k, dot3(wall[e], y));
                o_g = std::min(o_g, std::max(0.0, wall_edge[e] - k));
            }
            for (int e = 0; e < 3 && o_g > wall_tolerance; ++e) {
                // The line through g's edge from p to p1, at right angles
                // to f's plane, oriented towards g's third vertex r.
                const double* p = gv[e];
                const double* p1 = gv[(e + 1) % 3];
                const double* r = gv[(e + 2) % 3];
                const double t[3] = {p1[0] - p[0], p1[1] - p[1], p1[2] - p[2]};
                double h[3];
                cross(t, nu, h);
                const double hlen = std::sqrt(dot3(h, h));
                if (!(hlen > 0.0) || !std::isfinite(hlen)) continue;
                for (int d = 0; d < 3; ++d) h[d] /= hlen;
                const double rp[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
                const double side = dot3(h, rp) < 0.0 ? -1.0 : 1.0;
                double across = -DBL_MAX;
                for (const double* y : fv) {
                    const double yp[3] = {y[0] - p[0], y[1] - p[1], y[2] - p[2]};
                    across = std::max(across, side * dot3(h, yp));
                }
                o_g = std::min(o_g, std::max(0.0, across));
            }
            if (o_g <= wall_tolerance) {
                widest = std::max(widest, o_g);
                walls_used = true;
                continue;
            }
        }
        double best_u[3] = {0, 0, 0}, best_k = 0.0, best_score = 0.0;
        const auto keep = [&](const double* u, double k, double score) {
            if (score > best_score) {
                best_score = score;
                best_k = k;
                for (int d = 0; d < 3; ++d) best_u[d] = u[d];
            }
        };
        const OwnPlane& o = own[(size_t)q];
        if (o.valid) {
            // Oriented away from f: g lies on the side it points to. The
            // negated normal's products are the negated products.
            const double c = dot3(o.u, centroid);
            if (c > o.at_first) {
                const double u[3] = {-o.u[0], -o.u[1], -o.u[2]};
                keep(u, -o.k_hi, -o.k_hi - -c);
            } else {
                keep(o.u, o.k_lo, o.k_lo - c);
            }
        }
        for (int e = 0; e < 3; ++e) {
            if (!wall_ok[e]) continue;
            double k = DBL_MAX;
            for (const double* y : gv) k = std::min(k, dot3(wall[e], y));
            keep(wall[e], k, k - wall_c[e]);
        }
        if (!(best_score > 0.0)) return false;
        const float u32[3] = {(float)best_u[0], (float)best_u[1], (float)best_u[2]};
        planes->insert(planes->end(), {u32[0], u32[1], u32[2], (float)best_k});
    }
    *reach = 0.0;
    if (walls_used) {
        for (int e = 0; e < 3; ++e) {
            const float u32[3] = {(float)wall[e][0], (float)wall[e][1], (float)wall[e][2]};
            planes->insert(planes->end(), {u32[0], u32[1], u32[2], (float)wall_edge[e]});
        }
        *reach = widest + 1e-12 * scale;
    }
    return true;
}

// The growth of every bounded test's box (see classify_facet), a little
// more against the rounding of the difference, and the largest; false when
// a test's facet is not bounded at this scale.
bool facet_growths(const FlightScene* scene, const Facet* facets, double scale,
                   std::vector<double>* growth, double* worst) {
    const int ntests = (int)scene->tests.size();
    growth->assign((size_t)ntests, 0.0);
    *worst = 0.0;
    for (int q = 0; q < ntests; ++q) {
        const Facet& F = facets[scene->test_facets[(size_t)q]];
        FacetTest T;
        double lo[3], hi[3];
        if (classify_facet(F, scale, &T, lo, hi) != FacetKind::kBounded) return false;
        const double vmin = std::min(F.vertex1[0], std::min(F.vertex2[0], F.vertex3[0]));
        (*growth)[(size_t)q] = 1.001 * (vmin - lo[0]) + 1e-12 * scale;
        *worst = std::max(*worst, (*growth)[(size_t)q]);
    }
    return true;
}

}  // namespace

double exit_certificate_share(const FlightScene* scene, const Facet* facets, double scale,
                              int stride, bool any_size) {
    const int ntests = (int)scene->tests.size();
    if ((ntests < kMinCertifiedTests && !any_size) || ntests == 0 || scene->nodes.empty() ||
        stride < 1)
        return 0.0;
    std::vector<double> growth;
    double worst = 0.0;
    if (!facet_growths(scene, facets, scale, &growth, &worst)) return 0.0;
    const double M = kPathMargin * scale;
    const int* leaf_facet = scene->test_facets.data();
    std::vector<int> near, stack;
    std::vector<float> planes;
    long tried = 0, certified = 0;
    // Every stride-th test (at least kMinShareSample of them, all on a
    // small mesh), spread over the mesh in leaf order. Searched by the
    // boxes alone (no slabs to build); the same neighbours, so the same
    // verdicts.
    const long samples = std::min((long)ntests, std::max(kMinShareSample, (long)ntests / stride));
    std::vector<OwnPlane> own((size_t)ntests);
    for (long i = 0; i < samples; ++i) {
        const int qf = (int)((2 * i + 1) * (long)ntests / (2 * samples));
        ++tried;
        const double* n = scene->tests[(size_t)qf].n;
        const double* a = scene->tests[(size_t)qf].a;
        const double nlen = std::sqrt(dot3(n, n));
        double eps = 0.0, W = 0.0;
        if (!(nlen > 0.0) || !std::isfinite(nlen) ||
            !find_neighbours(scene->nodes.data(), ByLeaf{facets, leaf_facet}, qf, n, a, nlen, growth,
                             worst, M, scale, nullptr,
                             &near, &stack, &eps, &W))
            continue;
        for (int q : near) own[(size_t)q] = own_plane(facets[leaf_facet[q]]);
        planes.clear();
        double reach = 0.0;
        certified += neighbour_planes(ByLeaf{facets, leaf_facet}, own.data(), facets[leaf_facet[qf]], n,
                                      nlen, near, scale, &planes, &reach);
    }
    return tried > 0 ? (double)certified / (double)tried : 0.0;
}

void build_exit_certificates(FlightScene* scene, const Facet* facets, int num_facets,
                             double scale, bool slabs, bool any_size) {
    const double M = kPathMargin * scale;
    const int ntests = (int)scene->tests.size();
    // On small meshes the hierarchy is as quick as the certificate.
    if ((ntests < kMinCertifiedTests && !any_size) || scene->nodes.empty()) return;
    std::vector<int> test_of((size_t)num_facets, -1);
    for (int q = 0; q < ntests; ++q) test_of[(size_t)scene->test_facets[(size_t)q]] = q;
    std::vector<double> growth;
    double worst = 0.0;
    if (!facet_growths(scene, facets, scale, &growth, &worst)) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<int> start((size_t)num_facets + 1, 0);
    std::vector<float> planes;
    std::vector<double> floor_of((size_t)num_facets, nan), rise((size_t)num_facets, nan),
        clear((size_t)num_facets, nan);
    const int* leaf_facet = scene->test_facets.data();
    Slabs slab_table;
    const std::vector<Facet> by_test = facets_by_test(scene, facets);
    if (slabs) build_slabs(scene, by_test.data(), scale, &slab_table);
    std::vector<OwnPlane> own_planes((size_t)ntests);
    for (int q = 0; q < ntests; ++q) own_planes[(size_t)q] = own_plane(by_test[(size_t)q]);
    // The facets are taken in the hierarchy's leaf order, in chunks of
    // consecutive tests, so that the searches of consecutive facets run
    // through the same nodes (on large meshes the nodes of a search are
    // otherwise fetched from memory). Each facet's certificate depends on
    // nothing but the facet and the scene, so the chunks are shared among a
    // team of the runtime's threads and the result is the same on any
    // number of threads; the planes are then laid out by facet.
    constexpr int kChunk = 512;
    const int chunks = (ntests + kChunk - 1) / kChunk;
    std::vector<std::vector<float>> chunk_planes((size_t)chunks);
    std::vector<int> qoffset((size_t)ntests, 0), qcount((size_t)ntests, 0);
    std::atomic<bool> out_of_memory{false};
    const auto run_chunk = [&](int c, std::vector<int>* near, std::vector<int>* stack) {
        std::vector<float>& qplanes = chunk_planes[(size_t)c];
        const int q_end = std::min(ntests, (c + 1) * kChunk);
        for (int qf = c * kChunk; qf < q_end; ++qf) {
            const int begin = (int)(qplanes.size() / 4);
            qoffset[(size_t)qf] = begin;
            const int f = leaf_facet[qf];
            const double* n = scene->tests[(size_t)qf].n;
            const double* a = scene->tests[(size_t)qf].a;
            const double nlen = std::sqrt(dot3(n, n));
            if (!(nlen > 0.0) || !std::isfinite(nlen)) continue;
            double eps = 0.0, W = 0.0;
            if (!find_neighbours(scene->nodes.data(), by_test.data(), qf, n, a, nlen, growth,
                                 worst, M, scale,
                                 slabs ? &slab_table : nullptr, near, stack, &eps, &W))
                continue;
            double reach = 0.0;
            if (!neighbour_planes(by_test.data(), own_planes.data(), by_test[(size_t)qf], n, nlen, *near,
                                  scale, &qplanes, &reach)) {
                qplanes.resize((size_t)begin * 4);
                continue;
            }
            qcount[(size_t)qf] = (int)(qplanes.size() / 4) - begin;
            W += kPlaneRounding * scale;
            floor_of[(size_t)f] = -0.25 * M * nlen;
            // Rise and clearance with a relative allowance for their own
            // rounding and that of the products they enter.
            rise[(size_t)f] = (eps + W + 0.5 * M) * nlen * (1.0 + 1e-9);
            clear[(size_t)f] = (W + reach) * (1.0 + 1e-9);
        }
    };
    // Member w of a team of T takes chunks w, w + T, ...
    const int T = std::min(chunks, std::max(1, omp_get_max_threads()));
    const auto member = [&](int w) {
        try {
            std::vector<int> near, stack;
            for (int c = w; c < chunks; c += T) run_chunk(c, &near, &stack);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    // A team only where the runtime can start one: not within another
    // team's region (a batch's rows wait for this set-up on their own
    // threads), nor in a forked process; a team the system refuses leaves
    // the work to this thread.
    bool done = false;
    if (T > 1 && !omp_in_parallel() && !process_is_forked()) {
        char message[512];
        done = run_worker_team(T, run_team_member<decltype(member)>, (void*)&member, message,
                               sizeof message) == 0;
    }
    if (!done)
        for (int w = 0; w < T; ++w) member(w);
    if (out_of_memory) throw std::bad_alloc();
    std::size_t total = 0;
    for (const std::vector<float>& v : chunk_planes) total += v.size();
    planes.reserve(total);
    for (int f = 0; f < num_facets; ++f) {
        start[(size_t)f] = (int)(planes.size() / 4);
        const int qf = test_of[(size_t)f];
        if (qf < 0) continue;
        const std::vector<float>& v = chunk_planes[(size_t)(qf / kChunk)];
        const std::ptrdiff_t at = 4 * (std::ptrdiff_t)qoffset[(size_t)qf];
        planes.insert(planes.end(), v.begin() + at, v.begin() + at + 4 * qcount[(size_t)qf]);
    }
    start[(size_t)num_facets] = (int)(planes.size() / 4);
    { std::vector<std::vector<float>>().swap(chunk_planes); }
    std::vector<int> own((size_t)num_facets, -1);
    for (int f = 0; f < num_facets; ++f) own[(size_t)f] = test_of[(size_t)f];
    scene->exit_start = std::move(start);
    scene->exit_planes = std::move(planes);
    scene->exit_test = std::move(own);
    scene->exit_floor = std::move(floor_of);
    scene->exit_rise = std::move(rise);
    scene->exit_clear = std::move(clear);
}

// What the certificate of any one facet is worked out from, kept for
// certificates built when first needed (prepare_exit_records): the same
// search and planes as build_exit_certificates, so the same certificates.
class ExitBuilder {
  public:
    const BvhNode8* nodes = nullptr;
    const FacetTest* tests = nullptr;
    const int* leaf_facet = nullptr;
    std::vector<Facet> by_test;  // the bounded tests' facets, in test order
    double scale = 0.0, M = 0.0, worst = 0.0;
    std::vector<double> growth;
    Slabs slabs;
    std::vector<OwnPlane> own;

    // The record of bounded test qf; false when it gets no certificate.
    bool certify(int qf, std::vector<int>* near, std::vector<int>* stack,
                 std::vector<float>* planes, ExitRecord* out) const {
        const FacetTest& T = tests[(size_t)qf];
        const double nlen = std::sqrt(dot3(T.n, T.n));
        if (!(nlen > 0.0) || !std::isfinite(nlen)) return false;
        double eps = 0.0, W = 0.0, reach = 0.0;
        if (!find_neighbours(nodes, by_test.data(), qf, T.n, T.a, nlen, growth, worst, M,
                             scale, &slabs, near, stack, &eps, &W))
            return false;
        planes->clear();
        if (!neighbour_planes(by_test.data(), own.data(), by_test[(size_t)qf], T.n, nlen,
                              *near, scale, planes, &reach))
            return false;
        // As build_exit_certificates works them out, rounded up to floats.
        W += kPlaneRounding * scale;
        const double rise = (eps + W + 0.5 * M) * nlen * (1.0 + 1e-9);
        const double clear = (W + reach) * (1.0 + 1e-9);
        const int count = (int)(planes->size() / 4);
        // Beyond four planes (rare: a neighbour the walls do not serve)
        // the facet asks the hierarchy.
        if (count > 4 || !(rise < FLT_MAX && clear < FLT_MAX)) return false;
        std::memset(out, 0, sizeof *out);
        for (int d = 0; d < 3; ++d) out->a[d] = T.a[d], out->n[d] = T.n[d];
        out->rise = float_up(rise);
        out->clear = float_up(clear);
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < 4; ++c) out->plane[k][c] = (*planes)[4 * (size_t)k + c];
        out->count = count;
        return true;
    }
};

double prepare_exit_records(const FlightScene* scene, const Facet* facets, int num_facets,
                            double scale, int stride, bool any_size, ExitTable* table) {
    *table = ExitTable();
    const int ntests = (int)scene->tests.size();
    if ((ntests < kMinCertifiedTests && !any_size) || ntests == 0 || scene->nodes.empty() ||
        num_facets <= 0 || stride < 1)
        return 0.0;
    std::shared_ptr<ExitBuilder> b = std::make_shared<ExitBuilder>();
    if (!facet_growths(scene, facets, scale, &b->growth, &b->worst)) return 0.0;
    b->nodes = scene->nodes.data();
    b->tests = scene->tests.data();
    b->leaf_facet = scene->test_facets.data();
    b->scale = scale;
    b->M = kPathMargin * scale;
    b->by_test = facets_by_test(scene, facets);
    build_slabs(scene, b->by_test.data(), scale, &b->slabs);
    b->own.resize((size_t)ntests);
    for (int q = 0; q < ntests; ++q) b->own[(size_t)q] = own_plane(b->by_test[(size_t)q]);
    // The share, from every stride-th test in leaf order (at least
    // kMinShareSample, all on a small mesh).
    const long samples = std::min((long)ntests, std::max(kMinShareSample, (long)ntests / stride));
    std::vector<int> near, stack;
    std::vector<float> planes;
    ExitRecord R;
    long certified = 0;
    for (long i = 0; i < samples; ++i) {
        const int qf = (int)((2 * i + 1) * (long)ntests / (2 * samples));
        certified += b->certify(qf, &near, &stack, &planes, &R);
    }
    ExitRecord none;
    std::memset(&none, 0, sizeof none);
    none.count = -1;
    table->records.assign((size_t)num_facets, none);
    const int groups = (ntests + kExitGroupTests - 1) / kExitGroupTests;
    table->state.reset(new std::atomic<unsigned char>[(size_t)groups]);
    for (int g = 0; g < groups; ++g)
        table->state[(size_t)g].store(kExitUnbuilt, std::memory_order_relaxed);
    table->group_of.assign((size_t)num_facets, -1);
    for (int q = 0; q < ntests; ++q) table->group_of[(size_t)b->leaf_facet[q]] = q / kExitGroupTests;
    table->builder = std::move(b);
    return (double)certified / (double)samples;
}

bool build_exit_record(const ExitTable& table, int facet) {
    const ExitBuilder& b = *table.builder;
    const int group = table.group_of[(size_t)facet];
    if (group < 0) return true;  // not bounded: its record says no certificate
    std::atomic<unsigned char>& state = table.state[(size_t)group];
    unsigned char expected = kExitUnbuilt;
    // One thread builds a group; the others ask the hierarchy meanwhile.
    if (!state.compare_exchange_strong(expected, kExitBuilding, std::memory_order_acquire))
        return expected == kExitReady;
    // The records are written before the group is marked ready (release),
    // and read only after its mark is seen (acquire); each is written once,
    // by this thread alone. The whole group of consecutive tests in leaf
    // order is built at once: their searches run through the same nodes
    // and slabs, which a search of one facet alone would fetch from memory.
    ExitRecord* records = const_cast<ExitRecord*>(table.records.data());
    const int q_end = std::min((group + 1) * kExitGroupTests, (int)b.own.size());
    try {
        thread_local std::vector<int> near, stack;
        thread_local std::vector<float> planes;
        for (int q = group * kExitGroupTests; q < q_end; ++q) {
            ExitRecord built;
            if (b.certify(q, &near, &stack, &planes, &built))
                records[(size_t)b.leaf_facet[q]] = built;
        }
    } catch (...) {
        // No memory for a search: the facets not yet built keep "no
        // certificate", and the hierarchy decides their flights.
    }
    state.store(kExitReady, std::memory_order_release);
    return true;
}

void pack_exit_records(const FlightScene* scene, ExitTable* table) {
    *table = ExitTable();
    const size_t n = scene->exit_floor.size();
    if (n == 0) return;
    table->records.resize(n);
    for (size_t f = 0; f < n; ++f) {
        ExitRecord& R = table->records[f];
        std::memset(&R, 0, sizeof R);
        R.count = -1;
        if (!(scene->exit_floor[f] == scene->exit_floor[f])) continue;  // no certificate
        const double rise = scene->exit_rise[f], clear = scene->exit_clear[f];
        // Rounded up; beyond the float range the facet keeps no record.
        if (!(rise >= 0.0 && rise < FLT_MAX && clear >= 0.0 && clear < FLT_MAX)) continue;
        const FacetTest& T = scene->tests[(size_t)scene->exit_test[f]];
        for (int d = 0; d < 3; ++d) R.a[d] = T.a[d], R.n[d] = T.n[d];
        R.rise = float_up(rise);
        R.clear = float_up(clear);
        const int first = scene->exit_start[f], count = scene->exit_start[f + 1] - first;
        const float* pl = scene->exit_planes.data() + 4 * (size_t)first;
        for (int k = 0; k < count && k < 4; ++k)
            for (int c = 0; c < 4; ++c) R.plane[k][c] = pl[4 * k + c];
        if (count > 4) {
            R.more = (int)(table->more.size() / 4);
            table->more.insert(table->more.end(), pl + 16, pl + 4 * (size_t)count);
        }
        R.count = count;
    }
}

}  // namespace zarn_flight
