// The domain box around the body, the uniform cell grid and the lists of
// facets that touch each cell.
#include "grid.h"

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "exact_order.h"
#include "fatal.h"
#include "thread_pieces.h"

namespace {

// Cell bounds along one axis, taken from the stored cells: bound m is the
// lower bound of cell m and bound n the upper bound of the last cell.
// Neighbouring cells share a bound exactly, so the cells of one axis
// partition the interval from bound 0 to bound n.
struct AxisBounds {
    std::vector<double> b;
    bool ascending = true;  // every bound <= the next, none a NaN
    // Cells per mesh unit, n / (b[n] - b[0]): only a first guess of a
    // point's index, so its rounding (or an infinite or NaN value) costs
    // steps, never the answer.
    double per_unit = 0.0;
};

// Index of the cell along the axis with b[m] < x <= b[m+1], or -1. The test
// is the cell membership rule itself (lower bound excluded, upper included),
// so a coordinate on a shared bound goes to the lower cell.
int axis_index(const AxisBounds& ax, double x) {
    const int n = (int)ax.b.size() - 1;
    if (ax.ascending) {
        // First bound >= x; the cell below it is the only candidate. The
        // bounds are near uniform, so the search starts from the index the
        // uniform spacing gives and steps from there: on ascending bounds
        // without NaN the test b[m] < x holds for a prefix of them, and the
        // first m where it fails (that of a binary search) is reached from
        // any start. A NaN x fails every test and gets m = 0; a guess that
        // is NaN or out of range is clamped into 0 .. n + 1 first.
        const double* b = ax.b.data();
        const double q = (x - b[0]) * ax.per_unit;
        int m = q > 0.0 ? (q < (double)(n + 1) ? (int)q : n + 1) : 0;
        while (m > 0 && !(b[m - 1] < x)) --m;
        while (m <= n && b[m] < x) ++m;
        if (m < 1 || m > n) return -1;
        return (ax.b[m - 1] < x && x <= ax.b[m]) ? m - 1 : -1;
    }
    // Bounds that decrease or hold NaN come from an inverted or overflowing
    // box; no interval can then hold a point, but the rule decides.
    for (int m = 0; m < n; ++m)
        if (ax.b[m] < x && x <= ax.b[m + 1]) return m;
    return -1;
}

// The same search restricted to cells lo .. hi of the axis, for a point that
// only counts when it lies in a facet's index box (usually two cells wide).
int axis_index_within(const AxisBounds& ax, double x, int lo, int hi) {
    for (int m = lo; m <= hi; ++m)
        if (ax.b[m] < x && x <= ax.b[m + 1]) return m;
    return -1;
}

// The fractions s / 100 of the edge samples, s = 0 .. 100, each the
// correctly rounded quotient (double)s / 100.0: the bisection of edge_runs
// reads them at every step, where a division would set its pace.
struct SampleFractions {
    double f[101];
    constexpr SampleFractions() : f() {
        for (int s = 0; s <= 100; ++s) f[s] = (double)s / 100.0;
    }
};
constexpr SampleFractions kSampleFraction{};

// The 99 interior samples of a facet edge: sample s is
// (s / 100) * vec + from per component, evaluated in this order.
struct EdgeSamples {
    const double* from;
    double vec[3];
    EdgeSamples(const double* f, const double* to) : from(f) {
        for (int a = 0; a < 3; ++a) vec[a] = to[a] - f[a];
    }
    double coord(int s, int a) const { return kSampleFraction.f[s] * vec[a] + from[a]; }
    void at(int s, double* p) const {
        for (int a = 0; a < 3; ++a) p[a] = coord(s, a);
    }
};

// Index boxes of more than 3 cells per axis (bounds lo .. hi + 1) come only
// from hand-made grids; their edges are searched sample by sample.
constexpr int kMaxBoundsPerAxis = 5;
constexpr int kMaxEdgeRuns = 1 + 3 * kMaxBoundsPerAxis;

bool holds(const GridCell& c, const double* p) {
    return c.x_lo < p[0] && p[0] <= c.x_hi && c.y_lo < p[1] && p[1] <= c.y_hi &&
           c.z_lo < p[2] && p[2] <= c.z_hi;
}

// Membership in a cell is three independent interval tests, and all cells
// of one x slab share their x bounds (likewise y and z), so a point's cell is
// found axis by axis in O(log n) instead of against every cell.
struct GridLocator {
    int nx, ny, nz;
    AxisBounds ax[3];
    const std::vector<GridCell, DefaultInitAllocator<GridCell>>* cells;

