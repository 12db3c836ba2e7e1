// The build of the flights' hierarchy (see flight_bvh_build.h).
#include "flight_bvh_build.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "exact_order.h"
#include "flight_bounds.h"
#include "thread_pieces.h"

namespace zarn_flight {
namespace {

// Binary levels split by the surface-area heuristic; deeper ranges are split
// at their median, which bounds the depth of the tree (and so the stack of
// the traversal) by this plus log2 of the facet count.
constexpr int kSahDepth = 32;
constexpr int kSahBins = 16;
// Ranges of at most this many items have their leaves' tests or facets
// fetched ahead (Builder::fetch_leaves).
constexpr int kFetchRange = 16;
#ifdef ZARN_SSE
// Ranges of at least this many items have their bins cleared before they
// are binned (bin_items_on; without SSE2 every range clears them).
constexpr int kClearFrom = 64;
#endif

// With several threads: a hierarchy of fewer items is built on one; above
// it, subtrees of at most 1 / (kTasksPerThread x threads) of the items are
// built side by side (small enough that the larger ones even out; the top
// levels above them stay on one thread: splitting those passes out to the
// threads costs more than it saves on a machine whose cores are shared).
constexpr int kParallelFrom = 16384;
constexpr int kTasksPerThread = 4;
// Before that, the splits of ranges of more than kPlanFrom items within
// kPlanDepth binary levels of the root are worked out on the threads, one
// level at a time, in pieces of about kPlanChunk items. A range that deep
// is split at a binary depth of at most 3 x kPlanDepth + 2 below the root
// (a node stands for 2 or 3 levels and splits its range up to twice more),
// within the levels split by the surface-area heuristic.
// Ranges of at most kPlanAlone items (a few MB, within a core's caches)
// are planned each on one thread, by the splits themselves.
constexpr int kPlanFrom = 2048;
constexpr int kPlanDepth = 9;
constexpr int kPlanChunk = 8192;
constexpr int kPlanAlone = 32768;
static_assert(3 * kPlanDepth + 2 < kSahDepth, "planned splits are heuristic splits");

// The bounds of a box grown by another's: each takes the other's value
// when strictly beyond it (l < lo, h > hi), so the first of equal extremes
// is kept. SSE2's minimum and maximum select by exactly those comparisons,
// two bounds an instruction: the six are held as (lo0, lo1), (lo2, hi0)
// and (hi1, hi2).
#ifdef ZARN_SSE
struct BoundsReg {
    __m128d a, b, c;
};
ZARN_ALWAYS_INLINE BoundsReg load_bounds(const double* lo, const double* hi) {
    return BoundsReg{_mm_loadu_pd(lo), _mm_loadh_pd(_mm_load_sd(lo + 2), hi),
                     _mm_loadu_pd(hi + 1)};
}
ZARN_ALWAYS_INLINE void store_bounds(double* lo, double* hi, const BoundsReg& r) {
    _mm_storeu_pd(lo, r.a);
    _mm_store_sd(lo + 2, r.b);
    _mm_storeh_pd(hi, r.b);
    _mm_storeu_pd(hi + 1, r.c);
}
// `r` grown by `g`.
ZARN_ALWAYS_INLINE BoundsReg grown_by(const BoundsReg& r, const BoundsReg& g) {
    return BoundsReg{_mm_min_pd(g.a, r.a), _mm_move_sd(_mm_max_pd(g.b, r.b), _mm_min_pd(g.b, r.b)),
                     _mm_max_pd(g.c, r.c)};
}
// The extents hi - lo of the three axes.
ZARN_ALWAYS_INLINE void extents_of(const BoundsReg& r, double* x, double* y, double* z) {
    const __m128d e = _mm_sub_pd(_mm_shuffle_pd(r.b, r.c, 1), r.a);  // (hi0, hi1) - (lo0, lo1)
    *x = _mm_cvtsd_f64(e);
    *y = _mm_cvtsd_f64(_mm_unpackhi_pd(e, e));
    *z = _mm_cvtsd_f64(_mm_unpackhi_pd(r.c, r.c)) - _mm_cvtsd_f64(r.b);
}
#else
// Six named doubles rather than two arrays: the compiler keeps them in
// registers across the sweeps.
struct BoundsReg {
    double l0, l1, l2, h0, h1, h2;
};
inline BoundsReg load_bounds(const double* lo, const double* hi) {
    return BoundsReg{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
}
inline void store_bounds(double* lo, double* hi, const BoundsReg& r) {
    lo[0] = r.l0, lo[1] = r.l1, lo[2] = r.l2;
    hi[0] = r.h0, hi[1] = r.h1, hi[2] = r.h2;
}
inline BoundsReg grown_by(const BoundsReg& r, const BoundsReg& g) {
    return BoundsReg{g.l0 < r.l0 ? g.l0 : r.l0, g.l1 < r.l1 ? g.l1 : r.l1,
                     g.l2 < r.l2 ? g.l2 : r.l2, g.h0 > r.h0 ? g.h0 : r.h0,
                     g.h1 > r.h1 ? g.h1 : r.h1, g.h2 > r.h2 ? g.h2 : r.h2};
}
inline void extents_of(const BoundsReg& r, double* x, double* y, double* z) {
    *x = r.h0 - r.l0;
    *y = r.h1 - r.l1;
    *z = r.h2 - r.l2;
}
#endif
// Half the area of the box (0 for an empty one), as Box::half_area.
ZARN_ALWAYS_INLINE double half_area_of(const BoundsReg& r) {
    double x, y, z;
    extents_of(r, &x, &y, &z);
    if (!(x >= 0.0)) return 0.0;
    return x * y + y * z + z * x;
}
ZARN_ALWAYS_INLINE BoundsReg empty_bounds() {
    const double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    return load_bounds(lo, hi);
}
ZARN_ALWAYS_INLINE void grow_bounds(double* lo, double* hi, const double* l, const double* h) {
    store_bounds(lo, hi, grown_by(load_bounds(lo, hi), load_bounds(l, h)));
}

// float_down and float_up (exact_order.h) without branches: whether the
// conversion of a bound rounded it up or down follows no pattern a
// predictor could learn. For a finite v within the float range, f = (float)v
// keeps v's sign (a v that rounds to zero gives a zero of its sign), so a
// step is needed only away from a zero of v's sign or from a non-zero f:
// one bit pattern up in magnitude when the step leaves zero or goes away
// from it, one down when it goes towards it, as float_step steps.
ZARN_ALWAYS_INLINE float bound_down(double v) {
    float f = (float)v;
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    const std::uint32_t negative = u >> 31;
    u += (std::uint32_t)((double)f > v) * (2u * negative - 1u);
    std::memcpy(&f, &u, sizeof f);
    return f;
}
ZARN_ALWAYS_INLINE float bound_up(double v) {
    float f = (float)v;
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    const std::uint32_t negative = u >> 31;
    u += (std::uint32_t)((double)f < v) * (1u - 2u * negative);
    std::memcpy(&f, &u, sizeof f);
    return f;
}

struct Box {
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    double hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    // The bounds are finite, so minima and maxima are exact and any form
    // of them gives the same doubles; written as selections that compile
    // to minimum and maximum instructions rather than branches.
    void grow(const double* l, const double* h) { grow_bounds(lo, hi, l, h); }
    double half_area() const {
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        if (!(x >= 0.0)) return 0.0;
        return x * y + y * z + z * x;
    }
};

// A box of points grown in registers by a loop (a Box grown through a
// pointer goes through memory at every point): the same selections as
// Box::grow, so the same doubles.
struct PointBox {
#ifdef ZARN_SSE
    __m128d lo01, lo2, hi01, hi2;
    explicit PointBox(const Box& b)
        : lo01(_mm_loadu_pd(b.lo)),
          lo2(_mm_load_sd(b.lo + 2)),
          hi01(_mm_loadu_pd(b.hi)),
          hi2(_mm_load_sd(b.hi + 2)) {}
    ZARN_ALWAYS_INLINE void grow(const double* c) {
        const __m128d a = _mm_loadu_pd(c), z = _mm_load_sd(c + 2);
        lo01 = _mm_min_pd(a, lo01);
        lo2 = _mm_min_sd(z, lo2);
        hi01 = _mm_max_pd(a, hi01);
        hi2 = _mm_max_sd(z, hi2);
    }
    void store(Box* b) const {
        _mm_storeu_pd(b->lo, lo01);
        _mm_store_sd(b->lo + 2, lo2);
        _mm_storeu_pd(b->hi, hi01);
        _mm_store_sd(b->hi + 2, hi2);
    }
#else
    Box box;
    explicit PointBox(const Box& b) : box(b) {}
    void grow(const double* c) { box.grow(c, c); }
    void store(Box* b) const { *b = box; }
#endif
};

Box range_box(const Item* items, int begin, int end) {
    Box box;
    for (int i = begin; i < end; ++i) box.grow(items[i].lo, items[i].hi);
    return box;
}

Box centres_box(const Item* items, int begin, int end) {
    Box box;
    PointBox acc(box);
    for (int i = begin; i < end; ++i) acc.grow(items[i].centre);
    acc.store(&box);
    return box;
}

// Bin of a centre; `scale` is the bin count over the spread of centres. A
// quotient not above 0 (or not a number) is bin 0, one at or above kSahBins
// the last.
ZARN_ALWAYS_INLINE int bin_of(double c, double lo, double scale) {
    const double q = (c - lo) * scale;
#ifdef ZARN_SSE
    // maxsd gives its second operand, 0, when q is not a number; below
    // kSahBins the bin is the truncated quotient, and at or above it the
    // minimum with kSahBins - 1 truncates to the last bin.
    const __m128d a = _mm_max_sd(_mm_set_sd(q), _mm_setzero_pd());
    return _mm_cvttsd_si32(_mm_min_sd(a, _mm_set_sd((double)(kSahBins - 1))));
#else
    if (!(q > 0.0)) return 0;  // also not a number
    if (q >= kSahBins) return kSahBins - 1;
    return (int)q;
#endif
}

// How a range whose centres span `centres` is split at binary depth
// `depth`: along `axis`, the widest spread of centres, at the median unless
// `sah`; the surface-area heuristic bins the centres over kSahBins bins of
// each axis they spread over (`spread`, `inv_width`: bins per unit).
//
// Only comparisons and differences of the centres' extremes are used, so a
// box of centres from any grouping of the items (of equal extremes, 0 or -0
// met first) gives the same split.
struct BinSetup {
    int axis = 0;
    bool sah = false;
    bool spread[3] = {false, false, false};
    double inv_width[3] = {0.0, 0.0, 0.0};
};

BinSetup bin_setup(const Box& centres, int depth) {
    BinSetup s;
    for (int d = 1; d < 3; ++d)
        if (centres.hi[d] - centres.lo[d] > centres.hi[s.axis] - centres.lo[s.axis]) s.axis = d;
    s.sah = depth < kSahDepth && centres.hi[s.axis] > centres.lo[s.axis];
    if (!s.sah) return s;
    for (int d = 0; d < 3; ++d) {
        const double ext = centres.hi[d] - centres.lo[d];
        s.spread[d] = ext > 0.0;
        if (s.spread[d]) s.inv_width[d] = kSahBins / ext;
    }
    return s;
}

// The items' boxes and counts by bin of their centres, on each spread axis.
// Only the bins that hold items are read (bit b of used[d] set). A bin's
// box starts as its first item's box, which is what growing a cleared box
// by it gives (the bounds are finite): a range of a few items touches a few
// bins only and clears none.
struct BinBox {
    double lo[3], hi[3];
    int count;
};
struct Bins {
    BinBox box[3][kSahBins];
    unsigned used[3] = {0u, 0u, 0u};

    void add(int d, int b, const double* lo, const double* hi, int n) {
        const unsigned bit = 1u << b;
        BinBox& x = box[d][b];
        if ((used[d] & bit) != 0u) {
            grow_bounds(x.lo, x.hi, lo, hi);
            x.count += n;
        } else {
            store_bounds(x.lo, x.hi, load_bounds(lo, hi));
            x.count = n;
            used[d] |= bit;
        }
    }
};

// The bins of the spread axes X, Y, Z (as template flags, so that the loop
// has no test of them) of a range, into fresh bins (none used).
template <bool X, bool Y, bool Z>
void bin_items_on(const Item* items, int begin, int end, const Box& centres, const BinSetup& s,
                  Bins* bins) {
#ifndef ZARN_SSE
    // Without SSE2 the bins are cleared and grown through the items' own
    // bounds (copies of six doubles at every item cost more than the test).
    for (int d = 0; d < 3; ++d) {
        if (!(d == 0 ? X : d == 1 ? Y : Z)) continue;
        for (int b = 0; b < kSahBins; ++b) {
            BinBox& x = bins->box[d][b];
            for (int k = 0; k < 3; ++k) x.lo[k] = DBL_MAX, x.hi[k] = -DBL_MAX;
            x.count = 0;
        }
    }
    auto grow = [&](int d, int b, const Item& it) {
        BinBox& x = bins->box[d][b];
        for (int k = 0; k < 3; ++k) {
            x.lo[k] = it.lo[k] < x.lo[k] ? it.lo[k] : x.lo[k];
            x.hi[k] = it.hi[k] > x.hi[k] ? it.hi[k] : x.hi[k];
        }
        ++x.count;
    };
    for (int i = begin; i < end; ++i) {
        const Item& it = items[i];
        if (X) grow(0, bin_of(it.centre[0], centres.lo[0], s.inv_width[0]), it);
        if (Y) grow(1, bin_of(it.centre[1], centres.lo[1], s.inv_width[1]), it);
        if (Z) grow(2, bin_of(it.centre[2], centres.lo[2], s.inv_width[2]), it);
    }
    for (int d = 0; d < 3; ++d) {
        if (!(d == 0 ? X : d == 1 ? Y : Z)) continue;
        unsigned mask = 0u;
        for (int b = 0; b < kSahBins; ++b) mask |= (unsigned)(bins->box[d][b].count != 0) << b;
        bins->used[d] = mask;
    }
#else
    // The bins of x and y are worked out side by side (the same operations
    // on each, lane by lane).
    const __m128d lo01 = _mm_loadu_pd(centres.lo), scale01 = _mm_loadu_pd(s.inv_width);
    const __m128d last = _mm_set1_pd((double)(kSahBins - 1));
    auto bins_of = [&](const Item& it, int* b) {
        if (X || Y) {
            const __m128d q = _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(it.centre), lo01), scale01);
            const __m128i k = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(q, _mm_setzero_pd()), last));
            b[0] = _mm_cvtsi128_si32(k);
            b[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1));
        }
        if (Z) b[2] = bin_of(it.centre[2], centres.lo[2], s.inv_width[2]);
    };
    // Every item's box (loaded once for its three bins), put into its bin of
    // each spread axis.
    auto each_item = [&](auto&& put) {
        for (int i = begin; i < end; ++i) {
            const Item& it = items[i];
            const BoundsReg v = load_bounds(it.lo, it.hi);
            int b[3] = {0, 0, 0};
            bins_of(it, b);
            if (X) put(0, b[0], v);
            if (Y) put(1, b[1], v);
            if (Z) put(2, b[2], v);
        }
    };
    if (end - begin >= kClearFrom) {
        // A large range fills most of its bins: they are cleared first, every
        // item grows its bins without a test, and the bins that hold items
        // are read off the counts afterwards.
        const BoundsReg empty = empty_bounds();
        for (int d = 0; d < 3; ++d) {
            if (!(d == 0 ? X : d == 1 ? Y : Z)) continue;
            for (int b = 0; b < kSahBins; ++b) {
                store_bounds(bins->box[d][b].lo, bins->box[d][b].hi, empty);
                bins->box[d][b].count = 0;
            }
        }
        each_item([&](int d, int b, const BoundsReg& v) {
            BinBox& x = bins->box[d][b];
            store_bounds(x.lo, x.hi, grown_by(load_bounds(x.lo, x.hi), v));
            ++x.count;
        });
        for (int d = 0; d < 3; ++d) {
            if (!(d == 0 ? X : d == 1 ? Y : Z)) continue;
            unsigned mask = 0u;
            for (int b = 0; b < kSahBins; ++b)
                mask |= (unsigned)(bins->box[d][b].count != 0) << b;
            bins->used[d] = mask;
        }
        return;
    }
    // The occupancy bits are kept in registers.
    unsigned used[3] = {0u, 0u, 0u};
    each_item([&](int d, int b, const BoundsReg& v) {
        const unsigned bit = 1u << b;
        BinBox& x = bins->box[d][b];
        if ((used[d] & bit) != 0u) {
            store_bounds(x.lo, x.hi, grown_by(load_bounds(x.lo, x.hi), v));
            ++x.count;
        } else {
            store_bounds(x.lo, x.hi, v);
            x.count = 1;
            used[d] |= bit;
        }
    });
    for (int d = 0; d < 3; ++d) bins->used[d] = used[d];
