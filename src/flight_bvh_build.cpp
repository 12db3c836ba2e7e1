// The build of the flights' hierarchy (see flight_bvh_build.h).
#include "flight_bvh_build.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <exception>
#include <memory>

#include "exact_order.h"
#include "flight_bounds.h"

namespace zarn_flight {
namespace {

// Binary levels split by the surface-area heuristic; deeper ranges are split
// at their median, which bounds the depth of the tree (and so the stack of
// the traversal) by this plus log2 of the facet count.
constexpr int kSahDepth = 32;
constexpr int kSahBins = 16;

// With several threads: a hierarchy of fewer items is built on one; above
// it, subtrees of at most 1 / (kTasksPerThread x threads) of the items are
// built side by side (small enough that the larger ones even out; the top
// levels above them stay on one thread: splitting those passes out to the
// threads costs more than it saves on a machine whose cores are shared).
constexpr int kParallelFrom = 16384;
constexpr int kTasksPerThread = 4;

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
    Builder(std::vector<Item>& items, const Facet* facets, double scale,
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
        const Box all = range_box(0, n);
        if (n <= kLeafSize) {
            set_child(0, 0, 0, n, 0, all);
        } else {
            fill_node(0, 0, n, 0, all);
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
    std::vector<Item>& items_;
    const Facet* facets_;
    double scale_;  // the scene's scale, as the items were classified with
    const std::vector<FacetTest>* bounded_;  // the tests by rank, or null
    double slab_;
    int width_;  // children per node, 4 or 8
    int bits_;   // binary levels a node stands for: log2 of the width
    FlightScene* scene_;
    const BuildRunner* runner_;  // null: everything on this thread
    int levels_ = 1;  // levels of inner nodes below the root
    // Where nodes go (the scene's, or a subtree's own with its root at 0),
    // and the scene's tests, written at their final places from next_test_.
    std::vector<BvhNode8>* nodes_ = nullptr;
    FacetTest* tests_ = nullptr;
    int* test_facets_ = nullptr;
    int next_test_ = 0;

    // Subtrees left for the threads. Leaves take their tests in the order
    // of a walk of the tree, child by child, so a subtree's tests are the
    // next end - begin at the moment it is met: they are set aside then.
    // Its nodes are built apart (inner children numbered from its root at
    // 0) and moved into place afterwards; until then the parent's slot has
    // child 0 and spare task + 1 (no node has the root as a child).
    struct Task {
        int begin, end, depth;
        Box box;
        int first_test;
        std::vector<BvhNode8> nodes;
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
                sub.nodes_ = &t.nodes;
                sub.tests_ = b->tests_;
                sub.test_facets_ = b->test_facets_;
                sub.next_test_ = t.first_test;
                t.nodes.reserve((size_t)(t.end - t.begin) / 4 + 8);
                sub.nodes_->push_back(empty_node());
                sub.levels_ = std::max(sub.levels_, t.depth / sub.bits_ + 1);
                sub.fill_node(0, t.begin, t.end, t.depth, t.box);
                t.levels = sub.levels_;
            } catch (...) {
                if (sh->failures.fetch_add(1) == 0) sh->failed = std::current_exception();
            }
        };
        runner_->run(runner_->ctx, (int)tasks_.size(), body, &shared);
        if (shared.failed) std::rethrow_exception(shared.failed);
        for (const auto& t : tasks_) levels_ = std::max(levels_, t->levels);
    }

    // Places of the top nodes and the subtrees in pre-order, as a build on
    // one thread numbers them.
    void place(const std::vector<BvhNode8>& top, int i, std::vector<int>* at, int* next) {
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
        std::vector<BvhNode8> top;
        top.swap(scene_->nodes);
        std::vector<int> at(top.size(), 0);
        int total = 0;
        place(top, 0, &at, &total);
        scene_->nodes.assign((size_t)total, empty_node());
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
            std::vector<BvhNode8>().swap(t.nodes);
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
            (*nodes_)[node].bounds[d][0][k] = float_down(box.lo[d] - slab_);
            (*nodes_)[node].bounds[d][1][k] = float_up(box.hi[d] + slab_);
        }
        if (end - begin <= kLeafSize) {
            const int first = next_test_;
            for (int i = begin; i < end; ++i) {
                if (bounded_ != nullptr) {
                    tests_[next_test_] = (*bounded_)[(size_t)items_[i].test];
                } else {
                    // The facet's test computed again as it was classified
                    // (the same doubles).
                    double lo[3], hi[3];
                    classify_facet(facets_[items_[i].facet], scale_, &tests_[next_test_], lo,
                                   hi);
                }
                test_facets_[next_test_++] = items_[i].facet;
            }
            (*nodes_)[node].child[k] = ~(8 * first + (end - begin - 1));
            return;
        }
        if (task_limit_ > 0 && end - begin <= task_limit_) {
            tasks_.emplace_back(new Task{begin, end, depth, box, next_test_, {}, 1, 0});
            next_test_ += end - begin;
            (*nodes_)[node].child[k] = 0;
            (*nodes_)[node].spare[k] = (int)tasks_.size();
            return;
        }
        const int inner = (int)nodes_->size();
        nodes_->push_back(empty_node());
        (*nodes_)[node].child[k] = inner;
        levels_ = std::max(levels_, depth / bits_ + 1);
        fill_node(inner, begin, end, depth, box);
    }
};

}  // namespace

int build_bvh(std::vector<Item>& items, const Facet* facets, double scale,
              const std::vector<FacetTest>* bounded, double slab, int width, FlightScene* scene,
              const BuildRunner* runner) {
    Builder builder(items, facets, scale, bounded, slab, width, scene, runner);
    builder.build();
    return builder.levels();
}

}  // namespace zarn_flight