    GridLocator(const CellGrid& grid, const GridDims& d)
        : nx(d.nx), ny(d.ny), nz(d.nz), cells(&grid.cells) {
        const std::vector<GridCell, DefaultInitAllocator<GridCell>>& c = grid.cells;
        for (int i = 0; i < nx; ++i) ax[0].b.push_back(c[(size_t)(i * ny) * nz].x_lo);
        ax[0].b.push_back(c[(size_t)((nx - 1) * ny) * nz].x_hi);
        for (int j = 0; j < ny; ++j) ax[1].b.push_back(c[(size_t)j * nz].y_lo);
        ax[1].b.push_back(c[(size_t)(ny - 1) * nz].y_hi);
        for (int k = 0; k < nz; ++k) ax[2].b.push_back(c[k].z_lo);
        ax[2].b.push_back(c[nz - 1].z_hi);
        for (AxisBounds& a : ax) {
            for (size_t m = 0; m + 1 < a.b.size(); ++m)
                if (!(a.b[m] <= a.b[m + 1])) a.ascending = false;
            a.per_unit = (double)(a.b.size() - 1) / (a.b.back() - a.b.front());
        }
    }

    int cell_index(int i, int j, int k) const { return (i * ny + j) * nz + k; }

    // Cell indices of p, or false when no cell holds it. The per-axis answer
    // is confirmed against the cell's own stored bounds.
    bool locate(const double* p, int* ijk) const {
        for (int a = 0; a < 3; ++a) {
            ijk[a] = axis_index(ax[a], p[a]);
            if (ijk[a] < 0) return false;
        }
        return holds((*cells)[cell_index(ijk[0], ijk[1], ijk[2])], p);
    }

    // As locate, but only cells of the box lo .. hi count. Cells along an
    // axis do not overlap, so the first cell of the box in i, j, k order
    // that holds p is the one found axis by axis.
    bool locate_within(const double* p, const int* lo, const int* hi, int* ijk) const {
        for (int a = 0; a < 3; ++a) {
            ijk[a] = axis_index_within(ax[a], p[a], lo[a], hi[a]);
            if (ijk[a] < 0) return false;
        }
        return holds((*cells)[cell_index(ijk[0], ijk[1], ijk[2])], p);
    }

    // The cell of the box lo .. hi that holds sample s of the edge, or -1.
    int sample_cell(const EdgeSamples& e, int s, const int* lo, const int* hi) const {
        double p[3];
        e.at(s, p);
        int at[3];
        if (!locate_within(p, lo, hi, at)) return -1;
        return cell_index(at[0], at[1], at[2]);
    }

    // The cell of the box lo .. hi whose x, y and z slabs hold sample s of
    // the edge, or -1; unlike sample_cell, not confirmed against the cell's
    // stored bounds.
    int slab_cell(const EdgeSamples& e, int s, const int* lo, const int* hi) const {
        double p[3];
        e.at(s, p);
        int at[3];
        for (int a = 0; a < 3; ++a) {
            at[a] = axis_index_within(ax[a], p[a], lo[a], hi[a]);
            if (at[a] < 0) return -1;
        }
        return cell_index(at[0], at[1], at[2]);
    }

    // Whether cell c's stored bounds are the bounds of its x, y and z slabs,
    // as create_grid makes them; then the slab tests decide membership.
    bool bounds_are_axis_bounds(int c) const {
        const GridCell& g = (*cells)[c];
        const int i = c / (ny * nz), j = (c / nz) % ny, k = c % nz;
        return g.x_lo == ax[0].b[i] && g.x_hi == ax[0].b[i + 1] && g.y_lo == ax[1].b[j] &&
               g.y_hi == ax[1].b[j + 1] && g.z_lo == ax[2].b[k] && g.z_hi == ax[2].b[k + 1];
    }

