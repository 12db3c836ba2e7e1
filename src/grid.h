// The grid: the domain box around the body, the uniform cell grid over it
// and the lists of facets that touch each cell.
#ifndef ZARN_GRID_H
#define ZARN_GRID_H

#include <memory>
#include <new>
#include <utility>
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

// An allocator that leaves the elements a vector grows by uninitialised
// (default-initialised) instead of zeroing them: the cells' bounds are all
// written by create_grid, on the set-up's threads, and a million cells are
// 48 MB that would otherwise be written twice, the first time on one thread.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The cell grid. Cell (i, j, k) is cells[(i*ny + j)*nz + k]. Instead of a
// fixed array of MAXFACETS slots per cell (gigabytes on a fine grid), the
// lists of all cells are stored back to back: the list of cell c is
// list_facets[list_start[c] .. list_start[c+1]). Every observable result,
// including the MAXFACETS stop, is that of the fixed-slot layout.
struct CellGrid {
    GridDims dims = {0, 0, 0};
    std::vector<GridCell, DefaultInitAllocator<GridCell>> cells;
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

// The same steps with their work shared out over up to `threads` threads:
// the same box, cells, lists and stop.
void domain_boundary_on_threads(DomainBox* box, int num_facets, const Facet* facets,
                                int threads);
void max_facet_dimension_on_threads(const Facet* facets, int num_facets, GridDims* dims,
                                    const DomainBox& box, int threads);
void create_grid_on_threads(CellGrid* grid, const GridDims* dims, double x_lo, double y_lo,
                            double z_lo, double x_hi, double y_hi, double z_hi, int threads);
void sort_facets_on_threads(const Facet* facets, CellGrid* grid, int num_facets,
                            const GridDims* dims, int threads);

#endif
