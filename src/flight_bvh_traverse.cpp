// The traversal of the flights' hierarchy (see flight_bvh_traverse.h and, for
// why its box tests never pass over a facet the intercept accepts,
// flight_bounds.cpp).
#include "flight_bvh_traverse.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exact_order.h"
#include "flight_bvh_slab.h"

namespace zarn_flight {
namespace {

// Bytes of nodes and tests above which the hierarchy counts as large (far
// beyond the first-level data cache): its traversal prefetches the nodes and
// tests of the pending children.
constexpr size_t kLargeFrom = 256 * 1024;

#ifdef ZARN_SSE
// One compare-exchange stage of a sorting network on four 32-bit integers:
// lane k is compared with lane `partner` (the shuffle) and keeps the larger
// where `keep_max` is all ones, the smaller where it is zero. A lane compared
// with itself keeps its value.
template <int Shuffle>
ZARN_ALWAYS_INLINE __m128i sort_stage(__m128i a, __m128i keep_max) {
    const __m128i b = _mm_shuffle_epi32(a, Shuffle);
    // Zero where a is the value to keep: a > b and the larger is wanted, or
    // a <= b and the smaller is.
    const __m128i take_b = _mm_xor_si128(_mm_cmpgt_epi32(a, b), keep_max);
    return _mm_or_si128(_mm_andnot_si128(take_b, a), _mm_and_si128(take_b, b));
}
#endif

// Number of bits set in a four-bit mask, and the lowest one set.
constexpr int kPopCount4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
constexpr int kLowestBit4[16] = {0, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

// The children entered (bits of `mask`, entry times tn) in order of entry:
// the nearest is returned, to be searched next, and the others wait on the
// stack, nearer ones on top, so that the best t shrinks early. An insertion
// sort, for the four children of a small tree's node.
ZARN_ALWAYS_INLINE int push_entered(const float* tn, int mask, const int* children,
                                    int* stack_child, float* stack_t, int* sp) {
    int order[4], m = 0;
    for (int q = 0; q < 4; ++q)
        if (mask & (1 << q)) order[m++] = q;
    for (int a = 1; a < m; ++a) {
        const int q = order[a];
        int w = a;
        while (w > 0 && tn[order[w - 1]] > tn[q]) {
            order[w] = order[w - 1];
            --w;
        }
        order[w] = q;
    }
    for (int q = m - 1; q > 0; --q) {
        stack_child[*sp] = children[order[q]];
        stack_t[(*sp)++] = tn[order[q]];
    }
    return children[order[0]];
}

#ifdef ZARN_SSE
// The n (2 to 4) children of a large tree's node entered (lanes of
// `entered`, entry times tnear, also stored in tn), in order of entry: the
// others are pushed, nearer ones on top, and the nearest is returned. The
// order comes from a sorting network on keys: an entered child's entry t is
// a float of at least +0 (the maximum with +0 never gives -0), whose bits
// order as integers as the floats do; its two lowest bits are replaced by
// the child's slot, which makes the keys distinct and tells whose key is
// where. A child not entered has a key above every float's, so it sorts
// first in the descending order and is never taken.
ZARN_ALWAYS_INLINE int push_sorted4(__m128 tnear, __m128 entered, int n, const float* tn,
                                    const BvhNode8& node, const BvhNode8* nodes,
                                    const FacetTest* tests, int* stack_child, float* stack_t,
                                    int* sp) {
    const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
    const __m128i drop_lane = _mm_set1_epi32(~3);
    const __m128i missed_key = _mm_set1_epi32(0x7ffffffc);
    // The larger of each compared pair to the lower lane: a descending sort.
    const __m128i keep_max_01 = _mm_set_epi32(0, -1, 0, -1);  // pairs (0,1), (2,3)
    const __m128i keep_max_02 = _mm_set_epi32(0, 0, -1, -1);  // pairs (0,2), (1,3)
    const __m128i keep_max_12 = _mm_set_epi32(0, 0, -1, 0);   // pair (1,2)
    alignas(16) int key[8];
    __m128i k = _mm_or_si128(_mm_and_si128(_mm_castps_si128(tnear), drop_lane), lane);
    const __m128i in = _mm_castps_si128(entered);
    k = _mm_or_si128(_mm_and_si128(in, k), _mm_andnot_si128(in, _mm_or_si128(missed_key, lane)));
    k = sort_stage<_MM_SHUFFLE(2, 3, 0, 1)>(k, keep_max_01);
    k = sort_stage<_MM_SHUFFLE(1, 0, 3, 2)>(k, keep_max_02);
    k = sort_stage<_MM_SHUFFLE(3, 1, 2, 0)>(k, keep_max_12);
    _mm_store_si128(reinterpret_cast<__m128i*>(key), k);
    _mm_store_si128(reinterpret_cast<__m128i*>(key + 4), _mm_setzero_si128());
    // The n entered children are key[4 - n .. 3], nearest last:
    // key[4 - n .. 2] are pushed, key[2] on top. Three entries
    // are written whatever n is; those past the n - 1 pushed are
    // overwritten later.
    const int* pending = key + 4 - n;
    for (int q = 0; q < 3; ++q) {
        const int slot = pending[q] & 3;
        const int c = node.child[slot];
        stack_child[*sp + q] = c;
        stack_t[*sp + q] = tn[slot];
        // What a pending child reads is fetched while the
        // nearest one is searched (a prefetch never faults).
        {
            const char* line =
                c >= 0 ? reinterpret_cast<const char*>(nodes + c)
                       : reinterpret_cast<const char*>(tests + ((~c) >> 3));
            _mm_prefetch(line, _MM_HINT_T0);
            _mm_prefetch(line + 64, _MM_HINT_T0);
        }
    }
    *sp += n - 1;
    return node.child[key[3] & 3];
}
#endif

// The traversal of a hierarchy of four children a node, for one combination
// of the signs of the ray's direction
// (NX, NY, NZ: 1 when the ray runs towards - along that axis, so that its
// near bound is the high one), which makes the bound each slab reads fixed.
//
// Which children are visited, and which pending ones are passed over, is
// decided by the box test and the best t alone; the order in which children
// are taken only changes how early the best t shrinks. So the order can be
// that of entry t's with their last bits dropped (below), and every facet the
// exact test accepts at the final least t is still tested.
template <int NX, int NY, int NZ>
void traverse4(const FlightScene* scene, const double* P, const double* V, const float* Pf,
              const float* inv, Nearest* r) {
    float best_f = float_up(r->best);
    const BvhNode8* nodes = scene->nodes.data();
    const FacetTest* tests = scene->tests.data();
    const int* test_facets = scene->test_facets.data();
    // Half of each node holds the four slots in use.
    const bool large = scene->nodes.size() * sizeof(BvhNode8) / 2 +
                           scene->tests.size() * sizeof(FacetTest) >
                       kLargeFrom;
    // Child and entry t of the pending subtrees, in two arrays: an entry is
    // written and read back with the same widths, which lets the processor
    // forward the stores to the loads. A node writes three entries whatever
    // the number of its children pending, hence the slack at the end.
    int stack_child[kStackSize + 4];
    float stack_t[kStackSize + 4];
    int sp = 0;
#ifdef ZARN_SSE
    const __m128 px = _mm_set1_ps(Pf[0]), py = _mm_set1_ps(Pf[1]), pz = _mm_set1_ps(Pf[2]);
    const __m128 ix = _mm_set1_ps(inv[0]), iy = _mm_set1_ps(inv[1]), iz = _mm_set1_ps(inv[2]);
#endif
    int child = 0;  // the root
    for (;;) {
        if (child < 0) {
            const int code = ~child;
            const int first = code >> 3, count = (code & 7) + 1;
            for (int q = 0; q < count; ++q)
                test_facet(tests[first + q], test_facets + first + q, P, V, r);
            best_f = float_up(r->best);
        } else {
            const BvhNode8& node = nodes[child];
#ifdef ZARN_SSE
            const __m128 nx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][NX]), px), ix);
            const __m128 fx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][1 - NX]), px), ix);
            const __m128 ny = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][NY]), py), iy);
            const __m128 fy = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][1 - NY]), py), iy);
            const __m128 nz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][NZ]), pz), iz);
            const __m128 fz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][1 - NZ]), pz), iz);
            const __m128 tnear = _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, _mm_setzero_ps()));
            const __m128 tfar =
                _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, _mm_set1_ps(best_f)));
            const __m128 entered = _mm_cmple_ps(tnear, tfar);
            const int mask = _mm_movemask_ps(entered);
            if (mask != 0) {
                const int n = kPopCount4[mask];
                if (n == 1) {
                    // One child entered (the commonest case): no order.
                    child = node.child[kLowestBit4[mask]];
                    continue;
                }
                // The nearest child entered is taken next and the others
                // wait, nearer ones on top, so that the best t shrinks
                // early.
                alignas(16) float tn[4];
                _mm_store_ps(tn, tnear);
                if (!large) {
                    // A small hierarchy stays in the nearest cache and its
                    // few paths are learnt by the branch predictor: an
                    // insertion sort of the entered children is quicker.
                    child = push_entered(tn, mask, node.child, stack_child, stack_t, &sp);
                    continue;
                }
                child = push_sorted4(tnear, entered, n, tn, node, nodes, tests, stack_child,
                                     stack_t, &sp);
                continue;
            }
