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
constexpr double kMinHitTime = 1e-15;
constexpr double kMaxHitTime = 1e6;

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
FacetKind classify_facet(const Facet& F, int index, double scale, FacetTest* T, double* lo,
                         double* hi) {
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
    T->facet = index;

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
    int test;  // index into the scene's bounded tests, in facet order
};

struct Box {
    double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
    double hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
    void grow(const double* l, const double* h) {
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], l[d]);
            hi[d] = std::max(hi[d], h[d]);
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
            FlightScene* scene)
        : items_(items), bounded_(bounded), slab_(slab), scene_(scene) {}

    void build() {
        const int n = (int)items_.size();
        scene_->nodes.reserve((size_t)n / 2 + 1);
        scene_->tests.reserve((size_t)n);
        scene_->nodes.push_back(empty_node());
        if (n <= kLeafSize) {
            set_child(0, 0, 0, n, 0);
        } else {
            fill_node(0, 0, n, 0);
        }
    }

    // Levels of inner nodes: the traversal keeps at most three pending
    // children per level on its stack.
    int levels() const { return levels_; }

   private:
    std::vector<Item>& items_;
    const std::vector<FacetTest>& bounded_;
    double slab_;
    FlightScene* scene_;
    int levels_ = 1;  // levels of inner nodes below the root

    static BvhNode4 empty_node() {
        BvhNode4 node;
        for (int d = 0; d < 3; ++d)
            for (int k = 0; k < 4; ++k) {
                node.bounds[d][0][k] = FLT_MAX;
                node.bounds[d][1][k] = -FLT_MAX;
            }
        for (int k = 0; k < 4; ++k) node.child[k] = 0;
        return node;
    }

    // Splits [begin, end) (two items or more) into two non-empty ranges.
    int split(int begin, int end, int depth) {
        Box centres;
        for (int i = begin; i < end; ++i) centres.grow(items_[i].centre, items_[i].centre);
        int axis = 0;
        for (int d = 1; d < 3; ++d)
            if (centres.hi[d] - centres.lo[d] > centres.hi[axis] - centres.lo[axis]) axis = d;
        const int count = end - begin;
        if (depth < kSahDepth && centres.hi[axis] > centres.lo[axis]) {
            int best_axis = -1, best_bin = -1;
            double best_cost = DBL_MAX;
            for (int d = 0; d < 3; ++d) {
                const double ext = centres.hi[d] - centres.lo[d];
                if (!(ext > 0.0)) continue;
                Box bins[kSahBins];
                int counts[kSahBins] = {0};
                for (int i = begin; i < end; ++i) {
                    const int b = bin_of(items_[i].centre[d], centres.lo[d], kSahBins / ext);
                    bins[b].grow(items_[i].lo, items_[i].hi);
                    ++counts[b];
                }
                double right_area[kSahBins];
                int right_count[kSahBins];
                Box acc;
                int cnt = 0;
                for (int b = kSahBins - 1; b > 0; --b) {
                    acc.grow(bins[b].lo, bins[b].hi);
                    cnt += counts[b];
                    right_area[b] = acc.half_area();
                    right_count[b] = cnt;
                }
                Box left;
                int lcnt = 0;
                for (int b = 0; b < kSahBins - 1; ++b) {
                    left.grow(bins[b].lo, bins[b].hi);
                    lcnt += counts[b];
                    if (lcnt == 0 || right_count[b + 1] == 0) continue;
                    const double cost =
                        left.half_area() * lcnt + right_area[b + 1] * right_count[b + 1];
                    if (cost < best_cost) {
                        best_cost = cost;
                        best_axis = d;
                        best_bin = b;
                    }
                }
            }
            if (best_axis >= 0) {
                const double ext = centres.hi[best_axis] - centres.lo[best_axis];
                const double lo = centres.lo[best_axis];
                Item* first = items_.data() + begin;
                Item* mid = std::partition(first, items_.data() + end, [&](const Item& it) {
                    return bin_of(it.centre[best_axis], lo, kSahBins / ext) <= best_bin;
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
        return m;
    }

    // Bin of a centre; `scale` is the bin count over the spread of centres.
    static int bin_of(double c, double lo, double scale) {
        const double q = (c - lo) * scale;
        if (!(q > 0.0)) return 0;  // also not a number
        if (q >= kSahBins) return kSahBins - 1;
        return (int)q;
    }

    // Node `node` gets up to four children covering [begin, end): the range
    // is split, and then the child of the largest box that holds more than
    // a leaf, until there are four.
    void fill_node(int node, int begin, int end, int depth) {
        int ranges[4][2] = {{begin, end}};
        double area[4] = {0.0};
        int nr = 1;
        while (nr < 4) {
            int widest = -1;
            for (int k = 0; k < nr; ++k)
                if (ranges[k][1] - ranges[k][0] > kLeafSize &&
                    (widest < 0 || area[k] > area[widest]))
                    widest = k;
            if (widest < 0) break;
            const int b = ranges[widest][0], e = ranges[widest][1];
            const int m = split(b, e, depth + (nr > 1 ? 1 : 0));
            ranges[widest][1] = m;
            ranges[nr][0] = m, ranges[nr][1] = e;
            area[widest] = range_area(b, m);
            area[nr] = range_area(m, e);
            ++nr;
        }
        for (int k = 0; k < nr; ++k) set_child(node, k, ranges[k][0], ranges[k][1], depth + 2);
    }

    double range_area(int begin, int end) const {
        Box box;
        for (int i = begin; i < end; ++i) box.grow(items_[i].lo, items_[i].hi);
        return box.half_area();
    }

    void set_child(int node, int k, int begin, int end, int depth) {
        Box box;
        for (int i = begin; i < end; ++i) box.grow(items_[i].lo, items_[i].hi);
        for (int d = 0; d < 3; ++d) {
            scene_->nodes[node].bounds[d][0][k] = float_down(box.lo[d] - slab_);
            scene_->nodes[node].bounds[d][1][k] = float_up(box.hi[d] + slab_);
        }
        if (end - begin <= kLeafSize) {
            const int first = (int)scene_->tests.size();
            for (int i = begin; i < end; ++i) scene_->tests.push_back(bounded_[items_[i].test]);
            scene_->nodes[node].child[k] = ~(8 * first + (end - begin - 1));
            return;
        }
        const int inner = (int)scene_->nodes.size();
        scene_->nodes.push_back(empty_node());
        scene_->nodes[node].child[k] = inner;
        levels_ = std::max(levels_, depth / 2 + 1);
        fill_node(inner, begin, end, depth);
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
ZARN_ALWAYS_INLINE void test_facet(const FacetTest& T, const double* P, const double* V,
                                   Nearest* r) {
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
        r->ties[r->count++] = T.facet;
    else
        r->overflow = true;
}

// The traversal for one combination of the signs of the ray's direction
// (NX, NY, NZ: 1 when the ray runs towards - along that axis, so that its
// near bound is the high one), which makes the bound each slab reads fixed.
template <int NX, int NY, int NZ>
void traverse(const FlightScene* scene, const double* P, const double* V, const float* Pf,
              const float* inv, Nearest* r) {
    float best_f = float_up(r->best);
    const BvhNode4* nodes = scene->nodes.data();
    const FacetTest* tests = scene->tests.data();
    // Child and entry t of the pending subtrees, in two arrays: an entry is
    // written and read back with the same widths, which lets the processor
    // forward the stores to the loads.
    int stack_child[kStackSize];
    float stack_t[kStackSize];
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
            for (int q = 0; q < count; ++q) test_facet(tests[first + q], P, V, r);
            best_f = float_up(r->best);
        } else {
            const BvhNode4& node = nodes[child];
            alignas(16) float tn[4];
            int mask;
#ifdef ZARN_ACCEL_SSE
            {
                const __m128 nx = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][NX]), px), ix);
                const __m128 fx =
                    _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[0][1 - NX]), px), ix);
                const __m128 ny = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][NY]), py), iy);
                const __m128 fy =
                    _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[1][1 - NY]), py), iy);
                const __m128 nz = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][NZ]), pz), iz);
                const __m128 fz =
                    _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.bounds[2][1 - NZ]), pz), iz);
                const __m128 tnear =
                    _mm_max_ps(_mm_max_ps(nx, ny), _mm_max_ps(nz, _mm_setzero_ps()));
                const __m128 tfar =
                    _mm_min_ps(_mm_min_ps(fx, fy), _mm_min_ps(fz, _mm_set1_ps(best_f)));
                mask = _mm_movemask_ps(_mm_cmple_ps(tnear, tfar));
                _mm_store_ps(tn, tnear);
            }
