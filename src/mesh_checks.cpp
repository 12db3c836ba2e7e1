// Checks of a facet table; see mesh_checks.h.
#include "mesh_checks.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "thread_pieces.h"

namespace {

std::uint64_t bits(double v) {
    // 0 and -0 are the same point.
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

std::size_t table_size(std::size_t keys) {
    std::size_t s = 16;
    while (s < 2 * keys) s <<= 1;
    return s;
}

// Vertex numbers by exact position: open addressing over the distinct
// positions in order of first appearance, each slot holding its key, so
// that a lookup touches one cache line. The table doubles at half load.
class VertexIndex {
public:
    explicit VertexIndex(std::size_t expected) : slots_(table_size(expected)) {}
    int id(const double* p) {
        const std::uint64_t x = bits(p[0]), y = bits(p[1]), z = bits(p[2]);
        const std::uint64_t h = mix(x ^ mix(y ^ mix(z)));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t s = (std::size_t)h & mask;; s = (s + 1) & mask) {
            Slot& e = slots_[s];
            if (e.id < 0) {
                e = Slot{x, y, z, count_};
                const int id = count_++;
                if (2 * (std::size_t)count_ > slots_.size()) grow();
                return id;
            }
            if (e.x == x && e.y == y && e.z == z) return e.id;
        }
    }

private:
    struct Slot {
        std::uint64_t x = 0, y = 0, z = 0;
        int id = -1;
    };
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& e : old) {
            if (e.id < 0) continue;
            std::size_t s = (std::size_t)mix(e.x ^ mix(e.y ^ mix(e.z))) & mask;
            while (slots_[s].id >= 0) s = (s + 1) & mask;
            slots_[s] = e;
        }
    }
    std::vector<Slot> slots_;
    int count_ = 0;
};

// Items grouped by a vertex number (counting sort, stable): the items of
// vertex v are order[start[v] .. start[v + 1]).
struct Buckets {
    std::vector<int> start, order;
    Buckets(const std::vector<int>& key, int nkeys)
        : start((std::size_t)nkeys + 1, 0), order(key.size()) {
        for (int k : key) ++start[(std::size_t)k + 1];
        for (int v = 0; v < nkeys; ++v) start[(std::size_t)v + 1] += start[v];
        std::vector<int> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < key.size(); ++i) order[(std::size_t)next[key[i]]++] = (int)i;
    }
};

}  // namespace

void winding_normal(const Facet& f, double* out) {
    double a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = f.vertex2[i] - f.vertex1[i];
        b[i] = f.vertex3[i] - f.vertex1[i];
    }
    cross(a, b, c);
    const double len = std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
    for (int i = 0; i < 3; ++i) out[i] = len > 0.0 && std::isfinite(len) ? c[i] / len : 0.0;
}

NormalsReport check_normals(const Facet* facets, int n, double len_tol, double angle_tol) {
    NormalsReport r;
    const double cos_tol = std::cos(angle_tol);
    for (int f = 0; f < n; ++f) {
        const double* m = facets[f].normal;
        if (m[0] == 0.0 && m[1] == 0.0 && m[2] == 0.0) {
            r.zero.push_back(f);
            continue;
        }
        const double len = std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        if (!(std::fabs(len - 1.0) <= len_tol)) r.non_unit.push_back(f);
        double w[3];
        winding_normal(facets[f], w);
        if (w[0] == 0.0 && w[1] == 0.0 && w[2] == 0.0) continue;  // no area: no direction
        const double c = ((m[0] * w[0] + m[1] * w[1]) + m[2] * w[2]) / len;
        if (c < 0.0) r.reversed.push_back(f);
        else if (!(c >= cos_tol)) r.tilted.push_back(f);
    }
    return r;
}