#else
            alignas(16) float tn[4];
            int mask = 0;
            {
                const int near_side[3] = {NX, NY, NZ};
                for (int k = 0; k < 4; ++k) {
                    float tnear = 0.0f, tfar = best_f;
                    for (int d = 0; d < 3; ++d) {
                        const float a = (node.bounds[d][near_side[d]][k] - Pf[d]) * inv[d];
                        const float b = (node.bounds[d][1 - near_side[d]][k] - Pf[d]) * inv[d];
                        tnear = a > tnear ? a : tnear;
                        tfar = b < tfar ? b : tfar;
                    }
                    tn[k] = tnear;
                    if (tnear <= tfar) mask |= 1 << k;
                }
            }
            if (mask != 0) {
                child = push_entered(tn, mask, node.child, stack_child, stack_t, &sp);
                continue;
            }
#endif
        }
        // The next pending subtree that can still hold a facet at or before
        // the best t.
        for (;;) {
            if (sp == 0) return;
            --sp;
            if (!(stack_t[sp] > best_f)) break;
        }
        child = stack_child[sp];
    }
}

// The traversal of a hierarchy of eight children a node, for one
// combination of the signs of the ray's direction (NX, NY, NZ as for
// traverse4).
//
// Each lane is traverse4's slab test, operation for operation: the same
// float bounds (each child's box grown by the slab margin and rounded
// outwards), the same single-precision ray (Pf, and inv as the rounded
// quotient 1 / v), the same (bound - Pf) * inv, the same maxima and minima
// with 0 and with the best t rounded up. So the argument at the top of this
// file holds lane by lane: a child whose box the exact test could accept a
// facet in at t <= best is entered, and a pending one is passed over only
// when its entry t lies beyond the best t. An empty slot's box is inverted
// (low FLT_MAX, high -FLT_MAX): along x, say, its near time is positive and
// its far time negative (or +inf and -inf), so that lane's entry t exceeds
// its exit t and it is never entered, as in traverse4.
//
// Which children are visited, and which pending ones are passed over, is
// decided by the box test and the best t alone; the order in which children
// are taken only changes how early the best t shrinks, so every facet the
// exact test accepts at the final least t is still tested.
template <int NX, int NY, int NZ>
void traverse8(const FlightScene* scene, const double* P, const double* V, const float* Pf,
              const float* inv, Nearest* r) {
    float best_f = float_up(r->best);
    const BvhNode8* nodes = scene->nodes.data();
    const FacetTest* tests = scene->tests.data();
    const int* test_facets = scene->test_facets.data();
    const bool large = scene->nodes.size() * sizeof(BvhNode8) +
                           scene->tests.size() * sizeof(FacetTest) >
                       kLargeFrom;
    // Child and entry t of the pending subtrees, in two arrays: an entry is
    // written and read back with the same widths, which lets the processor
    // forward the stores to the loads.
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
    int child = 0;  // the root
    for (;;) {
        if (child < 0) {
            const int code = ~child;
            const int first = code >> 3, count = (code & 7) + 1;
            for (int q = 0; q < count; ++q)
                test_facet(tests[first + q], test_facets + first + q, P, V, r);
            best_f = float_up(r->best);
        } else {
            const BvhNode8& node = nodes[child];
            alignas(16) float tn[kBvhWidth];
            const unsigned mask = enter_children8<NX, NY, NZ>(node, ray, best_f, tn);
            if (mask != 0) {
                if ((mask & (mask - 1)) == 0) {
                    // One child entered (the commonest case): no order.
                    child = node.child[lowest_bit(mask)];
                    continue;
                }
                // The nearest child entered is taken next and the others
                // wait, nearer ones on top, so that the best t shrinks
                // early: an insertion sort of the entered children by
                // their entry t.
                int order[kBvhWidth], m = 0;
                for (unsigned rest = mask; rest != 0; rest &= rest - 1) {
                    const int q = lowest_bit(rest);
                    int w = m++;
                    while (w > 0 && tn[order[w - 1]] > tn[q]) {
                        order[w] = order[w - 1];
                        --w;
                    }
                    order[w] = q;
                }
                for (int q = m - 1; q > 0; --q) {
                    const int c = node.child[order[q]];
                    stack_child[sp] = c;
                    stack_t[sp++] = tn[order[q]];
#ifdef ZARN_SSE
                    if (large) {
                        // What a pending child reads is fetched while the
                        // nearest one is searched (a prefetch never
                        // faults): a node's four lines, a test's two.
                        const char* line =
                            c >= 0 ? reinterpret_cast<const char*>(nodes + c)
                                   : reinterpret_cast<const char*>(tests + ((~c) >> 3));
                        _mm_prefetch(line, _MM_HINT_T0);
                        _mm_prefetch(line + 64, _MM_HINT_T0);
                        if (c >= 0) {
                            _mm_prefetch(line + 128, _MM_HINT_T0);
                            _mm_prefetch(line + 192, _MM_HINT_T0);
                        }
                    }
#endif
                }
                child = node.child[order[0]];
                continue;
            }
        }
        // The next pending subtree that can still hold a facet at or before
        // the best t.
        for (;;) {
            if (sp == 0) return;
            --sp;
            if (!(stack_t[sp] > best_f)) break;
        }
        child = stack_child[sp];
    }
}

