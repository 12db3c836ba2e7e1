// The second engine's search of its hierarchy (see flight_bvh_eager.h).
#include "flight_bvh_eager.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "exact_order.h"
#include "flight_bvh_slab.h"
#include "flight_bvh_build.h"
#include "flight_bvh_traverse.h"
#include "thread_pieces.h"

namespace zarn_flight {
namespace {

// The intercept's test of one facet (test_facet), carried to its end
// whatever the outcome of each step and decided by one branch: the same
// expressions in the same order, so the same doubles wherever the step-wise
// test reaches them, and the same decision (a step it would have stopped
// at leaves a condition false here; what follows it may be infinite or not
// a number, which no exception traps and no condition accepts). On a large
// hierarchy most facets tested pass the plane test and are rejected by
// their edges, in no pattern a branch predictor can learn; the full test
// costs less than the mispredicted branches it replaces.
ZARN_ALWAYS_INLINE void test_facet_whole(const FacetTest& T, const int* facet, const double* P,
                                         const double* V, Nearest* r) {
    const double den = dot3(T.n, V);
    const double w[3] = {P[0] - T.a[0], P[1] - T.a[1], P[2] - T.a[2]};
    const double num = -dot3(T.n, w);
    const double t = num / den;
    const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
    const double wq[3] = {Q[0] - T.a[0], Q[1] - T.a[1], Q[2] - T.a[2]};
    const double wu = dot3(wq, T.e1);
    const double wv = dot3(wq, T.e2);
    const double s = (T.uv * wv - T.vv * wu) / T.D;
    const double rr = (T.uv * wu - T.uu * wv) / T.D;
    const bool met = (den != 0.0) & (num != 0.0) & ((num > 0.0) == (den > 0.0)) & (t > 0.0) &
                     (t > kMinHitTime) & (t < kMaxHitTime) & (t <= r->best) & (s >= 0.0) &
                     (s <= 1.0) & (rr >= 0.0) & (s + rr <= 1.0);
    if (!met) return;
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

// The tests of a node whose children are all leaves (`code`, set by
// mark_leaf_nodes in its parent's slot: as a leaf's code, 0 for none),
// fetched while the node itself is read: the ray tests some of them next.
ZARN_ALWAYS_INLINE void fetch_tests_below(int code, const FacetTest* tests) {
#ifdef ZARN_SSE
    if (code == 0) return;
    const char* line = reinterpret_cast<const char*>(tests + ((~code) >> 3));
    for (int q = 0; q <= ((~code) & 7); ++q) {
        _mm_prefetch(line + 128 * q, _MM_HINT_T0);
        _mm_prefetch(line + 128 * q + 64, _MM_HINT_T0);
    }
#else
    (void)code, (void)tests;
#endif
}

// The descent of an eight-wide hierarchy for the second engine: the slab
// tests of the library's descent (traverse8, flight_bvh_traverse.cpp), lane
// by lane, and its rule for passing over a child (its entry t beyond the
// best t, rounded up), so the argument given there holds as it stands; what
// differs is when the facets are tested. The leaves a node's box test
// enters are tested at once, in slot order, each with the whole test
// (test_facet_whole), and only inner children wait on the stack: no branch
// on whether the next child is a leaf, no stack traffic for leaves, and
// both lines of each test fetched together. The order in which facets are
// tested changes nothing: each test is exact, the least t is the least of
// them, and every facet met at it is kept. Inner children entered beyond
// the best t once the node's leaves are tested are passed over, as a
// pending child beyond it is. Of the inner children entered the nearest is
// searched next and the others wait in slot order (which is popped first
// only changes how soon the best t shrinks).
template <int NX, int NY, int NZ>
void descend8_eager(const FlightScene* scene, const double* P, const double* V, const float* Pf,
                    const float* inv, Nearest* r) {
    float best_f = float_up(r->best);
    const BvhNode8* nodes = scene->nodes.data();
    const FacetTest* tests = scene->tests.data();
    const int* test_facets = scene->test_facets.data();
    int stack_child[kStackSize + kBvhWidth];
    float stack_t[kStackSize + kBvhWidth];
    int sp = 0;
    SlabRay ray;
    ray.Pf = Pf;
    ray.inv = inv;
#ifdef ZARN_SSE
    ray.px = _mm_set1_ps(Pf[0]), ray.py = _mm_set1_ps(Pf[1]), ray.pz = _mm_set1_ps(Pf[2]);
    ray.ix = _mm_set1_ps(inv[0]), ray.iy = _mm_set1_ps(inv[1]), ray.iz = _mm_set1_ps(inv[2]);
#endif
    int child = 0;  // the root, an inner node
    for (;;) {
        const BvhNode8& node = nodes[child];
        alignas(16) float tn[kBvhWidth];
        unsigned mask = enter_children8<NX, NY, NZ>(node, ray, best_f, tn);
        // Leaves have negative codes: the sign bits of the child slots.
        unsigned leaves = 0;
#ifdef ZARN_SSE
        leaves =
            (unsigned)_mm_movemask_ps(_mm_load_ps(reinterpret_cast<const float*>(node.child))) |
            (unsigned)_mm_movemask_ps(
                _mm_load_ps(reinterpret_cast<const float*>(node.child + 4)))
                << 4;
#else
        for (int k = 0; k < kBvhWidth; ++k) leaves |= (node.child[k] < 0 ? 1u : 0u) << k;
#endif
        leaves &= mask;
        if (leaves != 0) {
#ifdef ZARN_SSE
            for (unsigned rest = leaves; rest != 0; rest &= rest - 1) {
                const int code = ~node.child[lowest_bit(rest)];
                const char* line = reinterpret_cast<const char*>(tests + (code >> 3));
                for (int q = 0; q <= (code & 7); ++q)
                    _mm_prefetch(line + 128 * q + 64, _MM_HINT_T0);
            }
#endif
            for (unsigned rest = leaves; rest != 0; rest &= rest - 1) {
                const int code = ~node.child[lowest_bit(rest)];
                const int first = code >> 3, count = (code & 7) + 1;
                for (int q = 0; q < count; ++q)
                    test_facet_whole(tests[first + q], test_facets + first + q, P, V, r);
            }
            best_f = float_up(r->best);
            mask &= ~leaves;
            for (unsigned rest = mask; rest != 0; rest &= rest - 1) {
                const int k = lowest_bit(rest);
                if (tn[k] > best_f) mask &= ~(1u << k);
            }
        }
        if (mask != 0) {
            if ((mask & (mask - 1)) == 0) {
                const int k = lowest_bit(mask);
                fetch_tests_below(node.spare[k], tests);
                child = node.child[k];
                continue;
            }
            int near = lowest_bit(mask);
            for (unsigned rest = mask & (mask - 1); rest != 0; rest &= rest - 1) {
                const int q = lowest_bit(rest);
                near = tn[q] < tn[near] ? q : near;
            }
            for (unsigned rest = mask & ~(1u << near); rest != 0; rest &= rest - 1) {
                const int q = lowest_bit(rest);
                const int c = node.child[q];
                stack_child[sp] = c;
                stack_t[sp++] = tn[q];
#ifdef ZARN_SSE
                const char* line = reinterpret_cast<const char*>(nodes + c);
                _mm_prefetch(line, _MM_HINT_T0);
                _mm_prefetch(line + 64, _MM_HINT_T0);
                _mm_prefetch(line + 128, _MM_HINT_T0);
                _mm_prefetch(line + 192, _MM_HINT_T0);
#endif
            }
            fetch_tests_below(node.spare[near], tests);
            child = node.child[near];
            continue;
        }
        for (;;) {
            if (sp == 0) return;
            --sp;
            if (!(stack_t[sp] > best_f)) break;
        }
        child = stack_child[sp];
    }
}

}  // namespace

void find_nearest_eager(const FlightScene* scene, const LeafBall* ball, const double* P,
                        const double* V, Nearest* r) {
    if (scene->node_width != 8) {
        find_nearest(scene, P, V, r);
        return;
    }
    for (size_t q = 0; q < scene->always.size(); ++q)
        test_facet(scene->always[q], &scene->always_facets[q], P, V, r);
    if (scene->tests.empty()) return;
    if (ball != nullptr && ray_misses_ball(*ball, P, V)) return;

    float Pf[3], inv[3];
    const int signs = float_ray(P, V, Pf, inv);
    // One descent for each combination of the signs of the direction.
    using Descent = void (*)(const FlightScene*, const double*, const double*, const float*,
                             const float*, Nearest*);
    static constexpr Descent kDescents[8] = {
        descend8_eager<0, 0, 0>, descend8_eager<1, 0, 0>, descend8_eager<0, 1, 0>,
        descend8_eager<1, 1, 0>, descend8_eager<0, 0, 1>, descend8_eager<1, 0, 1>,
        descend8_eager<0, 1, 1>, descend8_eager<1, 1, 1>};
    kDescents[signs](scene, P, V, Pf, inv, r);
}

namespace {

// Pieces of a pass over a scene's nodes: one unless a runner of several
// threads is given and the hierarchy is large.
int node_pieces(const FlightScene* scene, const BuildRunner* runner) {
    const bool threads = runner != nullptr && runner->run != nullptr && runner->threads > 1;
    return threads && scene->nodes.size() >= 4096 ? 4 * runner->threads : 1;
}

}  // namespace

void mark_leaf_nodes(FlightScene* scene, const BuildRunner* runner) {
    BvhNode8* nodes = scene->nodes.data();
    const std::size_t nodes_count = scene->nodes.size();
    const int pieces = node_pieces(scene, runner);
    auto mark = [&](int piece) {
        for (size_t i = nodes_count * (size_t)piece / (size_t)pieces;
             i < nodes_count * ((size_t)piece + 1) / (size_t)pieces; ++i)
            for (int k = 0; k < kBvhWidth; ++k) {
                const int c = nodes[i].child[k];
                if (c <= 0)
                    continue;  // a leaf or an empty slot (no node has the root as a child)
                // A child whose own children are all leaves, of eight tests at
                // most: its tests are one range in leaf order.
                const BvhNode8& below = nodes[c];
                int first = -1, count = 0;
                bool leaves = true;
                for (int q = 0; q < kBvhWidth && leaves; ++q) {
                    const int code = below.child[q];
                    if (code > 0) leaves = false;
                    if (code >= 0) continue;  // an inner node, or an empty slot
                    const int f = (~code) >> 3;
                    if (first < 0 || f < first) first = f;
                    count += ((~code) & 7) + 1;
                }
                nodes[i].spare[k] =
                    leaves && count >= 1 && count <= 8 ? ~(8 * first + count - 1) : 0;
            }
    };
    run_pieces_on(runner, pieces, mark);
}

LeafBall bound_leaves(const FlightScene* scene, const BuildRunner* runner) {
    LeafBall ball;
    if (scene->nodes.empty() || scene->tests.empty()) return ball;
    // Minima and maxima of finite values, as selections (single
    // instructions; std::fmin and std::fmax also order NaNs).
    auto lower = [](double a, double b) { return a < b ? a : b; };
    auto upper = [](double a, double b) { return a > b ? a : b; };
    // The box of the leaves is the box of the root's children (each holds
    // its leaves' boxes); its centre is the ball's.
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    const BvhNode8& root = scene->nodes[0];
    for (int k = 0; k < kBvhWidth; ++k)
        if (root.bounds[0][0][k] <= root.bounds[0][1][k])
            for (int d = 0; d < 3; ++d) {
                lo[d] = lower(lo[d], (double)root.bounds[d][0][k]);
                hi[d] = upper(hi[d], (double)root.bounds[d][1][k]);
            }
    const double* C = ball.centre;
    for (int d = 0; d < 3; ++d) ball.centre[d] = 0.5 * lo[d] + 0.5 * hi[d];
    // How far from the centre a point at which the intercept accepts a
    // leaf's facet can lie, at most. Such a point lies in the facet's safe
    // box, and the leaf box holds that grown by the slab margin: within
    // the leaf box's farthest corner. For a leaf of one facet, more
    // tightly: the safe box is the box of the vertices grown by a multiple
    // (at least two) of how far rounding lets the accepted point stray from
    // the triangle (flight_bounds.cpp), so that point lies within g of the
    // triangle, g the least gap between the vertices' box and the leaf box,
    // and so within the farthest vertex plus g; over all such leaves,
    // within the farthest vertex of all plus the largest g. The vertices are
    // rebuilt from the test (vertex1 and the two edges, each rounded once:
    // off by under 1e-15 of the scale).
    // In ranges of nodes: maxima of values not below +0, the same in any
    // grouping.
    struct Reach {
        double vertex2 = 0.0, gap_max = 0.0, corner2 = 0.0;
    };
    const int pieces = node_pieces(scene, runner);
    std::vector<Reach> reaches((size_t)pieces);
    const std::size_t nodes_count = scene->nodes.size();
    auto reach_of = [&](int piece) {
        double vertex2 = 0.0, gap_max = 0.0, corner2 = 0.0;
        for (size_t i = nodes_count * (size_t)piece / (size_t)pieces;
             i < nodes_count * ((size_t)piece + 1) / (size_t)pieces; ++i) {
            const BvhNode8& node = scene->nodes[i];
            for (int k = 0; k < kBvhWidth; ++k) {
                if (node.child[k] >= 0) continue;  // an inner node, or an empty slot
                const int code = ~node.child[k];
                double gap = -1.0, far2 = 0.0;
                if ((code & 7) == 0) {
                    const FacetTest& T = scene->tests[(size_t)(code >> 3)];
                    double v[3][3];
                    gap = DBL_MAX;
                    for (int d = 0; d < 3; ++d) {
                        v[0][d] = T.a[d], v[1][d] = T.a[d] + T.e1[d],
                        v[2][d] = T.a[d] + T.e2[d];
                        const double vlo = lower(v[0][d], lower(v[1][d], v[2][d]));
                        const double vhi = upper(v[0][d], upper(v[1][d], v[2][d]));
                        gap = lower(gap, lower(vlo - (double)node.bounds[d][0][k],
                                               (double)node.bounds[d][1][k] - vhi));
                    }
                    for (int q = 0; q < 3; ++q) {
                        const double w[3] = {v[q][0] - C[0], v[q][1] - C[1], v[q][2] - C[2]};
                        far2 = upper(far2, dot3(w, w));
                    }
                }
                if (gap >= 0.0) {
                    vertex2 = upper(vertex2, far2);
                    gap_max = upper(gap_max, gap);
                } else {
                    double e[3];
                    for (int d = 0; d < 3; ++d)
                        e[d] = upper(std::fabs((double)node.bounds[d][0][k] - C[d]),
                                     std::fabs((double)node.bounds[d][1][k] - C[d]));
                    corner2 = upper(corner2, (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]);
                }
            }
        }
        reaches[(size_t)piece] = Reach{vertex2, gap_max, corner2};
    };
    run_pieces_on(runner, pieces, reach_of);
    double vertex2 = 0.0, gap_max = 0.0, corner2 = 0.0;
    for (const Reach& r : reaches) {
        vertex2 = upper(vertex2, r.vertex2);
        gap_max = upper(gap_max, r.gap_max);
        corner2 = upper(corner2, r.corner2);
    }
    const double reach = upper(std::sqrt(vertex2) + gap_max, std::sqrt(corner2));
    // Each reach is a handful of roundings off its exact value, the rebuilt
    // vertices under 1e-15 of the scale: a relative 1e-12 and 1e-12 of the
    // scale more bound them.
    const double R = reach * (1.0 + 1e-12) + 1e-12 * scene->scale;
    ball.radius2 = (R * R) * (1.0 + 1e-12);
    // The ball's cross-section against the box's mean projected area (a
    // quarter of its surface): a rounded body's ball passes over rays that
    // the box lets in; a box's own ball (3 pi of its half side squared
    // against 6) would pass over none of them.
    const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
    const double mean_projection = 0.5 * (x * y + y * z + z * x);
    ball.useful = 3.141592653589793 * ball.radius2 < 0.75 * mean_projection;
    return ball;
}

}  // namespace zarn_flight
