// Set-ups kept with a mesh object between calls.
//
// A drag database reads its mesh once and then calls the library or the
// engine row by row. On a large mesh every such call would rebuild the same
// set-up (the library's box, grid, cell lists, frames and hierarchy with its
// projected areas; the engine's box, frames, sides, hierarchy and exit
// certificates), which is most of a one-row call. A KeptSetup, held by the
// mesh object of the host, keeps what the first call of each engine built
// and hands it to the later calls.
//
// A call reuses a kept set-up only when the facet table it would take from
// the host is, bit for bit, the table the set-up holds (same_facets_as_read:
// the host's columns taken as facets_as_read takes them, compared record by
// record without a copy) and, for the library, when the mesh has the same
// name in messages and the set-up has every table the call would build.
// Otherwise the call builds as it does without one, and keeps the new set-up.
// Only set-ups that were wholly built are kept; a failed build keeps nothing.
// Nothing a kept set-up holds changes a value: a call gives the same bits
// with and without one, on any number of threads.
//
// The host's calls on one mesh object follow each other on its thread; a
// call made while another one uses the kept set-up (from a progress
// callback) builds its own instead (KeptUse).
#ifndef ZARN_KEPT_SETUP_H
#define ZARN_KEPT_SETUP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "mesh.h"
#include "setup_cache.h"

struct KeptSetup {
    // Set once the host asked to keep nothing more: calls then ignore it.
    bool released = false;
    // Calls using it right now.
    int in_use = 0;

    // The library's shared set-up (a ready MeshCacheEntry), the name its
    // messages give the mesh, and whether its scene has exit certificates.
    std::shared_ptr<MeshCacheEntry> library;
    std::string library_name;
    bool library_certified = false;
    double library_rows = 0.0;  // rows run on it so far
    long library_builds = 0;  // set-ups built and kept so far
    long library_reuses = 0;  // calls that reused one

    // The engine's set-up, the particles run on it so far and those its
    // exit certificates were last planned for.
    std::shared_ptr<EngineSetup> engine;
    double engine_particles = 0.0;
    double engine_planned = 0.0;
    long engine_builds = 0;
    long engine_reuses = 0;
};

// A call's use of a kept set-up: null, or one not in use by another call.
struct KeptUse {
    explicit KeptUse(KeptSetup* k) : kept(k != nullptr && !k->released && k->in_use == 0 ? k : nullptr) {
        if (kept != nullptr) ++kept->in_use;
    }
    ~KeptUse() {
        if (kept != nullptr) --kept->in_use;
    }
    KeptUse(const KeptUse&) = delete;
    KeptUse& operator=(const KeptUse&) = delete;
    KeptSetup* kept;
};

// Whether `facets` is exactly the table facets_as_read(columns, n, ...)
// makes of the host's columns (column k at columns + k n), compared in
// pieces on `threads` threads.
bool same_facets_as_read(const std::vector<Facet>& facets, const double* columns, std::size_t n,
                         const char* name, int threads);

// Bytes held by a set-up's tables (their capacities), for the host's report.
std::size_t mesh_setup_bytes(const MeshSetup& s);
std::size_t engine_setup_bytes(const EngineSetup& s);

// Frees what is kept (the set-ups themselves once no call holds them).
void release_kept_setup(KeptSetup* k);

#endif
