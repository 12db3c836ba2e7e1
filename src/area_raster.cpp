// Counting of the projected-area raster.
//
// A raster sample (i, k) at (y_i, z_k) is covered when some facet listed in
// its bin has e1*e2 > 0 and e1*e3 > 0, with the edge functions
//   e_j = (z - Zj)*dYj - (y - Yj)*dZj.
// The plain count walks every sample's bin list. The span count uses that,
// along a raster row (fixed y), each edge function is a monotone function of
// the column k: z_k = (k + 0.5)*step + min is non-decreasing in k, and every
// operation of e_j (a subtraction, a product with the fixed dYj, a
// subtraction of the fixed (y - Yj)*dZj) is correctly rounded, and rounding
// is monotone. So the columns where e_j < 0, = 0 and > 0 are three runs, and
// their boundaries can be found by bisection on e_j itself, evaluated exactly
// as the plain test evaluates it. The facet covers exactly the columns where
// all three edge functions have the same strict sign, provided a product of
// two such values is never rounded to 0 (underflow) and no value is
// infinite or not a number; both are guarded below.
#include "area_raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fatal.h"
#include "memory_budget.h"
#include "thread_pieces.h"

const char kAreaAllocMessage[] = "cannot allocate the projected-area tables\n";

namespace {

// A facet as the count tests it: its projected vertices, the differences
// along its edges (each worked out as the plain test writes it, so the same
// double wherever it is taken) and its bin rectangle (y' bins by_lo .. by_hi,
// z' bins bz_lo .. bz_hi; empty, by_lo > by_hi, for a facet that gets no bin).
struct RasterFacet {
    double Y1, Y2, Y3;
    double Z1, Z2, Z3;
    double dY12, dY23, dY31;  // Y2 - Y1, Y3 - Y2, Y1 - Y3
    double dZ12, dZ23, dZ31;  // Z2 - Z1, Z3 - Z2, Z1 - Z3
    int by_lo, by_hi, bz_lo, bz_hi;
};

// A facet's bin rectangle, kept per facet between the passes of the span
// count (4 bytes where the whole RasterFacet takes 112), with whether the
// projected triangle is wound counter-clockwise (see facing()).
struct FacetBins {
    std::int8_t by_lo, by_hi, bz_lo, bz_hi;
    bool front;
};

FacetBins facet_bins(const ProjectedFacet& p, const RasterFrame& fr) {
    FacetBins out = {0, -1, 0, -1, false};
    const double by1 = raster_bin(p.Y1, fr.y_min, fr.y_scale);
    const double by2 = raster_bin(p.Y2, fr.y_min, fr.y_scale);
    const double by3 = raster_bin(p.Y3, fr.y_min, fr.y_scale);
    const double bz1 = raster_bin(p.Z1, fr.z_min, fr.z_scale);
    const double bz2 = raster_bin(p.Z2, fr.z_min, fr.z_scale);
    const double bz3 = raster_bin(p.Z3, fr.z_min, fr.z_scale);
    // A vertex with an undefined bin has a non-finite coordinate; every
    // sample then meets a NaN edge function and the facet covers nothing.
    if (!std::isfinite(by1) || !std::isfinite(by2) || !std::isfinite(by3) ||
        !std::isfinite(bz1) || !std::isfinite(bz2) || !std::isfinite(bz3))
        return out;
    const double y_lo = std::max(0.0, std::min(std::min(by1, by2), by3));
    const double y_hi = std::min(double(kAreaBins - 1), std::max(std::max(by1, by2), by3));
    const double z_lo = std::max(0.0, std::min(std::min(bz1, bz2), bz3));
    const double z_hi = std::min(double(kAreaBins - 1), std::max(std::max(bz1, bz2), bz3));
    // Both ends of a non-empty range lie in 0..63, so the conversions below
    // are exact. A facet with either range empty gets no bin.
    if (!(y_lo <= y_hi) || !(z_lo <= z_hi)) return out;
    out.by_lo = std::int8_t(y_lo), out.by_hi = std::int8_t(y_hi);
    out.bz_lo = std::int8_t(z_lo), out.bz_hi = std::int8_t(z_hi);
    return out;
}

inline bool has_bins(const FacetBins& b) { return b.by_lo <= b.by_hi && b.bz_lo <= b.bz_hi; }

RasterFacet raster_facet(const ProjectedFacet& p, const FacetBins& b) {
    RasterFacet r;
    r.Y1 = p.Y1, r.Y2 = p.Y2, r.Y3 = p.Y3;
    r.Z1 = p.Z1, r.Z2 = p.Z2, r.Z3 = p.Z3;
    r.dY12 = p.Y2 - p.Y1;
    r.dY23 = p.Y3 - p.Y2;
    r.dY31 = p.Y1 - p.Y3;
    r.dZ12 = p.Z2 - p.Z1;
    r.dZ23 = p.Z3 - p.Z2;
    r.dZ31 = p.Z1 - p.Z3;
    r.by_lo = b.by_lo, r.by_hi = b.by_hi, r.bz_lo = b.bz_lo, r.bz_hi = b.bz_hi;
    return r;
}

// The sign of the projected triangle's orientation (NaN counts as not
// facing); used only to order the facets of a band.
inline bool facing(const RasterFacet& p) { return p.dY12 * p.dZ23 - p.dZ12 * p.dY23 > 0.0; }

// ---------------------------------------------------------------------------
// Bin lists: one singly linked list of facets per bin. Each new node becomes
// its bin's head, so a list runs from the facet added last to the one added
// first. Node 0 is never used, so that 0 marks both an empty bin and the end
// of a list.

// The tables start at kAreaInitialNodes (constants.h): a typical mesh needs
// far fewer nodes than the millions a worst case can reach, so they grow.
// Node numbers are ints, so the tables stop at INT_MAX nodes.
constexpr std::size_t kNodeLimit = std::size_t(INT_MAX) + 1;

struct BinNode {
    int next;
    int facet;
};

// The capacity that node tables of `size` nodes grow to. Facets that
// together reach billions of bins would otherwise take the machine's memory
// before the node numbers run out.
std::size_t grown_node_capacity(std::size_t size) {
    if (size >= kNodeLimit) throw ZarnFatal(kAreaAllocMessage);
    const std::size_t want = std::min(size * 2, kNodeLimit);
    zarn_memory::check_bytes("The projected-area tables of the mesh",
                             double(want) * sizeof(BinNode),
                             zarn_memory::current_sample_budget_bytes());
    return want;
}

struct BinLists {
    std::vector<int> head;       // kAreaBins * kAreaBins; entry bz*64 + by
    std::vector<BinNode> nodes;  // nodes[1 .. used]
    int used = 0;

