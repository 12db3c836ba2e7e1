// Set-up shared between the samples of a batch.
//
// Everything a sample derives from its mesh file alone (the facet table, the
// domain box, the grid dimensions, the cell lists, the flights' hierarchy),
// and the projected area, which depends on the mesh and the two flow angles
// only, is the same for every row of a batch on an unchanged file. While a
// MeshCacheScope is alive the first sample builds it and the others reuse it,
// each after reading the whole file again and finding its bytes identical to
// those the shared set-up was built from; outside a scope every sample builds
// its own. Either way a sample sees the same values, in the same order, as
// if it had built everything itself, and the failures of a set-up (a missing
// or malformed file, an overfull cell, a set-up too large for the sample's
// memory) are never shared: every sample meets them at the same step.
#ifndef ZARN_MESH_CACHE_H
#define ZARN_MESH_CACHE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "accel.h"
#include "geometry.h"

// What a sample's set-up derives from the mesh file. Read-only once built.
// The cell grid with its lists is not part of it: the candidate gather keeps
// its visit marks inside the grid, so every running sample walks a grid of
// its own (mesh_setup_take_grid).
struct MeshSetup {
    int num_facets = 0;
    std::vector<Facet> facets;
    DomainBox box = {0, 0, 0, 0, 0, 0};
    GridDims dims = {0, 0, 0};
    FlightScene scene;
};

struct MeshCacheEntry;

// A sample's hold on its set-up: shared with other samples (entry set) or
// its own.
struct MeshSetupHandle {
    std::shared_ptr<const MeshSetup> setup;
    std::shared_ptr<MeshCacheEntry> entry;
    std::unique_ptr<CellGrid> grid;  // the grid built with the set-up, until taken
};

// The set-up of the mesh in `path` for a sample whose memory share is
// `budget` bytes: the facet count from read_num_lines (so a file that cannot
// be opened or read stops the sample there with "Mesh File does not
// exist\n"), the budget checks of the driver, and then the rest, shared or
// built. Throws ZarnFatal as the set-up steps do.
MeshSetupHandle mesh_setup_acquire(const char* path, std::uint64_t budget);

// Gives the sample a grid with the set-up's cell lists: the one built with
// the set-up, one that an earlier sample of the batch has given back, or one
// built afresh from the shared facets (create_grid and sort_facets, which
// give the same lists). Which one it is changes no result: a gather's visit
// marks are fresh whatever marks the grid holds.
void mesh_setup_take_grid(MeshSetupHandle* handle, CellGrid* grid);

// Gives the grid back for the next sample of a shared set-up (a grid of a set-up
// of its own is simply released). Never throws.
void mesh_setup_return_grid(MeshSetupHandle* handle, CellGrid* grid);

// Gives the grid back when the sample ends, however it ends.
struct MeshGridLoan {
    MeshSetupHandle* handle;
    CellGrid* grid;
    MeshGridLoan(MeshSetupHandle* h, CellGrid* g) : handle(h), grid(g) {}
    ~MeshGridLoan() { mesh_setup_return_grid(handle, grid); }
    MeshGridLoan(const MeshGridLoan&) = delete;
    MeshGridLoan& operator=(const MeshGridLoan&) = delete;
};

// projected_area of the set-up's facets for the flow velocity (Ux, Uy, Uz):
// the same double, shared between the samples whose velocities give the same
// two flow angles.
double mesh_setup_area(const MeshSetupHandle& handle, double Ux, double Uy, double Uz);

// Sharing is on while at least one scope is alive; when the last one ends
// the shared set-ups are released (a sample still holding one keeps it until
// it finishes).
struct MeshCacheScope {
    MeshCacheScope();
    ~MeshCacheScope();
    MeshCacheScope(const MeshCacheScope&) = delete;
    MeshCacheScope& operator=(const MeshCacheScope&) = delete;
};

// Number of set-ups currently shared (for tests).
int mesh_cache_entries();

#endif