    // Splits the samples 1 .. 99 of an edge into runs that lie in one cell
    // of the box lo .. hi (or in none): writes the first sample of each run,
    // ascending and starting with 1, and returns the number of runs; 0 when
    // the edge or the bounds do not allow the split (the samples are then
    // located one by one).
    //
    // Which cell of the box holds a point, if any, depends only on the
    // comparisons x > b[m] of each coordinate with the bounds b[lo] ..
    // b[hi + 1] of its axis, when the bounds ascend: the index is the last m
    // with b[m] < x, provided x <= b[hi + 1]. Along the edge each
    // coordinate x(s) = (s / 100) * vec + from is monotone in s, because
    // every one of its three operations is correctly rounded and rounding is
    // monotone (the product falls with s when vec < 0). So each comparison
    // changes its value at most once, and where its values at s = 1 and
    // s = 99 agree it holds the same value at every sample. The runs are cut
    // at the samples where some comparison changes, found by bisection on
    // the comparison itself, evaluated on the same doubles as the per-sample
    // search. Infinite or NaN coordinates break the monotone argument (an
    // infinity minus itself) and are left to that search.
    int edge_runs(const EdgeSamples& e, const int* lo, const int* hi, int* runs) const {
        for (int a = 0; a < 3; ++a) {
            if (!ax[a].ascending || !std::isfinite(e.from[a]) || !std::isfinite(e.vec[a])) return 0;
            if (hi[a] - lo[a] + 2 > kMaxBoundsPerAxis) return 0;
        }
        int n = 0;
        runs[n++] = 1;
        for (int a = 0; a < 3; ++a)
            for (int m = lo[a]; m <= hi[a] + 1; ++m) {
                const double bound = ax[a].b[m];
                const bool first = e.coord(1, a) > bound;
                if ((e.coord(99, a) > bound) == first) continue;
                // The first sample whose comparison differs from sample 1's.
                int same = 1, other = 99;
                while (other - same > 1) {
                    const int mid = same + (other - same) / 2;
                    if ((e.coord(mid, a) > bound) == first) same = mid;
                    else other = mid;
                }
                runs[n++] = other;
            }
        // Each comparison is a function of x alone and x never a NaN, so
        // x <= b[m + 1] is the negation of x > b[m + 1]: the runs hold for
        // any bounds without NaN, which ascending bounds are.
        // At most 1 + 3 * kMaxBoundsPerAxis cuts; sort them and drop repeats.
        std::sort(runs, runs + n);
        return (int)(std::unique(runs, runs + n) - runs);
    }
};

}  // namespace

namespace {

// The extremes per axis of the vertices of facets [begin, end), carried on
// from lo and hi by strict comparisons: a NaN coordinate fails both and
// changes neither, and of equal values (0 and -0) the first one met stays.
// Pieces of the facets taken this way and then combined in order by the
// same comparisons give the bits of one pass.
inline void vertex_extremes(const Facet* facets, int begin, int end, double* lo, double* hi) {
    for (int f = begin; f < end; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int n = 0; n < 3; ++n)
            for (int a = 0; a < 3; ++a) {
                if (v[n][a] < lo[a]) lo[a] = v[n][a];
                if (v[n][a] > hi[a]) hi[a] = v[n][a];
            }
    }
}

// A tenth of the extent on both sides keeps every vertex off the faces
// through which particles enter.
inline void box_with_margins(const double* lo, const double* hi, double* x_lo, double* y_lo,
                             double* z_lo, double* x_hi, double* y_hi, double* z_hi) {
    double box_lo[3], box_hi[3];
    for (int a = 0; a < 3; ++a) {
        const double margin = 0.1 * (hi[a] - lo[a]);
        box_lo[a] = lo[a] - margin;
        box_hi[a] = hi[a] + margin;
    }
    *x_lo = box_lo[0], *y_lo = box_lo[1], *z_lo = box_lo[2];
    *x_hi = box_hi[0], *y_hi = box_hi[1], *z_hi = box_hi[2];
}