    BinLists()
        : head(std::size_t(kAreaBins) * kAreaBins, 0), nodes(kAreaInitialNodes, BinNode{0, 0}) {}

    void push(int bin, int facet) {
        // Existing nodes keep their numbers and links when the tables grow.
        if (std::size_t(used) + 1 >= nodes.size())
            nodes.resize(grown_node_capacity(nodes.size()), BinNode{0, 0});
        const int node = ++used;
        nodes[node].facet = facet;
        nodes[node].next = head[bin];
        head[bin] = node;
    }
};

// The sample-by-sample count over the bin lists.
long long count_samples(const RasterFrame& fr, const ProjectedFacet* projected, int n) {
    std::vector<RasterFacet> facets(static_cast<std::size_t>(n));
    for (int f = 0; f < n; ++f) {
        const ProjectedFacet& p = projected[f];
        facets[std::size_t(f)] = raster_facet(p, facet_bins(p, fr));
    }
    const RasterFacet* pf = facets.data();
    BinLists bins;
    for (int f = 0; f < n; ++f) {
        const RasterFacet& p = pf[f];
        if (!(p.by_lo <= p.by_hi && p.bz_lo <= p.bz_hi)) continue;
        for (int by = p.by_lo; by <= p.by_hi; ++by)
            for (int bz = p.bz_lo; bz <= p.bz_hi; ++bz) bins.push(bz * kAreaBins + by, f);
    }

    // For each z' sample, the offset bz*64 of its bins' row in the bin heads.
    // For positive finite extents every sample falls in 0..63; a sample
    // outside (extreme rounding) belongs to no bin and counts nothing.
    std::vector<int> z_bin_offset(kAreaRaster);
    for (int k = 0; k < kAreaRaster; ++k) {
        const double b = raster_bin(fr.zs[k], fr.z_min, fr.z_scale);
        z_bin_offset[std::size_t(k)] = (b >= 0.0 && b <= kAreaBins - 1) ? int(b) * kAreaBins : -1;
    }

    const int* head = bins.head.data();
    const BinNode* node_table = bins.nodes.data();
    long long total = 0;
    for (int i = 0; i < kAreaRaster; ++i) {
        const double y = fr.ys[i];
        const double b = raster_bin(y, fr.y_min, fr.y_scale);
        if (!(b >= 0.0 && b <= kAreaBins - 1)) continue;
        const int by = int(b);
        int row = 0;
        for (int k = 0; k < kAreaRaster; ++k) {
            const int bz_row = z_bin_offset[std::size_t(k)];
            if (bz_row < 0) continue;
            const double z = fr.zs[k];
            for (int node = head[bz_row + by]; node != 0; node = node_table[node].next) {
                const RasterFacet& p = pf[node_table[node].facet];
                // Strict tests: a sample on an edge (an edge function of 0)
                // is not inside this facet; either orientation of the
                // projected triangle is accepted, only sign agreement counts.
                const double e1 = (z - p.Z1) * p.dY12 - (y - p.Y1) * p.dZ12;
                const double e2 = (z - p.Z2) * p.dY23 - (y - p.Y2) * p.dZ23;
                if (e1 * e2 > 0) {
                    const double e3 = (z - p.Z3) * p.dY31 - (y - p.Y3) * p.dZ31;
                    if (e1 * e3 > 0) {
                        // Covered: the near and far sides of a closed body
                        // must not count it twice.
                        ++row;
                        break;
                    }
                }
            }
        }
        total += row;
    }
    return total;
}

// ---------------------------------------------------------------------------
// The span count.

// Coordinates up to this magnitude keep every edge function finite: a
// difference is at most 2e150, a product at most 4e300, an edge value at most
// 8e300, below the largest double (1.8e308). Beyond it the plain count runs.
constexpr double kMaxCoordinate = 1e150;
// Edge values of at least this magnitude multiply to at least 1e-300, a
// normal double, so their product keeps its sign. Smaller non-zero values
// could underflow to 0 and fail the strict test; those runs are tested
// sample by sample.
constexpr double kMinEdgeValue = 1e-150;
// Every double is a whole multiple of its last place, 2^(e - 52) for a value
// in [2^e, 2^(e+1)). When every coordinate and sample is 0 or at least
// 2^-203 in magnitude, all of them are multiples of q = 2^-255; so are their
// differences (a rounded multiple of q stays one), products of two of them
// are multiples of q^2, and so is an edge value: a non-zero one is at least
// q^2 = 2^-510, and a product of two at least 2^-1020, a normal double. No
// product then underflows and the ends of a run need no test.
constexpr double kMinQuantumValue = 0x1p-203;

// One edge of a facet: e(k) = (zs[k] - Z)*dY - B along a raster row at y,
// with B = (y - Y)*dZ: the same operations in the same order as the plain
// test. guess0 + guess1*y estimates the column where the edge's line crosses
// the row; it only decides where the search starts.
struct FacetEdge {
    double Y, Z, dY, dZ;
    double guess0, guess1;
};

FacetEdge facet_edge(double Y, double Z, double dY, double dZ, const RasterFrame& fr) {
    FacetEdge e = {Y, Z, dY, dZ, 0.0, 0.0};
    if (dY != 0.0) {
        // Column of z = Z + (y - Y)*dZ/dY, z being (k + 0.5)*step + min.
        const double slope = dZ / dY;
        const double per_step = 1.0 / fr.z_step;
        e.guess0 = (Z - fr.z_min - Y * slope) * per_step - 0.5;
        e.guess1 = slope * per_step;
    }
    return e;
}

struct RowEdge {
    double Z, dY, B;
};

inline double edge_at(const double* zs, int k, const RowEdge& e) { return (zs[k] - e.Z) * e.dY - e.B; }

// Smallest k in lo .. hi with pred(k) true, or hi + 1 if there is none, for
// a pred that is false and then true along k: bisection.
template <class Pred>
int first_true(int lo, int hi, Pred pred) {
    int bad = lo - 1, good = hi + 1;
    while (good - bad > 1) {
        const int mid = bad + (good - bad) / 2;
        if (pred(mid)) good = mid;
        else bad = mid;
    }
    return good;
}

// A run of columns lo .. hi of one row (empty when lo > hi).
struct Run {
    int lo, hi;
};

// The columns lo .. hi of one row split by the sign of one edge function:
// e < 0 on `neg` and e > 0 on `pos`; between them, if anywhere, e = 0.
struct EdgeRuns {
    Run neg, pos;
};

inline __attribute__((always_inline)) EdgeRuns edge_runs(const FacetEdge& fe, double y,
                                                         const double* zs, int lo, int hi) {
    const RowEdge e = {fe.Z, fe.dY, (y - fe.Y) * fe.dZ};
    if (fe.dY == 0.0) {
        // (z - Z)*0 is a zero for every finite z: the value is -B along the row.
        const double v = edge_at(zs, lo, e);
        return {{lo, v < 0.0 ? hi : lo - 1}, {lo, v > 0.0 ? hi : lo - 1}};
    }
    // Along a row e runs through its negative, zero and positive values
    // (dY > 0) or the reverse (dY < 0). With `up` the sign of dY, the runs
    // end at a, the first column whose value is not of sign -up, and at b,
    // the first whose value has sign up. The two columns around the guessed
    // crossing give both when the first is still of sign -up (or is column
    // lo) and the second already of sign up (or is column hi): by
    // monotonicity every column before them has sign -up and every one
    // after them sign up. Otherwise the row is bisected.
    const double up = fe.dY > 0.0 ? 1.0 : -1.0;
    const double guess = fe.guess0 + fe.guess1 * y;
    int g;
    if (!(guess >= lo)) g = lo;  // also a guess that is not a number
    else if (!(guess < hi + 1)) g = hi + 1;
    else g = (int)guess + 1;  // the crossing lies between g - 1 and g
    const int w0 = std::max(lo, g - 1), w1 = std::min(hi, g);
    const double v0 = up * edge_at(zs, w0, e);
    const double v1 = up * edge_at(zs, w1, e);
    int a, b;
    if ((w0 == lo || v0 < 0.0) && (w1 == hi || v1 > 0.0)) {
        const bool two = w1 != w0;
        a = w0 + (v0 < 0.0) + (two && v1 < 0.0);
        b = w0 + (v0 <= 0.0) + (two && v1 <= 0.0);
    } else {
        a = first_true(lo, hi, [&](int k) { return up * edge_at(zs, k, e) >= 0.0; });
        b = first_true(a, hi, [&](int k) { return up * edge_at(zs, k, e) > 0.0; });
    }
    if (up > 0.0) return {{lo, a - 1}, {b, hi}};
    return {{b, hi}, {lo, a - 1}};
}

// How the ends of an edge's runs move from row to row: +1 never down, -1
// never up, 0 fixed. e(i, k) is monotone in the row i too: y_i grows with i,
// so (y_i - Y)*dZ grows (dZ > 0), falls (dZ < 0) or stays 0, and e moves the
// other way. Where e falls along the rows, the first column of each sign
// moves right if e grows along the row (dY > 0) and left if it falls.
struct RunMoves {
    int neg_lo, neg_hi, pos_lo, pos_hi;
};

RunMoves run_moves(const FacetEdge& fe) {
    const int z = fe.dZ > 0.0 ? 1 : (fe.dZ < 0.0 ? -1 : 0);
    if (fe.dY == 0.0) return {0, z, 0, -z};  // runs [lo, hi] or [lo, lo - 1]
    const int s = fe.dY > 0.0 ? z : -z;
    if (fe.dY > 0.0) return {0, s, s, 0};  // neg [lo, a - 1], pos [b, hi]
    return {s, 0, 0, s};                    // neg [b, hi], pos [lo, a - 1]
}

// Whether the runs of one sign, one per edge, have no common column in this
// row and, by the way their ends move, in no row beyond it in the direction
// `dir` (+1 later rows, -1 earlier ones). Runs have no common column when
// one starts after another ends (one of them may be empty, ending before it
// starts); that stays so while the start cannot move back and the end
// cannot move on.
bool stays_apart(const Run* r, const int* lo_moves, const int* hi_moves, int dir) {
    for (int j = 0; j < 3; ++j)
        for (int l = 0; l < 3; ++l)
            if (r[j].lo > r[l].hi && dir * lo_moves[j] >= 0 && dir * hi_moves[l] <= 0) return true;
    return false;
}

// Set bits of a word (a portable count: the build targets no instruction
// set beyond the baseline, where the builtin becomes a library call).
inline int popcount64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return int((x * 0x0101010101010101ull) >> 56);
}