#endif
}

void bin_items(const Item* items, int begin, int end, const Box& centres, const BinSetup& s,
               Bins* bins) {
    switch ((int)s.spread[0] | (int)s.spread[1] << 1 | (int)s.spread[2] << 2) {
        case 1: return bin_items_on<true, false, false>(items, begin, end, centres, s, bins);
        case 2: return bin_items_on<false, true, false>(items, begin, end, centres, s, bins);
        case 3: return bin_items_on<true, true, false>(items, begin, end, centres, s, bins);
        case 4: return bin_items_on<false, false, true>(items, begin, end, centres, s, bins);
        case 5: return bin_items_on<true, false, true>(items, begin, end, centres, s, bins);
        case 6: return bin_items_on<false, true, true>(items, begin, end, centres, s, bins);
        case 7: return bin_items_on<true, true, true>(items, begin, end, centres, s, bins);
        default: return;
    }
}

// Bins of a later stretch of the same range added to those of the earlier
// ones: a strict comparison keeps the first of equal extremes, as one pass
// over the whole range does.
void merge_bins(Bins* into, const Bins& later, const BinSetup& s) {
    for (int d = 0; d < 3; ++d) {
        if (!s.spread[d]) continue;
        for (unsigned m = later.used[d]; m != 0u; m &= m - 1u) {
            const int b = __builtin_ctz(m);
            into->add(d, b, later.box[d][b].lo, later.box[d][b].hi, later.box[d][b].count);
        }
    }
}