template <int W>
void traverse_signs(const FlightScene* scene, const double* P, const double* V, const float* Pf,
                    const float* inv, int signs, Nearest* r) {
#define ZARN_TRAVERSE(nx, ny, nz)                                   \
    (W == 8 ? traverse8<nx, ny, nz>(scene, P, V, Pf, inv, r)        \
            : traverse4<nx, ny, nz>(scene, P, V, Pf, inv, r))
    switch (signs) {
        case 0: ZARN_TRAVERSE(0, 0, 0); break;
        case 1: ZARN_TRAVERSE(1, 0, 0); break;
        case 2: ZARN_TRAVERSE(0, 1, 0); break;
        case 3: ZARN_TRAVERSE(1, 1, 0); break;
        case 4: ZARN_TRAVERSE(0, 0, 1); break;
        case 5: ZARN_TRAVERSE(1, 0, 1); break;
        case 6: ZARN_TRAVERSE(0, 1, 1); break;
        default: ZARN_TRAVERSE(1, 1, 1); break;
    }
#undef ZARN_TRAVERSE
}

// Adds facet `facet` met at t to r, as test_facet does once its checks have
// passed.
ZARN_ALWAYS_INLINE void add_met(double t, int facet, Nearest* r) {
    if (t < r->best) {
        r->best = t;
        r->count = 0;
        r->overflow = false;
    }
    if (r->count < kMaxTies)
        r->ties[r->count++] = facet;
    else
        r->overflow = true;
}