#else
            mask = 0;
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
#endif
            if (mask != 0) {
                // The nearest child entered is taken next and the others
                // wait, nearer ones on top, so that the best t shrinks early.
                int order[4], n = 0;
                for (int k = 0; k < 4; ++k)
                    if (mask & (1 << k)) order[n++] = k;
                if (n == 1) {
                    child = node.child[order[0]];
                    continue;
                }
                for (int a = 1; a < n; ++a) {
                    const int k = order[a];
                    int q = a;
                    while (q > 0 && tn[order[q - 1]] > tn[k]) {
                        order[q] = order[q - 1];
                        --q;
                    }
                    order[q] = k;
                }
                for (int q = n - 1; q > 0; --q) {
                    stack_child[sp] = node.child[order[q]];
                    stack_t[sp++] = tn[order[q]];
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

void find_nearest(const FlightScene* scene, const double* P, const double* V, Nearest* r) {
    for (const FacetTest& T : scene->always) test_facet(T, P, V, r);
    if (scene->tests.empty()) return;

    // The ray in single precision.
    float Pf[3], inv[3];
    int signs = 0;
    for (int d = 0; d < 3; ++d) {
        double v = V[d];
        if (std::fabs(v) < kMinSpeed) v = std::signbit(v) && v != 0.0 ? -kMinSpeed : kMinSpeed;
        Pf[d] = (float)P[d];
        inv[d] = (float)(1.0 / v);
        if (inv[d] < 0.0f) signs |= 1 << d;
    }
    switch (signs) {
        case 0: traverse<0, 0, 0>(scene, P, V, Pf, inv, r); break;
        case 1: traverse<1, 0, 0>(scene, P, V, Pf, inv, r); break;
        case 2: traverse<0, 1, 0>(scene, P, V, Pf, inv, r); break;
        case 3: traverse<1, 1, 0>(scene, P, V, Pf, inv, r); break;
        case 4: traverse<0, 0, 1>(scene, P, V, Pf, inv, r); break;
        case 5: traverse<1, 0, 1>(scene, P, V, Pf, inv, r); break;
        case 6: traverse<0, 1, 1>(scene, P, V, Pf, inv, r); break;
        default: traverse<1, 1, 1>(scene, P, V, Pf, inv, r); break;
    }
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

}  // namespace

void build_flight_scene(FlightScene* scene, const Facet* facets, int num_facets,
                        const CellGrid* grid, const GridDims* dims) {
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
        (double)num_facets * (sizeof(FacetTest) * 2 + sizeof(Item) + sizeof(BvhNode4) / 2 +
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
            switch (classify_facet(facets[f], f, scale, &T, it.lo, it.hi)) {
                case FacetKind::kNever: break;
                case FacetKind::kAlways:
                    if ((int)scene->always.size() == kMaxAlways) {
                        *scene = FlightScene();
                        return;
                    }
                    scene->always.push_back(T);
                    break;
                case FacetKind::kBounded:
                    for (int d = 0; d < 3; ++d) it.centre[d] = 0.5 * it.lo[d] + 0.5 * it.hi[d];
                    it.test = (int)bounded.size();
                    bounded.push_back(T);
                    items.push_back(it);
                    break;
            }
        }
        if (!items.empty()) {
            Builder builder(items, bounded, kSlabMargin * scale, scene);
            builder.build();
            // The splits bound the depth well within the stack; a tree that
            // somehow went deeper gets no fast flights rather than an
            // overrun.
            if (3 * (builder.levels() + 1) + 4 > kStackSize) {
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

    scene->scale = scale;
    scene->enabled = true;
}

void reset_flight_state(FlightState* state) {
    for (int k = 0; k < CELLPATH_LEN; ++k) state->cell_path[k] = -1;
    state->path_written = 0;
    state->stats = FlightStats();
}

bool ray_is_eligible(const FlightScene* scene, const double* P, const double* V) {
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

int fly_particle(const FlightScene* scene, FlightState* state, const Facet* facets,
                 int num_facets, Particle* particles, int j, const CellGrid* grid,
                 const GridDims* dims, int* candidates) {
    Particle* p = &particles[j];
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};
    if (!ray_is_eligible(scene, P, V)) {
        ++state->stats.plain;
        return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
    }
    Nearest r;
    find_nearest(scene, P, V, &r);
    if (r.count == 0) {
        // No facet of the mesh is met: none of the candidates either.
        ++state->stats.missed;
        return -1;
    }
    int found = -1;
    if (r.count == 1) {
        const int f = r.ties[0];
        const int first = scene->cell_start[f];
        FacetFinder finder{scene->cells.data() + first, scene->cell_start[f + 1] - first, false};
        zarn_walk::walk_cells(p, grid, dims, finder);
        if (finder.found) found = f;
    } else if (!r.overflow) {
        TieFinder finder{scene, grid, r.ties, r.count, -1};
        zarn_walk::walk_cells(p, grid, dims, finder);
        found = finder.found;
    }
    if (found >= 0) {
        ++state->stats.walked;
        p->x = P[0] + r.best * V[0];
        p->y = P[1] + r.best * V[1];
        p->z = P[2] + r.best * V[2];
        return found;
    }
    ++state->stats.fallback;
    return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
}