// The bins that hold items, in order.
void list_used_bins(unsigned mask, int* used, int* nu) {
    int k = 0;
    for (unsigned m = mask; m != 0u; m &= m - 1u) used[k++] = __builtin_ctz(m);
    *nu = k;
}

// The cheapest split of the binned range by the surface-area heuristic;
// false when no split has a finite cost below DBL_MAX. Only the bins that
// hold items are swept: a split after an empty bin has the same two boxes
// and counts, so the same cost, as the split after the last bin before it
// that holds items, which is tried first and kept on equal costs; the
// choice is the one a sweep over every bin makes.
bool choose_split(const Bins& bins, const BinSetup& s, int* best_axis, int* best_bin,
                  Box* left_box, Box* right_box) {
    double best_cost = DBL_MAX;
    *best_axis = -1;
    // The boxes of the best split so far: the sweeps' own accumulations up
    // to it, so the same doubles as growing them again in the same order.
    BoundsReg best_left = empty_bounds(), best_right = empty_bounds();
    for (int d = 0; d < 3; ++d) {
        if (!s.spread[d]) continue;
        int used[kSahBins], nu = 0;
        list_used_bins(bins.used[d], used, &nu);
        BoundsReg right_box_of[kSahBins];
        double right_area[kSahBins];
        int right_count[kSahBins];
        BoundsReg acc = empty_bounds();
        int cnt = 0;
        for (int q = nu - 1; q > 0; --q) {
            const int b = used[q];
            acc = grown_by(acc, load_bounds(bins.box[d][b].lo, bins.box[d][b].hi));
            cnt += bins.box[d][b].count;
            right_box_of[q] = acc;
            right_area[q] = half_area_of(acc);
            right_count[q] = cnt;
        }
        BoundsReg left = empty_bounds();
        int lcnt = 0;
        for (int q = 0; q + 1 < nu; ++q) {
            const int b = used[q];
            left = grown_by(left, load_bounds(bins.box[d][b].lo, bins.box[d][b].hi));
            lcnt += bins.box[d][b].count;
            const double cost = half_area_of(left) * lcnt + right_area[q + 1] * right_count[q + 1];
            if (cost < best_cost) {
                best_cost = cost;
                *best_axis = d;
                *best_bin = b;
                best_left = left;
                best_right = right_box_of[q + 1];
            }
        }
    }
    if (*best_axis < 0) return false;
    store_bounds(left_box->lo, left_box->hi, best_left);
    store_bounds(right_box->lo, right_box->hi, best_right);
    return true;
}