// test_facet of the flattened scene's tests q and, if `both`, q + 1 (by
// constant in C, `pitch` values each), one in each lane of the processor's
// two-double operations: each lane's arithmetic is test_facet's, operation
// for operation, and a lane passes where all of test_facet's checks pass,
// the least t then being checked again against the best t as the first
// test left it (the only check that depends on an earlier test). Test
// q + 1 is computed either way (it exists: the table has a slot past its
// tests) but without `both` it counts for nothing, so that no test is
// counted twice (a facet met twice would be two ties).
ZARN_ALWAYS_INLINE void test_facet_pair(const double* C, size_t pitch, int q, bool both,
                                        const int* test_facets, const double* P, const double* V,
                                        Nearest* r) {
#ifdef ZARN_SSE
    auto at = [&](int k) { return _mm_loadu_pd(C + (size_t)k * pitch + (size_t)q); };
    const __m128d p0 = _mm_set1_pd(P[0]), p1 = _mm_set1_pd(P[1]), p2 = _mm_set1_pd(P[2]);
    const __m128d v0 = _mm_set1_pd(V[0]), v1 = _mm_set1_pd(V[1]), v2 = _mm_set1_pd(V[2]);
    const __m128d a0 = at(0), a1 = at(1), a2 = at(2);
    const __m128d n0 = at(3), n1 = at(4), n2 = at(5);
    const __m128d zero = _mm_setzero_pd();
    // den = dot3(n, V), num = -dot3(n, P - a)
    const __m128d den =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(n0, v0), _mm_mul_pd(n1, v1)), _mm_mul_pd(n2, v2));
    const __m128d w0 = _mm_sub_pd(p0, a0), w1 = _mm_sub_pd(p1, a1), w2 = _mm_sub_pd(p2, a2);
    const __m128d num = _mm_xor_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(n0, w0), _mm_mul_pd(n1, w1)), _mm_mul_pd(n2, w2)),
        _mm_set1_pd(-0.0));
    const __m128d lanes = _mm_castsi128_pd(_mm_set_epi64x(both ? -1 : 0, -1));
    __m128d pass =
        _mm_and_pd(lanes, _mm_and_pd(_mm_cmpneq_pd(den, zero), _mm_cmpneq_pd(num, zero)));
    // The same sign: both above zero or neither.
    pass = _mm_andnot_pd(_mm_xor_pd(_mm_cmpgt_pd(num, zero), _mm_cmpgt_pd(den, zero)), pass);
    const __m128d t = _mm_div_pd(num, den);
    pass = _mm_andnot_pd(_mm_cmplt_pd(t, zero), pass);
    pass = _mm_and_pd(pass, _mm_cmpgt_pd(t, zero));
    pass = _mm_and_pd(pass, _mm_cmpgt_pd(t, _mm_set1_pd(kMinHitTime)));
    pass = _mm_and_pd(pass, _mm_cmplt_pd(t, _mm_set1_pd(kMaxHitTime)));
    pass = _mm_and_pd(pass, _mm_cmple_pd(t, _mm_set1_pd(r->best)));
    if (_mm_movemask_pd(pass) == 0) return;
    const __m128d q0 = _mm_add_pd(p0, _mm_mul_pd(t, v0));
    const __m128d q1 = _mm_add_pd(p1, _mm_mul_pd(t, v1));
    const __m128d q2 = _mm_add_pd(p2, _mm_mul_pd(t, v2));
    const __m128d wq0 = _mm_sub_pd(q0, a0), wq1 = _mm_sub_pd(q1, a1), wq2 = _mm_sub_pd(q2, a2);
    const __m128d wu = _mm_add_pd(_mm_add_pd(_mm_mul_pd(wq0, at(6)), _mm_mul_pd(wq1, at(7))),
                                  _mm_mul_pd(wq2, at(8)));
    const __m128d wv = _mm_add_pd(_mm_add_pd(_mm_mul_pd(wq0, at(9)), _mm_mul_pd(wq1, at(10))),
                                  _mm_mul_pd(wq2, at(11)));
    const __m128d uu = at(12), uv = at(13), vv = at(14), D = at(15);
    const __m128d sv = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(uv, wv), _mm_mul_pd(vv, wu)), D);
    const __m128d rv = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(uv, wu), _mm_mul_pd(uu, wv)), D);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d out_s = _mm_or_pd(_mm_cmplt_pd(sv, zero), _mm_cmpgt_pd(sv, one));
    const __m128d out_r =
        _mm_or_pd(_mm_cmplt_pd(rv, zero), _mm_cmpgt_pd(_mm_add_pd(sv, rv), one));
    const int met = _mm_movemask_pd(_mm_andnot_pd(_mm_or_pd(out_s, out_r), pass));
    if (met == 0) return;
    alignas(16) double tt[2];
    _mm_store_pd(tt, t);
    if (met != 3) {
        // One of the two (the commonest case): no order.
        const int lane = met >> 1;
        add_met(tt[lane], test_facets[q + lane], r);
        return;
    }
    add_met(tt[0], test_facets[q], r);
    if (tt[1] <= r->best) add_met(tt[1], test_facets[q + 1], r);
