// Fast flights (see accel.h): a bounding-volume hierarchy over the facets
// finds the least valid t of the whole mesh, and the cell walk then only has
// to confirm that a facet reaching it is among the candidates.
//
// Why the hierarchy never prunes a facet that the intercept would accept:
// the intercept accepts facet f when the computed meeting point Q lies, by
// its computed triangle parameters s and r, inside the triangle. Rounding
// lets Q stray from the triangle by an amount bounded in terms of the
// facet's conditioning (|e1|^2 |e2|^2 / |D|), the tilt of its stored normal
// against the plane of its vertices (the stored normal defines the plane
// that Q is put on) and the scale of the coordinates; each facet's box is
// the box of its vertices grown by a generous multiple of that bound. The
// ray-box test is done in single precision on boxes rounded outwards and
// grown by a further 1e-5 of the scale, many times the error of a float
// slab test, and a box is passed over only when it lies wholly beyond the
// best t found so far (never when it merely touches it, so that facets met
// at the same t are all found). A facet for which no such bound is safe
// (an ill-conditioned triangle, a normal nearly in the triangle's plane,
// magnitudes out of range) is tested on every flight instead; a facet that
// the intercept can never accept (D zero or not finite, a zero or
// non-finite normal) is left out.
#include "accel.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "cell_walk_inline.h"
#include "memory_budget.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZARN_ACCEL_SSE 1
#endif

namespace {

// The intercept's bounds on the time parameter of a hit.
constexpr double kMinHitTime = ZARN_MIN_HIT_TIME;
constexpr double kMaxHitTime = ZARN_MAX_HIT_TIME;

constexpr double kEps = DBL_EPSILON;

// Coordinates (mesh length unit) whose largest magnitude lies outside this
// range get no fast flights: the margins below are relative to it, and the
// single-precision box test needs it within float range with room to spare.
constexpr double kMinScale = 1e-10;
constexpr double kMaxScale = 1e15;
// Velocity components (m/s) above this take the plain steps; components
// below the least one are taken as that (with their sign, + for 0) in the
// box test only: over t < 1e6 such a component moves the particle by less
// than 1e-24, far inside every box margin.
constexpr double kMaxSpeed = 1e30;
constexpr double kMinSpeed = 1e-30;
// A position farther than this multiple of the scale from the origin takes
// the plain steps (every birth and every hit lies within the scale).
constexpr double kMaxPositionScale = 2.0;

// Margin of the single-precision box test, relative to the scale: the float
// rounding of the ray and of the slab products is below 1e-6 of it.
constexpr double kSlabMargin = 1e-5;

// Facets tested on every flight; a mesh with more of them gets no fast
// flights (each would cost a test per flight).
constexpr int kMaxAlways = 64;
// Facets per leaf of the hierarchy (at most 8 by the child encoding).
constexpr int kLeafSize = 1;
// Binary levels split by the surface-area heuristic; deeper ranges are split
// at their median, which bounds the depth of the tree (and so the stack of
// the traversal) by this plus log2 of the facet count.
constexpr int kSahDepth = 32;
constexpr int kSahBins = 16;
constexpr int kStackSize = 256;
// Bounded facets from which the hierarchy has eight children a node: fewer
// levels to descend, each a little dearer. A small hierarchy stays in the
// nearest cache, where four children a node are quicker.
constexpr int kWideFrom = 256;
// Facets met at exactly the same least t that are tracked; a flight with
// more takes the plain steps.
constexpr int kMaxTies = 16;

// The shared dot product, with its operation order (x + y first, then z).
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

enum class FacetKind { kNever, kBounded, kAlways };

// The intercept's constants of a facet and, for a bounded one, the box that
// holds every point at which the intercept can accept it.
FacetKind classify_facet(const Facet& F, double scale, FacetTest* T, double* lo, double* hi) {
    const double* a = F.vertex1;
    const double* b = F.vertex2;
    const double* c = F.vertex3;
    for (int d = 0; d < 3; ++d) {
        T->a[d] = a[d];
        T->n[d] = F.normal[d];
        T->e1[d] = b[d] - a[d];
        T->e2[d] = c[d] - a[d];
    }
    T->uu = dot3(T->e1, T->e1);
    T->uv = dot3(T->e1, T->e2);
    T->vv = dot3(T->e2, T->e2);
    T->D = T->uv * T->uv - T->uu * T->vv;

    // No point is ever inside a facet of no area or with vertices that are
    // not finite; a normal that is zero puts every start point in the plane
    // (num is 0), and one that is not finite makes t not a number.
    if (T->D == 0.0 || !std::isfinite(T->D)) return FacetKind::kNever;
    double nmax = 0.0, n1 = 0.0;
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(T->n[d])) return FacetKind::kNever;
        nmax = std::max(nmax, std::fabs(T->n[d]));
        n1 += std::fabs(T->n[d]);
    }
    if (nmax == 0.0) return FacetKind::kNever;
    // Under- or overflow in the plane test would escape the bounds below.
    if (nmax < 1e-100 || nmax > 1e100) return FacetKind::kAlways;
    double vmax = 0.0;
    for (int d = 0; d < 3; ++d)
        vmax = std::max(vmax, std::max(std::fabs(a[d]),
                                       std::max(std::fabs(b[d]), std::fabs(c[d]))));
    if (!(vmax <= scale)) return FacetKind::kAlways;

    const double nlen = std::sqrt(dot3(T->n, T->n));
    const double L1 = std::sqrt(T->uu), L2 = std::sqrt(T->vv);
    // Conditioning of the triangle parameters: rounding errors in s and r
    // grow with it (1 for a right isosceles triangle, large for a sliver).
    const double kappa = (T->uu * T->vv) / std::fabs(T->D);
    if (!(kappa <= 1e10)) return FacetKind::kAlways;
    // Tilt of the stored normal against the vertices' plane: Q lies on the
    // plane through vertex1 with the stored normal, and strays from the
    // triangle's own plane by up to the tilt times the edges' rise along n.
    double m[3];
    m[0] = T->e1[1] * T->e2[2] - T->e1[2] * T->e2[1];
    m[1] = T->e1[2] * T->e2[0] - T->e1[0] * T->e2[2];
    m[2] = T->e1[0] * T->e2[1] - T->e1[1] * T->e2[0];
    const double mlen = std::sqrt(dot3(m, m));
    const double cos_tilt = std::fabs(dot3(T->n, m)) / (nlen * mlen);
    if (!(cos_tilt >= 1e-6)) return FacetKind::kAlways;
    const double tilt = 1.0 / cos_tilt;
    const double rise1 = std::fabs(dot3(T->n, T->e1)) / nlen + 10.0 * kEps * L1;
    const double rise2 = std::fabs(dot3(T->n, T->e2)) / nlen + 10.0 * kEps * L2;
    // Distance of the computed Q from the stored plane, from the rounding of
    // num, den, t and Q for positions within twice the scale.
    const double off_plane = 1000.0 * kEps * scale * (n1 / nlen);
    const double h = 1.2 * tilt * (off_plane + 1.5 * (rise1 + rise2));
    // Error of the computed s and r (in units of the triangle parameters).
    const double wq = 1.6 * (L1 + L2) + h;
    const double eta = 12.5 * kEps * kappa * wq * (1.0 / L1 + 1.0 / L2) + 3.0 * kEps;
    if (!(eta <= 1e-3)) return FacetKind::kAlways;
    const double in_plane = (3.0 * eta + 30.0 * kEps * kappa) * (L1 + L2);
    const double margin = 2.0 * (in_plane + h) + 1e-7 * (L1 + L2) + 1e-9 * scale;
    if (!(margin <= scale)) return FacetKind::kAlways;
    for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(a[d], std::min(b[d], c[d])) - margin;
        hi[d] = std::max(a[d], std::max(b[d], c[d])) + margin;
    }
    return FacetKind::kBounded;
}

