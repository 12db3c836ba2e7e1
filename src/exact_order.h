// Helpers whose results are fixed doubles and floats: the ordered dot
// product every module shares, float rounding towards either infinity, and
// selections that compile to single instructions. Each gives the same bits
// wherever it is used, so that bounds computed in one module hold for the
// arithmetic of another.
#ifndef ZARN_EXACT_ORDER_H
#define ZARN_EXACT_ORDER_H

#include <cfloat>
#include <cstdint>
#include <cstring>

// SSE2 code paths: every x86-64 build has them; ZARN_NO_SSE (the CMake option
// ZARN_SCALAR) builds their scalar twins instead, which give the same results.
#if !defined(ZARN_NO_SSE) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include <emmintrin.h>
#define ZARN_SSE 1
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ZARN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZARN_ALWAYS_INLINE inline
#endif

// The ordered dot product: x + y first, then z. Every module computes its
// dot products with it (dot is the same), so the same doubles.
inline double dot3(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// The next float towards +infinity (or -infinity) of a finite float, by its
// bit pattern: the library's nextafter is a call, and the traversal rounds
// its best t up after every leaf.
inline float float_step(float f, bool up) {
    if (f == 0.0f) return up ? FLT_TRUE_MIN : -FLT_TRUE_MIN;
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    // Away from zero is one step up in magnitude, towards zero one down.
    if ((f > 0.0f) == up) ++u; else --u;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
// The float nearest to v that is not above (float_down) or not below
// (float_up) it, for finite v within the float range.
inline float float_down(double v) {
    float f = (float)v;
    if ((double)f > v) f = float_step(f, false);
    return f;
}
inline float float_up(double v) {
    float f = (float)v;
    if ((double)f < v) f = float_step(f, true);
    return f;
}

// Minimum and maximum of two finite doubles, as single instructions (the
// library's std::min and std::max compile to branches here).
inline double min_of(double a, double b) {
#ifdef ZARN_SSE
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return a < b ? a : b;
#endif
}
inline double max_of(double a, double b) {
#ifdef ZARN_SSE
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return a > b ? a : b;
#endif
}
// v when flag is 1, +0.0 when it is 0, by a bit mask.
inline double and_if(int flag, double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    u &= (uint64_t)0 - (uint64_t)flag;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The vector products of the exported operations, with the same orders
// (3-vectors are three consecutive doubles).
extern "C" {
void cross(const double* a, const double* b, double* out);
double dot(const double* a, const double* b);
}

#endif
