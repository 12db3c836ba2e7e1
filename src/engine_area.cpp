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
//
// The top-left rule is the exact point-in-triangle test of a sample moved
// by (e, -e^2) for an infinitesimal e > 0: on an edge A -> B of a
// counter-clockwise triangle the edge function of the moved sample is
// -e dy - e^2 dx, positive exactly when the edge runs down (dy < 0) or is
// horizontal and runs left. The moved sample lies on no edge and no vertex.
// A closed, consistently wound surface (every directed edge matched by an
// edge running the other way between the same lattice points, as the
// facets of such a surface share their vertices) projects to a chain of
// triangles without boundary, whose winding number about any point off its
// edges is zero: at every moved sample the facets wound counter-clockwise
// in the lattice that cover it are as many as those wound clockwise. Any
// sample covered by a facet of the surface is therefore covered by one
// wound counter-clockwise, and the others (and the edge-on ones, which
// cover nothing) can be passed over without changing a single sample.
//
// A triangle's rows are walked as trapezoids between two of its edges, the
// column bound of each edge stepped from row to row by exact integer
// quotient and remainder. The bitmap is held a strip of rows at a time, the
// facets sorted by the strip in which they begin; a mesh of very many small
// facets is marked in the order of its table into a bitmap of all rows
// instead. Any order of marking covers the same samples, so the count is
// the same bits whichever way a call takes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "engine.h"
#include "exact_order.h"
#include "fatal.h"

