// The compact hierarchy of the second engine (see flight_compact.h for why
// it finds what the descent finds).
#include "flight_compact.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "exact_order.h"
#include "flight_bvh_traverse.h"

namespace zarn_flight {
namespace {

ZARN_ALWAYS_INLINE int lowest_bit(unsigned mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int k = 0;
    while (!(mask & 1u)) mask >>= 1, ++k;
    return k;
#endif
}

// Bytes of nodes and tests above which the search prefetches what its
// pending children read.
constexpr size_t kLargeFrom = 256 * 1024;

// The single-precision ray of the descent's slab tests, computed by the
// same expressions (each quotient correctly rounded, then rounded to float),
// so that the argument of flight_compact.h compares like with like: start
// Pf, reciprocal velocity inv, a component below the least speed taken as
// that with its sign (+ for 0). Returns the signs (bit d: towards -).
ZARN_ALWAYS_INLINE int slab_ray(const double* P, const double* V, float* Pf, float* inv) {
    auto clamp = [](double c) {
        if (std::fabs(c) < kMinSpeed) c = std::signbit(c) && c != 0.0 ? -kMinSpeed : kMinSpeed;
        return c;
    };
    const double v0 = clamp(V[0]), v1 = clamp(V[1]), v2 = clamp(V[2]);
    Pf[0] = (float)P[0], Pf[1] = (float)P[1], Pf[2] = (float)P[2];
    inv[0] = (float)(1.0 / v0);
    inv[1] = (float)(1.0 / v1);
    inv[2] = (float)(1.0 / v2);
    return (v0 < 0.0 ? 1 : 0) | (v1 < 0.0 ? 2 : 0) | (v2 < 0.0 ? 4 : 0);
}

// The level whose decoded bound is the highest at or below `lo` (the
// lowest at or above `hi` when `upper`). Decoding is monotone in q (step is
// not negative and IEEE rounding is monotone), level 0 decodes to the
// origin, at or below every low bound, and the top level to at or above
// every high bound, so the search always ends on a level that holds.
int quantize(float origin, float step, float bound, bool upper) {
    int q = 0;
    if (step > 0.0f) {
        const double x = ((double)bound - (double)origin) / (double)step;
        q = upper ? (int)std::ceil(x) : (int)std::floor(x);
        q = q < 0 ? 0 : (q > kCompactLevels ? kCompactLevels : q);
    }
    if (upper) {
        while (q < kCompactLevels && compact_bound(origin, step, q) < bound) ++q;
        while (q > 0 && compact_bound(origin, step, q - 1) >= bound) --q;
    } else {
        while (q > 0 && compact_bound(origin, step, q) > bound) --q;
        while (q < kCompactLevels && compact_bound(origin, step, q + 1) <= bound) ++q;
    }
    return q;
}

// Four decoded bounds (lanes 4h .. 4h + 3) of one side of one axis.
#ifdef ZARN_SSE
ZARN_ALWAYS_INLINE __m128 decode4(const std::uint8_t* q, float origin, float step) {
    int bytes;
    std::memcpy(&bytes, q, sizeof bytes);
    const __m128i zero = _mm_setzero_si128();
    const __m128i b32 =
        _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
    return _mm_add_ps(_mm_set1_ps(origin), _mm_mul_ps(_mm_cvtepi32_ps(b32), _mm_set1_ps(step)));
}
#endif

// The slab test of the eight children of `node` (the descent's test on the
// decoded boxes): entry times in tn, and the mask of the children entered
// at or before best_f.
template <int NX, int NY, int NZ>
ZARN_ALWAYS_INLINE unsigned enter_compact(const CompactNode& node, const float* Pf,
                                          const float* inv, float best_f, float* tn) {
    unsigned mask = 0;
#ifdef ZARN_SSE
    const __m128 px = _mm_set1_ps(Pf[0]), py = _mm_set1_ps(Pf[1]), pz = _mm_set1_ps(Pf[2]);
    const __m128 ix = _mm_set1_ps(inv[0]), iy = _mm_set1_ps(inv[1]), iz = _mm_set1_ps(inv[2]);
    const __m128 bf = _mm_set1_ps(best_f);
    const __m128 zero = _mm_setzero_ps();
    const float* o = node.origin;
    const float* s = node.step;
    for (int h = 0; h < kBvhWidth; h += 4) {
        const __m128 nx = _mm_mul_ps(_mm_sub_ps(decode4(node.q[0][NX] + h, o[0], s[0]), px), ix);
        const __m128 fx =
            _mm_mul_ps(_mm_sub_ps(decode4(node.q[0][1 - NX] + h, o[0], s[0]), px), ix);
        const __m128 ny = _mm_mul_ps(_mm_sub_ps(decode4(node.q[1][NY] + h, o[1], s[1]), py), iy);
        const __m128 fy =
            _mm_mul_ps(_mm_sub_ps(decode4(node.q[1][1 - NY] + h, o[1], s[1]), py), iy);
        const __m128 nz = _mm_mul_ps(_mm_sub_ps(decode4(node.q[2][NZ] + h, o[2], s[2]), pz), iz);
        const __m128 fz =
            _mm_mul_ps(_mm_sub_ps(decode4(node.q[2][1 - NZ] + h, o[2], s[2]), pz), iz);
        const __m128 tnear = _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, zero));
        const __m128 tfar = _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, bf));
        _mm_store_ps(tn + h, tnear);
        mask |= (unsigned)_mm_movemask_ps(_mm_cmple_ps(tnear, tfar)) << h;
    }