#else
    for (int k = 0; k < (both ? 2 : 1); ++k) {
        FacetTest T;
        double* c[kFlatTestConstants] = {&T.a[0], &T.a[1], &T.a[2], &T.n[0],  &T.n[1],  &T.n[2],
                                         &T.e1[0], &T.e1[1], &T.e1[2], &T.e2[0], &T.e2[1], &T.e2[2],
                                         &T.uu,  &T.uv,  &T.vv,  &T.D};
        for (int j = 0; j < kFlatTestConstants; ++j) *c[j] = C[(size_t)j * pitch + (size_t)(q + k)];
        test_facet(T, test_facets + q + k, P, V, r);
    }
#endif
}

}  // namespace

void find_nearest(const FlightScene* scene, const double* P, const double* V, Nearest* r) {
    for (size_t q = 0; q < scene->always.size(); ++q)
        test_facet(scene->always[q], &scene->always_facets[q], P, V, r);
    if (scene->tests.empty()) return;

    float Pf[3], inv[3];
    const int signs = float_ray(P, V, Pf, inv);
    if (scene->node_width == 8)
        traverse_signs<8>(scene, P, V, Pf, inv, signs, r);
    else
        traverse_signs<4>(scene, P, V, Pf, inv, signs, r);
}

bool flatten_flight_scene(FlightScene* scene) {
    scene->flat_bounds.clear();
    scene->flat_child.clear();
    scene->flat_stride = 0;
    scene->flat_tests.clear();
    scene->flat_pitch = 0;
    if (scene->nodes.empty() || scene->tests.empty()) return false;
    std::vector<int> child;
    std::vector<float> bounds[6];
    for (const BvhNode8& node : scene->nodes)
        for (int k = 0; k < kBvhWidth; ++k) {
            if (node.child[k] >= 0) continue;  // an inner node, or an empty slot
            bool empty = false;
            for (int d = 0; d < 3; ++d) empty = empty || !(node.bounds[d][0][k] <= node.bounds[d][1][k]);
            if (empty) continue;
            // A leaf with the same box as the last one listed, whose tests
            // follow that one's, joins it (up to eight tests a leaf): the
            // two triangles of a rectangular face have one box, and a box
            // entered has all its tests made either way.
            const int code = ~node.child[k];
            if (!child.empty()) {
                const int last = ~child.back();
                bool same = true;
                for (int d = 0; d < 3; ++d)
                    for (int s = 0; s < 2; ++s)
                        same = same && bounds[2 * d + s].back() == node.bounds[d][s][k];
                const int first = last >> 3, count = (last & 7) + 1, more = (code & 7) + 1;
                if (same && (code >> 3) == first + count && count + more <= 8) {
                    child.back() = ~(8 * first + count + more - 1);
                    continue;
                }
            }
            if ((int)child.size() == kFlatMaxLeaves) return false;
            child.push_back(node.child[k]);
            for (int d = 0; d < 3; ++d)
                for (int s = 0; s < 2; ++s) bounds[2 * d + s].push_back(node.bounds[d][s][k]);
        }
    const int stride = ((int)child.size() + 3) / 4 * 4;
    scene->flat_stride = stride;
    scene->flat_child = child;
    scene->flat_child.resize((size_t)stride, ~0);
    scene->flat_bounds.assign(6 * (size_t)stride, 0.0f);
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < stride; ++k)
            // Past the leaves: the inverted box of an empty slot.
            scene->flat_bounds[(size_t)b * stride + k] =
                k < (int)child.size() ? bounds[b][(size_t)k] : (b % 2 == 0 ? FLT_MAX : -FLT_MAX);
    // A leaf's tests are taken two at a time: a pair that begins at the
    // table's last test reaches one slot past it.
    const size_t ntests = scene->tests.size();
    const size_t pitch = ntests + 1 + (ntests + 1) % 2;
    scene->flat_pitch = (int)pitch;
    scene->flat_tests.assign(kFlatTestConstants * pitch, 0.0);
    for (size_t q = 0; q < ntests; ++q) {
        const FacetTest& T = scene->tests[q];
        const double* c[kFlatTestConstants] = {&T.a[0],  &T.a[1],  &T.a[2],  &T.n[0],
                                               &T.n[1],  &T.n[2],  &T.e1[0], &T.e1[1],
                                               &T.e1[2], &T.e2[0], &T.e2[1], &T.e2[2],
                                               &T.uu,    &T.uv,    &T.vv,    &T.D};
        for (int k = 0; k < kFlatTestConstants; ++k) scene->flat_tests[k * pitch + q] = *c[k];
    }
    return true;
}

