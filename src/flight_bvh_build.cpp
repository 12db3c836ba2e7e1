// The build of the flights' hierarchy (see flight_bvh_build.h).
#include "flight_bvh_build.h"

#include <algorithm>
#include <cfloat>

#include "exact_order.h"

namespace zarn_flight {
namespace {

// Binary levels split by the surface-area heuristic; deeper ranges are split
// at their median, which bounds the depth of the tree (and so the stack of
// the traversal) by this plus log2 of the facet count.
constexpr int kSahDepth = 32;
constexpr int kSahBins = 16;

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

}  // namespace

int build_bvh(std::vector<Item>& items, const std::vector<FacetTest>& bounded, double slab,
              int width, FlightScene* scene) {
    Builder builder(items, bounded, slab, width, scene);
    builder.build();
    return builder.levels();
}

}  // namespace zarn_flight