// Sets bits a .. b (inclusive) of a row of 64 words.
inline void set_bits(std::uint64_t* row, int a, int b) {
    const int wa = a >> 6, wb = b >> 6;
    const std::uint64_t ma = ~std::uint64_t(0) << (a & 63);
    const std::uint64_t mb = ~std::uint64_t(0) >> (63 - (b & 63));
    if (wa == wb) {
        row[wa] |= ma & mb;
        return;
    }
    row[wa] |= ma;
    for (int w = wa + 1; w < wb; ++w) row[w] = ~std::uint64_t(0);
    row[wb] |= mb;
}

// Whether bits a .. b (inclusive) of a row of 64 words are all set.
inline bool all_set(const std::uint64_t* row, int a, int b) {
    const int wa = a >> 6, wb = b >> 6;
    const std::uint64_t ma = ~std::uint64_t(0) << (a & 63);
    const std::uint64_t mb = ~std::uint64_t(0) >> (63 - (b & 63));
    if (wa == wb) return (row[wa] & (ma & mb)) == (ma & mb);
    if ((row[wa] & ma) != ma || (row[wb] & mb) != mb) return false;
    for (int w = wa + 1; w < wb; ++w)
        if (row[w] != ~std::uint64_t(0)) return false;
    return true;
}

// Marks the columns c0 .. c1 of a row in which all three edge functions have
// one strict sign. On such a run each function keeps its sign and is
// monotone, so its smallest magnitude is at an end of the run: when all six
// end values are large enough, no product underflows and the whole run is
// covered; otherwise the run is tested sample by sample.
void cover_run(const RowEdge* e, const double* zs, int c0, int c1, std::uint64_t* row) {
    if (c0 > c1) return;
    bool safe = true;
    for (int j = 0; j < 3 && safe; ++j)
        safe = std::fabs(edge_at(zs, c0, e[j])) >= kMinEdgeValue &&
               std::fabs(edge_at(zs, c1, e[j])) >= kMinEdgeValue;
    if (safe) {
        set_bits(row, c0, c1);
        return;
    }
    for (int k = c0; k <= c1; ++k) {
        const double e1 = edge_at(zs, k, e[0]);
        const double e2 = edge_at(zs, k, e[1]);
        if (e1 * e2 > 0) {
            const double e3 = edge_at(zs, k, e[2]);
            if (e1 * e3 > 0) row[k >> 6] |= std::uint64_t(1) << (k & 63);
        }
    }
}

