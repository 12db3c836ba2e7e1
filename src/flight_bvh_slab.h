// The single-precision slab test that the flights' descents share: the ray
// in float form and the box test of a node's eight children (see
// flight_bvh_traverse.cpp for why it never passes over a facet the
// intercept accepts).
#ifndef ZARN_FLIGHT_BVH_SLAB_H
#define ZARN_FLIGHT_BVH_SLAB_H

#include <cmath>
#include <cstdint>

#include "exact_order.h"
#include "flight_bounds.h"

namespace zarn_flight {

// Index of the lowest bit set in a non-zero mask.
ZARN_ALWAYS_INLINE int lowest_bit(unsigned mask) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctz(mask);
#else
    int k = 0;
    while (!(mask & 1u)) mask >>= 1, ++k;
    return k;
#endif
}

// The same for a non-zero 64-bit mask.
ZARN_ALWAYS_INLINE int lowest_bit64(std::uint64_t mask) {
    const unsigned low = (unsigned)mask;
    return low != 0 ? lowest_bit(low) : 32 + lowest_bit((unsigned)(mask >> 32));
}

// The ray of the slab tests: its start and reciprocal velocity in single
// precision, and each coordinate in four lanes.
struct SlabRay {
    const float* Pf;
    const float* inv;
#ifdef ZARN_SSE
    __m128 px, py, pz, ix, iy, iz;
#endif
};

// The slab test of the eight children of `node`, traverse4's test lane by
// lane: the entry times in tn and the mask of the children entered at or
// before best_f.
template <int NX, int NY, int NZ>
ZARN_ALWAYS_INLINE unsigned enter_children8(const BvhNode8& node, const SlabRay& ray,
                                            float best_f, float* tn) {
    unsigned mask = 0;
#ifdef ZARN_SSE
    const __m128 px = ray.px, py = ray.py, pz = ray.pz;
    const __m128 ix = ray.ix, iy = ray.iy, iz = ray.iz;
    {
        const __m128 bf = _mm_set1_ps(best_f);
        const __m128 zero = _mm_setzero_ps();
        for (int h = 0; h < kBvhWidth; h += 4) {
            const __m128 nx =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][NX] + h), px), ix);
            const __m128 fx =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][1 - NX] + h), px), ix);
            const __m128 ny =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][NY] + h), py), iy);
            const __m128 fy =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][1 - NY] + h), py), iy);
            const __m128 nz =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][NZ] + h), pz), iz);
            const __m128 fz =
                _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][1 - NZ] + h), pz), iz);
            const __m128 tnear = _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, zero));
            const __m128 tfar = _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, bf));
            _mm_store_ps(tn + h, tnear);
            mask |= (unsigned)_mm_movemask_ps(_mm_cmple_ps(tnear, tfar)) << h;
        }
    }
#else
    const float* Pf = ray.Pf;
    const float* inv = ray.inv;
    {
        const int near_side[3] = {NX, NY, NZ};
        for (int k = 0; k < kBvhWidth; ++k) {
            float tnear = 0.0f, tfar = best_f;
            for (int d = 0; d < 3; ++d) {
                const float a = (node.bounds[d][near_side[d]][k] - Pf[d]) * inv[d];
                const float b = (node.bounds[d][1 - near_side[d]][k] - Pf[d]) * inv[d];
                tnear = a > tnear ? a : tnear;
                tfar = b < tfar ? b : tfar;
            }
            tn[k] = tnear;
            if (tnear <= tfar) mask |= 1u << k;
        }
    }
#endif
    return mask;
}

// The ray of the slab tests in single precision: its start Pf and the
// reciprocal velocity inv. A component below the least speed is taken as
// that, with its sign (+ for 0). Returns the signs of inv (bit d set when
// component d runs towards -).
ZARN_ALWAYS_INLINE int float_ray(const double* P, const double* V, float* Pf, float* inv) {
    auto clamp = [](double c) {
        if (std::fabs(c) < kMinSpeed) c = std::signbit(c) && c != 0.0 ? -kMinSpeed : kMinSpeed;
        return c;
    };
    const double v0 = clamp(V[0]), v1 = clamp(V[1]), v2 = clamp(V[2]);
    Pf[0] = (float)P[0], Pf[1] = (float)P[1], Pf[2] = (float)P[2];
#ifdef ZARN_SSE
    // The same three quotients, two of them in one packed division (each
    // lane is the correctly rounded quotient, as the scalar division's),
    // converted to float with the rounding of a cast.
    {
        const __m128d one = _mm_set1_pd(1.0);
        const __m128 q01 = _mm_cvtpd_ps(_mm_div_pd(one, _mm_set_pd(v1, v0)));
        inv[0] = _mm_cvtss_f32(q01);
        inv[1] = _mm_cvtss_f32(_mm_shuffle_ps(q01, q01, _MM_SHUFFLE(1, 1, 1, 1)));
        inv[2] = (float)(1.0 / v2);
    }
#else
    inv[0] = (float)(1.0 / v0);
    inv[1] = (float)(1.0 / v1);
    inv[2] = (float)(1.0 / v2);
#endif
    // The signs of the quotients are those of the velocity components (no
    // quotient is zero: |1 / v| >= 1e-30 lies within the float range), so
    // the choice of traversal need not wait for the divisions.
    return (v0 < 0.0 ? 1 : 0) | (v1 < 0.0 ? 2 : 0) | (v2 < 0.0 ? 4 : 0);
}

}  // namespace zarn_flight

#endif
