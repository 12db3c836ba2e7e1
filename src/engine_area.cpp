// Reference area of the second engine: the body's shadow seen along the
// flow direction, counted on a raster.
//
// Every facet, whichever way it faces, is projected on the plane of the side
// and lift axes. The projected vertices are snapped to a fixed-point lattice
// of 1/256 of a raster step, so that the edge functions of the point-in-
// triangle test are exact integers: a vertex shared by two facets snaps to
// the same lattice point in both, and a shared edge has, in the two facets,
// edge functions of exactly opposite sign. With the top-left rule of
// rasterisers (a sample on an edge belongs to the facet for which that edge
// is a top or a left edge) a sample on a shared edge is covered by exactly
// one of the two, and a sample covered by several facets (the front and back
// of a body) is counted once through a coverage bitmap. The area therefore
// does not depend on how a face is triangulated.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "engine.h"
#include "fatal.h"

namespace {

constexpr std::int64_t kSubsteps = 256;  // lattice points per raster step

// Floor and ceiling of a / b for b > 0, exact for any sign of a.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && (a > 0)) ++q;
    return q;
}

struct LatticePoint {
    std::int64_t x, y;
};

// Sets bits lo .. hi (inclusive) of one raster row.
inline void fill_row(std::uint64_t* row, int lo, int hi) {
    const int wlo = lo >> 6, whi = hi >> 6;
    const std::uint64_t first = ~0ULL << (lo & 63);
    const std::uint64_t last = ~0ULL >> (63 - (hi & 63));
    if (wlo == whi) {
        row[wlo] |= first & last;
        return;
    }
    row[wlo] |= first;
    for (int w = wlo + 1; w < whi; ++w) row[w] = ~0ULL;
    row[whi] |= last;
}

// Marks the samples of the triangle (p0, p1, p2) in the bitmap. Sample (i, j)
// sits at the lattice point (256 i + 128, 256 j + 128).
// Only the rows row_lo .. row_hi - 1 are marked, in a bitmap that starts at
// row row_lo.
void cover_triangle(LatticePoint p0, LatticePoint p1, LatticePoint p2, int R, int row_lo,
                    int row_hi, std::uint64_t* bitmap) {
    const std::int64_t twice_area = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
    if (twice_area == 0) return;  // edge-on: covers no sample
    if (twice_area < 0) std::swap(p1, p2);  // counter-clockwise from here on
    const LatticePoint v[3] = {p0, p1, p2};

    std::int64_t ymin = v[0].y, ymax = v[0].y;
    for (int k = 1; k < 3; ++k) {
        ymin = std::min(ymin, v[k].y);
        ymax = std::max(ymax, v[k].y);
    }
    const std::int64_t half = kSubsteps / 2;
    std::int64_t j_lo = ceil_div(ymin - half, kSubsteps);
    std::int64_t j_hi = floor_div(ymax - half, kSubsteps);
    if (j_lo < row_lo) j_lo = row_lo;
    if (j_hi > row_hi - 1) j_hi = row_hi - 1;
    const int words = R / 64;

    // Per edge, the bound its edge function puts on the columns of a row:
    // floor(M_j / K) with M_j linear in the row j, stepped without a
    // division (quotient and remainder carried from row to row).
    struct Bound {
        int kind;  // 1: a lower bound on i, -1: an upper one, 0: all or none
        std::int64_t q, r, K, dq, dr;
    } bound[3];
    for (int k = 0; k < 3; ++k) {
        const LatticePoint A = v[k], B = v[(k + 1) % 3];
        const std::int64_t dx = B.x - A.x, dy = B.y - A.y;
        // Inside: the edge function (B - A) x (P - A) is positive, or zero
        // on a top edge (horizontal, running left) or a left edge (running
        // down). Along row j it is c_j + i kx, P = (256 i + 128, yc_j),
        // with c_{j+1} = c_j + 256 dx.
        const bool top_left = dy < 0 || (dy == 0 && dx < 0);
        const std::int64_t bias = top_left ? 0 : 1;
        const std::int64_t c0 = dx * ((kSubsteps * j_lo + half) - A.y) - dy * (half - A.x);
        const std::int64_t kx = -kSubsteps * dy;
        Bound& e = bound[k];
        std::int64_t M0, step;
        if (kx > 0) {
            // i >= ceil((bias - c) / kx) = floor((bias - c + kx - 1) / kx)
            e.kind = 1, e.K = kx, M0 = bias - c0 + kx - 1, step = -kSubsteps * dx;
        } else if (kx < 0) {
            // i <= floor((c - bias) / -kx)
            e.kind = -1, e.K = -kx, M0 = c0 - bias, step = kSubsteps * dx;
        } else {
            // A horizontal edge: every sample of a row passes or none does.
            e.kind = 0, e.K = 1, M0 = c0 - bias, step = kSubsteps * dx;
        }
        e.q = floor_div(M0, e.K);
        e.r = M0 - e.q * e.K;
        e.dq = floor_div(step, e.K);
        e.dr = step - e.dq * e.K;
    }

    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
        std::int64_t lo = 0, hi = R - 1;
        // Written as selections, without branches: the carry of the
        // remainder and the edge kinds vary from row to row and from
        // triangle to triangle, and mispredicted branches were most of the
        // raster's time on meshes of small facets.
        for (int k = 0; k < 3; ++k) {
            Bound& e = bound[k];
            const std::int64_t q = e.q;
            lo = (e.kind == 1 && q > lo) ? q : lo;
            hi = (e.kind == -1 && q < hi) ? q : hi;
            hi = (e.kind == 0 && q < 0) ? -1 : hi;  // K = 1: q is c - bias
            e.q += e.dq;
            e.r += e.dr;
            const std::int64_t carry = e.r >= e.K ? 1 : 0;
            e.r -= carry * e.K;
            e.q += carry;
        }
        if (lo <= hi) fill_row(bitmap + (std::size_t)(j - row_lo) * words, (int)lo, (int)hi);
    }
}