TopologyReport check_topology(const Facet* facets, int n) {
    TopologyReport r;
    if (n <= 0) return r;
    VertexIndex vindex((std::size_t)n);
    std::vector<int> vid(3 * (std::size_t)n);
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    int nv = 0;
    for (int f = 0; f < n; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int k = 0; k < 3; ++k) {
            const int id = vindex.id(v[k]);
            vid[3 * (std::size_t)f + k] = id;
            nv = std::max(nv, id + 1);
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[k][a]);
                hi[a] = std::max(hi[a], v[k][a]);
            }
        }
    }

    // Edges (facet f, edge e) as item 3f + e, grouped by their lower vertex
    // and, within a group, by the higher: each run of equal pairs is one
    // undirected edge and its uses.
    std::vector<int> edge_lo(3 * (std::size_t)n), edge_hi(3 * (std::size_t)n);
    for (int f = 0; f < n; ++f) {
        const int* id = &vid[3 * (std::size_t)f];
        if (facets[f].area == 0.0 || id[0] == id[1] || id[1] == id[2] || id[2] == id[0])
            r.degenerate.push_back(f);
        for (int e = 0; e < 3; ++e) {
            const int a = id[e], b = id[(e + 1) % 3];
            edge_lo[3 * (std::size_t)f + e] = std::min(a, b);
            edge_hi[3 * (std::size_t)f + e] = a == b ? -1 : std::max(a, b);
        }
    }
    enum : unsigned char { kFine = 0, kOpen, kNonManifold, kInconsistent };
    std::vector<unsigned char> edge_class(3 * (std::size_t)n, kFine);
    {
        const Buckets by_lo(edge_lo, nv);
        std::vector<int> group;
        for (int v = 0; v < nv; ++v) {
            group.assign(by_lo.order.begin() + by_lo.start[v],
                         by_lo.order.begin() + by_lo.start[v + 1]);
            std::sort(group.begin(), group.end(), [&](int x, int y) {
                return edge_hi[x] != edge_hi[y] ? edge_hi[x] < edge_hi[y] : x < y;
            });
            for (std::size_t i = 0; i < group.size();) {
                std::size_t j = i;
                while (j < group.size() && edge_hi[group[j]] == edge_hi[group[i]]) ++j;
                if (edge_hi[group[i]] >= 0) {
                    // Forward: the facet runs along it from the lower number.
                    int forward = 0;
                    for (std::size_t k = i; k < j; ++k)
                        if (vid[(std::size_t)group[k]] == v) ++forward;
                    const std::size_t uses = j - i;
                    const unsigned char c = uses == 1 ? kOpen
                                            : uses > 2 ? kNonManifold
                                            : forward != 1 ? kInconsistent
                                                           : kFine;
                    for (std::size_t k = i; k < j; ++k) edge_class[(std::size_t)group[k]] = c;
                }
                i = j;
            }
        }
    }
    for (int f = 0; f < n; ++f)
        for (int e = 0; e < 3; ++e) {
            switch (edge_class[3 * (std::size_t)f + e]) {
            case kOpen: r.open_edges.push_back({f, e}); break;
            case kNonManifold: r.non_manifold_edges.push_back({f, e}); break;
            case kInconsistent: r.inconsistent_edges.push_back({f, e}); break;
            default: break;
            }
        }

    // Facets on the same three vertices: grouped by their lowest vertex,
    // then by the other two; the parity of the sort tells the side.
    {
        std::vector<int> first(n), second(n, -1), third(n, -1);
        std::vector<unsigned char> even(n, 1);
        for (int f = 0; f < n; ++f) {
            const int* id = &vid[3 * (std::size_t)f];
            int s3[3] = {id[0], id[1], id[2]};
            bool ev = true;
            if (s3[0] > s3[1]) std::swap(s3[0], s3[1]), ev = !ev;
            if (s3[1] > s3[2]) std::swap(s3[1], s3[2]), ev = !ev;
            if (s3[0] > s3[1]) std::swap(s3[0], s3[1]), ev = !ev;
            first[f] = s3[0];
            if (s3[0] == s3[1] || s3[1] == s3[2]) continue;  // degenerate: no side
            second[f] = s3[1];
            third[f] = s3[2];
            even[f] = ev;
        }
        const Buckets by_first(first, nv);
        std::vector<int> group;
        std::vector<std::pair<int, int>> dup, pan;
        for (int v = 0; v < nv; ++v) {
            const int b0 = by_first.start[v], b1 = by_first.start[v + 1];
            if (b1 - b0 < 2) continue;
            group.assign(by_first.order.begin() + b0, by_first.order.begin() + b1);
            std::sort(group.begin(), group.end(), [&](int x, int y) {
                if (second[x] != second[y]) return second[x] < second[y];
                if (third[x] != third[y]) return third[x] < third[y];
                return x < y;
            });
            for (std::size_t i = 0; i < group.size();) {
                std::size_t j = i;
                while (j < group.size() && second[group[j]] == second[group[i]] &&
                       third[group[j]] == third[group[i]])
                    ++j;
                if (second[group[i]] >= 0)
                    for (std::size_t k = i + 1; k < j; ++k) {
                        const int f = group[k], g = group[i];  // g: the earliest facet
                        (even[f] == even[g] ? dup : pan).push_back({f, g});
                    }
                i = j;
            }
        }
        std::sort(dup.begin(), dup.end());
        std::sort(pan.begin(), pan.end());
        for (const auto& d : dup) r.duplicate.push_back(d.first), r.duplicate_of.push_back(d.second);
        for (const auto& d : pan) r.panel.push_back(d.first), r.panel_of.push_back(d.second);
    }
    r.closed = r.open_edges.empty() && r.non_manifold_edges.empty();

    // Volumes about the box centre, which keeps the terms of a body far
    // from the origin from cancelling.
    double o[3];
    for (int a = 0; a < 3; ++a) o[a] = 0.5 * (lo[a] + hi[a]);
    double vn = 0.0, vw = 0.0;
    for (int f = 0; f < n; ++f) {
        const Facet& t = facets[f];
        double p[3][3];
        for (int a = 0; a < 3; ++a) {
            p[0][a] = t.vertex1[a] - o[a];
            p[1][a] = t.vertex2[a] - o[a];
            p[2][a] = t.vertex3[a] - o[a];
        }
        double c[3];
        cross(p[1], p[2], c);
        vw += dot(p[0], c) / 6.0;
        const double* m = t.normal;
        const double len = std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        if (len > 0.0) {
            double centroid[3];
            for (int a = 0; a < 3; ++a) centroid[a] = (p[0][a] + p[1][a] + p[2][a]) / 3.0;
            vn += t.area * dot(m, centroid) / len / 3.0;
        }
    }
    r.volume_normals = vn;
    r.volume_winding = vw;
    return r;
}