// ---------------------------------------------------------------------------
// Construction of the hierarchy
// ---------------------------------------------------------------------------

struct Item {
    double lo[3], hi[3], centre[3];
    int test;   // index into the scene's bounded tests, in facet order
    int facet;  // index into the facet table
};

struct Box {
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    double hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    // The bounds are finite, so minima and maxima are exact and any form
    // of them gives the same doubles; written as selections that compile
    // to minimum and maximum instructions rather than branches.
    void grow(const double* l, const double* h) {
        for (int d = 0; d < 3; ++d) {
            lo[d] = l[d] < lo[d] ? l[d] : lo[d];
            hi[d] = h[d] > hi[d] ? h[d] : hi[d];
        }
    }
    double half_area() const {
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        if (!(x >= 0.0)) return 0.0;
        return x * y + y * z + z * x;
    }
};

class Builder {
   public:
    Builder(std::vector<Item>& items, const std::vector<FacetTest>& bounded, double slab,
            int width, FlightScene* scene)
        : items_(items),
          bounded_(bounded),
          slab_(slab),
          width_(width),
          bits_(width == 8 ? 3 : 2),
          scene_(scene) {}

    void build() {
        const int n = (int)items_.size();
        scene_->nodes.reserve((size_t)n / 2 + 1);
        scene_->tests.reserve((size_t)n);
        scene_->test_facets.reserve((size_t)n);
        scene_->nodes.push_back(empty_node());
        const Box all = range_box(0, n);
        if (n <= kLeafSize) {
            set_child(0, 0, 0, n, 0, all);
        } else {
            fill_node(0, 0, n, 0, all);
        }
    }

    // Levels of inner nodes: the traversal keeps at most width - 1 pending
    // children per level on its stack.
    int levels() const { return levels_; }

   private:
    std::vector<Item>& items_;
    const std::vector<FacetTest>& bounded_;
    double slab_;
    int width_;  // children per node, 4 or 8
    int bits_;   // binary levels a node stands for: log2 of the width
    FlightScene* scene_;
    int levels_ = 1;  // levels of inner nodes below the root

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

    Box range_box(int begin, int end) const {
        Box box;
        for (int i = begin; i < end; ++i) box.grow(items_[i].lo, items_[i].hi);
        return box;
    }

    // Splits [begin, end) (two items or more) into two non-empty ranges and
    // gives the boxes of both. The boxes are unions of the items' boxes
    // (minima and maxima, exact in any grouping), so they are the same
    // doubles as a pass over each range would give.
    int split(int begin, int end, int depth, Box* left_box, Box* right_box) {
        Box centres;
        for (int i = begin; i < end; ++i) centres.grow(items_[i].centre, items_[i].centre);
        int axis = 0;
        for (int d = 1; d < 3; ++d)
            if (centres.hi[d] - centres.lo[d] > centres.hi[axis] - centres.lo[axis]) axis = d;
        const int count = end - begin;
        if (depth < kSahDepth && centres.hi[axis] > centres.lo[axis]) {
            // Surface-area heuristic over kSahBins bins of the centres along
            // each axis that they spread over, binned in one pass. Only the
            // bins that hold items are swept: a split after an empty bin
            // has the same two boxes and counts, so the same cost, as the
            // split after the last bin before it that holds items, which is
            // tried first and kept on equal costs; the choice is the one
            // a sweep over every bin makes.
            Box bins[3][kSahBins];
            int counts[3][kSahBins] = {{0}};
            double inv_width[3] = {0.0, 0.0, 0.0};
            bool spread[3];
            for (int d = 0; d < 3; ++d) {
                const double ext = centres.hi[d] - centres.lo[d];
                spread[d] = ext > 0.0;
                if (spread[d]) inv_width[d] = kSahBins / ext;
            }
            for (int i = begin; i < end; ++i) {
                const Item& it = items_[i];
                for (int d = 0; d < 3; ++d) {
                    if (!spread[d]) continue;
                    const int b = bin_of(it.centre[d], centres.lo[d], inv_width[d]);
                    bins[d][b].grow(it.lo, it.hi);
                    ++counts[d][b];
                }
            }
            int best_axis = -1, best_bin = -1;
            double best_cost = DBL_MAX;
            for (int d = 0; d < 3; ++d) {
                if (!spread[d]) continue;
                int used[kSahBins], nu = 0;
                for (int b = 0; b < kSahBins; ++b)
                    if (counts[d][b] != 0) used[nu++] = b;
                Box right[kSahBins];
                int right_count[kSahBins];
                Box acc;
                int cnt = 0;
                for (int q = nu - 1; q > 0; --q) {
                    const int b = used[q];
                    acc.grow(bins[d][b].lo, bins[d][b].hi);
                    cnt += counts[d][b];
                    right[q] = acc;
                    right_count[q] = cnt;
                }
                Box left;
                int lcnt = 0;
                for (int q = 0; q + 1 < nu; ++q) {
                    const int b = used[q];
                    left.grow(bins[d][b].lo, bins[d][b].hi);
                    lcnt += counts[d][b];
                    const double cost =
                        left.half_area() * lcnt + right[q + 1].half_area() * right_count[q + 1];
                    if (cost < best_cost) {
                        best_cost = cost;
                        best_axis = d;
                        best_bin = b;
                        *left_box = left;
                        *right_box = right[q + 1];
                    }
                }
            }
            if (best_axis >= 0) {
                const double lo = centres.lo[best_axis];
                const double w = inv_width[best_axis];
                Item* first = items_.data() + begin;
                Item* mid = std::partition(first, items_.data() + end, [&](const Item& it) {
                    return bin_of(it.centre[best_axis], lo, w) <= best_bin;
                });
                const int m = (int)(mid - items_.data());
                if (m > begin && m < end) return m;
            }
        }
        // Median along the widest spread of centres (ties by facet order, so
        // that the tree does not depend on the library's nth_element).
        const int m = begin + count / 2;
        std::nth_element(items_.begin() + begin, items_.begin() + m, items_.begin() + end,
                         [axis](const Item& p, const Item& q) {
                             if (p.centre[axis] != q.centre[axis])
                                 return p.centre[axis] < q.centre[axis];
                             return p.test < q.test;
                         });
        *left_box = range_box(begin, m);
        *right_box = range_box(m, end);
        return m;
    }

    // Bin of a centre; `scale` is the bin count over the spread of centres.
    static int bin_of(double c, double lo, double scale) {
        const double q = (c - lo) * scale;
        if (!(q > 0.0)) return 0;  // also not a number
        if (q >= kSahBins) return kSahBins - 1;
        return (int)q;
    }

    // Node `node` gets up to `width_` children covering [begin, end), whose
    // items' box is `box`: the range is split, and then the child of the
    // largest box that holds more than a leaf, until there are `width_`. A
    // node stands for `bits_` binary levels (`depth` counts those).
    void fill_node(int node, int begin, int end, int depth, const Box& box) {
        int ranges[kBvhWidth][2] = {{begin, end}};
        Box boxes[kBvhWidth];
        boxes[0] = box;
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
            const int m =
                split(b, e, depth + (nr >= 4 ? 2 : nr >= 2 ? 1 : 0), &boxes[widest], &boxes[nr]);
            ranges[widest][1] = m;
            ranges[nr][0] = m, ranges[nr][1] = e;
            area[widest] = boxes[widest].half_area();
            area[nr] = boxes[nr].half_area();
            ++nr;
        }
        for (int k = 0; k < nr; ++k)
            set_child(node, k, ranges[k][0], ranges[k][1], depth + bits_, boxes[k]);
    }

    void set_child(int node, int k, int begin, int end, int depth, const Box& box) {
        for (int d = 0; d < 3; ++d) {
            scene_->nodes[node].bounds[d][0][k] = float_down(box.lo[d] - slab_);
            scene_->nodes[node].bounds[d][1][k] = float_up(box.hi[d] + slab_);
        }
        if (end - begin <= kLeafSize) {
            const int first = (int)scene_->tests.size();
            for (int i = begin; i < end; ++i) {
                scene_->tests.push_back(bounded_[items_[i].test]);
                scene_->test_facets.push_back(items_[i].facet);
            }
            scene_->nodes[node].child[k] = ~(8 * first + (end - begin - 1));
            return;
        }
        const int inner = (int)scene_->nodes.size();
        scene_->nodes.push_back(empty_node());
        scene_->nodes[node].child[k] = inner;
        levels_ = std::max(levels_, depth / bits_ + 1);
        fill_node(inner, begin, end, depth, box);
    }
};