// Largest extent of a single facet of [begin, end) along each axis, carried
// on from ext by strict comparisons (the extents are magnitudes: no -0).
inline void facet_extents(const Facet* facets, int begin, int end, double* ext) {
    for (int f = begin; f < end; ++f) {
        const double* v1 = facets[f].vertex1;
        const double* v2 = facets[f].vertex2;
        const double* v3 = facets[f].vertex3;
        const double* pair[3][2] = {{v1, v2}, {v1, v3}, {v2, v3}};
        for (int p = 0; p < 3; ++p)
            for (int a = 0; a < 3; ++a) {
                const double d = std::fabs(pair[p][0][a] - pair[p][1][a]);
                if (d > ext[a]) ext[a] = d;
            }
    }
}

inline void dims_of_extents(const double* ext, GridDims* dims, double x_lo, double y_lo,
                            double z_lo, double x_hi, double y_hi, double z_hi) {
    const double extent[3] = {x_hi - x_lo, y_hi - y_lo, z_hi - z_lo};
    int n[3];
    for (int a = 0; a < 3; ++a) {
        const double q = extent[a] / ext[a];
        // A quotient that is infinite, NaN or too large for an int gives 2;
        // so does any quotient whose truncation is 1 or less (q < 2).
        if (!std::isfinite(q) || q >= 2147483648.0 || q < 2.0) {
            n[a] = 2;
        } else {
            n[a] = (int)q;
            if (n[a] > 100) n[a] = 100;
        }
    }
    dims->nx = n[0], dims->ny = n[1], dims->nz = n[2];
}

// The bounds of the cells of x slabs [i_begin, i_end).
inline void fill_cells(CellGrid* grid, int i_begin, int i_end, double x_lo, double y_lo,
                       double z_lo, double x_hi, double y_hi, double z_hi) {
    const int nx = grid->dims.nx, ny = grid->dims.ny, nz = grid->dims.nz;
    // Each bound is (m / n) * extent + lower: the fraction first, so that the
    // upper bound of cell m and the lower bound of cell m + 1 are the same
    // double and no point falls between two cells. The last upper bound is
    // 1.0 * extent + lower and may differ from the box's upper bound in the
    // last digit; it is kept.
    for (int i = i_begin; i < i_end; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                GridCell& c = grid->cells[((size_t)i * ny + j) * nz + k];
                c.x_lo = ((double)i / (double)nx) * (x_hi - x_lo) + x_lo;
                c.x_hi = ((double)(i + 1) / (double)nx) * (x_hi - x_lo) + x_lo;
                c.y_lo = ((double)j / (double)ny) * (y_hi - y_lo) + y_lo;
                c.y_hi = ((double)(j + 1) / (double)ny) * (y_hi - y_lo) + y_lo;
                c.z_lo = ((double)k / (double)nz) * (z_hi - z_lo) + z_lo;
                c.z_hi = ((double)(k + 1) / (double)nz) * (z_hi - z_lo) + z_lo;
            }
}

// Facets from which the box, the grid and the cell lists are worked out on
// several threads.
constexpr int kThreadedFrom = 16384;

// Share k of `pieces` equal shares of [0, n).
void piece_range(int n, int pieces, int k, int* begin, int* end) {
    *begin = (int)((long long)n * k / pieces);
    *end = (int)((long long)n * (k + 1) / pieces);
}

int pieces_for(int threads, int n) {
    return (threads > 1 && n >= kThreadedFrom) ? 4 * threads : 1;
}

}  // namespace

extern "C" {

void domain_boundary(double* x_lo, double* y_lo, double* z_lo, double* x_hi, double* y_hi,
                     double* z_hi, int num_facets, const Facet* facets) {
    // The extremes start at +-1e6 (mesh units) rather than at the first
    // vertex.
    double lo[3] = {1000000.0, 1000000.0, 1000000.0};
    double hi[3] = {-1000000.0, -1000000.0, -1000000.0};
    vertex_extremes(facets, 0, num_facets, lo, hi);
    box_with_margins(lo, hi, x_lo, y_lo, z_lo, x_hi, y_hi, z_hi);
}

void max_facet_dimension(const Facet* facets, int num_facets, GridDims* dims, double x_lo,
                         double y_lo, double z_lo, double x_hi, double y_hi, double z_hi) {
    // Largest extent of a single facet along each axis; cells at least this
    // wide keep a facet's vertices within two neighbouring cells per axis.
    double ext[3] = {-1000000.0, -1000000.0, -1000000.0};
    facet_extents(facets, 0, num_facets, ext);
    dims_of_extents(ext, dims, x_lo, y_lo, z_lo, x_hi, y_hi, z_hi);
}

void create_grid(CellGrid* grid, const GridDims* dims, double x_lo, double y_lo, double z_lo,
                 double x_hi, double y_hi, double z_hi) {
    create_grid_on_threads(grid, dims, x_lo, y_lo, z_lo, x_hi, y_hi, z_hi, 1);
}

void sort_facets(const Facet* facets, CellGrid* grid, int num_facets, const GridDims* dims) {
    sort_facets_on_threads(facets, grid, num_facets, dims, 1);
}

}  // extern "C"