// Whether an item goes to the left of a split at `bin` along `axis`.
struct GoesLeft {
    int axis;
    double lo, scale;
    int bin;
    bool operator()(const Item& it) const { return bin_of(it.centre[axis], lo, scale) <= bin; }
};

// Puts the items that go left before the others, by the exchanges of the
// classic two-ended scan: the first item from the front that goes right
// changes places with the first from the back that goes left, and so on
// until the scans meet (the k-th such item from the front always with the
// k-th from the back). Each item is looked at once; the boxes of the
// centres of both sides are gathered on the way. Returns the first item of
// the right side.
int partition_items(Item* items, int begin, int end, int axis, double lo, double scale, int bin,
                    Box* left_centres, Box* right_centres) {
    const GoesLeft left{axis, lo, scale, bin};
    Item* first = items + begin;
    Item* last = items + end;
    PointBox lc(*left_centres), rc(*right_centres);
    while (true) {
        while (true) {
            if (first == last) {
                lc.store(left_centres);
                rc.store(right_centres);
                return (int)(first - items);
            }
            if (!left(*first)) break;
            lc.grow(first->centre);
            ++first;
        }
        rc.grow(first->centre);
        --last;
        while (true) {
            if (first == last) {
                lc.store(left_centres);
                rc.store(right_centres);
                return (int)(first - items);
            }
            if (left(*last)) break;
            rc.grow(last->centre);
            --last;
        }
        lc.grow(last->centre);
        std::swap(*first, *last);
        ++first;
    }
}

// Median along `axis` (ties by facet order, so that the tree does not
// depend on the library's nth_element), and the boxes of both halves.
int median_split(ItemList& items, int begin, int end, int axis, Box* left_box,
                 Box* right_box) {
    const int m = begin + (end - begin) / 2;
    std::nth_element(items.begin() + begin, items.begin() + m, items.begin() + end,
                     [axis](const Item& p, const Item& q) {
                         if (p.centre[axis] != q.centre[axis])
                             return p.centre[axis] < q.centre[axis];
                         return p.test < q.test;
                     });
    *left_box = range_box(items.data(), begin, m);
    *right_box = range_box(items.data(), m, end);
    return m;
}

// A split worked out before the tree is assembled (see Builder::plan).
struct PlannedSplit {
    int m;
    bool centres_known;
    Box left, right, left_centres, right_centres;
};

std::uint64_t range_key(int begin, int end) {
    return (std::uint64_t)(std::uint32_t)begin << 32 | (std::uint32_t)end;
}

class Builder {
   public:
    Builder(ItemList& items, const Facet* facets, double scale,
            const std::vector<FacetTest>* bounded, double slab,
            int width, FlightScene* scene, const BuildRunner* runner = nullptr)
        : items_(items),
          facets_(facets),
          scale_(scale),
          bounded_(bounded),
          slab_(slab),
          width_(width),
          bits_(width == 8 ? 3 : 2),
          scene_(scene),
          runner_(runner != nullptr && runner->run != nullptr && runner->threads > 1 ? runner
                                                                                      : nullptr) {}

    void build() {
        const int n = (int)items_.size();
        if (runner_ != nullptr && n >= kParallelFrom)
            task_limit_ = std::max(kLeafSize + 1, n / (kTasksPerThread * runner_->threads));
        // Every item ends in exactly one leaf: n tests, in leaf order.
        scene_->nodes.reserve((size_t)n / 2 + 1);
        scene_->tests.resize((size_t)n);
        scene_->test_facets.resize((size_t)n);
        nodes_ = &scene_->nodes;
        tests_ = scene_->tests.data();
        test_facets_ = scene_->test_facets.data();
        nodes_->push_back(empty_node());
        Box all, centres;
        if (task_limit_ > 0) {
            plan(&all, &centres);
        } else {
            // The items' box and their centres' in one pass.
            for (int i = 0; i < n; ++i) {
                all.grow(items_[(size_t)i].lo, items_[(size_t)i].hi);
                centres.grow(items_[(size_t)i].centre, items_[(size_t)i].centre);
            }
        }
        if (n <= kLeafSize) {
            set_child(0, 0, 0, n, 0, all, centres, true);
        } else {
            fill_node(0, 0, n, 0, all, centres, true);
        }
        if (!tasks_.empty()) {
            run_tasks();
            assemble();
        }
    }