namespace {

// Cell bounds per axis from the stored cells, as the assignment reads them.
struct Axis {
    std::vector<double> b;
};

int axis_within(const Axis& ax, double x, int lo, int hi) {
    for (int m = lo; m <= hi; ++m)
        if (ax.b[m] < x && x <= ax.b[m + 1]) return m;
    return -1;
}

int axis_any(const Axis& ax, double x) {
    // Bounds ascend for a finite box: the first bound >= x is the only one
    // above which the cell can start. The cells are of equal width, so x's
    // fraction of the extent lands on that bound or next to it; the walk
    // from there ends at the first bound >= x whatever the guess (a binary
    // search costs a mispredicted branch per halving, nine times a facet).
    const int n = (int)ax.b.size() - 1;
    if (!(x == x)) return -1;
    const double lo = ax.b[0], hi = ax.b[n];
    int m = 0;
    if (x > hi) {
        m = n + 1;
    } else if (x > lo) {
        const double guess = (x - lo) / (hi - lo) * n;
        m = guess >= (double)n ? n : (int)guess;
        while (m > 0 && ax.b[m - 1] >= x) --m;
        while (m <= n && ax.b[m] < x) ++m;
    }
    if (m < 1 || m > n) return -1;
    return (ax.b[m - 1] < x && x <= ax.b[m]) ? m - 1 : -1;
}


}  // namespace