namespace {

constexpr std::int64_t kSubsteps = 256;  // lattice points per raster step
constexpr std::int64_t kHalf = kSubsteps / 2;

// Rows of the raster held at a time: the rows of a strip are marked, counted
// and cleared while they sit in the processor's second-level cache (128
// rows of the 8192-sample raster), instead of a whole-raster bitmap of 8 MB
// in main memory. Smaller strips cost more in the trapezoids' hand-over
// from strip to strip than they save.
constexpr std::size_t kStripWords = 16384;  // 64-bit words of a strip (128 KB)

// Meshes of more facets than this are marked in the order of their table
// into one bitmap of the band (see engine_shadow_band).
constexpr int kMeshOrderFacets = 131072;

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

// Quotient q = floor(a / b) and remainder a - q b of a by b > 0. The
// processor's 64-bit integer division takes tens of cycles; a double
// division is exact to well under one unit for |a| < 2^52, so its truncation
// is within one of the floor and one correction either way makes it exact.
ZARN_ALWAYS_INLINE void divide_floor(std::int64_t a, std::int64_t b, std::int64_t* q, std::int64_t* r) {
    constexpr std::int64_t kExact = std::int64_t(1) << 52;
    if (a > -kExact && a < kExact && b < kExact) {
        std::int64_t t = (std::int64_t)((double)a / (double)b);
        std::int64_t m = a - t * b;
        const std::int64_t below = m < 0 ? 1 : 0;
        t -= below, m += below * b;
        const std::int64_t above = m >= b ? 1 : 0;
        t += above, m -= above * b;
        *q = t, *r = m;
        return;
    }
    *q = floor_div(a, b);
    *r = a - *q * b;
}

// Nearest integer, halves away from zero: the value of std::llround, without
// its call into the mathematics library. Below 2^31 in magnitude the
// truncation t and the remainder v - t are exact; anything else (never a
// lattice coordinate of a finite facet) goes to the library.
inline std::int64_t round_to_lattice(double v) {
    if (!(v > -2147483648.0 && v < 2147483648.0)) return (std::int64_t)std::llround(v);
    const std::int64_t t = (std::int64_t)v;
    const double f = v - (double)t;
    return t + (f >= 0.5 ? 1 : 0) - (f <= -0.5 ? 1 : 0);
}

// The bound an edge puts on the columns i of row j: floor(M_j / K), M_j
// linear in j, carried from row to row as quotient q and remainder r
// (0 <= r < K) with the steps dq, dr of one row, without a division.
struct EdgeBound {
    std::int64_t q, r, K, dq, dr;
};

inline void step_bound(EdgeBound* e) {
    e->q += e->dq;
    e->r += e->dr;
    // The carry as a mask: its direction changes from row to row, and a
    // branch on it would be mispredicted about as often as taken.
    const std::int64_t carry = -(std::int64_t)(e->r >= e->K);
    e->r -= e->K & carry;
    e->q -= carry;
}

// One edge A -> B of a counter-clockwise triangle. Inside: the edge function
// (B - A) x (P - A) is positive, or zero on a top edge (horizontal, running
// left) or a left edge (running down). Along row j it is
// c_j + i kx with P = (256 i + 128, 256 j + 128) and kx = -256 dy.
struct Edge {
    int kind;  // 1: a lower bound on i, -1: an upper one, 0: all or none
    std::int64_t K;  // |kx|, or 1 for a horizontal edge
    std::int64_t ax, ay, dx, dy, bias;
};

ZARN_ALWAYS_INLINE Edge make_edge(std::int64_t ax, std::int64_t ay, std::int64_t bx,
                                  std::int64_t by) {
    Edge e;
    e.ax = ax, e.ay = ay;
    e.dx = bx - ax, e.dy = by - ay;
    const bool top_left = e.dy < 0 || (e.dy == 0 && e.dx < 0);
    e.bias = top_left ? 0 : 1;
    const std::int64_t kx = -kSubsteps * e.dy;
    e.kind = kx > 0 ? 1 : kx < 0 ? -1 : 0;
    e.K = kx > 0 ? kx : kx < 0 ? -kx : 1;
    return e;
}

// M_j of the edge at row j: for a lower bound i >= ceil((bias - c) / kx) =
// floor((bias - c + kx - 1) / kx), for an upper one i <= floor((c - bias) /
// -kx), for a horizontal edge c - bias (every sample of the row passes when
// it is >= 0, none otherwise).
ZARN_ALWAYS_INLINE std::int64_t edge_numerator(const Edge& e, std::int64_t j) {
    const std::int64_t c = e.dx * ((kSubsteps * j + kHalf) - e.ay) - e.dy * (kHalf - e.ax);
    return e.kind == 1 ? e.bias - c + e.K - 1 : c - e.bias;
}

// The bound of a sloping edge at row j, with its step from row to row:
// M_{j+1} - M_j is -256 dx for a lower bound and 256 dx for an upper one.
ZARN_ALWAYS_INLINE void start_bound(const Edge& e, std::int64_t j, EdgeBound* b) {
    divide_floor(edge_numerator(e, j), e.K, &b->q, &b->r);
    b->K = e.K;
    divide_floor(e.kind == 1 ? -kSubsteps * e.dx : kSubsteps * e.dx, e.K, &b->dq, &b->dr);
}

// Rows j0 .. j1 of a triangle between two of its edges: the columns lo.q ..
// hi.q of each row are inside.
struct Trapezoid {
    std::int64_t j0, j1;
    EdgeBound lo, hi;
};

// A bound that stays at the column q.
EdgeBound fixed_bound(std::int64_t q) { return EdgeBound{q, 0, 1, 0, 0}; }

// The rows of the triangle with lattice vertices (x[k], y[k]) within rows
// row_lo .. row_hi - 1, as trapezoids appended to `out`. Sample (i, j) sits
// at the lattice point (256 i + 128, 256 j + 128).
//
// Sort the vertices by y: top T, middle M, bottom B. On a row strictly
// between T and M the row's samples cross the two edges at T, at interior
// points of both; the samples that pass those two edges lie on the closed
// chord between the crossings, where the third edge's function is strictly
// positive (the chord's ends lie on open segments from its opposite
// vertex), so the third edge decides nothing there. Likewise strictly
// between M and B with the two edges at B. A row through a vertex takes all
// three edges.
void triangle_trapezoids(const std::int64_t* x, const std::int64_t* y, std::int64_t row_lo,
                         std::int64_t row_hi, std::vector<Trapezoid>* out) {
    const std::int64_t twice_area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (twice_area == 0) return;  // edge-on: covers no sample
    // Counter-clockwise from here on.
    const int second = twice_area < 0 ? 2 : 1, third = 3 - second;
    const std::int64_t vx[3] = {x[0], x[second], x[third]};
    const std::int64_t vy[3] = {y[0], y[second], y[third]};

    // Vertex indices by y; edge k joins v[k] and v[k + 1], so the edge
    // without vertex x is edge (x + 1) % 3.
    int t = 0, b = 0;
    for (int k = 1; k < 3; ++k) {
        if (vy[k] < vy[t]) t = k;
        if (vy[k] >= vy[b]) b = k;
    }
    const int m = 3 - t - b;
    const std::int64_t y_t = vy[t], y_m = vy[m], y_b = vy[b];
    const Edge edge[3] = {make_edge(vx[0], vy[0], vx[1], vy[1]),
                          make_edge(vx[1], vy[1], vx[2], vy[2]),
                          make_edge(vx[2], vy[2], vx[0], vy[0])};
    const Edge& along = edge[(m + 1) % 3];  // T to B
    const Edge& upper = edge[(b + 1) % 3];  // T to M
    const Edge& lower = edge[(t + 1) % 3];  // M to B

    const std::int64_t last_row = row_hi - 1;
    // Rows strictly between lattice heights y0 < y1, within the band.
    auto rows_between = [&](std::int64_t y0, std::int64_t y1, std::int64_t* j0, std::int64_t* j1) {
        *j0 = std::max(floor_div(y0 - kHalf, kSubsteps) + 1, row_lo);
        *j1 = std::min(ceil_div(y1 - kHalf, kSubsteps) - 1, last_row);
        return *j0 <= *j1;
    };
    auto add_between = [&](const Edge& e1, const Edge& e2, std::int64_t j0, std::int64_t j1) {
        out->emplace_back();
        Trapezoid& z = out->back();
        z.j0 = j0, z.j1 = j1;
        start_bound(e1.kind == 1 ? e1 : e2, j0, &z.lo);
        start_bound(e1.kind == 1 ? e2 : e1, j0, &z.hi);
    };
    // A row through a vertex, with all three edges.
    auto add_vertex_row = [&](std::int64_t yv) {
        if ((yv - kHalf) % kSubsteps != 0) return;
        const std::int64_t j = (yv - kHalf) / kSubsteps;
        if (j < row_lo || j > last_row) return;
        std::int64_t lo = std::numeric_limits<std::int64_t>::min();
        std::int64_t hi = std::numeric_limits<std::int64_t>::max();
        for (const Edge& e : edge) {
            std::int64_t q, r;
            divide_floor(edge_numerator(e, j), e.K, &q, &r);
            if (e.kind == 1) lo = std::max(lo, q);
            if (e.kind == -1) hi = std::min(hi, q);
            if (e.kind == 0 && q < 0) return;  // K = 1: q is c - bias
        }
        if (lo > hi) return;
        out->push_back(Trapezoid{j, j, fixed_bound(lo), fixed_bound(hi)});
    };

    std::int64_t j0, j1;
    add_vertex_row(y_t);
    if (rows_between(y_t, y_m, &j0, &j1)) add_between(along, upper, j0, j1);
    if (y_m != y_t) add_vertex_row(y_m);
    if (rows_between(y_m, y_b, &j0, &j1)) add_between(along, lower, j0, j1);
    if (y_b != y_m) add_vertex_row(y_b);
}

// Sets bits lo .. hi (inclusive) of one raster row. The whole words in
// between are stored from a value the compiler cannot see (so that the
// loop stays a loop instead of a call to memset, which costs more than the
// one or two words a span of a small facet covers).
inline void fill_row(std::uint64_t* row, std::int64_t lo, std::int64_t hi) {
    const std::int64_t wlo = lo >> 6, whi = hi >> 6;
    const std::uint64_t first = ~0ULL << (lo & 63);
    const std::uint64_t last = ~0ULL >> (63 - (hi & 63));
    if (wlo == whi) {
        row[wlo] |= first & last;
        return;
    }
    row[wlo] |= first;
    std::uint64_t all = ~0ULL;
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(all));
#endif
    for (std::int64_t w = wlo + 1; w < whi; ++w) row[w] = all;
    row[whi] |= last;
}