#else
    const int near_side[3] = {NX, NY, NZ};
    for (int k = 0; k < kBvhWidth; ++k) {
        float tnear = 0.0f, tfar = best_f;
        for (int d = 0; d < 3; ++d) {
            const float lo_near = compact_bound(node.origin[d], node.step[d],
                                                node.q[d][near_side[d]][k]);
            const float lo_far = compact_bound(node.origin[d], node.step[d],
                                               node.q[d][1 - near_side[d]][k]);
            const float a = (lo_near - Pf[d]) * inv[d];
            const float b = (lo_far - Pf[d]) * inv[d];
            tnear = a > tnear ? a : tnear;
            tfar = b < tfar ? b : tfar;
        }
        tn[k] = tnear;
        if (tnear <= tfar) mask |= 1u << k;
    }
#endif
    return mask & node.used;
}

template <int NX, int NY, int NZ>
void traverse_compact(const FlightScene* scene, const CompactNode* nodes, size_t num_nodes,
                      const double* P, const double* V, const float* Pf, const float* inv,
                      Nearest* r) {
    float best_f = float_up(r->best);
    const FacetTest* tests = scene->tests.data();
    const int* test_facets = scene->test_facets.data();
    const bool large =
        num_nodes * sizeof(CompactNode) + scene->tests.size() * sizeof(FacetTest) > kLargeFrom;
    int stack_child[kStackSize + kBvhWidth];
    float stack_t[kStackSize + kBvhWidth];
    int sp = 0;
    int child = 0;  // the root
    for (;;) {
        if (child < 0) {
            const int code = ~child;
            const int first = code >> 3, count = (code & 7) + 1;
            for (int q = 0; q < count; ++q)
                test_facet(tests[first + q], test_facets + first + q, P, V, r);
            best_f = float_up(r->best);
        } else {
            const CompactNode& node = nodes[child];
            alignas(16) float tn[kBvhWidth];
            const unsigned mask = enter_compact<NX, NY, NZ>(node, Pf, inv, best_f, tn);
            if (mask != 0) {
                if ((mask & (mask - 1)) == 0) {
                    child = node.child[lowest_bit(mask)];
                    continue;
                }
                // Nearest child next, the others pending with nearer ones
                // on top (the order only changes how early the best t
                // shrinks).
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
                        // A node's two lines, a test's two (a prefetch
                        // never faults).
                        const char* line =
                            c >= 0 ? reinterpret_cast<const char*>(nodes + c)
                                   : reinterpret_cast<const char*>(tests + ((~c) >> 3));
                        _mm_prefetch(line, _MM_HINT_T0);
                        _mm_prefetch(line + 64, _MM_HINT_T0);
                    }
#endif
                }
                child = node.child[order[0]];
                continue;
            }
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

bool build_compact_nodes(const FlightScene& scene, std::vector<CompactNode>* out) {
    out->clear();
    if (scene.node_width != kBvhWidth || scene.nodes.empty() || scene.tests.empty() ||
        scene.flat_stride != 0)
        return false;
    out->resize(scene.nodes.size());
    for (size_t i = 0; i < scene.nodes.size(); ++i) {
        const BvhNode8& node = scene.nodes[i];
        CompactNode& c = (*out)[i];
        std::memset(&c, 0, sizeof c);
        for (int k = 0; k < kBvhWidth; ++k) {
            c.child[k] = node.child[k];
            bool empty = false;
            for (int d = 0; d < 3; ++d)
                empty = empty || !(node.bounds[d][0][k] <= node.bounds[d][1][k]);
            if (!empty) c.used |= 1u << k;
        }
        for (int d = 0; d < 3; ++d) {
            float lo = FLT_MAX, hi = -FLT_MAX;
            for (int k = 0; k < kBvhWidth; ++k) {
                if (!(c.used & (1u << k))) continue;
                lo = node.bounds[d][0][k] < lo ? node.bounds[d][0][k] : lo;
                hi = node.bounds[d][1][k] > hi ? node.bounds[d][1][k] : hi;
            }
            if (c.used == 0) lo = hi = 0.0f;
            // The step is the node's extent over the levels, rounded up, and
            // raised until the top level decodes at or above the high bound.
            float step = float_up(((double)hi - (double)lo) / kCompactLevels);
            while (compact_bound(lo, step, kCompactLevels) < hi) step = float_step(step, true);
            c.origin[d] = lo;
            c.step[d] = step;
            for (int k = 0; k < kBvhWidth; ++k) {
                if (!(c.used & (1u << k))) continue;
                c.q[d][0][k] = (std::uint8_t)quantize(lo, step, node.bounds[d][0][k], false);
                c.q[d][1][k] = (std::uint8_t)quantize(lo, step, node.bounds[d][1][k], true);
            }
        }
    }
    return true;
}

void find_nearest_compact(const FlightScene* scene, const std::vector<CompactNode>& nodes,
                          const double* P, const double* V, Nearest* r) {
    for (size_t q = 0; q < scene->always.size(); ++q)
        test_facet(scene->always[q], &scene->always_facets[q], P, V, r);
    if (scene->tests.empty() || nodes.empty()) return;
    float Pf[3], inv[3];
    const int signs = slab_ray(P, V, Pf, inv);
    const CompactNode* N = nodes.data();
    const size_t n = nodes.size();
    switch (signs) {
        case 0: traverse_compact<0, 0, 0>(scene, N, n, P, V, Pf, inv, r); break;
        case 1: traverse_compact<1, 0, 0>(scene, N, n, P, V, Pf, inv, r); break;
        case 2: traverse_compact<0, 1, 0>(scene, N, n, P, V, Pf, inv, r); break;
        case 3: traverse_compact<1, 1, 0>(scene, N, n, P, V, Pf, inv, r); break;
        case 4: traverse_compact<0, 0, 1>(scene, N, n, P, V, Pf, inv, r); break;
        case 5: traverse_compact<1, 0, 1>(scene, N, n, P, V, Pf, inv, r); break;
        case 6: traverse_compact<0, 1, 1>(scene, N, n, P, V, Pf, inv, r); break;
        default: traverse_compact<1, 1, 1>(scene, N, n, P, V, Pf, inv, r); break;
    }
}

}  // namespace zarn_flight