// The edge of a facet that a raster row at y leaves to a check at the ends of
// the other two edges' run. A row strictly between the lowest and the middle
// vertex (in y') crosses the two edges that meet at the lowest vertex; the
// edge opposite it, between the other two vertices, passes the row outside
// the triangle. Likewise above the middle vertex with the highest one. The
// choice only decides which edge is searched last; any choice gives the same
// runs (see cover_band), so ties and rounding near the vertices need no care.
struct ThirdEdge {
    double y_mid;
    // The edges in search order, two searched and the third checked, for
    // y < y_mid and for y >= y_mid.
    int below[3], above[3];
};

ThirdEdge third_edge(const RasterFacet& p) {
    // Edge j joins vertex j and vertex j + 1 (mod 3), so the edge opposite
    // vertex v is (v + 1) mod 3.
    const double Y[3] = {p.Y1, p.Y2, p.Y3};
    int lo = 0, hi = 0;
    for (int v = 1; v < 3; ++v) {
        if (Y[v] < Y[lo]) lo = v;
        if (Y[v] >= Y[hi]) hi = v;
    }
    if (lo == hi) hi = (lo + 1) % 3;  // all three at one y': any two differ
    const int mid = 3 - lo - hi;
    const int tb = (lo + 1) % 3, ta = (hi + 1) % 3;
    return {Y[mid], {(tb + 1) % 3, (tb + 2) % 3, tb}, {(ta + 1) % 3, (ta + 2) % 3, ta}};
}

// The covered columns of a facet (its three edges) in the rows r0 .. r1 - 1
// of a band, within columns c0 .. c1; row r's bits start at
// bits[(r - r0)*64]. The rows are visited from the one nearest the facet's
// centre outwards, and each direction stops at a row from which the runs of
// the two signs stay apart in every further row: those rows cover nothing.
//
// Per row, the runs of two edges are searched first: P2 = pos_a & pos_b and
// N2 = neg_a & neg_b. The facet covers P = P2 & pos_t and N = N2 & neg_t,
// with t the third edge. pos_t is the set of columns where e_t > 0, and e_t
// is monotone along the row, so pos_t is one run: when e_t > 0 at both ends
// of a non-empty P2, every column of P2 lies in pos_t and P = P2 exactly
// (likewise N with e_t < 0). Only when an end fails, or when both P2 and N2
// are empty (the row may end the walk, which needs all three edges' runs),
// is the third edge searched as well. The values at the ends are those the
// plain test evaluates, same operations, same order.
//
// `check_rows`: pass over a row whose bits within c0 .. c1 are all set
// already. The count is the number of bits set by any facet, and the facet
// sets bits only within c0 .. c1, so such a row cannot change it; the row
// is passed over without deciding whether later rows can cover, so the walk
// goes on past it. Without the check the row is simply counted again.
void cover_band(const FacetEdge* fe, const RasterFacet& p, const RasterFrame& fr, int band_r0,
                int r0, int r1, int c0, int c1, bool exact_products, bool check_rows,
                std::uint64_t* bits) {
    const RunMoves m[3] = {run_moves(fe[0]), run_moves(fe[1]), run_moves(fe[2])};
    const int pos_lo_m[3] = {m[0].pos_lo, m[1].pos_lo, m[2].pos_lo};
    const int pos_hi_m[3] = {m[0].pos_hi, m[1].pos_hi, m[2].pos_hi};
    const int neg_lo_m[3] = {m[0].neg_lo, m[1].neg_lo, m[2].neg_lo};
    const int neg_hi_m[3] = {m[0].neg_hi, m[1].neg_hi, m[2].neg_hi};
    const ThirdEdge third = third_edge(p);
    // Covers row r; true when no row beyond it in direction dir can cover.
    const auto row = [&](int r, int dir) {
        std::uint64_t* bits_row = bits + std::size_t(r - band_r0) * (kAreaRaster / 64);
        if (check_rows && all_set(bits_row, c0, c1)) return false;
        const double y = fr.ys[r];
        const int* ord = y < third.y_mid ? third.below : third.above;
        const FacetEdge& fa = fe[ord[0]];
        const FacetEdge& fb = fe[ord[1]];
        const FacetEdge& ft = fe[ord[2]];
        const EdgeRuns ea = edge_runs(fa, y, fr.zs, c0, c1);
        const EdgeRuns eb = edge_runs(fb, y, fr.zs, c0, c1);
        Run P = {std::max(ea.pos.lo, eb.pos.lo), std::min(ea.pos.hi, eb.pos.hi)};
        Run N = {std::max(ea.neg.lo, eb.neg.lo), std::min(ea.neg.hi, eb.neg.hi)};
        const RowEdge et = {ft.Z, ft.dY, (y - ft.Y) * ft.dZ};
        const bool p_empty = P.lo > P.hi, n_empty = N.lo > N.hi;
        const bool p_inside =
            p_empty || (edge_at(fr.zs, P.lo, et) > 0.0 && edge_at(fr.zs, P.hi, et) > 0.0);
        const bool n_inside =
            n_empty || (edge_at(fr.zs, N.lo, et) < 0.0 && edge_at(fr.zs, N.hi, et) < 0.0);
        EdgeRuns et_runs = {{0, -1}, {0, -1}};
        if ((p_empty && n_empty) || !p_inside || !n_inside) {
            et_runs = edge_runs(ft, y, fr.zs, c0, c1);
            P = {std::max(P.lo, et_runs.pos.lo), std::min(P.hi, et_runs.pos.hi)};
            N = {std::max(N.lo, et_runs.neg.lo), std::min(N.hi, et_runs.neg.hi)};
        }
        if (P.lo <= P.hi || N.lo <= N.hi) {
            if (exact_products) {
                if (P.lo <= P.hi) set_bits(bits_row, P.lo, P.hi);
                if (N.lo <= N.hi) set_bits(bits_row, N.lo, N.hi);
                return false;
            }
            const RowEdge e[3] = {{fe[0].Z, fe[0].dY, (y - fe[0].Y) * fe[0].dZ},
                                  {fe[1].Z, fe[1].dY, (y - fe[1].Y) * fe[1].dZ},
                                  {fe[2].Z, fe[2].dY, (y - fe[2].Y) * fe[2].dZ}};
            cover_run(e, fr.zs, P.lo, P.hi, bits_row);
            cover_run(e, fr.zs, N.lo, N.hi, bits_row);
            return false;
        }
        // Both empty: every edge's runs are known here (the third was
        // searched above, since P and N empty means P2 and N2 empty or an
        // end failing).
        Run pos[3], neg[3];
        pos[ord[0]] = ea.pos, pos[ord[1]] = eb.pos, pos[ord[2]] = et_runs.pos;
        neg[ord[0]] = ea.neg, neg[ord[1]] = eb.neg, neg[ord[2]] = et_runs.neg;
        return stays_apart(pos, pos_lo_m, pos_hi_m, dir) && stays_apart(neg, neg_lo_m, neg_hi_m, dir);
    };
    // The row nearest the centre of the facet's projection, within the band.
    const double centre = ((p.Y1 + p.Y2 + p.Y3) / 3.0 - fr.y_min) / fr.y_step - 0.5;
    int start;
    if (!(centre >= r0)) start = r0;
    else if (!(centre < r1 - 1)) start = r1 - 1;
    else start = (int)centre;
    for (int r = start; r < r1; ++r)
        if (row(r, +1)) break;
    for (int r = start - 1; r >= r0; --r)
        if (row(r, -1)) break;
}

