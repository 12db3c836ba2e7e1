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
struct MeshSetup {
    int num_facets = 0;
    std::vector<Facet> facets;
    DomainBox box = {0, 0, 0, 0, 0, 0};
    GridDims dims = {0, 0, 0};
    // The cell lists. The candidate gather keeps its visit marks inside the
    // grid, so a sample walks a copy of its own (mesh_setup_take_grid).
    CellGrid grid;
    FlightScene scene;
};

struct MeshCacheEntry;

// A sample's hold on its set-up: shared with other samples (entry set) or
// its own.
struct MeshSetupHandle {
    std::shared_ptr<const MeshSetup> setup;
    std::shared_ptr<MeshSetup> own;  // set when the set-up is this sample's alone
    std::shared_ptr<MeshCacheEntry> entry;
};

// The set-up of the mesh in `path` for a sample whose memory share is
// `budget` bytes. Opens and reads the file as read_num_lines does (so a file
// that cannot be opened or read stops the sample with "Mesh File does not
// exist\n"), checks the set-up against the budget as the driver does, and
// then shares or builds the rest. Throws ZarnFatal as the set-up steps do.
MeshSetupHandle mesh_setup_acquire(const char* path, std::uint64_t budget);

// Gives the sample its grid: moved out of a set-up of its own, copied from a
// shared one.
void mesh_setup_take_grid(MeshSetupHandle* handle, CellGrid* grid);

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