    // Levels of inner nodes: the traversal keeps at most width - 1 pending
    // children per level on its stack.
    int levels() const { return levels_; }

   private:
    ItemList& items_;
    const Facet* facets_;
    double scale_;  // the scene's scale, as the items were classified with
    const std::vector<FacetTest>* bounded_;  // the tests by rank, or null
    double slab_;
    int width_;  // children per node, 4 or 8
    int bits_;   // binary levels a node stands for: log2 of the width
    FlightScene* scene_;
    const BuildRunner* runner_;  // null: everything on this thread
    // Splits planned on the threads, by range (see plan), and where the
    // build looks them up (shared with the subtrees' builders).
    std::unordered_map<std::uint64_t, PlannedSplit> planned_;
    const std::unordered_map<std::uint64_t, PlannedSplit>* plan_ = nullptr;
    int levels_ = 1;  // levels of inner nodes below the root
    // Where nodes go (the scene's, or a subtree's own with its root at 0),
    // and the scene's tests, written at their final places from next_test_.
    std::vector<BvhNode8, DefaultInitAllocator<BvhNode8>>* nodes_ = nullptr;
    FacetTest* tests_ = nullptr;
    int* test_facets_ = nullptr;
    int next_test_ = 0;
    // Items before this have had what their leaves read fetched.
    int fetched_to_ = 0;

    // The leaves of a range read each item's test (or facet) from a table
    // in facet order, at random places: those are asked of memory once the
    // range is small, a few splits before they are read, so the misses
    // overlap instead of following one another. (Only a hint: nothing
    // depends on it.)
    void fetch_leaves(int begin, int end) {
        const size_t size = bounded_ != nullptr ? sizeof(FacetTest) : sizeof(Facet);
        for (int i = begin; i < end; ++i) {
            const char* p =
                bounded_ != nullptr
                    ? reinterpret_cast<const char*>(bounded_->data() + items_[(size_t)i].test)
                    : reinterpret_cast<const char*>(facets_ + items_[(size_t)i].facet);
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
            __builtin_prefetch(p + size - 1);
        }
        fetched_to_ = end;
    }

    // Subtrees left for the threads. Leaves take their tests in the order
    // of a walk of the tree, child by child, so a subtree's tests are the
    // next end - begin at the moment it is met: they are set aside then.
    // Its nodes are built apart (inner children numbered from its root at
    // 0) and moved into place afterwards; until then the parent's slot has
    // child 0 and spare task + 1 (no node has the root as a child).
    struct Task {
        int begin, end, depth;
        Box box, centres;
        bool centres_known;
        int first_test;
        std::vector<BvhNode8, DefaultInitAllocator<BvhNode8>> nodes;
        int levels;
        int first_node;
    };
    int task_limit_ = 0;  // 0: no tasks
    std::vector<std::unique_ptr<Task>> tasks_;

    void run_tasks() {
        struct Shared {
            Builder* self;
            std::exception_ptr failed;
            std::atomic<int> failures{0};
        } shared{this, nullptr};
        auto body = [](void* data, int k) {
            Shared* sh = static_cast<Shared*>(data);
            Builder* b = sh->self;
            try {
                Task& t = *b->tasks_[(size_t)k];
                Builder sub(b->items_, b->facets_, b->scale_, b->bounded_, b->slab_, b->width_,
                            b->scene_);
                sub.plan_ = b->plan_;
                sub.nodes_ = &t.nodes;
                sub.tests_ = b->tests_;
                sub.test_facets_ = b->test_facets_;
                sub.next_test_ = t.first_test;
                t.nodes.reserve((size_t)(t.end - t.begin) / 4 + 8);
                sub.nodes_->push_back(empty_node());
                sub.levels_ = std::max(sub.levels_, t.depth / sub.bits_ + 1);
                sub.fill_node(0, t.begin, t.end, t.depth, t.box, t.centres, t.centres_known);
                t.levels = sub.levels_;
            } catch (...) {
                if (sh->failures.fetch_add(1) == 0) sh->failed = std::current_exception();
            }
        };
        runner_->run(runner_->ctx, (int)tasks_.size(), body, &shared);
        if (shared.failed) std::rethrow_exception(shared.failed);
        for (const auto& t : tasks_) levels_ = std::max(levels_, t->levels);
    }

    template <class Body>
    void run(int count, Body& body) {
        run_pieces_on(runner_, count, body);
    }