GridLoad grid_load(const Facet* facets, int n) {
    GridLoad g;
    if (n <= 0) return g;
    DomainBox& b = g.box;
    domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, facets);
    max_facet_dimension(facets, n, &g.dims, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
    for (int f = 0; f < n; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int a = 0; a < 3; ++a) {
            const double e = std::max({std::fabs(v[0][a] - v[1][a]), std::fabs(v[0][a] - v[2][a]),
                                       std::fabs(v[1][a] - v[2][a])});
            if (e > g.largest_extent[a]) g.largest_extent[a] = e;
        }
    }
    // The cells' bounds per axis, as create_grid() computes them: bound m of
    // an axis of n cells is (m / n) * extent + lower, for m = 0 .. n (the
    // upper bound of cell m is bound m + 1). Every cell of a slab has the
    // same bounds along the slab's axis, so a point lies in cell (i, j, k)
    // exactly when each coordinate lies in its axis' interval; the grid's
    // cells themselves (48 bytes each, a million of them on a fine grid)
    // need not be built or read.
    const int nx = g.dims.nx, ny = g.dims.ny, nz = g.dims.nz;
    const double box_lo[3] = {b.x_lo, b.y_lo, b.z_lo}, box_hi[3] = {b.x_hi, b.y_hi, b.z_hi};
    const int cells_of[3] = {nx, ny, nz};
    Axis ax[3];
    for (int a = 0; a < 3; ++a)
        for (int m = 0; m <= cells_of[a]; ++m)
            ax[a].b.push_back(((double)m / (double)cells_of[a]) * (box_hi[a] - box_lo[a]) +
                              box_lo[a]);
    const std::size_t cell_count = (std::size_t)nx * ny * nz;
    const auto index = [&](int i, int j, int k) { return (i * ny + j) * nz + k; };

    // The assignment: each vertex in the cell that holds it, then the cells
    // that a facet's edges cross (sampled at 99 interior points) when its
    // vertices' cells differ along two axes or more. The facets are taken in
    // pieces side by side; a cell's count is a sum of whole numbers, so the
    // counts do not depend on the order.
    std::vector<int> count(cell_count, 0);
    int* const counts = count.data();
    const auto add = [counts](int cell) { __atomic_fetch_add(&counts[cell], 1, __ATOMIC_RELAXED); };
    const int threads = n >= 65536 ? std::max(1, omp_get_max_threads()) : 1;
    const int pieces = threads > 1 ? 4 * threads : 1;
    std::atomic<bool> failed{false};
    run_pieces(threads, pieces, [&](int, int piece) {
        try {
            std::vector<int> crossed;  // the cells counted for this facet's edges
            const int f0 = (int)((long long)n * piece / pieces);
            const int f1 = (int)((long long)n * (piece + 1) / pieces);
            for (int f = f0; f < f1; ++f) {
                const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
                int ijk[3][3];
                int own[3] = {-1, -1, -1};
                for (int q = 0; q < 3; ++q) {
                    bool in = true;
                    for (int a = 0; a < 3 && in; ++a) {
                        ijk[q][a] = axis_any(ax[a], v[q][a]);
                        in = ijk[q][a] >= 0;
                    }
                    if (!in) {
                        ijk[q][0] = ijk[q][1] = ijk[q][2] = -1;
                        continue;
                    }
                    const int cell = index(ijk[q][0], ijk[q][1], ijk[q][2]);
                    own[q] = cell;
                    add(cell);
                }
                bool chosen = false;
                for (int e = 0; e < 3 && !chosen; ++e) {
                    int axes = 0;
                    for (int a = 0; a < 3; ++a)
                        if (std::abs(ijk[e][a] - ijk[(e + 1) % 3][a]) >= 1) ++axes;
                    chosen = axes >= 2;
                }
                if (!chosen) continue;
                int lo[3] = {nx, ny, nz}, hi[3] = {-1, -1, -1};
                for (int q = 0; q < 3; ++q) {
                    if (own[q] < 0) continue;
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], ijk[q][a]);
                        hi[a] = std::max(hi[a], ijk[q][a]);
                    }
                }
                crossed.clear();
                for (int e = 0; e < 3; ++e) {
                    const double* from = v[e];
                    const double* to = v[(e + 1) % 3];
                    double vec[3];
                    for (int a = 0; a < 3; ++a) vec[a] = to[a] - from[a];
                    for (int s = 1; s <= 99; ++s) {
                        double p[3];
                        int at[3];
                        bool in = true;
                        for (int a = 0; a < 3 && in; ++a) {
                            p[a] = ((double)s / 100.0) * vec[a] + from[a];
                            at[a] = axis_within(ax[a], p[a], lo[a], hi[a]);
                            in = at[a] >= 0;
                        }
                        if (!in) continue;
                        const int cell = index(at[0], at[1], at[2]);
                        if (cell == own[0] || cell == own[1] || cell == own[2] ||
                            std::find(crossed.begin(), crossed.end(), cell) != crossed.end())
                            continue;
                        crossed.push_back(cell);
                        add(cell);
                    }
                }
            }
        } catch (...) {
            failed = true;
        }
    });
    if (failed) throw std::bad_alloc();
    for (std::size_t k = 0; k < count.size(); ++k) {
        if (count[k] > g.worst) {
            g.worst = count[k];
            g.worst_cell = (int)k;
        }
        if (count[k] >= MAXFACETS) ++g.cells_over;
    }
    return g;
}