// The covered columns of a facet with a window (facet_window) in the rows
// r0 .. r1 - 1 of its window within a band, columns c0 .. c1: only runs of
// the facet's own sign can cover, and every row of the window is visited,
// so no row needs the end test of cover_band. Per row the runs of two edges
// are searched and their common run checked at its ends against the third
// edge, searched only when an end fails, as in cover_band.
void cover_window(const FacetEdge* fe, const RasterFacet& p, const RasterFrame& fr,
                  int band_r0, int r0, int r1, int c0, int c1, int sign, bool exact_products,
                  bool check_rows, std::uint64_t* bits) {
    const ThirdEdge third = third_edge(p);
    const double s = sign;
    for (int r = r0; r < r1; ++r) {
        std::uint64_t* bits_row = bits + std::size_t(r - band_r0) * (kAreaRaster / 64);
        if (check_rows && all_set(bits_row, c0, c1)) continue;
        const double y = fr.ys[r];
        const int* ord = y < third.y_mid ? third.below : third.above;
        const EdgeRuns ea = edge_runs(fe[ord[0]], y, fr.zs, c0, c1);
        const EdgeRuns eb = edge_runs(fe[ord[1]], y, fr.zs, c0, c1);
        const Run& ra = sign > 0 ? ea.pos : ea.neg;
        const Run& rb = sign > 0 ? eb.pos : eb.neg;
        Run P = {std::max(ra.lo, rb.lo), std::min(ra.hi, rb.hi)};
        if (P.lo > P.hi) continue;
        const FacetEdge& ft = fe[ord[2]];
        const RowEdge et = {ft.Z, ft.dY, (y - ft.Y) * ft.dZ};
        if (!(s * edge_at(fr.zs, P.lo, et) > 0.0 && s * edge_at(fr.zs, P.hi, et) > 0.0)) {
            const EdgeRuns t = edge_runs(ft, y, fr.zs, c0, c1);
            const Run& rt = sign > 0 ? t.pos : t.neg;
            P = {std::max(P.lo, rt.lo), std::min(P.hi, rt.hi)};
            if (P.lo > P.hi) continue;
        }
        if (exact_products) {
            set_bits(bits_row, P.lo, P.hi);
            continue;
        }
        const RowEdge e[3] = {{fe[0].Z, fe[0].dY, (y - fe[0].Y) * fe[0].dZ},
                              {fe[1].Z, fe[1].dY, (y - fe[1].Y) * fe[1].dZ},
                              {fe[2].Z, fe[2].dY, (y - fe[2].Y) * fe[2].dZ}};
        cover_run(e, fr.zs, P.lo, P.hi, bits_row);
    }
}

// Facets whose window, clipped to their bins, is at most this many columns
// wide are tested sample by sample (cover_dense) rather than by searching the
// runs of each row: on a fine mesh a facet's rows are a few samples long,
// and the plain test of every sample of such a short row is cheaper than
// finding the row's run from the sign changes of its edges.
constexpr int kDenseColumns = 24;

// The covered samples of a facet in the rows r0 .. r1 - 1 of a band and the
// columns c0 .. c1 (at most kDenseColumns), by the plain test at every
// sample: e1*e2 > 0 and e1*e3 > 0, each e_j = (z - Zj)*dYj - (y - Yj)*dZj
// computed in that order. The terms (z - Zj)*dYj of a column and (y - Yj)*dZj
// of a row are each the same double wherever they occur, so they are worked
// out once per column and once per row; each sample then costs the final
// subtractions and the two products, exactly as the plain test takes them.
void cover_dense(const RasterFacet& p, const RasterFrame& fr, int band_r0, int r0, int r1,
                 int c0, int c1, std::uint64_t* bits) {
    const int width = c1 - c0 + 1;
    // Padded to whole pairs of columns; the padding's bits are cleared.
    double a1[kDenseColumns], a2[kDenseColumns], a3[kDenseColumns];
    const int padded = (width + 1) & ~1;
    for (int k = 0; k < padded; ++k) {
        const double z = fr.zs[c0 + (k < width ? k : 0)];
        a1[k] = (z - p.Z1) * p.dY12;
        a2[k] = (z - p.Z2) * p.dY23;
        a3[k] = (z - p.Z3) * p.dY31;
    }
    const std::uint64_t keep = width >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
    const int w0 = c0 >> 6, shift = c0 & 63;
    for (int r = r0; r < r1; ++r) {
        const double y = fr.ys[r];
        const double b1 = (y - p.Y1) * p.dZ12;
        const double b2 = (y - p.Y2) * p.dZ23;
        const double b3 = (y - p.Y3) * p.dZ31;
        std::uint64_t mask = 0;
#if defined(__SSE2__)
        // Two columns at a time: the packed operations round each lane as
        // the scalar ones do, and a comparison with a NaN is false in both.
        const __m128d v1 = _mm_set1_pd(b1), v2 = _mm_set1_pd(b2), v3 = _mm_set1_pd(b3);
        const __m128d zero = _mm_setzero_pd();
        for (int k = 0; k < padded; k += 2) {
            const __m128d e1 = _mm_sub_pd(_mm_loadu_pd(a1 + k), v1);
            const __m128d e2 = _mm_sub_pd(_mm_loadu_pd(a2 + k), v2);
            const __m128d e3 = _mm_sub_pd(_mm_loadu_pd(a3 + k), v3);
            const __m128d in = _mm_and_pd(_mm_cmpgt_pd(_mm_mul_pd(e1, e2), zero),
                                          _mm_cmpgt_pd(_mm_mul_pd(e1, e3), zero));
            mask |= std::uint64_t(_mm_movemask_pd(in)) << k;
        }
#else
        for (int k = 0; k < padded; ++k) {
            const double e1 = a1[k] - b1;
            const double e2 = a2[k] - b2;
            const double e3 = a3[k] - b3;
            const bool in = (e1 * e2 > 0) & (e1 * e3 > 0);
            mask |= std::uint64_t(in) << k;
        }
#endif
        mask &= keep;
        if (mask == 0) continue;
        std::uint64_t* row = bits + std::size_t(r - band_r0) * (kAreaRaster / 64);
        row[w0] |= mask << shift;
        // The columns reach into the next word (c0 + width - 1 lies in
        // it) only when shift + width > 64, so shift > 0 here.
        if (shift + width > 64) row[w0 + 1] |= mask >> (64 - shift);
    }
}