// Marks rows a .. b of a trapezoid in a strip that starts at row `first`,
// with `words` words a row and R columns; leaves the bounds at row b + 1.
void fill_trapezoid(Trapezoid* z, std::int64_t a, std::int64_t b, std::int64_t first, std::int64_t R,
                    std::size_t words, std::uint64_t* strip) {
    EdgeBound lo = z->lo, hi = z->hi;
    std::uint64_t* row = strip + (std::size_t)(a - first) * words;
    std::uint64_t* const end = row + (std::size_t)(b - a + 1) * words;
    const std::int64_t last_column = R - 1;
    for (; row != end; row += words) {
        const std::int64_t i0 = lo.q > 0 ? lo.q : 0;
        const std::int64_t i1 = hi.q < last_column ? hi.q : last_column;
        if (i0 <= i1) fill_row(row, i0, i1);
        step_bound(&lo);
        step_bound(&hi);
    }
    z->lo = lo, z->hi = hi;
}

// Set bits of a word. Written out rather than as the compiler's builtin:
// the package targets the baseline instruction set, where the builtin is a
// call into the runtime library for every word of the raster.
inline long long count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (long long)((x * 0x0101010101010101ull) >> 56);
}

// Set bits of words[0 .. n - 1], which are then cleared.
long long count_and_clear(std::uint64_t* words, std::size_t n) {
    long long total = 0;
    std::size_t k = 0;
#ifdef ZARN_SSE
    // Two words at a time; the byte sums of the last step add up the bytes'
    // counts of each half.
    const __m128i m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0f);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; k + 2 <= n; k += 2) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + k));
        x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), m1));
        x = _mm_add_epi8(_mm_and_si128(x, m2), _mm_and_si128(_mm_srli_epi16(x, 2), m2));
        x = _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), m4);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + k), zero);
    }
    std::uint64_t half[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(half), acc);
    total += (long long)(half[0] + half[1]);
