// The set-up of a sample: everything it derives from its mesh file alone, in
// one sequence (facet count, facet table, domain box, grid dimensions, the
// grid, its cell lists, the facets' re-emission frames and the flights'
// scene), which the cache shares between the rows of a batch
// (setup_cache.h) and which the tools, benchmarks and tests build alike.
#ifndef ZARN_SETUP_H
#define ZARN_SETUP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "flight.h"
#include "grid.h"
#include "gsi.h"
#include "mesh.h"

// What a sample's set-up derives from the mesh file. Read-only once built.
struct MeshSetup {
    int num_facets = 0;
    std::vector<Facet> facets;
    DomainBox box = {0, 0, 0, 0, 0, 0};
    GridDims dims = {0, 0, 0};
    CellGrid grid;                   // cells and their facet lists
    // Frame of facet f, as gsi builds it; every one is written by the set-up,
    // on its threads, so none is zeroed first.
    std::vector<FacetFrame, DefaultInitAllocator<FacetFrame>> frames;
    FlightScene scene;
};

// The set-up of the mesh in `path` for a sample whose memory share is
// `budget` bytes: the facet count (read_num_lines, so a file that cannot be
// opened or read stops there with "Mesh File does not exist\n"), the budget
// check of that count on the least grid of 8 cells, and the rest as below.
// `exit_certificates`: the scene also gets the exit certificates, worth
// their build when the set-up serves several samples. Throws ZarnFatal as
// the steps do, and with the allocation message when memory runs out.
// `threads`: threads the frames and the hierarchy may be built on (the
// same values on any number).
std::shared_ptr<MeshSetup> build_mesh_setup(const char* path, std::uint64_t budget,
                                            bool exit_certificates = false, int threads = 1);

// The same after the count: `count` facets read from `path`, then the box,
// the grid dimensions, the budget check on the grid's cells, the grid, its
// lists, the frames and the scene.
std::shared_ptr<MeshSetup> build_mesh_setup_counted(const char* path, int count,
                                                    std::uint64_t budget,
                                                    bool exit_certificates = false,
                                                    int threads = 1);

// Wall times of the steps of complete_mesh_setup (seconds), for benchmarks.
struct MeshSetupTimes {
    double box = 0.0, lists = 0.0, frames = 0.0, scene = 0.0;
};

// The steps after the reader on a facet table already in `setup->facets`
// (num_facets set): box, grid dimensions, the budget check on the grid's
// cells (`name` names the mesh in its message), grid, lists, frames and
// scene. For meshes built in memory, and the tail of the two above.
void complete_mesh_setup(MeshSetup* setup, const char* name, std::uint64_t budget,
                         bool exit_certificates = false, int threads = 1,
                         MeshSetupTimes* times = nullptr);

#endif