namespace {

// float_up(v) without a branch for a best t, which lies in (0, 1e6]: the
// float nearest to v is then positive and normal, and the next one up is
// the next bit pattern. Whether v was rounded down goes either way at
// random, so a branch on it would be mispredicted about every other time.
ZARN_ALWAYS_INLINE float float_up_time(double v) {
    if (!(v > 0.0 && v <= kMaxHitTime)) return float_up(v);
    float f = (float)v;
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    u += (std::uint32_t)((double)f < v);
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// find_nearest_flat over `stride` slots (kStride of them when it is not 0,
// which lets the compiler keep the entry t's in registers).
template <int kStride>
ZARN_ALWAYS_INLINE void search_flat(const FlightScene* scene, const double* P, const double* V,
                                    Nearest* r) {
    const int stride = kStride != 0 ? kStride : scene->flat_stride;
    float Pf[3], inv[3];
    const int signs = float_ray(P, V, Pf, inv);
    const float* B = scene->flat_bounds.data();
    const int sx = signs & 1, sy = (signs >> 1) & 1, sz = (signs >> 2) & 1;
    // Near and far bounds of each axis: the high one is near for a ray
    // running towards -.
    const float* near_x = B + (size_t)(0 + sx) * stride;
    const float* far_x = B + (size_t)(1 - sx) * stride;
    const float* near_y = B + (size_t)(2 + sy) * stride;
    const float* far_y = B + (size_t)(3 - sy) * stride;
    const float* near_z = B + (size_t)(4 + sz) * stride;
    const float* far_z = B + (size_t)(5 - sz) * stride;
    float best_f = float_up_time(r->best);
    const double* C = scene->flat_tests.data();
    const size_t pitch = (size_t)scene->flat_pitch;
    const int* test_facets = scene->test_facets.data();
#ifdef ZARN_SSE
    // Four slots a vector; the entry t of a leaf not entered, or searched
    // already, is +infinity.
    constexpr int kVectors = (kStride != 0 ? kStride : kFlatMaxLeaves) / 4;
    const int vectors = stride / 4;
    __m128 tn[kVectors];
    int mask = 0;
    const __m128 inf = _mm_set1_ps(INFINITY);
    {
        const __m128 px = _mm_set1_ps(Pf[0]), py = _mm_set1_ps(Pf[1]), pz = _mm_set1_ps(Pf[2]);
        const __m128 ix = _mm_set1_ps(inv[0]), iy = _mm_set1_ps(inv[1]), iz = _mm_set1_ps(inv[2]);
        const __m128 bf = _mm_set1_ps(best_f);
        const __m128 zero = _mm_setzero_ps();
        for (int v = 0; v < vectors; ++v) {
            const int h = 4 * v;
            const __m128 nx = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(near_x + h), px), ix);
            const __m128 fx = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(far_x + h), px), ix);
            const __m128 ny = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(near_y + h), py), iy);
            const __m128 fy = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(far_y + h), py), iy);
            const __m128 nz = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(near_z + h), pz), iz);
            const __m128 fz = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(far_z + h), pz), iz);
            const __m128 tnear = _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, zero));
            const __m128 tfar = _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, bf));
            const __m128 in = _mm_cmple_ps(tnear, tfar);
            tn[v] = _mm_or_ps(_mm_and_ps(in, tnear), _mm_andnot_ps(in, inf));
            mask |= _mm_movemask_ps(in);
        }
    }
    if (mask == 0) return;
    const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
    for (;;) {
        // The least entry t left, and the lowest slot that has it.
        __m128 m = tn[0];
        for (int v = 1; v < vectors; ++v) m = _mm_min_ps(m, tn[v]);
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        if (!(_mm_cvtss_f32(m) <= best_f)) break;
        std::uint64_t at = 0;
        for (int v = 0; v < vectors; ++v)
            at |= (std::uint64_t)_mm_movemask_ps(_mm_cmpeq_ps(tn[v], m)) << (4 * v);
        const int q = lowest_bit64(at);
        const __m128i slot = _mm_set1_epi32(q);
        for (int v = 0; v < vectors; ++v) {
            const __m128 drop =
                _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_add_epi32(lane, _mm_set1_epi32(4 * v)), slot));
            tn[v] = _mm_or_ps(_mm_andnot_ps(drop, tn[v]), _mm_and_ps(drop, inf));
        }