// ---------------------------------------------------------------------------
// The nearest valid facets of a ray
// ---------------------------------------------------------------------------

#if defined(__GNUC__) || defined(__clang__)
#define ZARN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZARN_ALWAYS_INLINE inline
#endif

struct Nearest {
    double best = kMaxHitTime;
    int count = 0;
    bool overflow = false;
    int ties[kMaxTies];
};

// The intercept's test of one facet, with its expressions in its order; the
// checks that only reject are taken first where that cannot change the
// outcome. A facet met at the current best t is kept as well (a tie).
// `facet` points at the facet's index, read only when the facet is met.
ZARN_ALWAYS_INLINE void test_facet(const FacetTest& T, const int* facet, const double* P,
                                   const double* V, Nearest* r) {
    const double den = dot3(T.n, V);
    if (den == 0.0) return;  // parallel to the plane
    const double w[3] = {P[0] - T.a[0], P[1] - T.a[1], P[2] - T.a[2]};
    const double num = -dot3(T.n, w);
    if (num == 0.0) return;  // start point in the plane
    // Of opposite signs, num / den is negative (or zero, by underflow) and
    // fails the tests below: the plane is behind the particle. The division
    // is skipped.
    if ((num > 0.0) != (den > 0.0)) return;
    const double t = num / den;
    if (t < 0.0) return;
    if (!(t > 0.0 && t > kMinHitTime && t < kMaxHitTime && t <= r->best)) return;
    const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
    const double wq[3] = {Q[0] - T.a[0], Q[1] - T.a[1], Q[2] - T.a[2]};
    const double wu = dot3(wq, T.e1);
    const double wv = dot3(wq, T.e2);
    // Both parameters first, so that their divisions overlap; r is only
    // read when s passes, as in the intercept.
    const double s = (T.uv * wv - T.vv * wu) / T.D;
    const double rr = (T.uv * wu - T.uu * wv) / T.D;
    if (s < 0.0 || s > 1.0) return;
    if (rr < 0.0 || s + rr > 1.0) return;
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

// Bytes of nodes and tests above which the hierarchy counts as large (far
// beyond the first-level data cache): its traversal prefetches the nodes and
// tests of the pending children.
constexpr size_t kLargeFrom = 256 * 1024;

#ifdef ZARN_ACCEL_SSE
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
#ifdef ZARN_ACCEL_SSE
    const __m128 px = _mm_set1_ps(Pf[0]), py = _mm_set1_ps(Pf[1]), pz = _mm_set1_ps(Pf[2]);
    const __m128 ix = _mm_set1_ps(inv[0]), iy = _mm_set1_ps(inv[1]), iz = _mm_set1_ps(inv[2]);
    const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
    const __m128i drop_lane = _mm_set1_epi32(~3);
    const __m128i missed_key = _mm_set1_epi32(0x7ffffffc);
    // The larger of each compared pair to the lower lane: a descending sort.
    const __m128i keep_max_01 = _mm_set_epi32(0, -1, 0, -1);  // pairs (0,1), (2,3)
    const __m128i keep_max_02 = _mm_set_epi32(0, 0, -1, -1);  // pairs (0,2), (1,3)
    const __m128i keep_max_12 = _mm_set_epi32(0, 0, -1, 0);   // pair (1,2)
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
#ifdef ZARN_ACCEL_SSE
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
                // early. The order comes from a sorting network on keys:
                // an entered child's entry t is a float of at least +0 (the
                // maximum with +0 never gives -0), whose bits order as
                // integers as the floats do; its two lowest bits are
                // replaced by the child's slot, which makes the keys
                // distinct and tells whose key is where. A child not
                // entered has a key above every float's, so it sorts
                // first in the descending order and is never taken.
                alignas(16) float tn[4];
                _mm_store_ps(tn, tnear);
                if (!large) {
                    // A small hierarchy stays in the nearest cache and its
                    // few paths are learnt by the branch predictor: an
                    // insertion sort of the entered children is quicker.
                    child = push_entered(tn, mask, node.child, stack_child, stack_t, &sp);
                    continue;
                }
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
                    stack_child[sp + q] = c;
                    stack_t[sp + q] = tn[slot];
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
                sp += n - 1;
                child = node.child[key[3] & 3];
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
#ifdef ZARN_ACCEL_SSE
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
            alignas(16) float tn[kBvhWidth];
            unsigned mask = 0;
#ifdef ZARN_ACCEL_SSE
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
#ifdef ZARN_ACCEL_SSE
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

void find_nearest(const FlightScene* scene, const double* P, const double* V, Nearest* r) {
    for (size_t q = 0; q < scene->always.size(); ++q)
        test_facet(scene->always[q], &scene->always_facets[q], P, V, r);
    if (scene->tests.empty()) return;

    // The ray in single precision. A component below the least speed is
    // taken as that, with its sign (+ for 0).
    auto clamp = [](double c) {
        if (std::fabs(c) < kMinSpeed) c = std::signbit(c) && c != 0.0 ? -kMinSpeed : kMinSpeed;
        return c;
    };
    const double v0 = clamp(V[0]), v1 = clamp(V[1]), v2 = clamp(V[2]);
    const float Pf[3] = {(float)P[0], (float)P[1], (float)P[2]};
    float inv[3];
#ifdef ZARN_ACCEL_SSE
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
    const int signs = (v0 < 0.0 ? 1 : 0) | (v1 < 0.0 ? 2 : 0) | (v2 < 0.0 ? 4 : 0);
    if (scene->node_width == 8)
        traverse_signs<8>(scene, P, V, Pf, inv, signs, r);
    else
        traverse_signs<4>(scene, P, V, Pf, inv, signs, r);
}

// ---------------------------------------------------------------------------
// The walk towards the facets at t*
// ---------------------------------------------------------------------------

// Stops at the first cell of the path that lists the facet met at t*.
struct FacetFinder {
    const int* cells;  // the cells that list it
    int count;
    bool found;

    bool enter(int /*entry*/, int cell) {
        for (int q = 0; q < count; ++q)
            if (cells[q] == cell) return found = true;
        return false;
    }
    // A cell without an exit face repeats itself to the cut: nothing new.
    void stuck(int, int) {}
};

// With several facets met at t*: stops at the first cell of the path that
// lists one of them and picks, of those, the first in the cell's list: the
// facet that comes first in candidate order (candidates are gathered cell by
// cell, in list order).
struct TieFinder {
    const FlightScene* scene;
    const CellGrid* grid;
    const int* ties;
    int count;
    int found;

    bool lists(int f, int cell) const {
        const int* c = scene->cells.data();
        for (int q = scene->cell_start[f], e = scene->cell_start[f + 1]; q < e; ++q)
            if (c[q] == cell) return true;
        return false;
    }

    bool enter(int /*entry*/, int cell) {
        bool any = false;
        for (int q = 0; q < count && !any; ++q) any = lists(ties[q], cell);
        if (!any) return false;
        for (const int *it = grid->list_begin(cell), *end = grid->list_end(cell); it != end;
             ++it) {
            const int f = *it;
            if (f < 0) break;
            for (int q = 0; q < count; ++q)
                if (ties[q] == f) {
                    found = f;
                    return true;
                }
        }
        return false;
    }
    void stuck(int, int) {}
};

// ---------------------------------------------------------------------------
// The certified replay of a walk
// ---------------------------------------------------------------------------
//
// A hitting flight must confirm that its walk reaches a cell listing the
// facet met at t*. The walk moves a private copy of the position from exit
// face to exit face, rounding at every step; between the box of a birth and
// the body it crosses some twenty cells. The replay follows instead the
// exact straight line from the walk's start point through the uniform grid,
// stepping from one bound crossing to the next (a three-axis digital
// differential analyser), and vouches for the walk only while every step is
// one that the rounded walk cannot take differently:
//
//  1. Every bound crossing of the line is far from every other bound: at a
//     crossing of axis a at time ta, each other axis b is at least
//     M (1 + |Vb| / |Va|) (mesh units) away from both of its current cell
//     bounds, i.e. its crossing times differ from ta by more than
//     M / |Va| + M / |Vb| (plus the face step 2e-15 s, see 3).
//  2. The walk's copy never strays from the line by more than a small
//     fraction of M. Each step computes P + (t + 1e-15) V with two
//     roundings per component, each at most 2^-53 of a magnitude below
//     3.5 S (S: the scale, the largest coordinate magnitude of grid and
//     mesh; a step moves less than a cell), so after k <= 1000 steps the
//     copy lies on a line parallel to the exact one, offset by less than
//     3500 * 2^-53 * S < 4e-13 S per axis; rounding t only moves it along
//     the line. Seen in the plane of a crossing, an offset e shifts the
//     crossing point by at most e (1 + |Vb| / |Va|) along b, and the exit
//     test's own arithmetic (A - Pa, the quotient, Pb + Vb q) errs by less
//     than 8 * 2^-53 * S (1 + |Vb| / |Va|) plus 5 * 2^-53 of the distance
//     it measures. With M = 1e-9 S, far above both, every comparison of
//     the walk's exit tests has the sign it has on the exact line: the exit
//     face is the exact line's (no other face passes its test, and no face
//     lies so near an edge that the fixed face order would matter), and no
//     cell is left without an exit face.
//  3. The copy starts every cell on the right side of the face it entered
//     by: it is moved (t + 1e-15) V, so 1e-15 |Va| past the face, less
//     rounding below 10 * 2^-53 S; the replay requires |Va| >= 8 S (per
//     second), so the step always clears the rounding, and requires every
//     crossing of the line to be more than 2e-15 s from the next, so the
//     step never carries the copy past another bound.
//  4. The start (indices, far-face rules, the copy moved onto the cell's
//     bounds) is the walk's own code (walk_start); the replay requires the
//     start point to be more than the margins before every bound ahead, so
//     the walk's first tests see it inside its cell. On the bounds behind,
//     the start may lie exactly: there d = bound - P is 0 or of the wrong
//     sign and no face behind passes.
//
// When all of this holds up to a cell that lists the facet, the walk visits
// the same cells in the same order up to there, and meets the facet: the
// hit is certain. Anything else (a crossing within the margins, a velocity
// component below the least speed, a zero component, the grid left, the
// path cut at 1000 entries) decides nothing, and the walk itself runs. On
// ordinary flights the margins fail about once in ten million crossings.
constexpr double kPathMargin = 1e-9;     // M, relative to the scale
constexpr double kPathMinSpeed = 8.0;    // least |V| component, times the scale
constexpr double kPathFaceStep = 2e-15;  // the walk's face step, with room

// Minimum and maximum of two finite doubles, as single instructions (the
// library's std::min and std::max compile to branches here).
inline double min_of(double a, double b) {
#ifdef ZARN_ACCEL_SSE
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return a < b ? a : b;
#endif
}
inline double max_of(double a, double b) {
#ifdef ZARN_ACCEL_SSE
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

// 1: the walk reaches one of `cells` (count of them), whose indices lie in
// the index box `ibox` (lowest i, j, k, then highest); 0: not decided.
//
// The replay's own arithmetic only decides whether the margins hold. Its
// crossing times start from (bound - P0) * (1 / V) and then grow by one
// cell's width times |1 / V| per crossing; after k <= 1000 crossings they
// are within (k + 4) 2^-53 of their size plus 4 * 2^-53 S / |V| of the exact
// times at the stored bounds (the stored bounds of a uniform grid are
// within a rounding step of their uniform positions), below 3e-13 S / |V|,
// far inside the margins. It applies one margin to all axes,
// W = 2 M / (least |V| component) + the face step, which is at least the
// one each pair of axes needs; and since crossings come in order of time,
// the latest crossing before the next one is the previous one.
int replay_reaches(const FlightScene* scene, const zarn_walk::WalkStart& start,
                   const double* V, const int* cells, int count, const int* ibox) {
    if (count <= 0) return 0;
    const double* P0 = start.P;
    double t_next[3], delta[3];
    int sidx[3], lo[3], hi[3], step[3];
    const int n[3] = {scene->axis_cells[0], scene->axis_cells[1], scene->axis_cells[2]};
    const int stride[3] = {n[1] * n[2], n[2], 1};
    double least_speed = DBL_MAX, last = -DBL_MAX;
    for (int d = 0; d < 3; ++d)
        if (!(std::fabs(V[d]) >= scene->path_min_speed)) return 0;  // slow, zero or NaN
    double invs[3];
#ifdef ZARN_ACCEL_SSE
    // Two of the reciprocals in one packed division.
    _mm_storeu_pd(invs, _mm_div_pd(_mm_set1_pd(1.0), _mm_loadu_pd(V)));
    invs[2] = 1.0 / V[2];
#else
    for (int d = 0; d < 3; ++d) invs[d] = 1.0 / V[d];
#endif
    for (int d = 0; d < 3; ++d) {
        const double v = V[d];
        const double speed = std::fabs(v);
        least_speed = std::min(least_speed, speed);
        const double* B = scene->axis_bounds[d].data();
        const double inv = invs[d];
        const int i = start.ijk[d];
        const double ahead = v > 0.0 ? B[i + 1] : B[i];
        const double behind = v > 0.0 ? B[i] : B[i + 1];
        t_next[d] = (ahead - P0[d]) * inv;
        last = std::max(last, (behind - P0[d]) * inv);
        delta[d] = scene->axis_width[d] * std::fabs(inv);
        // Indices counted along the direction of travel, so that they only
        // grow: once past the box of the listed cells along one axis (which
        // includes leaving the grid), the path never meets them.
        if (v > 0.0) {
            sidx[d] = i, lo[d] = ibox[d], hi[d] = ibox[3 + d], step[d] = stride[d];
        } else {
            sidx[d] = -i, lo[d] = -ibox[3 + d], hi[d] = -ibox[d], step[d] = -stride[d];
        }
    }
    const double W = 2.0 * scene->path_margin / least_speed + kPathFaceStep;
    double x = t_next[0], y = t_next[1], z = t_next[2];
    // The start lies more than the margin before every bound ahead.
    if (!(min_of(x, min_of(y, z)) > W)) return 0;
    int cell = start.cell;
#ifdef ZARN_ACCEL_SSE
    // The same steps in SSE2 registers: the comparisons give masks that
    // select the crossed axis's increment directly, which keeps the chain
    // from one crossing to the next short.
    {
        __m128d X = _mm_set_sd(x), Y = _mm_set_sd(y), Z = _mm_set_sd(z);
        const __m128d DX = _mm_set_sd(delta[0]), DY = _mm_set_sd(delta[1]),
                      DZ = _mm_set_sd(delta[2]), WW = _mm_set_sd(W);
        __m128d LAST = _mm_set_sd(last);
        for (int entry = 0; entry < CELLPATH_LEN; ++entry) {
            if (sidx[0] > hi[0] || sidx[1] > hi[1] || sidx[2] > hi[2]) return 0;
            if (sidx[0] >= lo[0] && sidx[1] >= lo[1] && sidx[2] >= lo[2])
                for (int q = 0; q < count; ++q)
                    if (cells[q] == cell) return 1;
            const __m128d mxy = _mm_min_sd(X, Y);
            const __m128d TA = _mm_min_sd(mxy, Z);
            const __m128d SEC = _mm_max_sd(mxy, _mm_min_sd(_mm_max_sd(X, Y), Z));
            const __m128d ok = _mm_and_pd(_mm_cmpgt_sd(_mm_sub_sd(SEC, TA), WW),
                                          _mm_cmpgt_sd(_mm_sub_sd(TA, LAST), WW));
            if ((_mm_movemask_pd(ok) & 1) == 0) return 0;
            LAST = TA;
            const __m128d ex = _mm_cmpeq_sd(X, TA), ey = _mm_cmpeq_sd(Y, TA),
                          ez = _mm_cmpeq_sd(Z, TA);
            X = _mm_add_sd(X, _mm_and_pd(ex, DX));
            Y = _mm_add_sd(Y, _mm_and_pd(ey, DY));
            Z = _mm_add_sd(Z, _mm_and_pd(ez, DZ));
            const int ax = _mm_movemask_pd(ex) & 1, ay = _mm_movemask_pd(ey) & 1,
                      az = _mm_movemask_pd(ez) & 1;
            sidx[0] += ax, sidx[1] += ay, sidx[2] += az;
            cell += ax * step[0] + ay * step[1] + az * step[2];
        }
        return 0;  // cut at 1000 entries
    }
#endif
    for (int entry = 0; entry < CELLPATH_LEN; ++entry) {
        if (sidx[0] > hi[0] || sidx[1] > hi[1] || sidx[2] > hi[2]) return 0;
        if (sidx[0] >= lo[0] && sidx[1] >= lo[1] && sidx[2] >= lo[2])
            for (int q = 0; q < count; ++q)
                if (cells[q] == cell) return 1;
        // The next crossing ta and the one after it: both more than W from
        // their neighbours in time.
        const double ta = min_of(x, min_of(y, z));
        const double second = max_of(min_of(x, y), min_of(max_of(x, y), z));
        if (!(second - ta > W && ta - last > W)) return 0;
        last = ta;
        // The axis crossed is the one whose time is ta (the margins leave no
        // tie), selected without branches: the walk's turns are
        // unpredictable.
        const int ax = x == ta, ay = y == ta, az = z == ta;
        x = x + and_if(ax, delta[0]);
        y = y + and_if(ay, delta[1]);
        z = z + and_if(az, delta[2]);
        sidx[0] += ax, sidx[1] += ay, sidx[2] += az;
        cell += ax * step[0] + ay * step[1] + az * step[2];
    }
    return 0;  // cut at 1000 entries
}

// Fills the scene's axis bounds when every cell's bounds are those of its
// indices; leaves them empty (no replay) otherwise.
void set_axis_bounds(FlightScene* scene, const CellGrid* grid, const GridDims* dims,
                     double scale) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    std::vector<double> bx((size_t)nx + 1), by((size_t)ny + 1), bz((size_t)nz + 1);
    const GridCell* cells = grid->cells.data();
    for (int i = 0; i < nx; ++i) {
        bx[(size_t)i] = cells[(size_t)i * ny * nz].x_lo;
        bx[(size_t)i + 1] = cells[(size_t)i * ny * nz].x_hi;
    }
    for (int j = 0; j < ny; ++j) {
        by[(size_t)j] = cells[(size_t)j * nz].y_lo;
        by[(size_t)j + 1] = cells[(size_t)j * nz].y_hi;
    }
    for (int k = 0; k < nz; ++k) {
        bz[(size_t)k] = cells[k].z_lo;
        bz[(size_t)k + 1] = cells[k].z_hi;
    }
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const GridCell& g = cells[((size_t)i * ny + j) * nz + k];
                if (g.x_lo != bx[(size_t)i] || g.x_hi != bx[(size_t)i + 1] ||
                    g.y_lo != by[(size_t)j] || g.y_hi != by[(size_t)j + 1] ||
                    g.z_lo != bz[(size_t)k] || g.z_hi != bz[(size_t)k + 1])
                    return;
            }
    // Bounds strictly increasing: each cell has room inside.
    for (const std::vector<double>* b : {&bx, &by, &bz})
        for (size_t q = 0; q + 1 < b->size(); ++q)
            if (!((*b)[q] < (*b)[q + 1])) return;
    // Index box of the cells that list each facet.
    std::vector<int> box(6 * scene->cell_start.size(), 0);
    for (size_t f = 0; f + 1 < scene->cell_start.size(); ++f) {
        int* b = &box[6 * f];
        b[0] = b[1] = b[2] = INT_MAX;
        b[3] = b[4] = b[5] = INT_MIN;
        for (int q = scene->cell_start[f]; q < scene->cell_start[f + 1]; ++q) {
            const int c = scene->cells[(size_t)q];
            const int ijk[3] = {c / (ny * nz), (c / nz) % ny, c % nz};
            for (int d = 0; d < 3; ++d) {
                b[d] = std::min(b[d], ijk[d]);
                b[3 + d] = std::max(b[3 + d], ijk[d]);
            }
        }
    }
    scene->cell_box = std::move(box);
    scene->axis_bounds[0] = std::move(bx);
    scene->axis_bounds[1] = std::move(by);
    scene->axis_bounds[2] = std::move(bz);
    scene->axis_cells[0] = nx;
    scene->axis_cells[1] = ny;
    scene->axis_cells[2] = nz;
    for (int d = 0; d < 3; ++d)
        scene->axis_width[d] =
            (scene->axis_bounds[d].back() - scene->axis_bounds[d].front()) / scene->axis_cells[d];
    scene->path_margin = kPathMargin * scale;
    scene->path_min_speed = kPathMinSpeed * scale;
}