#endif
    for (; k < n; ++k) {
        total += count_bits(words[k]);
        words[k] = 0;
    }
    return total;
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
                             int resolution, int band, int bands, double* sample_area,
                             const EngineShadowClosure* closure) {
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
    const std::size_t words = (std::size_t)(R / 64);
    const int band_rows = row_hi - row_lo;
    const bool mesh_order = num_facets > kMeshOrderFacets;
    int strip_shift = 0;  // a strip holds 2^strip_shift rows
    if (mesh_order)
        while ((1 << strip_shift) < band_rows) ++strip_shift;
    else
        while (((std::size_t)2 << strip_shift) * words <= kStripWords) ++strip_shift;
    const int strip_rows = 1 << strip_shift;
    const int strips = (band_rows + strip_rows - 1) / strip_rows;

    // The facets by the strip of their first row in the band (a counting
    // sort), so that each strip starts the facets that reach it first and
    // carries on those begun above it.
    auto lattice_y = [&](const Facet& f, std::int64_t* y) {
        const double* v[3] = {f.vertex1, f.vertex2, f.vertex3};
        for (int q = 0; q < 3; ++q) y[q] = round_to_lattice((dot3(l, v[q]) - b_lo) * b_scale);
    };
    std::vector<int> first_strip, start, order;
    std::vector<std::uint64_t> strip;
    std::vector<Trapezoid> active;
    try {
        strip.assign((std::size_t)std::min(strip_rows, band_rows) * words, 0);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal("cannot allocate the raster of the reference area\n");
    }
    // The facets' lattice points, and whether a facet has rows of samples in
    // the band.
    auto band_rows_of = [&](const std::int64_t* y, std::int64_t* j_lo, std::int64_t* j_hi) {
        const std::int64_t y_min = std::min(std::min(y[0], y[1]), y[2]);
        const std::int64_t y_max = std::max(std::max(y[0], y[1]), y[2]);
        *j_lo = std::max<std::int64_t>(ceil_div(y_min - kHalf, kSubsteps), row_lo);
        *j_hi = std::min<std::int64_t>(floor_div(y_max - kHalf, kSubsteps), row_hi - 1);
        return *j_lo <= *j_hi;  // else between two rows of samples, or outside the band
    };
    auto lattice_x = [&](const Facet& f, std::int64_t* x) {
        const double* v[3] = {f.vertex1, f.vertex2, f.vertex3};
        for (int q = 0; q < 3; ++q) x[q] = round_to_lattice((dot3(s, v[q]) - a_lo) * a_scale);
    };
    // Facets of a closed surface wound clockwise in the lattice (or edge-on)
    // cover no sample that its facets wound counter-clockwise do not.
    const bool whole_closed = closure != nullptr && closure->whole;
    const signed char* closed_side = closure != nullptr ? closure->side : nullptr;
    auto passed_over = [&](int f, const std::int64_t* y) {
        if (!whole_closed && (closed_side == nullptr || closed_side[f] == 0)) return false;
        std::int64_t x[3];
        lattice_x(facets[f], x);
        return (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]) <= 0;
    };
    auto add_facet = [&](const Facet& facet, const std::int64_t* y) {
        std::int64_t x[3];
        lattice_x(facet, x);
        try {
            triangle_trapezoids(x, y, row_lo, row_hi, &active);
        } catch (const std::bad_alloc&) {
            throw ZarnFatal("cannot allocate the raster of the reference area\n");
        }
    };
    if (mesh_order) {
        // A mesh of many facets: in the order of the table, into one bitmap
        // of the band. A fine mesh's facets are a few rows each, and the
        // strips' sort would fetch them from the table at random, each a
        // miss of every cache; the bitmap (8 MB) stays in the last one.
        for (int f = 0; f < num_facets; ++f) {
            if (!finite_facet(facets[f])) continue;
            std::int64_t y[3], j_lo, j_hi;
            lattice_y(facets[f], y);
            if (!band_rows_of(y, &j_lo, &j_hi) || passed_over(f, y)) continue;
            add_facet(facets[f], y);
            for (Trapezoid& t : active)
                fill_trapezoid(&t, t.j0, t.j1, row_lo, R, words, strip.data());
            active.clear();
        }
        return count_and_clear(strip.data(), (std::size_t)band_rows * words);
    }
    try {
        first_strip.assign((std::size_t)num_facets, -1);
        start.assign((std::size_t)strips + 1, 0);
        for (int f = 0; f < num_facets; ++f) {
            if (!finite_facet(facets[f])) continue;
            std::int64_t y[3], j_lo, j_hi;
            lattice_y(facets[f], y);
            if (!band_rows_of(y, &j_lo, &j_hi) || passed_over(f, y)) continue;
            const int k = (int)((j_lo - row_lo) >> strip_shift);
            first_strip[(size_t)f] = k;
            ++start[(size_t)k + 1];
        }
        for (int k = 0; k < strips; ++k) start[(size_t)k + 1] += start[(size_t)k];
        order.resize((size_t)start[(size_t)strips]);
        std::vector<int> next(start.begin(), start.end() - 1);
        for (int f = 0; f < num_facets; ++f)
            if (first_strip[(size_t)f] >= 0) order[(size_t)next[(size_t)first_strip[(size_t)f]]++] = f;
        std::vector<int>().swap(first_strip);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal("cannot allocate the raster of the reference area\n");
    }

    long long covered = 0;
    for (int k = 0; k < strips; ++k) {
        const std::int64_t first = row_lo + (std::int64_t)k * strip_rows;
        const std::int64_t last = std::min<std::int64_t>(first + strip_rows, row_hi) - 1;
        for (int n = start[(size_t)k]; n < start[(size_t)k + 1]; ++n) {
            const Facet& facet = facets[order[(size_t)n]];
            std::int64_t y[3];
            lattice_y(facet, y);
            add_facet(facet, y);
        }
        // Each trapezoid over its rows in the strip; those that end here
        // leave the list.
        std::size_t kept = 0;
        for (std::size_t z = 0; z < active.size(); ++z) {
            Trapezoid& t = active[z];
            if (t.j0 <= last) {
                const std::int64_t a = std::max(t.j0, first), b = std::min(t.j1, last);
                fill_trapezoid(&t, a, b, first, R, words, strip.data());
                if (t.j1 <= last) continue;
                t.j0 = last + 1;
            }
            active[kept++] = t;
        }
        active.resize(kept);
        covered += count_and_clear(strip.data(), (std::size_t)(last - first + 1) * words);
    }
    return covered;
}

double engine_shadow_area(const Facet* facets, int num_facets, double yaw, double pitch,
                          int resolution, const EngineShadowClosure* closure) {
    double sample_area = 0.0;
    const long long covered = engine_shadow_band(facets, num_facets, yaw, pitch, resolution, 0, 1,
                                                 &sample_area, closure);
    return (double)covered * sample_area;
}