void domain_boundary_on_threads(DomainBox* box, int num_facets, const Facet* facets,
                                int threads) {
    const int pieces = pieces_for(threads, num_facets);
    std::vector<double> part(6 * (size_t)pieces);
    run_pieces(threads, pieces, [&](int, int k) {
        double* lo = &part[6 * (size_t)k];
        double* hi = lo + 3;
        for (int a = 0; a < 3; ++a) lo[a] = 1000000.0, hi[a] = -1000000.0;
        int b, e;
        piece_range(num_facets, pieces, k, &b, &e);
        vertex_extremes(facets, b, e, lo, hi);
    });
    double lo[3] = {1000000.0, 1000000.0, 1000000.0};
    double hi[3] = {-1000000.0, -1000000.0, -1000000.0};
    for (int k = 0; k < pieces; ++k)
        for (int a = 0; a < 3; ++a) {
            const double l = part[6 * (size_t)k + a], h = part[6 * (size_t)k + 3 + a];
            if (l < lo[a]) lo[a] = l;
            if (h > hi[a]) hi[a] = h;
        }
    box_with_margins(lo, hi, &box->x_lo, &box->y_lo, &box->z_lo, &box->x_hi, &box->y_hi,
                     &box->z_hi);
}

void max_facet_dimension_on_threads(const Facet* facets, int num_facets, GridDims* dims,
                                    const DomainBox& box, int threads) {
    const int pieces = pieces_for(threads, num_facets);
    std::vector<double> part(3 * (size_t)pieces, -1000000.0);
    run_pieces(threads, pieces, [&](int, int k) {
        int b, e;
        piece_range(num_facets, pieces, k, &b, &e);
        facet_extents(facets, b, e, &part[3 * (size_t)k]);
    });
    double ext[3] = {-1000000.0, -1000000.0, -1000000.0};
    for (int k = 0; k < pieces; ++k)
        for (int a = 0; a < 3; ++a)
            if (part[3 * (size_t)k + a] > ext[a]) ext[a] = part[3 * (size_t)k + a];
    dims_of_extents(ext, dims, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
}

void create_grid_on_threads(CellGrid* grid, const GridDims* dims, double x_lo, double y_lo,
                            double z_lo, double x_hi, double y_hi, double z_hi, int threads) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    grid->dims = *dims;
    // Every cell's bounds are written below.
    grid->cells.resize((size_t)nx * ny * nz);
    // Whole x slabs a piece (the grid has at most 100), when there are many
    // cells.
    const int pieces = (threads > 1 && grid->cells.size() >= (size_t)kThreadedFrom)
                           ? std::min(nx, 4 * threads)
                           : 1;
    run_pieces(threads, pieces, [&](int, int k) {
        int b, e;
        piece_range(nx, pieces, k, &b, &e);
        fill_cells(grid, b, e, x_lo, y_lo, z_lo, x_hi, y_hi, z_hi);
    });
    grid->list_start.assign(grid->cells.size() + 1, 0);
    grid->list_facets.clear();
}