// The certified replay for the cells that list facet f; 0 when the scene
// has no axis bounds or the start lies in no cell.
int replay_for_facet(const FlightScene* scene, const Particle* p, const CellGrid* grid,
                     const GridDims* dims, int f) {
    if (scene->axis_cells[0] == 0) return 0;
    zarn_walk::WalkStart start;
    if (!zarn_walk::walk_start(p, grid, dims, &start)) return 0;
    const double V[3] = {p->vx, p->vy, p->vz};
    const int first = scene->cell_start[f];
    return replay_reaches(scene, start, V, scene->cells.data() + first,
                          scene->cell_start[f + 1] - first, &scene->cell_box[6 * (size_t)f]);
}

int plain_flight(FlightState* state, const Facet* facets, int num_facets, Particle* particles,
                 int j, const CellGrid* grid, const GridDims* dims, int* candidates) {
    // The path must read -1 past what this walk writes; only the entries of
    // the previous walk can hold anything else.
    for (int k = 0; k < state->path_written; k++) state->cell_path[k] = -1;
    state->path_written = cell_walk(&particles[j], grid, dims, state->cell_path);
    int count = 0;
    compile_facet_list(grid, state->cell_path, candidates, &count);
    int hit = -1;
    pf_intercept(&hit, facets, particles, j, num_facets, candidates, count);
    return hit;
}

