// Checks of a facet table before any sample runs: the facets' normals
// against their vertex order, the surface's topology (holes, non-manifold
// and inconsistently oriented edges, degenerate, duplicate and zero-
// thickness facets), its enclosed volume, and the cell grid a sample would
// build with the most entries any of its cells would hold. All are linear
// in the number of facets (hash tables keyed by exact coordinates), except
// the grid, which costs what a sample's set-up costs.
#ifndef ZARN_MESH_CHECKS_H
#define ZARN_MESH_CHECKS_H

#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

// The unit normal that the vertex order gives by the right-hand rule,
// (v2 - v1) x (v3 - v1) over its length; zero for a facet of no area.
void winding_normal(const Facet& f, double* out);

// Facets whose normal is not the one the vertex order gives (0-based).
struct NormalsReport {
    std::vector<int> zero;      // the normal 0 0 0
    std::vector<int> reversed;  // more than 90 degrees from the winding's
    std::vector<int> non_unit;  // length differs from 1 by more than len_tol
    std::vector<int> tilted;    // within 90 degrees but more than angle_tol (rad) off
};
NormalsReport check_normals(const Facet* facets, int n, double len_tol, double angle_tol);

// An edge of the surface: facet and which of its edges (0: v1-v2, 1: v2-v3,
// 2: v3-v1), both 0-based.
struct EdgeRef {
    int facet;
    int edge;
};

struct TopologyReport {
    std::vector<EdgeRef> open_edges;          // used by one facet only
    std::vector<EdgeRef> non_manifold_edges;  // used by three facets or more (each use)
    std::vector<EdgeRef> inconsistent_edges;  // two facets run along it the same way (each use)
    std::vector<int> degenerate;              // facets of zero area
    std::vector<int> duplicate;               // same vertices, same orientation as an earlier facet
    std::vector<int> duplicate_of;
    std::vector<int> panel;                   // same vertices, opposite orientation
    std::vector<int> panel_of;
    bool closed = false;    // every edge shared by exactly two facets
    // Enclosed volume by the divergence theorem, once with the facets'
    // normals (as the simulation uses them) and once with their vertex
    // order; about the centre of the vertices' bounding box.
    double volume_normals = 0.0;
    double volume_winding = 0.0;
};
TopologyReport check_topology(const Facet* facets, int n);

// The grid a sample builds for the facets (domain_boundary,
// max_facet_dimension, create_grid) and the entries its cells would get
// from the facet-to-cell assignment; a cell that reaches MAXFACETS stops
// every sample on the mesh.
struct GridLoad {
    GridDims dims = {0, 0, 0};
    DomainBox box = {0, 0, 0, 0, 0, 0};
    int worst = 0;        // most entries of one cell
    int worst_cell = -1;  // its index (i * ny + j) * nz + k
    int cells_over = 0;   // cells that reach MAXFACETS
    double largest_extent[3] = {0, 0, 0};  // of one facet, per axis
};
GridLoad grid_load(const Facet* facets, int n);

// What one pass over a facet table in R's layout (column-major, `n` rows of
// at least 12 columns: normal, vertex 1, 2, 3) finds: the rows holding a
// value that is not a finite number, the rows whose normal is 0 0 0, the
// vertices' extremes per axis and largest magnitude (over finite tables),
// and the table's mark. The mark's two sums are R's sum() of the first 12
// columns and of the vertex columns times the next vertex column (the last
// times the first), taken column by column in an extended-precision
// accumulator, as R sums doubles, so that a mark made here equals one made
// by R on the same table.
struct FacetScan {
    std::vector<int> non_finite;   // 0-based rows
    std::vector<int> zero_normal;  // 0-based rows
    double lo[3] = {0, 0, 0};      // vertices' minimum per axis
    double hi[3] = {0, 0, 0};      // and maximum
    double reach = 0;              // largest |coordinate| of a vertex
    double mark[2] = {0, 0};
};
// `zero_normal_only`: only the rows whose normal is 0 0 0 are looked for;
// `mark_only`: those and the mark (for a table checked before).
FacetScan scan_facets(const double* m, std::size_t n, bool zero_normal_only = false,
                      bool mark_only = false);

#endif
