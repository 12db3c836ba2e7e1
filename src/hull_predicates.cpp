// Exact orientation predicates: a floating-point filter, then exact
// expansion arithmetic when the filter cannot decide.
//
// An expansion is an array of doubles, ordered by increasing magnitude and
// non-overlapping, whose exact sum is the value it stands for; its sign is
// the sign of its last (largest) term. The building blocks are the error-free
// transformations of Knuth (two-sum) and Dekker (two-product by splitting),
// which give the rounded result of one operation and its exact rounding
// error as a second double.
#include "hull_predicates.h"

#include <cmath>

namespace {

// Half a unit in the last place of 1: the relative rounding error of one
// operation.
constexpr double kEpsilon = 1.1102230246251565e-16;  // 2^-53
// Dekker's splitter 2^27 + 1: splits a double into two halves of 26 bits
// whose products are exact.
constexpr double kSplitter = 134217729.0;
// Relative error bounds of the plain evaluations (Shewchuk 1997): a value
// above bound x permanent has the sign of the exact determinant.
constexpr double kOrient2dBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
constexpr double kOrient3dBound = (7.0 + 56.0 * kEpsilon) * kEpsilon;

// a + b = x + y exactly, x the rounded sum.
inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    const double br = b - bv;
    const double ar = a - av;
    y = ar + br;
}

// The same when |a| >= |b| (or a = 0), with three operations.
inline void fast_two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    y = b - bv;
}

// a - b = x + y exactly.
inline void two_diff(double a, double b, double& x, double& y) {
    x = a - b;
    const double bv = a - x;
    const double av = x + bv;
    const double br = bv - b;
    const double ar = a - av;
    y = ar + br;
}

// a = hi + lo with both halves of at most 26 significant bits.
inline void split(double a, double& hi, double& lo) {
    const double c = kSplitter * a;
    const double abig = c - a;
    hi = c - abig;
    lo = a - hi;
}

// a b = x + y exactly, with b already split.
inline void two_product_presplit(double a, double b, double bhi, double blo, double& x,
                                 double& y) {
    x = a * b;
    double ahi, alo;
    split(a, ahi, alo);
    const double err1 = x - ahi * bhi;
    const double err2 = err1 - alo * bhi;
    const double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

// e * b as an expansion in h (at most 2 elen terms); zero terms dropped.
int scale_expansion(int elen, const double* e, double b, double* h) {
    double bhi, blo;
    split(b, bhi, blo);
    double Q, hh;
    two_product_presplit(e[0], b, bhi, blo, Q, hh);
    int hindex = 0;
    if (hh != 0.0) h[hindex++] = hh;
    for (int i = 1; i < elen; ++i) {
        double p1, p0, sum;
        two_product_presplit(e[i], b, bhi, blo, p1, p0);
        two_sum(Q, p0, sum, hh);
        if (hh != 0.0) h[hindex++] = hh;
        fast_two_sum(p1, sum, Q, hh);
        if (hh != 0.0) h[hindex++] = hh;
    }
    if (Q != 0.0 || hindex == 0) h[hindex++] = Q;
    return hindex;
}

// e + f as an expansion in h (at most elen + flen terms): the two are merged
// by magnitude, then summed from the smallest term up, each rounding error
// kept as a term of the result (Shewchuk's fast expansion sum, which relies
// on round-to-nearest-even).
int sum_expansions(int elen, const double* e, int flen, const double* f, double* h) {
    // Merge into h first: the output may not overlap the inputs.
    int i = 0, j = 0, m = 0;
    double g[2 * 192];
    while (i < elen && j < flen) {
        if (std::fabs(e[i]) < std::fabs(f[j]))
            g[m++] = e[i++];
        else
            g[m++] = f[j++];
    }
    while (i < elen) g[m++] = e[i++];
    while (j < flen) g[m++] = f[j++];
    if (m < 2) {
        h[0] = m == 1 ? g[0] : 0.0;
        return 1;
    }
    int hindex = 0;
    double Q, hh;
    fast_two_sum(g[1], g[0], Q, hh);
    if (hh != 0.0) h[hindex++] = hh;
    for (int k = 2; k < m; ++k) {
        two_sum(Q, g[k], Q, hh);
        if (hh != 0.0) h[hindex++] = hh;
    }
    if (Q != 0.0 || hindex == 0) h[hindex++] = Q;
    return hindex;
}

// The exact product of two expansions of two terms each (at most 8 terms).
int product_2x2(const double* a, const double* b, double* h) {
    double t0[4], t1[4];
    const int n0 = scale_expansion(2, a, b[0], t0);
    const int n1 = scale_expansion(2, a, b[1], t1);
    return sum_expansions(n0, t0, n1, t1, h);
}

// The exact product of an expansion by a two-term expansion.
int product_nx2(int n, const double* e, const double* b, double* h) {
    double t0[128], t1[128];
    const int n0 = scale_expansion(n, e, b[0], t0);
    const int n1 = scale_expansion(n, e, b[1], t1);
    return sum_expansions(n0, t0, n1, t1, h);
}

inline void negate(int n, double* e) {
    for (int k = 0; k < n; ++k) e[k] = -e[k];
}

inline int sign_of(double x) { return (x > 0.0) - (x < 0.0); }

// The difference a - b as a two-term expansion, smaller term first.
inline void exact_diff(double a, double b, double* d) {
    double x, y;
    two_diff(a, b, x, y);
    d[0] = y;
    d[1] = x;
}

// p q - r s for two-term p, q, r, s, exactly (at most 16 terms).
int cross_term(const double* p, const double* q, const double* r, const double* s, double* h) {
    double pq[8], rs[8];
    const int n1 = product_2x2(p, q, pq);
    const int n2 = product_2x2(r, s, rs);
    negate(n2, rs);
    return sum_expansions(n1, pq, n2, rs, h);
}

// The exact determinant as an expansion in det (up to 192 terms); returns
// the number of terms.
int orient3d_expansion(const double* a, const double* b, const double* c, const double* d,
                       double* det) {
    double adx[2], ady[2], adz[2], bdx[2], bdy[2], bdz[2], cdx[2], cdy[2], cdz[2];
    exact_diff(a[0], d[0], adx), exact_diff(a[1], d[1], ady), exact_diff(a[2], d[2], adz);
    exact_diff(b[0], d[0], bdx), exact_diff(b[1], d[1], bdy), exact_diff(b[2], d[2], bdz);
    exact_diff(c[0], d[0], cdx), exact_diff(c[1], d[1], cdy), exact_diff(c[2], d[2], cdz);

    // Cofactor expansion along the x column.
    double m[16], ta[64], tb[64], tc[64], tab[128];
    int nm = cross_term(bdy, cdz, bdz, cdy, m);
    const int na = product_nx2(nm, m, adx, ta);
    nm = cross_term(cdy, adz, cdz, ady, m);
    const int nb = product_nx2(nm, m, bdx, tb);
    nm = cross_term(ady, bdz, adz, bdy, m);
    const int nc = product_nx2(nm, m, cdx, tc);
    const int nab = sum_expansions(na, ta, nb, tb, tab);
    return sum_expansions(nab, tab, nc, tc, det);
}

int orient3d_exact(const double* a, const double* b, const double* c, const double* d) {
    double det[192];
    const int n = orient3d_expansion(a, b, c, d, det);
    return sign_of(det[n - 1]);
}

int orient2d_exact(const double* a, const double* b, const double* c, int i, int j) {
    double acx[2], acy[2], bcx[2], bcy[2], det[16];
    exact_diff(a[i], c[i], acx), exact_diff(a[j], c[j], acy);
    exact_diff(b[i], c[i], bcx), exact_diff(b[j], c[j], bcy);
    const int n = cross_term(acx, bcy, acy, bcx, det);
    return sign_of(det[n - 1]);
}

// Component i of (b - a) x (c - a) exactly, rounded: the terms of the
// expansion summed from the smallest, which is within a unit or two in the
// last place of the exact value because the terms do not overlap.
double cross_component_exact(const double* a, const double* b, const double* c, int i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    double uj[2], uk[2], vj[2], vk[2], det[16];
    exact_diff(b[j], a[j], uj), exact_diff(b[k], a[k], uk);
    exact_diff(c[j], a[j], vj), exact_diff(c[k], a[k], vk);
    const int n = cross_term(uj, vk, uk, vj, det);
    double sum = 0.0;
    for (int t = 0; t < n; ++t) sum = sum + det[t];
    return sum;
}

// The determinant in plain double arithmetic and its permanent (the same
// sum with every product taken in magnitude), which bounds its rounding.
inline double orient3d_plain(const double* a, const double* b, const double* c, const double* d,
                             double* permanent) {
    const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
    const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
    const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
    const double bdycdz = bdy * cdz, bdzcdy = bdz * cdy;
    const double cdyadz = cdy * adz, cdzady = cdz * ady;
    const double adybdz = ady * bdz, adzbdy = adz * bdy;
    *permanent = (std::fabs(bdycdz) + std::fabs(bdzcdy)) * std::fabs(adx) +
                 (std::fabs(cdyadz) + std::fabs(cdzady)) * std::fabs(bdx) +
                 (std::fabs(adybdz) + std::fabs(adzbdy)) * std::fabs(cdx);
    return adx * (bdycdz - bdzcdy) + bdx * (cdyadz - cdzady) + cdx * (adybdz - adzbdy);
}

}  // namespace