// ---------------------------------------------------------------------------
// Leaving a facet
// ---------------------------------------------------------------------------
//
// A re-emitted particle leaves facet f from a point P on it (the intercept
// put it on the plane through f's first vertex a with f's stored normal n),
// with a velocity V on the side n points to. On a convex part of a body no
// facet can stop it, but the hierarchy has to find that out by visiting
// every box the ray starts in: about ten nodes and a dozen facet tests,
// more than any other flight. A certificate built once per facet decides
// it in a few dot products instead. Depths are measured along the unit
// normal n / |n| from the plane of f; M = 1e-9 S (S: the scale).
//
//  - The intercept accepts facet g only at a computed point Q within
//    margin_g (its box growth, classify_facet) of its triangle, and Q lies
//    within 11 * 2^-53 S of the exact ray point P + t V for the computed t.
//    Every such point X is within W_g = 4 margin_g + 1e-12 S of the
//    triangle (twice the growth, for safety).
//  - Facets whose three vertices all lie deeper than 2 margin_g + M behind
//    the plane: X would lie deeper than M / 2, while the exact ray never
//    gets deeper than P itself when n . V > 0, and P is required to lie
//    less than M / 4 (plus rounding) behind the plane.
//  - The other facets (the neighbours) must lie behind the plane up to
//    eps_f (the highest of their vertices, at most 1e-6 S; shared vertices
//    sit on the plane up to rounding and the tilt of a stored normal), or f
//    gets no certificate. A point X near neighbour g then has depth at most
//    eps_f + W_g, so the ray can be near g only while
//    t <= t1 = (eps_f + W_g + M / 2) / (n^ . V), when it is still within
//    |V| t1 = (eps_f + W_g + M / 2) / c of P (c: the cosine of V against
//    the normal). It never comes within W_g of g if the distance of P from
//    g's plane (a lower bound of its distance from the triangle) exceeds
//    that plus W_g. g's plane is stored in single precision, whose
//    rounding (under 5e-7 S for positions within twice the scale) is added
//    to W_g.
//  - f itself is tested exactly (a slow or grazing particle can meet its
//    own plane again just past t = 1e-15), and so are the facets that are
//    tested on every flight.
// The flight conditions (n . (P - a) >= -M |n| / 4; n . V above its own
// rounding; the least distance of P from the neighbours' planes, less the
// clearance, times n . V above the rise times |n| times the L1 norm of V,
// which bounds |V| from above) cost about twenty operations per neighbour
// and hold for all but the particles that leave within about 1e-5 S / c of
// a bend; the others, and facets without a certificate, ask the hierarchy.
constexpr int kMaxNeighbours = 40;
constexpr int kMinCertifiedTests = 512;
constexpr double kMaxRise = 1e-6;        // eps_f, relative to the scale
constexpr double kPlaneRounding = 4e-6;  // single-precision planes, relative to the scale