    // The items' box and their centres' (returned), and the splits of the
    // top of the tree, worked out on the runner's threads one binary level
    // at a time and kept in planned_ for the build, which then meets the
    // same ranges in the same state (a range is only ever reordered by the
    // splits of the ranges that hold it). Each split is the one split()
    // makes: the bins are filled in pieces merged in order, and the items
    // change places as partition_items exchanges them (the k-th item from
    // the front that goes right with the k-th from the back that goes
    // left), so the items' order, and with it every later split, is that
    // of one thread.
    void plan(Box* all, Box* centres) {
        const int n = (int)items_.size();
        Item* items = items_.data();
        struct Job {
            int begin, end, bd;
            Box centres;
            bool centres_known;
            BinSetup s;
            Bins bins;
            bool sah = false;  // split by the heuristic (else at the median)
            int axis = -1, bin = -1, m = 0;
            Box left, right, left_centres, right_centres;
            std::size_t pairs = 0, pair_at = 0;
            int first_piece = 0, pieces = 0;
        };
        struct Piece {
            int job, begin, end;
            Bins bins;
            Box centres, left_centres, right_centres;
            int trues = 0, left_false = 0, right_true = 0;
            std::size_t off_left = 0, off_right = 0;
        };

        {
            struct Part {
                Box box, centres;
            };
            const int parts = std::max(1, n / kPlanChunk);
            std::vector<Part> part((std::size_t)parts);
            auto root = [&](int k) {
                const int b = (int)((long long)n * k / parts);
                const int e = (int)((long long)n * (k + 1) / parts);
                Part& q = part[(std::size_t)k];
                for (int i = b; i < e; ++i) {
                    q.box.grow(items[i].lo, items[i].hi);
                    q.centres.grow(items[i].centre, items[i].centre);
                }
            };
            run(parts, root);
            for (const Part& q : part) {
                all->grow(q.box.lo, q.box.hi);
                centres->grow(q.centres.lo, q.centres.hi);
            }
        }
        std::vector<Job> jobs;
        if (n > kPlanFrom) {
            jobs.emplace_back();
            Job& root = jobs.back();
            root.begin = 0, root.end = n, root.bd = 0;
            root.centres = *centres;
            root.centres_known = true;
        }
        std::vector<unsigned char> goes_left;
        if (!jobs.empty()) goes_left.resize((std::size_t)n);
        std::vector<int> at_left, at_right;
        std::vector<Piece> pieces;
        std::vector<Job> alone;  // ranges planned each on one thread
        while (!jobs.empty()) {
            {
                std::vector<Job> wide;
                for (Job& job : jobs)
                    (job.end - job.begin <= kPlanAlone ? alone : wide).push_back(job);
                jobs.swap(wide);
                if (jobs.empty()) break;
            }
            pieces.clear();
            bool unknown = false;
            for (int j = 0; j < (int)jobs.size(); ++j) {
                Job& job = jobs[(std::size_t)j];
                const int count = job.end - job.begin;
                job.first_piece = (int)pieces.size();
                job.pieces = std::max(1, count / kPlanChunk);
                for (int q = 0; q < job.pieces; ++q) {
                    pieces.emplace_back();
                    Piece& p = pieces.back();
                    p.job = j;
                    p.begin = job.begin + (int)((long long)count * q / job.pieces);
                    p.end = job.begin + (int)((long long)count * (q + 1) / job.pieces);
                }
                unknown = unknown || !job.centres_known;
            }
            const int np = (int)pieces.size();
            if (unknown) {
                auto find_centres = [&](int k) {
                    Piece& p = pieces[(std::size_t)k];
                    if (!jobs[(std::size_t)p.job].centres_known)
                        p.centres = centres_box(items, p.begin, p.end);
                };
                run(np, find_centres);
                for (Job& job : jobs) {
                    if (job.centres_known) continue;
                    for (int q = 0; q < job.pieces; ++q) {
                        const Box& c = pieces[(std::size_t)(job.first_piece + q)].centres;
                        job.centres.grow(c.lo, c.hi);
                    }
                    job.centres_known = true;
                }
            }
            for (Job& job : jobs) job.s = bin_setup(job.centres, 0);
            auto bin = [&](int k) {
                Piece& p = pieces[(std::size_t)k];
                const Job& job = jobs[(std::size_t)p.job];
                if (job.s.sah) bin_items(items, p.begin, p.end, job.centres, job.s, &p.bins);
            };
            run(np, bin);
            for (Job& job : jobs) {
                if (!job.s.sah) continue;
                job.bins = pieces[(std::size_t)job.first_piece].bins;
                for (int q = 1; q < job.pieces; ++q)
                    merge_bins(&job.bins, pieces[(std::size_t)(job.first_piece + q)].bins,
                               job.s);
                job.sah = choose_split(job.bins, job.s, &job.axis, &job.bin, &job.left,
                                       &job.right);
            }
            auto sides = [&](int k) {
                Piece& p = pieces[(std::size_t)k];
                const Job& job = jobs[(std::size_t)p.job];
                if (!job.sah) return;
                const GoesLeft left{job.axis, job.centres.lo[job.axis],
                                    job.s.inv_width[job.axis], job.bin};
                for (int i = p.begin; i < p.end; ++i) {
                    const bool l = left(items[i]);
                    goes_left[(std::size_t)i] = (unsigned char)l;
                    p.trues += (int)l;
                    (l ? p.left_centres : p.right_centres).grow(items[i].centre, items[i].centre);
                }
            };
            run(np, sides);
            std::size_t total = 0;
            for (Job& job : jobs) {
                if (!job.sah) continue;
                job.m = job.begin;
                for (int q = 0; q < job.pieces; ++q) {
                    const Piece& p = pieces[(std::size_t)(job.first_piece + q)];
                    job.m += p.trues;
                    job.left_centres.grow(p.left_centres.lo, p.left_centres.hi);
                    job.right_centres.grow(p.right_centres.lo, p.right_centres.hi);
                }
                if (!(job.m > job.begin && job.m < job.end)) {
                    // Nothing moves; the median splits the range.
                    job.sah = false;
                    continue;
                }
                std::size_t left_false = 0;
                for (int q = 0; q < job.pieces; ++q) {
                    Piece& p = pieces[(std::size_t)(job.first_piece + q)];
                    if (p.end <= job.m) {
                        p.left_false = (p.end - p.begin) - p.trues;
                    } else if (p.begin >= job.m) {
                        p.right_true = p.trues;
                    } else {
                        for (int i = p.begin; i < job.m; ++i)
                            p.left_false += (int)(goes_left[(std::size_t)i] == 0);
                        for (int i = job.m; i < p.end; ++i)
                            p.right_true += (int)goes_left[(std::size_t)i];
                    }
                    p.off_left = left_false;
                    left_false += (std::size_t)p.left_false;
                }
                std::size_t right_true = 0;
                for (int q = job.pieces - 1; q >= 0; --q) {
                    Piece& p = pieces[(std::size_t)(job.first_piece + q)];
                    p.off_right = right_true;
                    right_true += (std::size_t)p.right_true;
                }
                job.pairs = left_false;  // as many go left from the back
                job.pair_at = total;
                total += job.pairs;
            }
            at_left.resize(total);
            at_right.resize(total);
            auto places = [&](int k) {
                const Piece& p = pieces[(std::size_t)k];
                const Job& job = jobs[(std::size_t)p.job];
                if (!job.sah) return;
                std::size_t l = job.pair_at + p.off_left;
                for (int i = p.begin; i < std::min(p.end, job.m); ++i)
                    if (goes_left[(std::size_t)i] == 0) at_left[l++] = i;
                std::size_t r = job.pair_at + p.off_right;
                for (int i = p.end - 1; i >= std::max(p.begin, job.m); --i)
                    if (goes_left[(std::size_t)i] != 0) at_right[r++] = i;
            };
            run(np, places);
            // The exchanges in stretches, and each range split at its median.
            struct Move {
                int job;
                std::size_t from, to;
            };
            std::vector<Move> moves;
            for (int j = 0; j < (int)jobs.size(); ++j) {
                const Job& job = jobs[(std::size_t)j];
                if (!job.sah) {
                    moves.push_back(Move{j, 0, 0});
                    continue;
                }
                for (std::size_t a = 0; a < job.pairs; a += kPlanChunk)
                    moves.push_back(Move{j, job.pair_at + a,
                                         job.pair_at + std::min(job.pairs, a + kPlanChunk)});
            }
            auto exchange = [&](int k) {
                const Move& mv = moves[(std::size_t)k];
                Job& job = jobs[(std::size_t)mv.job];
                if (!job.sah) {
                    job.m = median_split(items_, job.begin, job.end, job.s.axis, &job.left,
                                         &job.right);
                    return;
                }
                for (std::size_t q = mv.from; q < mv.to; ++q)
                    std::swap(items[at_left[q]], items[at_right[q]]);
            };
            run((int)moves.size(), exchange);
            std::vector<Job> next;
            for (const Job& job : jobs) {
                planned_[range_key(job.begin, job.end)] =
                    PlannedSplit{job.m, job.sah, job.left, job.right, job.left_centres,
                                 job.right_centres};
                if (job.bd + 1 > kPlanDepth) continue;
                const int sides_of[2][2] = {{job.begin, job.m}, {job.m, job.end}};
                for (int h = 0; h < 2; ++h) {
                    if (sides_of[h][1] - sides_of[h][0] <= kPlanFrom) continue;
                    next.emplace_back();
                    Job& c = next.back();
                    c.begin = sides_of[h][0], c.end = sides_of[h][1], c.bd = job.bd + 1;
                    c.centres_known = job.sah;
                    if (job.sah) c.centres = h == 0 ? job.left_centres : job.right_centres;
                }
            }
            jobs.swap(next);
        }
        std::vector<std::vector<std::pair<std::uint64_t, PlannedSplit>>> found(alone.size());
        auto plan_alone = [&](int k) {
            const Job& job = alone[(std::size_t)k];
            plan_range(job.begin, job.end, job.bd, job.centres, job.centres_known,
                       &found[(std::size_t)k]);
        };
        run((int)alone.size(), plan_alone);
        for (const auto& list : found)
            for (const auto& entry : list) planned_[entry.first] = entry.second;
        if (!planned_.empty()) plan_ = &planned_;
    }