inline bool modest(double v) { return std::fabs(v) <= kMaxCoordinate; }  // false for NaN
inline bool coarse(double v) { return v == 0.0 || std::fabs(v) >= kMinQuantumValue; }

// ---------------------------------------------------------------------------
// The window of a facet: the raster rows and columns outside which it
// provably covers no sample, so that its rows are walked only where it lies.
//
// Let E_j = (z - Zj)*(Y_{j+1} - Yj) - (y - Yj)*(Z_{j+1} - Zj) be the exact
// edge functions of the exact vertices, and e_j the computed ones (rounded
// differences, products and subtraction). Each of the four roundings of e_j
// has relative error at most u = 2^-53 and a product may underflow by at
// most 2^-1075, so
//   |e_j - E_j| <= eta = 8u * max_j (Dz*|dYj| + Dy*|dZj|) + 2^-1070,
// with Dy, Dz bounds of |y - Yj| and |z - Zj| over the raster (8u covers
// 4u/(1 - 4u) and the rounding of the differences dYj, dZj themselves).
// The exact functions sum to twice the signed area, E_1 + E_2 + E_3 = 2A
// (the shoelace formula), and E_j/2A are the barycentric coordinates of
// (y, z). Take 2A > 0 (the other orientation is the same with every sign
// turned):
//   - some E_l >= 2A/3; if 2A/3 > eta then e_l > 0 at every sample, so no
//     sample has all three computed values negative;
//   - y - Ymax = sum_v lambda_v (Y_v - Ymax) <= hy * (sum of the negative
//     |lambda_v|) <= 2 hy max|lambda_v| (hy the facet's extent in y', at
//     most two coordinates negative), so a sample at y >= Ymax + d has some
//     E_j <= -2A d/(2 hy); if that exceeds eta, e_j < 0 and not all three
//     are positive. Likewise below Ymin and beyond the z' extent.
// A sample that no facet covers adds nothing whatever the products do, so
// underflow in the strict test only ever uncovers. When both conditions
// hold (with a factor 2 to spare for the rounding of this very check), the
// facet covers nothing outside the rows and columns whose samples lie within
// about d of its extent, d far below a raster step on any ordinary facet.
// Otherwise its window is the whole raster, and the walk of cover_band finds
// where its rows end.
struct FacetWindow {
    int r_lo, r_hi, k_lo, k_hi;  // inclusive
    // +1 or -1: the one sign that all three edge values can share (that of
    // 2A); 0 for a facet whose window is the whole raster.
    int sign;
};

// Smallest i in 0..kAreaRaster with !(v[i] <= t) (kAreaRaster if none), for
// non-decreasing v; `guess` only decides where the search starts.
int first_above(const double* v, double t, double guess) {
    int i;
    if (!(guess > 0.0)) i = 0;
    else if (!(guess < kAreaRaster)) i = kAreaRaster;
    else i = (int)guess;
    while (i > 0 && !(v[i - 1] <= t)) --i;
    while (i < kAreaRaster && v[i] <= t) ++i;
    return i;
}

// Smallest i with !(v[i] < t).
int first_not_below(const double* v, double t, double guess) {
    int i;
    if (!(guess > 0.0)) i = 0;
    else if (!(guess < kAreaRaster)) i = kAreaRaster;
    else i = (int)guess;
    while (i > 0 && !(v[i - 1] < t)) --i;
    while (i < kAreaRaster && v[i] < t) ++i;
    return i;
}

constexpr double kRoundOff = 0x1p-53;

// The rows (or columns) lo..hi whose samples lie strictly within `margin`
// of [a_lo, a_hi]; false when the rounding of the thresholds could eat
// half the margin.
bool samples_within(const double* v, double v_min, double step, double a_lo, double a_hi,
                    double margin, int* lo, int* hi) {
    const double lo_t = a_lo - margin, hi_t = a_hi + margin;
    if (!(4.0 * kRoundOff * (std::fabs(a_lo) + std::fabs(a_hi) + 2.0 * margin) < 0.5 * margin))
        return false;
    *lo = first_above(v, lo_t, (lo_t - v_min) / step - 0.5);
    *hi = first_not_below(v, hi_t, (hi_t - v_min) / step - 0.5) - 1;
    return true;
}