FacetScan scan_facets(const double* m, std::size_t n, bool zero_normal_only, bool mark_only) {
    FacetScan s;
    const auto col = [&](int k) { return m + (std::size_t)k * n; };
    for (std::size_t f = 0; f < n; ++f)
        if (col(0)[f] == 0 && col(1)[f] == 0 && col(2)[f] == 0) s.zero_normal.push_back((int)f);
    if (zero_normal_only) return s;
    if (!mark_only) {
        for (std::size_t f = 0; f < n; ++f) {
            bool finite = true;
            for (int k = 0; k < 12; ++k) finite &= std::isfinite(col(k)[f]);
            if (!finite) s.non_finite.push_back((int)f);
        }
        if (n > 0 && s.non_finite.empty()) {
            for (int a = 0; a < 3; ++a) {
                double lo = col(3 + a)[0], hi = lo;
                for (int q = 0; q < 3; ++q) {
                    const double* x = col(3 + 3 * q + a);
                    for (std::size_t f = 0; f < n; ++f) {
                        lo = std::min(lo, x[f]);
                        hi = std::max(hi, x[f]);
                    }
                }
                s.lo[a] = lo;
                s.hi[a] = hi;
                s.reach = std::max({s.reach, std::fabs(lo), std::fabs(hi)});
            }
        }
    }
    // R's sum of doubles: a long double accumulator over the values in
    // storage order, its result rounded to double (beyond the double range:
    // an infinity of its sign).
    const auto to_double = [](long double t) {
        if (t > (long double)DBL_MAX) return HUGE_VAL;
        if (t < -(long double)DBL_MAX) return -HUGE_VAL;
        return (double)t;
    };
    // The two sums are two chains of additions, each in its own order: the
    // values column by column, and the products of the vertex columns from
    // column 3 on. Column k of the first and the products of column k of the
    // second are added in one loop, so that the chains overlap.
    long double t = 0.0L, u = 0.0L;
    for (int k = 0; k < 3; ++k)
        for (std::size_t f = 0; f < n; ++f) t += col(k)[f];
    for (int k = 3; k < 12; ++k) {
        const double* x = col(k);
        const double* y = col(k == 11 ? 3 : k + 1);
        for (std::size_t f = 0; f < n; ++f) {
            t += x[f];
            const double p = x[f] * y[f];
            u += p;
        }
    }
    s.mark[0] = to_double(t);
    s.mark[1] = to_double(u);
    return s;
}