    // The splits of [begin, end) and of its parts, as split() makes them,
    // down to kPlanFrom items or kPlanDepth binary levels below the root.
    void plan_range(int begin, int end, int bd, const Box& centres, bool known,
                    std::vector<std::pair<std::uint64_t, PlannedSplit>>* out) {
        PlannedSplit p;
        p.m = compute_split(begin, end, 0, centres, known, &p.left, &p.right, &p.left_centres,
                            &p.right_centres, &p.centres_known);
        out->emplace_back(range_key(begin, end), p);
        if (bd + 1 > kPlanDepth) return;
        if (p.m - begin > kPlanFrom)
            plan_range(begin, p.m, bd + 1, p.left_centres, p.centres_known, out);
        if (end - p.m > kPlanFrom)
            plan_range(p.m, end, bd + 1, p.right_centres, p.centres_known, out);
    }

    // Places of the top nodes and the subtrees in pre-order, as a build on
    // one thread numbers them.
    void place(const std::vector<BvhNode8, DefaultInitAllocator<BvhNode8>>& top, int i, std::vector<int>* at, int* next) {
        (*at)[(size_t)i] = (*next)++;
        for (int k = 0; k < kBvhWidth; ++k) {
            const int c = top[(size_t)i].child[k], task = top[(size_t)i].spare[k];
            if (task > 0) {
                Task& t = *tasks_[(size_t)task - 1];
                t.first_node = *next;
                *next += (int)t.nodes.size();
            } else if (c > 0) {
                place(top, c, at, next);
            }
        }
    }

    void assemble() {
        std::vector<BvhNode8, DefaultInitAllocator<BvhNode8>> top;
        top.swap(scene_->nodes);
        std::vector<int> at(top.size(), 0);
        int total = 0;
        place(top, 0, &at, &total);
        // Every place is written below: the top nodes here, the subtrees'
        // nodes by `move`.
        scene_->nodes.resize((size_t)total);
        for (size_t i = 0; i < top.size(); ++i) {
            BvhNode8 node = top[i];
            for (int k = 0; k < kBvhWidth; ++k) {
                if (node.spare[k] > 0)
                    node.child[k] = tasks_[(size_t)node.spare[k] - 1]->first_node;
                else if (node.child[k] > 0)
                    node.child[k] = at[(size_t)node.child[k]];
                node.spare[k] = 0;
            }
            scene_->nodes[(size_t)at[i]] = node;
        }
        auto move = [](void* data, int k) {
            Builder* b = static_cast<Builder*>(data);
            Task& t = *b->tasks_[(size_t)k];
            BvhNode8* out = b->scene_->nodes.data() + t.first_node;
            for (size_t q = 0; q < t.nodes.size(); ++q) {
                BvhNode8 node = t.nodes[q];
                for (int j = 0; j < kBvhWidth; ++j)
                    if (node.child[j] > 0) node.child[j] += t.first_node;
                out[q] = node;
            }
            decltype(t.nodes)().swap(t.nodes);
        };
        runner_->run(runner_->ctx, (int)tasks_.size(), move, this);
        tasks_.clear();
    }

    static BvhNode8 empty_node() {
        BvhNode8 node;
        for (int d = 0; d < 3; ++d)
            for (int k = 0; k < kBvhWidth; ++k) {
                node.bounds[d][0][k] = FLT_MAX;
                node.bounds[d][1][k] = -FLT_MAX;
            }
        for (int k = 0; k < kBvhWidth; ++k) node.child[k] = node.spare[k] = 0;
        return node;
    }

    // Splits [begin, end) (two items or more) into two non-empty ranges and
    // gives the boxes of both, and the boxes of their centres when the
    // split finds them on the way (`*centres_known`). The boxes are unions
    // of the items' boxes (minima and maxima, exact in any grouping), so
    // they are the same doubles as a pass over each range would give.
    // `centres` is the range's box of centres when `known`; a split planned
    // on the threads beforehand is taken as planned (the same split).
    int split(int begin, int end, int depth, Box centres, bool known, Box* left_box,
              Box* right_box, Box* left_centres, Box* right_centres, bool* centres_known) {
        if (plan_ != nullptr && depth < kSahDepth) {
            const auto it = plan_->find(range_key(begin, end));
            if (it != plan_->end()) {
                const PlannedSplit& p = it->second;
                *left_box = p.left;
                *right_box = p.right;
                *left_centres = p.left_centres;
                *right_centres = p.right_centres;
                *centres_known = p.centres_known;
                return p.m;
            }
        }
        return compute_split(begin, end, depth, centres, known, left_box, right_box, left_centres,
                             right_centres, centres_known);
    }