#else
    float tn[kFlatMaxLeaves];
    std::uint64_t mask = 0;
    {
        const float* near_b[3] = {near_x, near_y, near_z};
        const float* far_b[3] = {far_x, far_y, far_z};
        for (int k = 0; k < stride; ++k) {
            float tnear = 0.0f, tfar = best_f;
            for (int d = 0; d < 3; ++d) {
                const float a = (near_b[d][k] - Pf[d]) * inv[d];
                const float b = (far_b[d][k] - Pf[d]) * inv[d];
                tnear = a > tnear ? a : tnear;
                tfar = b < tfar ? b : tfar;
            }
            tn[k] = tnear <= tfar ? tnear : INFINITY;
            if (tnear <= tfar) mask |= (std::uint64_t)1 << k;
        }
    }
    if (mask == 0) return;
    for (;;) {
        int q = 0;
        for (int k = 1; k < stride; ++k)
            if (tn[k] < tn[q]) q = k;
        if (!(tn[q] <= best_f)) break;
        tn[q] = INFINITY;
#endif
        const int code = ~scene->flat_child[(size_t)q];
        const int first = code >> 3, count = (code & 7) + 1;
        for (int k = 0; k < count; k += 2)
            test_facet_pair(C, pitch, first + k, k + 1 < count, test_facets, P, V, r);
        best_f = float_up_time(r->best);
    }
}

}  // namespace