// Set bits of a word. Written out rather than as the compiler's builtin:
// the package targets the baseline instruction set, where the builtin is a
// call into the runtime library for every word of the raster.
inline int count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return int((x * 0x0101010101010101ull) >> 56);
}

bool finite_facet(const Facet& f) {
    const double* v[3] = {f.vertex1, f.vertex2, f.vertex3};
    for (int q = 0; q < 3; ++q)
        for (int d = 0; d < 3; ++d)
            if (!std::isfinite(v[q][d])) return false;
    return true;
}

}  // namespace

void engine_wind_axes(double yaw, double pitch, double* u, double* s, double* l) {
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    u[0] = cy * cp, u[1] = sy * cp, u[2] = sp;
    s[0] = -sy, s[1] = cy, s[2] = 0.0;
    l[0] = -cy * sp, l[1] = -sy * sp, l[2] = cp;
}

long long engine_shadow_band(const Facet* facets, int num_facets, double yaw, double pitch,
                             int resolution, int band, int bands, double* sample_area) {
    const int R = resolution < 64 ? 64 : resolution / 64 * 64;
    *sample_area = 0.0;
    double u[3], s[3], l[3];
    engine_wind_axes(yaw, pitch, u, s, l);

    // Bounding rectangle of the finite facets' projections.
    double a_lo = INFINITY, a_hi = -INFINITY, b_lo = INFINITY, b_hi = -INFINITY;
    for (int f = 0; f < num_facets; ++f) {
        if (!finite_facet(facets[f])) continue;
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int q = 0; q < 3; ++q) {
            const double a = dot3(s, v[q]), b = dot3(l, v[q]);
            a_lo = std::min(a_lo, a), a_hi = std::max(a_hi, a);
            b_lo = std::min(b_lo, b), b_hi = std::max(b_hi, b);
        }
    }
    if (!(a_hi > a_lo) || !(b_hi > b_lo)) return 0;
    const double a_step = (a_hi - a_lo) / R, b_step = (b_hi - b_lo) / R;
    const double a_scale = (double)kSubsteps / a_step, b_scale = (double)kSubsteps / b_step;
    *sample_area = a_step * b_step;

    const int row_lo = (int)((long long)R * band / bands);
    const int row_hi = (int)((long long)R * (band + 1) / bands);
    if (row_hi <= row_lo) return 0;
    std::vector<std::uint64_t> bitmap;
    try {
        bitmap.assign((std::size_t)(row_hi - row_lo) * (std::size_t)(R / 64), 0);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal("cannot allocate the raster of the reference area\n");
    }
    // The band's lattice rows: lattice y from 256 row_lo to 256 row_hi.
    const double y_lo = (double)kSubsteps * row_lo - kSubsteps, y_hi = (double)kSubsteps * row_hi + kSubsteps;
    for (int f = 0; f < num_facets; ++f) {
        if (!finite_facet(facets[f])) continue;
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        LatticePoint p[3];
        double y[3];
        for (int q = 0; q < 3; ++q) y[q] = (dot3(l, v[q]) - b_lo) * b_scale;
        // Facets wholly above or below the band cover none of its samples.
        if (std::max(std::max(y[0], y[1]), y[2]) < y_lo ||
            std::min(std::min(y[0], y[1]), y[2]) > y_hi)
            continue;
        for (int q = 0; q < 3; ++q) {
            p[q].x = (std::int64_t)std::llround((dot3(s, v[q]) - a_lo) * a_scale);
            p[q].y = (std::int64_t)std::llround(y[q]);
        }
        cover_triangle(p[0], p[1], p[2], R, row_lo, row_hi, bitmap.data());
    }
    long long covered = 0;
    for (std::uint64_t w : bitmap) covered += count_bits(w);
    return covered;
}

double engine_shadow_area(const Facet* facets, int num_facets, double yaw, double pitch,
                          int resolution) {
    double sample_area = 0.0;
    const long long covered =
        engine_shadow_band(facets, num_facets, yaw, pitch, resolution, 0, 1, &sample_area);
    return (double)covered * sample_area;
}