    // Two items whose centres spread: on every spread axis one is in bin 0
    // and the other in the last, and the split between them costs the sum
    // of the two boxes' half areas (the same double in either order), so
    // the heuristic takes the first spread axis, and the item of the lower
    // centre there goes left (the partition leaves the pair or exchanges
    // it).
    int split_pair(int begin, const BinSetup& s, Box* left_box, Box* right_box,
                   Box* left_centres, Box* right_centres, bool* centres_known) {
        int d = 0;
        while (!s.spread[d]) ++d;
        Item* it = items_.data() + begin;
        if (!(it[0].centre[d] < it[1].centre[d])) std::swap(it[0], it[1]);
        *left_box = Box();
        left_box->grow(it[0].lo, it[0].hi);
        *right_box = Box();
        right_box->grow(it[1].lo, it[1].hi);
        *left_centres = Box();
        left_centres->grow(it[0].centre, it[0].centre);
        *right_centres = Box();
        right_centres->grow(it[1].centre, it[1].centre);
        *centres_known = true;
        return begin + 1;
    }

    int compute_split(int begin, int end, int depth, Box centres, bool known, Box* left_box,
                      Box* right_box, Box* left_centres, Box* right_centres,
                      bool* centres_known) {
        *centres_known = false;
        if (!known) centres = centres_box(items_.data(), begin, end);
        const BinSetup s = bin_setup(centres, depth);
        if (s.sah && end - begin == 2) return split_pair(begin, s, left_box, right_box,
                                                         left_centres, right_centres,
                                                         centres_known);
        if (s.sah) {
            Bins bins;
            bin_items(items_.data(), begin, end, centres, s, &bins);
            int best_axis = -1, best_bin = -1;
            if (choose_split(bins, s, &best_axis, &best_bin, left_box, right_box)) {
                Box lc, rc;
                const int m = partition_items(items_.data(), begin, end, best_axis,
                                              centres.lo[best_axis], s.inv_width[best_axis],
                                              best_bin, &lc, &rc);
                if (m > begin && m < end) {
                    *left_centres = lc;
                    *right_centres = rc;
                    *centres_known = true;
                    return m;
                }
            }
        }
        return median_split(items_, begin, end, s.axis, left_box, right_box);
    }

    // Node `node` gets up to `width_` children covering [begin, end), whose
    // items' box is `box`: the range is split, and then the child of the
    // largest box that holds more than a leaf, until there are `width_`. A
    // node stands for `bits_` binary levels (`depth` counts those).
    void fill_node(int node, int begin, int end, int depth, const Box& box, const Box& centres,
                   bool centres_known) {
        if (end - begin <= kFetchRange && begin >= fetched_to_) fetch_leaves(begin, end);
        int ranges[kBvhWidth][2] = {{begin, end}};
        Box boxes[kBvhWidth], cents[kBvhWidth];
        bool known[kBvhWidth];
        boxes[0] = box;
        cents[0] = centres;
        known[0] = centres_known;
        double area[kBvhWidth] = {box.half_area()};
        int nr = 1;
        while (nr < width_) {
            int widest = -1;
            for (int k = 0; k < nr; ++k)
                if (ranges[k][1] - ranges[k][0] > kLeafSize &&
                    (widest < 0 || area[k] > area[widest]))
                    widest = k;
            if (widest < 0) break;
            const int b = ranges[widest][0], e = ranges[widest][1];
            bool split_known = false;
            const int m = split(b, e, depth + (nr >= 4 ? 2 : nr >= 2 ? 1 : 0), cents[widest],
                                known[widest], &boxes[widest], &boxes[nr], &cents[widest],
                                &cents[nr], &split_known);
            known[widest] = known[nr] = split_known;
            ranges[widest][1] = m;
            ranges[nr][0] = m, ranges[nr][1] = e;
            area[widest] = boxes[widest].half_area();
            area[nr] = boxes[nr].half_area();
            ++nr;
        }
        for (int k = 0; k < nr; ++k)
            set_child(node, k, ranges[k][0], ranges[k][1], depth + bits_, boxes[k], cents[k],
                      known[k]);
    }

    void set_child(int node, int k, int begin, int end, int depth, const Box& box,
                   const Box& centres, bool centres_known) {
        for (int d = 0; d < 3; ++d) {
            (*nodes_)[node].bounds[d][0][k] = bound_down(box.lo[d] - slab_);
            (*nodes_)[node].bounds[d][1][k] = bound_up(box.hi[d] + slab_);
        }
        if (end - begin <= kLeafSize) {
            const int first = next_test_;
            for (int i = begin; i < end; ++i) {
                if (bounded_ != nullptr) {
                    tests_[next_test_] = (*bounded_)[(size_t)items_[i].test];
                } else {
                    // The facet's test computed again as classify_facet
                    // computed it (the same expressions, so the same
                    // doubles; its box is not needed again).
                    fill_facet_test(facets_[items_[i].facet], &tests_[next_test_]);
                }
                test_facets_[next_test_++] = items_[i].facet;
            }
            (*nodes_)[node].child[k] = ~(8 * first + (end - begin - 1));
            return;
        }
        if (task_limit_ > 0 && end - begin <= task_limit_) {
            tasks_.emplace_back(
                new Task{begin, end, depth, box, centres, centres_known, next_test_, {}, 1, 0});
            next_test_ += end - begin;
            (*nodes_)[node].child[k] = 0;
            (*nodes_)[node].spare[k] = (int)tasks_.size();
            return;
        }
        const int inner = (int)nodes_->size();
        nodes_->push_back(empty_node());
        (*nodes_)[node].child[k] = inner;
        levels_ = std::max(levels_, depth / bits_ + 1);
        fill_node(inner, begin, end, depth, box, centres, centres_known);
    }
};

}  // namespace

int build_bvh(ItemList& items, const Facet* facets, double scale,
              const std::vector<FacetTest>* bounded, double slab, int width, FlightScene* scene,
              const BuildRunner* runner) {
    Builder builder(items, facets, scale, bounded, slab, width, scene, runner);
    builder.build();
    return builder.levels();
}

}  // namespace zarn_flight