void sort_facets_on_threads(const Facet* facets, CellGrid* grid, int num_facets,
                            const GridDims* dims, int threads) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    const int ncells = grid->ncells();
    if (nx < 1 || ny < 1 || nz < 1 || (size_t)ncells != (size_t)nx * ny * nz)
        throw ZarnFatal("Cell grid does not match its dimensions\n");
    if (num_facets < 0) num_facets = 0;
    const GridLocator loc(*grid, *dims);
    // Where a facet's vertices lie, and which cells its edges cross, depend
    // on that facet alone: the facets are shared out in pieces, and what the
    // pieces find is taken in facet order, as one pass over the facets takes
    // it.
    const int pieces = pieces_for(threads, num_facets);

    // Stage 1: every vertex is listed in the one cell that holds it. Going
    // through the facets in ascending order and their vertices in order gives
    // each cell the entries of a cell-by-cell scan in the same order,
    // repeated vertices of one facet included.
    // The cell index of each vertex, -1 for none; written by the pieces, so
    // that the table's pages are first touched side by side.
    const std::unique_ptr<int[]> vcell(new int[3 * (size_t)num_facets]);
    run_pieces(threads, pieces, [&](int, int piece) {
        int b, e;
        piece_range(num_facets, pieces, piece, &b, &e);
        for (int f = b; f < e; ++f) {
            const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
            for (int n = 0; n < 3; ++n) {
                int found[3];
                vcell[3 * (size_t)f + n] =
                    loc.locate(v[n], found) ? loc.cell_index(found[0], found[1], found[2]) : -1;
            }
        }
    });
    // The counts and the compact layout below are shared out by ranges of
    // cells, each piece passing over all entries for its own cells, in the
    // order of one pass.
    const int cell_pieces = pieces > 1 ? threads : 1;
    const auto cell_range = [&](int k, int* c0, int* c1) {
        *c0 = (int)((long long)ncells * k / cell_pieces);
        *c1 = (int)((long long)ncells * (k + 1) / cell_pieces);
    };
    std::vector<int> count(ncells, 0);  // entries so far per cell
    std::vector<char> full((size_t)cell_pieces, 0);
    run_pieces(threads, cell_pieces, [&](int, int k) {
        int c0, c1;
        cell_range(k, &c0, &c1);
        for (size_t q = 0; q < 3 * (size_t)num_facets; ++q) {
            const int c = vcell[q];
            // Reaching the capacity stops the batch wherever it happens; the
            // scan order does not change whether some cell reaches it.
            if (c >= c0 && c < c1 && ++count[c] >= MAXFACETS) {
                full[(size_t)k] = 1;
                return;
            }
        }
    });
    for (const char f : full)
        if (f) throw ZarnFatal(ZARN_MSG_MAXFACETS);
    // Selection and stage 2: a facet whose vertex cells differ on two or more
    // axes along one edge can cross cells that hold none of its vertices;
    // its edges are sampled and it is listed in those cells as well. Each
    // piece keeps its entries in append order.
    std::vector<std::vector<int>> s2_cell((size_t)pieces), s2_facet((size_t)pieces);
    std::vector<std::exception_ptr> failed((size_t)pieces);
    run_pieces(threads, pieces, [&](int, int piece) {
        try {
            std::vector<int>& cells_out = s2_cell[(size_t)piece];
            std::vector<int>& facets_out = s2_facet[(size_t)piece];
            int b, e_end;
            piece_range(num_facets, pieces, piece, &b, &e_end);
            for (int f = b; f < e_end; ++f) {
                // (i, j, k) of each vertex's cell, all -1 for a vertex in none.
                int ijk[9];
                for (int n = 0; n < 3; ++n) {
                    const int c = vcell[3 * (size_t)f + n];
                    ijk[3 * n] = c < 0 ? -1 : c / (ny * nz);
                    ijk[3 * n + 1] = c < 0 ? -1 : (c / nz) % ny;
                    ijk[3 * n + 2] = c < 0 ? -1 : c % nz;
                }
                bool chosen = false;
                for (int e = 0; e < 3 && !chosen; ++e) {
                    const int* p = ijk + 3 * e;
                    const int* q = ijk + 3 * ((e + 1) % 3);
                    int axes = 0;
                    for (int a = 0; a < 3; ++a)
                        if (std::abs(p[a] - q[a]) >= 1) ++axes;
                    chosen = axes >= 2;
                }
                if (!chosen) continue;

                // Index box over the vertices that lie in a cell: a vertex in no
                // cell (a NaN coordinate) would otherwise pull the box to index -1.
                int box_lo[3] = {nx, ny, nz}, box_hi[3] = {-1, -1, -1};
                for (int n = 0; n < 3; ++n) {
                    if (vcell[3 * (size_t)f + n] < 0) continue;
                    for (int a = 0; a < 3; ++a) {
                        box_lo[a] = std::min(box_lo[a], ijk[3 * n + a]);
                        box_hi[a] = std::max(box_hi[a], ijk[3 * n + a]);
                    }
                }
                const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
                const int* own = &vcell[3 * (size_t)f];
                // Entries of this facet so far: cells_out[mine ..).
                const size_t mine = cells_out.size();
                // The sample at s (1 .. 99; the vertices themselves, s = 0 and 100,
                // are already listed) lands in cell c or in none (c < 0).
                const auto visit = [&](int c) {
                    // Already listed: by stage 1 exactly in its vertices' cells,
                    // by stage 2 only among this facet's own entries.
                    if (c < 0 || c == own[0] || c == own[1] || c == own[2]) return;
                    for (size_t q = mine; q < cells_out.size(); ++q)
                        if (cells_out[q] == c) return;
                    cells_out.push_back(c);
                    facets_out.push_back(f);
                };
                for (int e = 0; e < 3; ++e) {
                    const double* from = v[e];
                    const double* to = v[(e + 1) % 3];
                    const EdgeSamples edge(from, to);
                    int runs[kMaxEdgeRuns];
                    const int nruns = loc.edge_runs(edge, box_lo, box_hi, runs);
                    if (nruns == 0) {
                        for (int s = 1; s <= 99; ++s)
                            visit(loc.sample_cell(edge, s, box_lo, box_hi));
                        continue;
                    }
                    // Every sample of a run lies in the cell of its first one, and
                    // after that first sample the cell is listed (or was already):
                    // the run's other samples would change nothing.
                    for (int r = 0; r < nruns; ++r) {
                        const int s0 = runs[r];
                        const int s1 = r + 1 < nruns ? runs[r + 1] : 100;
                        const int c = loc.slab_cell(edge, s0, box_lo, box_hi);
                        if (c < 0) continue;  // outside the box's slabs: in no cell
                        if (!loc.bounds_are_axis_bounds(c)) {
                            // A cell whose stored bounds are not those of its slabs
                            // decides each sample by its own bounds.
                            for (int s = s0; s < s1; ++s)
                                visit(loc.sample_cell(edge, s, box_lo, box_hi));
                        } else {
                            visit(c);
                        }
                    }
                }
            }
        } catch (...) {
            failed[(size_t)piece] = std::current_exception();
        }
    });
    for (const std::exception_ptr& x : failed)
        if (x) std::rethrow_exception(x);
    for (const std::vector<int>& cells_out : s2_cell)
        for (const int c : cells_out)
            if (++count[c] >= MAXFACETS) throw ZarnFatal(ZARN_MSG_MAXFACETS);

    // Compact layout: per cell its stage-1 entries, then its stage-2 ones,
    // each group in the order in which it was produced.
    // Offsets are ints: up to 4,999 entries in each of a million cells could
    // pass INT_MAX, which would wrap the offsets.
    long long entries = 0;
    for (int c = 0; c < ncells; ++c) entries += count[c];
    if (entries > INT_MAX)
        throw ZarnFatal("The cells' facet lists would hold " + std::to_string(entries) +
                        " entries, more than the " + std::to_string(INT_MAX) +
                        " that a cell grid can index\n");
    std::vector<int> list_start(ncells + 1, 0);
    for (int c = 0; c < ncells; ++c) list_start[c + 1] = list_start[c] + count[c];
    std::vector<int> list_facets(list_start[ncells]);
    std::vector<int> next(list_start.begin(), list_start.end() - 1);
    run_pieces(threads, cell_pieces, [&](int, int k) {
        int c0, c1;
        cell_range(k, &c0, &c1);
        for (int f = 0; f < num_facets; ++f)
            for (int n = 0; n < 3; ++n) {
                const int c = vcell[3 * (size_t)f + n];
                if (c >= c0 && c < c1) list_facets[next[c]++] = f;
            }
        for (size_t p = 0; p < s2_cell.size(); ++p)
            for (size_t e = 0; e < s2_cell[p].size(); ++e) {
                const int c = s2_cell[p][e];
                if (c >= c0 && c < c1) list_facets[next[c]++] = s2_facet[p][e];
            }
    });
    grid->list_start.swap(list_start);
    grid->list_facets.swap(list_facets);
}