void accurate_cross(const double* a, const double* b, const double* c, double* out) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        const double p = u[j] * v[k], q = u[k] * v[j];
        const double x = p - q;
        // Below a thousandth of the products the rounding of the
        // differences and products may have taken the leading digits.
        out[i] = std::fabs(x) > 1e-3 * (std::fabs(p) + std::fabs(q))
                     ? x
                     : cross_component_exact(a, b, c, i);
    }
}

bool hull_coordinate_in_range(double x) {
    const double m = std::fabs(x);
    return x == 0.0 || (m >= kHullMinCoordinate && m <= kHullMaxCoordinate);
}

double orient3d_approx(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    return orient3d_plain(a, b, c, d, &permanent);
}

int orient3d_sign(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    const double det = orient3d_plain(a, b, c, d, &permanent);
    const double bound = kOrient3dBound * permanent;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return orient3d_exact(a, b, c, d);
}

double orient3d_value(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    const double det = orient3d_plain(a, b, c, d, &permanent);
    if (std::fabs(det) > kOrient3dBound * permanent) return det;
    double e[192];
    const int n = orient3d_expansion(a, b, c, d, e);
    double sum = 0.0;
    for (int t = 0; t < n; ++t) sum = sum + e[t];
    return sum;
}

int orient2d_sign(const double* a, const double* b, const double* c, int i, int j) {
    const double left = (a[i] - c[i]) * (b[j] - c[j]);
    const double right = (a[j] - c[j]) * (b[i] - c[i]);
    const double det = left - right;
    const double bound = kOrient2dBound * (std::fabs(left) + std::fabs(right));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return orient2d_exact(a, b, c, i, j);
}

bool points_collinear(const double* a, const double* b, const double* c) {
    return orient2d_sign(a, b, c, 0, 1) == 0 && orient2d_sign(a, b, c, 1, 2) == 0 &&
           orient2d_sign(a, b, c, 2, 0) == 0;
}
