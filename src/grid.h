// The grid: the domain box around the body, the uniform cell grid over it
// and the lists of facets that touch each cell.
#ifndef ZARN_GRID_H
#define ZARN_GRID_H

#include <vector>

#include "constants.h"
#include "mesh.h"

// Axis-aligned simulation domain, in the mesh's length unit.
typedef struct DomainBox {
    double x_lo, y_lo, z_lo, x_hi, y_hi, z_hi;
} DomainBox;

// Cells per axis, each from 2 to 100.
typedef struct GridDims {
    int nx, ny, nz;
} GridDims;

// Bounds of one cell, upper before lower and z first.
typedef struct GridCell {
    double z_hi, z_lo, y_hi, y_lo, x_hi, x_lo;
} GridCell;

// The cell grid. Cell (i, j, k) is cells[(i*ny + j)*nz + k]. Instead of a
// fixed array of MAXFACETS slots per cell (gigabytes on a fine grid), the
// lists of all cells are stored back to back: the list of cell c is
// list_facets[list_start[c] .. list_start[c+1]). Every observable result,
// including the MAXFACETS stop, is that of the fixed-slot layout.
struct CellGrid {
    GridDims dims = {0, 0, 0};
    std::vector<GridCell> cells;
    std::vector<int> list_start;   // ncells + 1 offsets; all zero until sorted
    std::vector<int> list_facets;  // concatenated lists, in list order
    // Nothing in the grid changes once the lists are sorted, so that the
    // threads of a batch can walk one grid side by side; the candidate
    // gather keeps its visit marks with the thread (grid_walk.h).

    int ncells() const { return (int)cells.size(); }
    const int* list_begin(int c) const { return list_facets.data() + list_start[c]; }
    const int* list_end(int c) const { return list_facets.data() + list_start[c + 1]; }
};

extern "C" {

void domain_boundary(double* x_lo, double* y_lo, double* z_lo, double* x_hi, double* y_hi,
                     double* z_hi, int num_facets, const Facet* facets);
void max_facet_dimension(const Facet* facets, int num_facets, GridDims* dims, double x_lo,
                         double y_lo, double z_lo, double x_hi, double y_hi, double z_hi);
// Allocates grid->cells (nx*ny*nz), sets every cell's bounds and leaves every
// list empty.
void create_grid(CellGrid* grid, const GridDims* dims, double x_lo, double y_lo, double z_lo,
                 double x_hi, double y_hi, double z_hi);
// Fills the cells' facet lists; throws ZarnFatal with the MAXFACETS message
// when a cell's count reaches MAXFACETS.
void sort_facets(const Facet* facets, CellGrid* grid, int num_facets, const GridDims* dims);

}  // extern "C"

#endif
