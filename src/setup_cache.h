// Set-up shared between the samples of a batch.
//
// Everything a sample derives from its mesh file alone (the facet table, the
// domain box, the grid with its cell lists, the facets' re-emission frames,
// the flights' hierarchy), and the projected area, which depends on the mesh
// and the two flow angles only, is the same for every row of a batch on an
// unchanged file. While a MeshCacheScope is alive the first sample builds it
// and the others reuse it, each after reading the whole file again and
// finding its bytes identical to those the shared set-up was built from;
// outside a scope every sample builds its own. Either way a sample sees the
// same values, in the same order, as if it had built everything itself, and
// the failures of a set-up (a missing or malformed file, an overfull cell, a
// set-up too large for the sample's memory) are never shared: every sample
// meets them at the same step.
//
// A shared set-up is handed to other samples only once it is wholly built
// (under the cache's lock, which orders the builder's writes before every
// reader's reads), and nothing in it changes afterwards: the threads of a
// batch read one copy side by side. What a flight writes (the cell path, the
// gather's visit marks) belongs to the sample's thread.
#ifndef ZARN_SETUP_CACHE_H
#define ZARN_SETUP_CACHE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "setup.h"

struct MeshCacheEntry;

// A sample's hold on its set-up: shared with other samples (entry set) or
// its own.
struct MeshSetupHandle {
    std::shared_ptr<const MeshSetup> setup;
    std::shared_ptr<MeshCacheEntry> entry;
};

// The set-up of the mesh in `path` for a sample whose memory share is
// `budget` bytes, as build_mesh_setup makes it (the same steps, checks and
// failures), shared or built. Throws ZarnFatal as the set-up steps do.
MeshSetupHandle mesh_setup_acquire(const char* path, std::uint64_t budget);

// projected_area of the set-up's facets for the flow velocity (Ux, Uy, Uz):
// the same double, shared between the samples whose velocities give the same
// two flow angles.
double mesh_setup_area(const MeshSetupHandle& handle, double Ux, double Uy, double Uz);

// The threads a batch's set-up may use beyond those it runs its rows on:
// the host sets them for a call whose rows leave cores idle (a one-row
// call runs on one thread). 0, the default, adds none. Returns the previous
// value. Values never depend on it.
int set_setup_threads(int threads);
int setup_threads();

// Sharing is on while at least one scope is alive; when the last one ends
// the shared set-ups are released (a sample still holding one keeps it until
// it finishes).
struct MeshCacheScope {
    // `rows`: how many samples the scope expects to run (a batch's row
    // count); set-ups that serve many get the costlier tables that pay off
    // over several samples. `threads`: the threads the batch runs its rows
    // on; a shared set-up is built on all of them (the other rows wait for
    // it) and a row's projected area on its share of those the rows leave
    // idle. Values do not depend on either.
    explicit MeshCacheScope(long rows = 1, int threads = 1);
    ~MeshCacheScope();
    MeshCacheScope(const MeshCacheScope&) = delete;
    MeshCacheScope& operator=(const MeshCacheScope&) = delete;
};

// A mesh handed to a call in memory instead of as a file: its facet table,
// exactly the one the library's reader makes of the call's copy of the mesh
// (facets_as_read, mesh_snapshot.h), and the name its messages give it.
// While a thread holds it (GivenMeshUse), that thread's samples of a mesh
// file of that name take this table instead of reading the file: the first
// one builds the set-up from it (the table moves into the set-up) and the
// others share that set-up, as the rows of a batch share the set-up of an
// unchanged file, with the same checks of their memory share. A failed
// build is not repeated: the other samples stop with its message.
// `rows`: the samples the call runs on it (the certificates' cost model).
struct GivenMesh {
    GivenMesh(std::string name_, std::vector<Facet> facets_, long rows_)
        : name(std::move(name_)), facets(std::move(facets_)), rows(rows_),
          count((int)facets.size()) {}
    std::string name;
    std::vector<Facet> facets;
    long rows;
    // Exit certificates: -1 where they pay for themselves over `rows`
    // samples (exit_certificates_pay), 0 never, 1 always (benchmarks).
    int exit_certificates = -1;
    // The set-up, once a sample has started it (under the cache's lock).
    std::shared_ptr<MeshCacheEntry> entry;
    int count;  // facets (the table's size when handed over; the table moves)
    std::string error;
};

// The calling thread's samples take their mesh from `mesh` while this lives.
struct GivenMeshUse {
    explicit GivenMeshUse(GivenMesh* mesh);
    ~GivenMeshUse();
    GivenMeshUse(const GivenMeshUse&) = delete;
    GivenMeshUse& operator=(const GivenMeshUse&) = delete;

private:
    GivenMesh* previous_;
};

// Whether exit certificates pay for their build over `rows` samples on a
// mesh of `facets` facets (see setup_cache.cpp).
bool exit_certificates_pay(double rows, double facets);

// The set-up of a shared entry (GivenMesh::entry) once it is wholly built;
// null while it is built or when its build failed. A call may keep a built
// one for later calls on the same facet table (kept_setup.h): handed to a
// GivenMesh as its `entry`, with the table's facet count as `count` and no
// facets, its samples share it as those of the call that built it did.
std::shared_ptr<const MeshSetup> mesh_cache_entry_setup(const std::shared_ptr<MeshCacheEntry>& entry);

// Number of set-ups currently shared (for tests).
int mesh_cache_entries();

#endif
