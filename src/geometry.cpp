// Surface geometry: the ASCII STL reader, the domain box around the body, the
// uniform cell grid and the lists of facets that touch each cell.
#include "geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fatal.h"

namespace {

// The mesh file is closed on every way out of a reader, a throw included.
struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FileHandle;

// One read of a line, as the reader counts lines: at most 1023 characters up
// to and including the line feed, so an overlong line comes in several pieces
// and every piece counts as a line of its own.
const int kLineBuffer = 1024;

[[noreturn]] void throw_short_line(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: line " +
                    std::to_string(line) + " has fewer fields than a facet line needs\n");
}

[[noreturn]] void throw_early_end(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: it ends at line " +
                    std::to_string(line) + ", inside a facet\n");
}

// Reads the next line piece into buf; at the end of the file a facet group is
// incomplete, since the count promised more lines. `line` is the number of
// the last piece read (the header is line 1).
void read_piece(std::FILE* fp, char* buf, const char* path, long* line) {
    if (std::fgets(buf, kLineBuffer, fp) == nullptr) {
        // A read error is a file that cannot be read, not a short one.
        if (std::ferror(fp)) throw ZarnFatal(ZARN_MSG_NO_MESH);
        throw_early_end(path, *line);
    }
    ++*line;
}

// Splits the line at spaces only (tab, CR and LF stay inside the fields) and
// converts fields first .. first+2 (1-based) into out. A line that ends
// before the last of them is rejected rather than read past.
void read_triple(char* buf, int first, double* out, const char* path, long line) {
    char* save = nullptr;
    char* field = strtok_r(buf, " ", &save);
    for (int n = 1; n < first; ++n) {
        if (field == nullptr) throw_short_line(path, line);
        field = strtok_r(nullptr, " ", &save);
    }
    for (int c = 0; c < 3; ++c) {
        if (field == nullptr) throw_short_line(path, line);
        out[c] = std::atof(field);
        if (c < 2) field = strtok_r(nullptr, " ", &save);
    }
}

// Cell bounds along one axis, taken from the stored cells: bound m is the
// lower bound of cell m and bound n the upper bound of the last cell.
// Neighbouring cells share a bound exactly, so the cells of one axis
// partition the interval from bound 0 to bound n.
struct AxisBounds {
    std::vector<double> b;
    bool ascending = true;  // every bound <= the next, none a NaN
};

// Index of the cell along the axis with b[m] < x <= b[m+1], or -1. The test
// is the cell membership rule itself (lower bound excluded, upper included),
// so a coordinate on a shared bound goes to the lower cell.
int axis_index(const AxisBounds& ax, double x) {
    const int n = (int)ax.b.size() - 1;
    if (ax.ascending) {
        // First bound >= x; the cell below it is the only candidate.
        const int m = (int)(std::lower_bound(ax.b.begin(), ax.b.end(), x) - ax.b.begin());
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
    const std::vector<GridCell>* cells;

    GridLocator(const CellGrid& grid, const GridDims& d)
        : nx(d.nx), ny(d.ny), nz(d.nz), cells(&grid.cells) {
        const std::vector<GridCell>& c = grid.cells;
        for (int i = 0; i < nx; ++i) ax[0].b.push_back(c[(size_t)(i * ny) * nz].x_lo);
        ax[0].b.push_back(c[(size_t)((nx - 1) * ny) * nz].x_hi);
        for (int j = 0; j < ny; ++j) ax[1].b.push_back(c[(size_t)j * nz].y_lo);
        ax[1].b.push_back(c[(size_t)(ny - 1) * nz].y_hi);
        for (int k = 0; k < nz; ++k) ax[2].b.push_back(c[k].z_lo);
        ax[2].b.push_back(c[nz - 1].z_hi);
        for (AxisBounds& a : ax)
            for (size_t m = 0; m + 1 < a.b.size(); ++m)
                if (!(a.b[m] <= a.b[m + 1])) a.ascending = false;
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
};

}  // namespace

int facet_count_from_line_feeds(long long feeds, const char* path) {
    if (feeds < 9) return 0;
    const long long facets = (feeds - 2) / 7;
    // The count is counted in 64 bits; a file of more than 7 * 2^31 lines
    // would wrap an int to a negative or small count.
    if (facets > INT_MAX)
        throw ZarnFatal(std::string("Mesh file ") + path + " is too large: its " +
                        std::to_string(feeds) + " line feeds make " + std::to_string(facets) +
                        " facets, more than the " + std::to_string(INT_MAX) +
                        " that a facet table can hold\n");
    return (int)facets;
}

extern "C" {

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double* a, const double* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

int read_num_lines(const char* path) {
    FileHandle fp(std::fopen(path, "r"));
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    // One header line, one closing line and seven lines per facet; the
    // count is taken from line feeds alone.
    long long feeds = 0;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, fp.get())) > 0)
        for (size_t b = 0; b < got; ++b)
            if (buf[b] == '\n') ++feeds;
    // A path that opens but cannot be read (a directory opens on Linux and
    // fails with EISDIR at the first read) is no mesh file; read as 0 facets
    // it would pass for an empty body with a drag coefficient of 0.
    if (std::ferror(fp.get())) throw ZarnFatal(ZARN_MSG_NO_MESH);
    return facet_count_from_line_feeds(feeds, path);
}