FacetWindow facet_window(const RasterFacet& p, const RasterFrame& fr, double Dy, double Dz) {
    const FacetWindow whole = {0, kAreaRaster - 1, 0, kAreaRaster - 1, 0};
    const double a2 = p.dY12 * p.dZ23 - p.dZ12 * p.dY23;
    // 2A's products may underflow as well: their absolute error is added.
    const double a2_err =
        8.0 * kRoundOff * (std::fabs(p.dY12 * p.dZ23) + std::fabs(p.dZ12 * p.dY23)) + 0x1p-1070;
    const double a2_lo = std::fabs(a2) - a2_err;
    const double eta =
        8.0 * kRoundOff *
            std::max(std::max(Dz * std::fabs(p.dY12) + Dy * std::fabs(p.dZ12),
                              Dz * std::fabs(p.dY23) + Dy * std::fabs(p.dZ23)),
                     Dz * std::fabs(p.dY31) + Dy * std::fabs(p.dZ31)) +
        0x1p-1070;
    if (!(a2_lo / 3.0 > 2.0 * eta)) return whole;
    const double y_lo = std::min(std::min(p.Y1, p.Y2), p.Y3), y_hi = std::max(std::max(p.Y1, p.Y2), p.Y3);
    const double z_lo = std::min(std::min(p.Z1, p.Z2), p.Z3), z_hi = std::max(std::max(p.Z1, p.Z2), p.Z3);
    const double hy = (y_hi - y_lo) * (1.0 + 4.0 * kRoundOff);
    const double hz = (z_hi - z_lo) * (1.0 + 4.0 * kRoundOff);
    // A sample at d_y = 8 eta hy / 2A beyond the extent has some E_j below
    // -4 eta. The window's bounds are set at twice that (or further, where
    // the bounds' own rounding asks for it), which a sample beyond them
    // exceeds by at least d_y in exact arithmetic.
    const double d_y = 8.0 * eta * hy / a2_lo, d_z = 8.0 * eta * hz / a2_lo;
    const double m_y = std::max(2.0 * d_y, 32.0 * kRoundOff * (std::fabs(y_lo) + std::fabs(y_hi)));
    const double m_z = std::max(2.0 * d_z, 32.0 * kRoundOff * (std::fabs(z_lo) + std::fabs(z_hi)));
    if (!(a2_lo * (0.5 * m_y) / (2.0 * hy) > 2.0 * eta) ||
        !(a2_lo * (0.5 * m_z) / (2.0 * hz) > 2.0 * eta))
        return whole;
    FacetWindow w;
    if (!samples_within(fr.ys, fr.y_min, fr.y_step, y_lo, y_hi, m_y, &w.r_lo, &w.r_hi) ||
        !samples_within(fr.zs, fr.z_min, fr.z_step, z_lo, z_hi, m_z, &w.k_lo, &w.k_hi))
        return whole;
    w.sign = a2 > 0.0 ? 1 : -1;
    return w;
}

