// The flight of one test particle through the cell grid: the walk of its
// straight path, the gather of the facets listed in the crossed cells, and
// the ray-facet intercept that ends the flight.
#ifndef ZARN_GRID_WALK_H
#define ZARN_GRID_WALK_H

#include <vector>

#include "constants.h"
#include "grid.h"

// Position (mesh length unit) and velocity (m/s) of one test particle.
typedef struct Particle {
    double x, y, z, vx, vy, vz;
} Particle;

extern "C" {

// Cells crossed by particle j's flight. The caller has set all CELLPATH_LEN
// entries to -1; the walk fills entries from 0 on.
void cell_track(const Particle* particles, int j, const CellGrid* grid, const GridDims* dims,
                int* cell_path);
// Distinct facets of the crossed cells, in order of first appearance.
void compile_facet_list(const CellGrid* grid, const int* cell_path, int* candidates, int* count);
// Nearest candidate hit (or -1); on a hit particle j is moved onto the facet.
void pf_intercept(int* hit, const Facet* facets, Particle* particles, int j, int num_facets,
                  const int* candidates, int count);

}  // extern "C"


// Visit marks of the candidate gather: one per facet index met so far, and
// the mark of the latest gather, so that the duplicate test is one
// comparison. Every gather takes a mark no stored entry holds, so one
// scratch serves any grid, and grids carry no scratch: the threads of a
// batch walk one grid side by side, each with scratch of its own.
struct GatherScratch {
    std::vector<unsigned> facet_mark;
    unsigned mark = 0;
};

// compile_facet_list with the caller's scratch: the same candidates, in the
// same order, whatever marks the scratch held.
void gather_candidates(const CellGrid* grid, const int* cell_path, int* candidates, int* count,
                       GatherScratch* scratch);

// The calling thread's scratch, which compile_facet_list uses.
GatherScratch& thread_gather_scratch();

// Sizes the calling thread's marks for facet indices below `num_facets`, so
// that gathers on such a mesh allocate nothing.
void size_thread_gather_scratch(int num_facets);

// Frees the calling thread's marks (they grow to the largest facet index the
// thread has gathered); the next gather sizes them again.
void release_thread_gather_scratch();

// The walk of cell_track, returning the number of entries it wrote, so that
// the driver can reset only those before the next flight.
int cell_walk(const Particle* particle, const CellGrid* grid, const GridDims* dims, int* cell_path);

#endif