void build_exit_certificates(FlightScene* scene, const Facet* facets, int num_facets,
                             double scale) {
    const double M = kPathMargin * scale;
    const int ntests = (int)scene->tests.size();
    // On small meshes the hierarchy is as quick as the certificate.
    if (ntests < kMinCertifiedTests || scene->nodes.empty()) return;
    std::vector<int> test_of((size_t)num_facets, -1);
    std::vector<double> growth((size_t)ntests, 0.0);
    double worst = 0.0;
    for (int q = 0; q < ntests; ++q) {
        const int f = scene->test_facets[(size_t)q];
        test_of[(size_t)f] = q;
        const Facet& F = facets[f];
        FacetTest T;
        double lo[3], hi[3];
        if (classify_facet(F, scale, &T, lo, hi) != FacetKind::kBounded) return;
        // The growth, a little more against the rounding of the difference.
        const double vmin = std::min(F.vertex1[0], std::min(F.vertex2[0], F.vertex3[0]));
        growth[(size_t)q] = 1.001 * (vmin - lo[0]) + 1e-12 * scale;
        worst = std::max(worst, growth[(size_t)q]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<int> start((size_t)num_facets + 1, 0);
    std::vector<float> planes;
    std::vector<double> floor_of((size_t)num_facets, nan), rise((size_t)num_facets, nan),
        clear((size_t)num_facets, nan);
    std::vector<int> near;
    std::vector<int> stack;
    const BvhNode8* nodes = scene->nodes.data();
    const int* leaf_facet = scene->test_facets.data();
    for (int f = 0; f < num_facets; ++f) {
        start[(size_t)f] = (int)(planes.size() / 4);
        const int qf = test_of[(size_t)f];
        if (qf < 0) continue;
        const double* n = scene->tests[(size_t)qf].n;
        const double* a = scene->tests[(size_t)qf].a;
        const double nlen = std::sqrt(dot3(n, n));
        if (!(nlen > 0.0) || !std::isfinite(nlen)) continue;
        // Boxes wholly deeper than this hold no neighbour.
        const double cut = -(2.0 * worst + 2.0 * M) * nlen;
        // The single-precision sum below errs by under 2e-6 S |n| (the
        // rounding of a, n, the differences, products and sums, for boxes
        // within twice the scale); a box is passed over only beyond 1e-5.
        const float cut_f = (float)(cut - 1e-5 * scale * nlen);
        const float af[3] = {(float)a[0], (float)a[1], (float)a[2]};
        const float nf[3] = {(float)n[0], (float)n[1], (float)n[2]};
        near.clear();
        bool ok = true;
        double eps = 0.0, W = 0.0;
        stack.assign(1, 0);
        while (!stack.empty() && ok) {
            const BvhNode8& node = nodes[stack.back()];
            stack.pop_back();
            // The highest n . (X - a) over each child's box, in single
            // precision for four children at once; a box is passed over
            // only when that lies below the cut by more than the rounding
            // of the sum (see cut_f).
            unsigned enter = 0;
#ifdef ZARN_ACCEL_SSE
            for (int h = 0; h < kBvhWidth; h += 4) {
                __m128 top = _mm_setzero_ps();
                for (int d = 0; d < 3; ++d) {
                    const __m128 b = _mm_load_ps(node.bounds[d][n[d] > 0.0 ? 1 : 0] + h);
                    top = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(b, _mm_set1_ps(af[d])),
                                                     _mm_set1_ps(nf[d])));
                }
                enter |= (unsigned)_mm_movemask_ps(_mm_cmpge_ps(top, _mm_set1_ps(cut_f))) << h;
            }
#else
            for (int k = 0; k < kBvhWidth; ++k) {
                float top = 0.0f;
                for (int d = 0; d < 3; ++d)
                    top += (node.bounds[d][n[d] > 0.0 ? 1 : 0][k] - af[d]) * nf[d];
                if (top >= cut_f) enter |= 1u << k;
            }
#endif
            for (int k = 0; k < kBvhWidth && ok; ++k) {
                if (!(enter & (1u << k))) continue;
                if (node.bounds[0][0][k] > node.bounds[0][1][k]) continue;  // empty slot
                const int child = node.child[k];
                if (child >= 0) {
                    stack.push_back(child);
                    continue;
                }
                const int code = ~child;
                const int first = code >> 3, count = (code & 7) + 1;
                for (int q = first; q < first + count && ok; ++q) {
                    if (q == qf) continue;
                    const Facet& G = facets[leaf_facet[q]];
                    const double* v[3] = {G.vertex1, G.vertex2, G.vertex3};
                    double high = -DBL_MAX;
                    for (const double* p : v) {
                        const double w[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
                        high = std::max(high, dot3(n, w));
                    }
                    if (high < -(2.0 * growth[(size_t)q] + M) * nlen) continue;
                    if (high > kMaxRise * scale * nlen || (int)near.size() == kMaxNeighbours) {
                        ok = false;  // in front of the plane, or too many
                        break;
                    }
                    eps = std::max(eps, high / nlen);
                    W = std::max(W, 4.0 * growth[(size_t)q] + 1e-12 * scale);
                    near.push_back(q);
                }
            }
        }
        if (!ok) continue;
        // For each neighbour, a plane with its triangle wholly on one side:
        // the distance of P from it, on the other side, bounds P's distance
        // from the triangle from below. Candidates: the neighbour's own
        // plane, and the walls through f's edges at right angles to f's
        // plane (the best for a neighbour in or near f's plane); the one
        // farthest from f's centroid is kept.
        const Facet& F = facets[f];
        const double* fv[3] = {F.vertex1, F.vertex2, F.vertex3};
        double centroid[3], nu[3];
        for (int d = 0; d < 3; ++d) {
            centroid[d] = (fv[0][d] + fv[1][d] + fv[2][d]) / 3.0;
            nu[d] = n[d] / nlen;
        }
        for (int q : near) {
            const Facet& G = facets[leaf_facet[q]];
            const double* gv[3] = {G.vertex1, G.vertex2, G.vertex3};
            double best_u[3] = {0, 0, 0}, best_k = 0.0, best_score = 0.0;
            // A unit normal u and the least u . Y over g's vertices: the
            // plane u . X = k with g on its far side; scored by how far
            // f's centroid lies on the near side.
            auto consider = [&](const double* u) {
                double k = DBL_MAX;
                for (const double* y : gv) k = std::min(k, dot3(u, y));
                const double score = k - dot3(u, centroid);
                if (score > best_score) {
                    best_score = score;
                    best_k = k;
                    for (int d = 0; d < 3; ++d) best_u[d] = u[d];
                }
            };
            const double e1[3] = {gv[1][0] - gv[0][0], gv[1][1] - gv[0][1], gv[1][2] - gv[0][2]};
            const double e2[3] = {gv[2][0] - gv[0][0], gv[2][1] - gv[0][1], gv[2][2] - gv[0][2]};
            double m[3];
            cross(e1, e2, m);
            const double mlen = std::sqrt(dot3(m, m));
            if (mlen > 0.0 && std::isfinite(mlen)) {
                double u[3] = {m[0] / mlen, m[1] / mlen, m[2] / mlen};
                // Oriented away from f: g lies on the side it points to.
                if (dot3(u, centroid) > dot3(u, gv[0]))
                    for (double& c : u) c = -c;
                consider(u);
            }
            for (int e = 0; e < 3; ++e) {
                const double* p0 = fv[e];
                const double* p1 = fv[(e + 1) % 3];
                const double t[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                double w[3];
                cross(t, nu, w);  // in f's plane, at right angles to the edge
                const double wlen = std::sqrt(dot3(w, w));
                if (!(wlen > 0.0) || !std::isfinite(wlen)) continue;
                double u[3] = {w[0] / wlen, w[1] / wlen, w[2] / wlen};
                if (dot3(u, centroid) > dot3(u, p0))
                    for (double& c : u) c = -c;  // outwards from f
                consider(u);
            }
            if (!(best_score > 0.0)) {
                ok = false;
                break;
            }
            const float u32[3] = {(float)best_u[0], (float)best_u[1], (float)best_u[2]};
            planes.insert(planes.end(), {u32[0], u32[1], u32[2], (float)best_k});
        }
        if (!ok) {
            planes.resize((size_t)start[(size_t)f] * 4);
            continue;
        }
        W += kPlaneRounding * scale;
        floor_of[(size_t)f] = -0.25 * M * nlen;
        // Rise and clearance with a relative allowance for their own rounding
        // and that of the products they enter.
        rise[(size_t)f] = (eps + W + 0.5 * M) * nlen * (1.0 + 1e-9);
        clear[(size_t)f] = W * (1.0 + 1e-9);
    }
    start[(size_t)num_facets] = (int)(planes.size() / 4);
    std::vector<int> own((size_t)num_facets, -1);
    for (int f = 0; f < num_facets; ++f) own[(size_t)f] = test_of[(size_t)f];
    scene->exit_start = std::move(start);
    scene->exit_planes = std::move(planes);
    scene->exit_test = std::move(own);
    scene->exit_floor = std::move(floor_of);
    scene->exit_rise = std::move(rise);
    scene->exit_clear = std::move(clear);
}

}  // namespace

void build_flight_scene(FlightScene* scene, const Facet* facets, int num_facets,
                        const CellGrid* grid, const GridDims* dims, bool exit_certificates) {
    *scene = FlightScene();
    const int ncells = grid->ncells();
    if (num_facets <= 0 || ncells <= 0 || dims->nx <= 0 || dims->ny <= 0 || dims->nz <= 0 ||
        (size_t)ncells != (size_t)dims->nx * dims->ny * dims->nz ||
        grid->list_start.size() != (size_t)ncells + 1)
        return;
    // Leaf codes hold 8 x the first test index in an int.
    if (num_facets > (1 << 27)) return;

    // What the tables take, checked against what this sample may still use
    // beside its set-up; without room the flights take the plain steps.
    const double need =
        (double)num_facets * (sizeof(FacetTest) * 2 + sizeof(Item) + sizeof(BvhNode8) / 2 +
                              2 * sizeof(int) +
                              2 * sizeof(int)) +
        (double)grid->list_facets.size() * 2 * sizeof(int);
    const double budget = (double)zarn_memory::current_sample_budget_bytes();
    if (need + zarn_memory::setup_bytes(num_facets, ncells) > budget) return;

    // Scale: the largest finite coordinate magnitude of the grid and the mesh.
    const GridCell& first = grid->cells.front();
    const GridCell& last = grid->cells.back();
    const double box[6] = {first.x_lo, first.y_lo, first.z_lo, last.x_hi, last.y_hi, last.z_hi};
    double scale = 0.0;
    for (double v : box) {
        if (!std::isfinite(v)) return;
        scale = std::max(scale, std::fabs(v));
    }
    for (int f = 0; f < num_facets; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int q = 0; q < 3; ++q)
            for (int d = 0; d < 3; ++d)
                if (std::isfinite(v[q][d])) scale = std::max(scale, std::fabs(v[q][d]));
    }
    if (!(scale >= kMinScale && scale <= kMaxScale)) return;

    try {
        std::vector<FacetTest> bounded;
        std::vector<Item> items;
        bounded.reserve((size_t)num_facets);
        items.reserve((size_t)num_facets);
        for (int f = 0; f < num_facets; ++f) {
            FacetTest T;
            Item it;
            switch (classify_facet(facets[f], scale, &T, it.lo, it.hi)) {
                case FacetKind::kNever: break;
                case FacetKind::kAlways:
                    if ((int)scene->always.size() == kMaxAlways) {
                        *scene = FlightScene();
                        return;
                    }
                    scene->always.push_back(T);
                    scene->always_facets.push_back(f);
                    break;
                case FacetKind::kBounded:
                    for (int d = 0; d < 3; ++d) it.centre[d] = 0.5 * it.lo[d] + 0.5 * it.hi[d];
                    it.test = (int)bounded.size();
                    it.facet = f;
                    bounded.push_back(T);
                    items.push_back(it);
                    break;
            }
        }
        if (!items.empty()) {
            scene->node_width = (int)items.size() >= kWideFrom ? 8 : 4;
            Builder builder(items, bounded, kSlabMargin * scale, scene->node_width, scene);
            builder.build();
            // The splits bound the depth well within the stack; a tree that
            // somehow went deeper gets no fast flights rather than an
            // overrun.
            if ((scene->node_width - 1) * (builder.levels() + 1) + scene->node_width >
                kStackSize) {
                *scene = FlightScene();
                return;
            }
        }

        // Cells that list each facet, from the cells' lists: ascending cell
        // order, each cell once (a list can repeat a facet).
        const int* lf = grid->list_facets.data();
        scene->cell_start.assign((size_t)num_facets + 1, 0);
        std::vector<int> last_cell((size_t)num_facets, -1);
        for (int c = 0; c < ncells; ++c)
            for (int q = grid->list_start[c]; q < grid->list_start[c + 1]; ++q) {
                const int f = lf[q];
                if (f < 0 || f >= num_facets || last_cell[(size_t)f] == c) continue;
                last_cell[(size_t)f] = c;
                ++scene->cell_start[(size_t)f + 1];
            }
        for (int f = 0; f < num_facets; ++f)
            scene->cell_start[(size_t)f + 1] += scene->cell_start[(size_t)f];
        scene->cells.assign((size_t)scene->cell_start[(size_t)num_facets], 0);
        std::vector<int> next(scene->cell_start.begin(), scene->cell_start.end() - 1);
        std::fill(last_cell.begin(), last_cell.end(), -1);
        for (int c = 0; c < ncells; ++c)
            for (int q = grid->list_start[c]; q < grid->list_start[c + 1]; ++q) {
                const int f = lf[q];
                if (f < 0 || f >= num_facets || last_cell[(size_t)f] == c) continue;
                last_cell[(size_t)f] = c;
                scene->cells[(size_t)next[(size_t)f]++] = c;
            }
    } catch (const std::bad_alloc&) {
        *scene = FlightScene();
        return;
    }

    try {
        set_axis_bounds(scene, grid, dims, scale);
    } catch (const std::bad_alloc&) {
        // Without the bounds every hitting flight walks.
    }
    try {
        if (exit_certificates) build_exit_certificates(scene, facets, num_facets, scale);
    } catch (const std::bad_alloc&) {
        // Without certificates every flight asks the hierarchy.
        scene->exit_floor.clear();
    }
    scene->scale = scale;
    scene->enabled = true;
}