// The span count, or -1 when its assumptions do not hold for this call.
long long count_spans(const RasterFrame& fr, const ProjectedFacet* pf, int n, int threads) {
    // Finite scales and samples, so that the bins of the samples and every
    // edge value are finite and monotone along the rows and columns.
    if (!std::isfinite(fr.y_scale) || !std::isfinite(fr.z_scale) || !modest(fr.ys[0]) ||
        !modest(fr.ys[kAreaRaster - 1]) || !modest(fr.zs[0]) || !modest(fr.zs[kAreaRaster - 1]))
        return -1;
    bool exact_products = true;
    for (int k = 0; k < kAreaRaster; ++k)
        exact_products = exact_products && coarse(fr.ys[k]) && coarse(fr.zs[k]);
    // Per piece of the table: each facet's bins, whether every coordinate is
    // modest and coarse, the bin nodes the plain count would take, and how
    // many facets of either winding reach each band.
    const int pieces = (threads > 1 && n >= 16384) ? 4 * threads : 1;
    struct PieceSums {
        bool modest_all = true, coarse_all = true;
        long long nodes = 0;
        int band_count[2][kAreaBins] = {};  // [front][band]
    };
    std::vector<PieceSums> piece(static_cast<std::size_t>(pieces));
    std::unique_ptr<FacetBins[]> bins(new FacetBins[std::size_t(n)]);
    const auto piece_begin = [&](int k) { return int((long long)n * k / pieces); };
    run_pieces(threads, pieces, [&](int, int k) {
        PieceSums& ps = piece[std::size_t(k)];
        for (int f = piece_begin(k), e = piece_begin(k + 1); f < e; ++f) {
            const ProjectedFacet& p = pf[f];
            FacetBins b = facet_bins(p, fr);
            if (has_bins(b)) {
                ps.modest_all = ps.modest_all && modest(p.Y1) && modest(p.Y2) && modest(p.Y3) &&
                                modest(p.Z1) && modest(p.Z2) && modest(p.Z3);
                ps.coarse_all = ps.coarse_all && coarse(p.Y1) && coarse(p.Y2) && coarse(p.Y3) &&
                                coarse(p.Z1) && coarse(p.Z2) && coarse(p.Z3);
                ps.nodes += (long long)(b.by_hi - b.by_lo + 1) * (b.bz_hi - b.bz_lo + 1);
                b.front = facing(raster_facet(p, b));
                for (int y = b.by_lo; y <= b.by_hi; ++y) ++ps.band_count[b.front][y];
            }
            bins[std::size_t(f)] = b;
        }
    });
    long long nodes = 0;
    for (const PieceSums& ps : piece) {
        if (!ps.modest_all) return -1;
        exact_products = exact_products && ps.coarse_all;
        nodes += ps.nodes;
    }
    // No bin lists are built here, but a mesh whose lists could not be held
    // stops the sample as the plain count would.
    for (std::size_t size = kAreaInitialNodes; (long long)size <= nodes;)
        size = grown_node_capacity(size);

    // Bins are non-decreasing along the rows and columns: first_row[b] is
    // the first row whose bin is b or more (b = 0 .. 64), likewise columns.
    int first_row[kAreaBins + 1], first_col[kAreaBins + 1];
    for (int b = 0, i = 0, k = 0; b <= kAreaBins; ++b) {
        while (i < kAreaRaster && raster_bin(fr.ys[i], fr.y_min, fr.y_scale) < b) ++i;
        while (k < kAreaRaster && raster_bin(fr.zs[k], fr.z_min, fr.z_scale) < b) ++k;
        first_row[b] = i;
        first_col[b] = k;
    }
    int band_rows = 0;
    for (int b = 0; b < kAreaBins; ++b) band_rows = std::max(band_rows, first_row[b + 1] - first_row[b]);

    // Bounds of |y - Yj| and |z - Zj| over the samples and vertices, all of
    // which lie in the hull of the bounding rectangle and the sample
    // coordinates (padded for their own rounding).
    const double Dy = (std::max(fr.ys[kAreaRaster - 1], fr.y_max) -
                       std::min(fr.ys[0], fr.y_min)) * (1.0 + 8.0 * kRoundOff);
    const double Dz = (std::max(fr.zs[kAreaRaster - 1], fr.z_max) -
                       std::min(fr.zs[0], fr.z_min)) * (1.0 + 8.0 * kRoundOff);
    // The facets of each band of rows (one bin row): first those wound one
    // way, then the others, each in table order; each piece of the table
    // writes its own facets at its own offsets. band_start[b] .. band_split[b]
    // are the first ones, band_split[b] .. band_start[b + 1] the others.
    std::vector<long long> band_start(kAreaBins + 1, 0), band_split(kAreaBins, 0);
    for (int b = 0; b < kAreaBins; ++b) {
        band_split[b] = band_start[b];
        for (const PieceSums& ps : piece) band_split[b] += ps.band_count[1][b];
        band_start[b + 1] = band_split[b];
        for (const PieceSums& ps : piece) band_start[b + 1] += ps.band_count[0][b];
    }
    std::unique_ptr<int[]> band_facets(new int[std::size_t(band_start[kAreaBins])]);
    run_pieces(threads, pieces, [&](int, int k) {
        long long next[2][kAreaBins];
        for (int b = 0; b < kAreaBins; ++b) {
            next[1][b] = band_start[b];
            next[0][b] = band_split[b];
            for (int q = 0; q < k; ++q)
                for (int front = 0; front < 2; ++front)
                    next[front][b] += piece[std::size_t(q)].band_count[front][b];
        }
        for (int f = piece_begin(k), e = piece_begin(k + 1); f < e; ++f) {
            const FacetBins& b = bins[std::size_t(f)];
            if (!has_bins(b)) continue;
            for (int y = b.by_lo; y <= b.by_hi; ++y) band_facets[std::size_t(next[b.front][y]++)] = f;
        }
    });

    // Each band is counted on its own (the bits of its rows, its facets),
    // so bands go to threads as they come; the total is a sum of integers.
    constexpr int kWords = kAreaRaster / 64;
    struct Scratch {
        std::vector<std::uint64_t> bits, full;
    };
    const int band_threads = std::max(1, std::min(threads, kAreaBins));
    std::vector<Scratch> scratch(static_cast<std::size_t>(band_threads));
    for (Scratch& sc : scratch) {
        sc.bits.resize(std::size_t(band_rows) * kWords);
        sc.full.resize(kWords);
    }
    std::vector<long long> band_total(kAreaBins, 0);
    // The fullest bands first, so that the threads finish together.
    int band_order[kAreaBins];
    for (int b = 0; b < kAreaBins; ++b) band_order[b] = b;
    std::stable_sort(band_order, band_order + kAreaBins, [&](int a, int b) {
        return band_start[a + 1] - band_start[a] > band_start[b + 1] - band_start[b];
    });
    run_pieces(band_threads, kAreaBins, [&](int slot, int piece_index) {
        const int by = band_order[piece_index];
        Scratch& sc = scratch[std::size_t(slot)];
        const int* active = band_facets.get() + band_start[by];
        const std::size_t count = std::size_t(band_start[by + 1] - band_start[by]);
        const int r0 = first_row[by], r1 = first_row[by + 1];
        if (r0 >= r1 || count == 0) return;
        std::uint64_t* bits = sc.bits.data();
        std::fill(bits, bits + std::ptrdiff_t(r1 - r0) * kWords, 0);
        // The bits are a union, so the facets may be taken in any order. On
        // a closed body both the facets that face the flow and those that
        // face away cover the whole shadow; taking the facets of one
        // orientation of the projected triangle first leaves most rows of
        // the others already covered (see cover_band). The orientation only
        // orders the facets; it decides no bit.
        const std::size_t first_kind = std::size_t(band_split[by] - band_start[by]);
        std::uint64_t* full = sc.full.data();
        for (std::size_t q = 0; q < count; ++q) {
            if (q == first_kind) {
                // The columns set in every row of the band so far. A facet
                // sets bits only within its columns c0 .. c1, so one whose
                // columns are all set here cannot change any row's bits:
                // passing it over leaves the union, hence the count, as it
                // is. Bits are only ever added, so the rows stay at least as
                // full as this while the rest of the band is counted.
                std::fill(full, full + kWords, ~std::uint64_t(0));
                for (int r = r0; r < r1; ++r)
                    for (int w = 0; w < kWords; ++w)
                        full[w] &= bits[std::size_t(r - r0) * kWords + std::size_t(w)];
            }
            const int f = active[q];
            const FacetBins& fb = bins[std::size_t(f)];
            const bool later = q >= first_kind;
            // A facet covers samples of its bins' columns only (the window
            // below narrows them); where all of those are set in every row
            // already, it cannot add a bit, and its window is not needed.
            if (later && all_set(full, first_col[fb.bz_lo], first_col[fb.bz_hi + 1] - 1)) continue;
            const RasterFacet p = raster_facet(pf[f], fb);
            // The window is worked out where the facet is counted (about
            // once a facet; no table of them is held beside the facets).
            const FacetWindow w = facet_window(p, fr, Dy, Dz);
            const int c0 = std::max(first_col[p.bz_lo], w.k_lo);
            const int c1 = std::min(first_col[p.bz_hi + 1] - 1, w.k_hi);
            const int fr0 = std::max(r0, w.r_lo), fr1 = std::min(r1, w.r_hi + 1);
            if (c0 > c1 || fr0 >= fr1) continue;
            // The facets of the first kind mostly cover rows that no facet
            // has reached yet: their rows are counted without the check for
            // rows already full, which would rarely pass.
            if (later && all_set(full, c0, c1)) continue;
            if (w.sign != 0 && c1 - c0 < kDenseColumns) {
                cover_dense(p, fr, r0, fr0, fr1, c0, c1, bits);
                continue;
            }
            const FacetEdge fe[3] = {facet_edge(p.Y1, p.Z1, p.dY12, p.dZ12, fr),
                                     facet_edge(p.Y2, p.Z2, p.dY23, p.dZ23, fr),
                                     facet_edge(p.Y3, p.Z3, p.dY31, p.dZ31, fr)};
            if (w.sign != 0)
                cover_window(fe, p, fr, r0, fr0, fr1, c0, c1, w.sign, exact_products, later,
                             bits);
            else
                cover_band(fe, p, fr, r0, fr0, fr1, c0, c1, exact_products, later, bits);
        }
        long long t = 0;
        for (std::ptrdiff_t w = 0; w < std::ptrdiff_t(r1 - r0) * kWords; ++w)
            t += popcount64(bits[w]);
        band_total[std::size_t(by)] = t;
    });
    long long total = 0;
    for (long long t : band_total) total += t;
    return total;
}

}  // namespace

long long raster_count(RasterKernel kernel, const RasterFrame& frame,
                       const ProjectedFacet* facets, int num_facets, int threads) {
    if (num_facets < 0) num_facets = 0;
    if (threads < 1) threads = 1;
    if (kernel == RasterKernel::spans) {
        const long long spans = count_spans(frame, facets, num_facets, threads);
        if (spans >= 0) return spans;
    }
    return count_samples(frame, facets, num_facets);
}
