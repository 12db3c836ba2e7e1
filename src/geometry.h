// Surface geometry: mesh reader, facet table, domain box, cell grid and the
// facet-to-cell lists.
#ifndef ZARN_GEOMETRY_H
#define ZARN_GEOMETRY_H

#include <vector>

#include "constants.h"

// One triangle of the mesh: 13 consecutive doubles. The normal is used as read
// from the file (never normalised or recomputed); area is computed on reading.
typedef struct Facet {
    double normal[3];
    double vertex1[3];
    double vertex2[3];
    double vertex3[3];
    double area;
} Facet;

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
    // gather keeps its visit marks with the thread (transport.h).

    int ncells() const { return (int)cells.size(); }
    const int* list_begin(int c) const { return list_facets.data() + list_start[c]; }
    const int* list_end(int c) const { return list_facets.data() + list_start[c + 1]; }
};

extern "C" {

// 3-vectors are three consecutive doubles.
void cross(const double* a, const double* b, double* out);
double dot(const double* a, const double* b);

// Facet count from the number of line feeds; throws ZarnFatal with
// "Mesh File does not exist\n" if the file cannot be opened.
int read_num_lines(const char* path);
// Reads `count` facets into `facets` (zero-filled by the caller) and computes
// their areas. Throws ZarnFatal naming the file and line for a facet line with
// fewer fields than the reader takes.
void facet_properties(const char* path, int count, Facet* facets);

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

// The double that atof gives for the field [begin, end) of a mesh line
// (rounding to nearest, '.' as the decimal point), if the field is a plain
// decimal that can be converted exactly here (set in *out, true); false for
// every other field, which the reader hands to atof.
bool decimal_exact(const char* begin, const char* end, double* out);

// Facet count of a mesh file with `feeds` line feeds: (feeds - 2) / 7, 0 below
// 9. Throws ZarnFatal when the count does not fit an int.
int facet_count_from_line_feeds(long long feeds, const char* path);

#endif