void reset_flight_state(FlightState* state) {
    for (int k = 0; k < CELLPATH_LEN; ++k) state->cell_path[k] = -1;
    state->path_written = 0;
    state->stats = FlightStats();
}

namespace {

ZARN_ALWAYS_INLINE bool eligible(const FlightScene* scene, const double* P, const double* V) {
    if (!scene->enabled) return false;
    const double reach = kMaxPositionScale * scene->scale;
    bool moving = false;
    for (int d = 0; d < 3; ++d) {
        if (!(std::fabs(P[d]) <= reach)) return false;  // also not a number
        if (!(std::fabs(V[d]) <= kMaxSpeed)) return false;
        moving = moving || V[d] != 0.0;
    }
    return moving;
}

}  // namespace

bool ray_is_eligible(const FlightScene* scene, const double* P, const double* V) {
    return eligible(scene, P, V);
}

int nearest_facets(const FlightScene* scene, const double* P, const double* V, double* t_best,
                   int* ties, int max_ties, bool* overflow) {
    Nearest r;
    find_nearest(scene, P, V, &r);
    *t_best = r.best;
    *overflow = r.overflow || r.count > max_ties;
    const int n = std::min(r.count, max_ties);
    for (int q = 0; q < n; ++q) ties[q] = r.ties[q];
    return r.count;
}