void facet_properties(const char* path, int count, Facet* facets) {
    FileHandle fp(std::fopen(path, "r"));
    // The file was there for the count; it may have gone since.
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    char buf[kLineBuffer];
    long line = 0;
    if (std::fgets(buf, kLineBuffer, fp.get()) != nullptr) ++line;
    else if (std::ferror(fp.get())) throw ZarnFatal(ZARN_MSG_NO_MESH);
    else if (count > 0) throw_early_end(path, line);
    for (int f = 0; f < count; ++f) {
        Facet* t = &facets[f];
        // The layout is taken on trust: keywords are never examined, only the
        // position of a line in its group of seven and of a field in its line.
        // Normal: fields 3 to 5 of the first line; a vertex: fields 2 to 4.
        read_piece(fp.get(), buf, path, &line);
        read_triple(buf, 3, t->normal, path, line);
        read_piece(fp.get(), buf, path, &line);  // outer loop
        read_piece(fp.get(), buf, path, &line);
        read_triple(buf, 2, t->vertex1, path, line);
        read_piece(fp.get(), buf, path, &line);
        read_triple(buf, 2, t->vertex2, path, line);
        read_piece(fp.get(), buf, path, &line);
        read_triple(buf, 2, t->vertex3, path, line);
        read_piece(fp.get(), buf, path, &line);  // endloop
        read_piece(fp.get(), buf, path, &line);  // endfacet
        // Half the length of the edge cross product; b runs from vertex3 to
        // vertex1, so c is (v2 - v1) x (v1 - v3), whose length is the same.
        double a[3], b[3], c[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = t->vertex2[i] - t->vertex1[i];
            b[i] = t->vertex1[i] - t->vertex3[i];
        }
        cross(a, b, c);
        t->area = 0.5 * std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
    }
}

void domain_boundary(double* x_lo, double* y_lo, double* z_lo, double* x_hi, double* y_hi,
                     double* z_hi, int num_facets, const Facet* facets) {
    // The extremes start at +-1e6 (mesh units) rather than at the first
    // vertex; a NaN coordinate fails both comparisons and changes neither.
    double lo[3] = {1000000.0, 1000000.0, 1000000.0};
    double hi[3] = {-1000000.0, -1000000.0, -1000000.0};
    for (int f = 0; f < num_facets; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int n = 0; n < 3; ++n)
            for (int a = 0; a < 3; ++a) {
                if (v[n][a] < lo[a]) lo[a] = v[n][a];
                if (v[n][a] > hi[a]) hi[a] = v[n][a];
            }
    }
    // A tenth of the extent on both sides keeps every vertex off the faces
    // through which particles enter.
    double box_lo[3], box_hi[3];
    for (int a = 0; a < 3; ++a) {
        const double margin = 0.1 * (hi[a] - lo[a]);
        box_lo[a] = lo[a] - margin;
        box_hi[a] = hi[a] + margin;
    }
    *x_lo = box_lo[0], *y_lo = box_lo[1], *z_lo = box_lo[2];
    *x_hi = box_hi[0], *y_hi = box_hi[1], *z_hi = box_hi[2];
}