// Every leaf box of the hierarchy is tested at once, with the slab test of
// the traversals lane by lane (the same float bounds, ray and operations,
// with the best t of the start), and the boxes entered are searched in
// order of entry up to the first that lies beyond the best t found so far
// (of boxes entered at the same t, the one of the lowest slot first).
// A leaf holding a facet that the intercept accepts at the final least t is
// entered by that test (flight_bounds.cpp) at an entry t no later than the
// best t at any moment, so it is tested, as in the descent: the tree's
// inner boxes only hold the leaves' boxes, and passing over them saves work,
// not tests of such facets. Which facets are tested beyond those changes
// nothing: each one's test is the exact one and only the least t counts
// (a leaf's tests are taken in pairs; see test_facet_pair for a leaf of an
// odd number).
void find_nearest_flat(const FlightScene* scene, const double* P, const double* V, Nearest* r) {
    for (size_t q = 0; q < scene->always.size(); ++q)
        test_facet(scene->always[q], &scene->always_facets[q], P, V, r);
    switch (scene->flat_stride) {
        case 0: return;
        case 4: search_flat<4>(scene, P, V, r); return;
        case 8: search_flat<8>(scene, P, V, r); return;
        default: search_flat<0>(scene, P, V, r); return;
    }
}

}  // namespace zarn_flight