namespace {

// Whether facet `from`'s certificate holds for this flight; if so, r holds
// the exact tests of `from` itself and of the facets tested on every
// flight, which is what the whole mesh gives (see build_exit_certificates).
ZARN_ALWAYS_INLINE bool leave_facet(const FlightScene* scene, int from, const double* P,
                                    const double* V, Nearest* r) {
    if (from < 0 || (size_t)from >= scene->exit_floor.size()) return false;
    const double floor = scene->exit_floor[(size_t)from];
    if (!(floor == floor)) return false;  // no certificate
    const int q = scene->exit_test[(size_t)from];
    const FacetTest& T = scene->tests[(size_t)q];
    const double w[3] = {P[0] - T.a[0], P[1] - T.a[1], P[2] - T.a[2]};
    if (!(dot3(T.n, w) >= floor)) return false;
    // n . V positive beyond the rounding of the dot product itself.
    const double nv = dot3(T.n, V);
    const double size =
        std::fabs(T.n[0] * V[0]) + std::fabs(T.n[1] * V[1]) + std::fabs(T.n[2] * V[2]);
    if (!(nv > 4.0 * kEps * size)) return false;
    const float* pl = scene->exit_planes.data();
    double least = DBL_MAX;
    for (int k = scene->exit_start[(size_t)from], e = scene->exit_start[(size_t)from + 1];
         k < e; ++k) {
        const float* u = pl + 4 * (size_t)k;
        const double d = (double)u[3] - (((double)u[0] * P[0] + (double)u[1] * P[1]) +
                                         (double)u[2] * P[2]);
        least = min_of(least, d);
    }
    const double L1 = std::fabs(V[0]) + std::fabs(V[1]) + std::fabs(V[2]);
    if (!((least - scene->exit_clear[(size_t)from]) * nv > scene->exit_rise[(size_t)from] * L1))
        return false;
    for (size_t k = 0; k < scene->always.size(); ++k)
        test_facet(scene->always[k], &scene->always_facets[k], P, V, r);
    test_facet(T, &scene->test_facets[(size_t)q], P, V, r);
    return true;
}

}  // namespace

int fly_particle(const FlightScene* scene, FlightState* state, const Facet* facets,
                 int num_facets, Particle* particles, int j, const CellGrid* grid,
                 const GridDims* dims, int* candidates) {
    return fly_particle_from(scene, state, facets, num_facets, particles, j, grid, dims,
                             candidates, -1);
}

int fly_particle_from(const FlightScene* scene, FlightState* state, const Facet* facets,
                      int num_facets, Particle* particles, int j, const CellGrid* grid,
                      const GridDims* dims, int* candidates, int from) {
    Particle* p = &particles[j];
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};
    if (!eligible(scene, P, V)) {
        ++state->stats.plain;
        return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
    }
    Nearest r;
    if (leave_facet(scene, from, P, V, &r))
        ++state->stats.left;
    else
        find_nearest(scene, P, V, &r);
    if (r.count == 0) {
        // No facet of the mesh is met: none of the candidates either.
        ++state->stats.missed;
        return -1;
    }
    int found = -1;
    if (r.count == 1) {
        const int f = r.ties[0];
        if (replay_for_facet(scene, p, grid, dims, f) == 1) {
            ++state->stats.replayed;
            found = f;
        } else {
            const int first = scene->cell_start[f];
            FacetFinder finder{scene->cells.data() + first, scene->cell_start[f + 1] - first,
                               false};
            zarn_walk::walk_cells(p, grid, dims, finder);
            if (finder.found) {
                ++state->stats.walked;
                found = f;
            }
        }
    } else if (!r.overflow) {
        TieFinder finder{scene, grid, r.ties, r.count, -1};
        zarn_walk::walk_cells(p, grid, dims, finder);
        found = finder.found;
        if (found >= 0) ++state->stats.walked;
    }
    if (found >= 0) {
        p->x = P[0] + r.best * V[0];
        p->y = P[1] + r.best * V[1];
        p->z = P[2] + r.best * V[2];
        return found;
    }
    ++state->stats.fallback;
    return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
}

int certified_walk_reaches(const FlightScene* scene, const Particle* particle,
                           const CellGrid* grid, const GridDims* dims, int f) {
    if (!scene->enabled || f < 0 || (size_t)f + 1 >= scene->cell_start.size()) return 0;
    return replay_for_facet(scene, particle, grid, dims, f);
}