void max_facet_dimension(const Facet* facets, int num_facets, GridDims* dims, double x_lo,
                         double y_lo, double z_lo, double x_hi, double y_hi, double z_hi) {
    // Largest extent of a single facet along each axis; cells at least this
    // wide keep a facet's vertices within two neighbouring cells per axis.
    double ext[3] = {-1000000.0, -1000000.0, -1000000.0};
    for (int f = 0; f < num_facets; ++f) {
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

void create_grid(CellGrid* grid, const GridDims* dims, double x_lo, double y_lo, double z_lo,
                 double x_hi, double y_hi, double z_hi) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    grid->dims = *dims;
    grid->cells.assign((size_t)nx * ny * nz, GridCell{});
    // Each bound is (m / n) * extent + lower: the fraction first, so that the
    // upper bound of cell m and the lower bound of cell m + 1 are the same
    // double and no point falls between two cells. The last upper bound is
    // 1.0 * extent + lower and may differ from the box's upper bound in the
    // last digit; it is kept.
    for (int i = 0; i < nx; ++i)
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
    grid->list_start.assign(grid->cells.size() + 1, 0);
    grid->list_facets.clear();
}

void sort_facets(const Facet* facets, CellGrid* grid, int num_facets, const GridDims* dims) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    const int ncells = grid->ncells();
    if (nx < 1 || ny < 1 || nz < 1 || (size_t)ncells != (size_t)nx * ny * nz)
        throw ZarnFatal("Cell grid does not match its dimensions\n");
    if (num_facets < 0) num_facets = 0;
    const GridLocator loc(*grid, *dims);

    // Stage 1: every vertex is listed in the one cell that holds it. Going
    // through the facets in ascending order and their vertices in order gives
    // each cell the entries of a cell-by-cell scan in the same order,
    // repeated vertices of one facet included.
    std::vector<int> vcell(3 * (size_t)num_facets, -1);      // cell index per vertex
    std::vector<int> vijk(9 * (size_t)num_facets, -1);       // (i, j, k) per vertex
    std::vector<int> count(ncells, 0);                       // entries so far per cell
    for (int f = 0; f < num_facets; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int n = 0; n < 3; ++n) {
            int* ijk = &vijk[9 * (size_t)f + 3 * n];
            int found[3];
            if (!loc.locate(v[n], found)) continue;
            ijk[0] = found[0], ijk[1] = found[1], ijk[2] = found[2];
            const int c = loc.cell_index(found[0], found[1], found[2]);
            vcell[3 * (size_t)f + n] = c;
            // Reaching the capacity stops the batch wherever it happens; the
            // scan order does not change whether some cell reaches it.
            if (++count[c] >= MAXFACETS) throw ZarnFatal(ZARN_MSG_MAXFACETS);
        }
    }
    // Selection and stage 2: a facet whose vertex cells differ on two or more
    // axes along one edge can cross cells that hold none of its vertices;
    // its edges are sampled and it is listed in those cells as well.
    std::vector<int> s2_cell, s2_facet;          // stage-2 entries, in append order
    std::vector<int> stamp(ncells, -1);          // last facet appended in stage 2
    for (int f = 0; f < num_facets; ++f) {
        const int* ijk = &vijk[9 * (size_t)f];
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
        for (int e = 0; e < 3; ++e) {
            const double* from = v[e];
            const double* to = v[(e + 1) % 3];
            const double vec[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
            // The vertices themselves (s = 0 and 100) are already listed.
            for (int s = 1; s <= 99; ++s) {
                double p[3];
                for (int a = 0; a < 3; ++a) p[a] = ((double)s / 100.0) * vec[a] + from[a];
                int at[3];
                if (!loc.locate_within(p, box_lo, box_hi, at)) continue;
                const int c = loc.cell_index(at[0], at[1], at[2]);
                // Already listed: by stage 1 exactly in its vertices' cells,
                // by stage 2 only while this facet is the one being sampled.
                if (c == own[0] || c == own[1] || c == own[2] || stamp[c] == f) continue;
                stamp[c] = f;
                s2_cell.push_back(c);
                s2_facet.push_back(f);
                if (++count[c] >= MAXFACETS) throw ZarnFatal(ZARN_MSG_MAXFACETS);
            }
        }
    }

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
    for (int f = 0; f < num_facets; ++f)
        for (int n = 0; n < 3; ++n) {
            const int c = vcell[3 * (size_t)f + n];
            if (c >= 0) list_facets[next[c]++] = f;
        }
    for (size_t e = 0; e < s2_cell.size(); ++e) list_facets[next[s2_cell[e]]++] = s2_facet[e];
    grid->list_start.swap(list_start);
    grid->list_facets.swap(list_facets);
    grid->facet_mark.assign((size_t)num_facets, 0u);
    grid->mark = 0;
}

}  // extern "C"
