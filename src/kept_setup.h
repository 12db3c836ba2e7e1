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

// What the host's layer checked of its table against a kept set-up's before
// a call: the table's mark (the cheap sums the host compares with the mark it
// holds to tell whether its checks still describe the table) and the rows
// whose normal is 0 0 0, both as the host's own scan gives them, worked out
// from the host's columns when they were first found to be the kept table
// (they depend on those values only); and the last such check, which the
// call's batches take in place of comparing the table again (kept_check_holds).
struct KeptMark {
    bool known = false;  // also: the kept areas are the reader's of the kept values
    double mark[2] = {0.0, 0.0};
    std::vector<int> zero_normal;  // 0-based rows
};

struct KeptCheck {
    const void* setup = nullptr;  // the set-up whose table the columns were
    const double* columns = nullptr;
    std::size_t n = 0;
    double ticket = 0.0;  // the check's number, 0 for none
};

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
    // The surface of its convex hull, built by the first call with births
    // on the hull and kept with it (null until then).
    std::shared_ptr<const HullSurface> engine_hull;
    double engine_particles = 0.0;
    double engine_planned = 0.0;
    long engine_builds = 0;
    long engine_reuses = 0;

    // The marks of the kept tables and the last check (see KeptMark).
    KeptMark library_mark, engine_mark;
    KeptCheck checked;
    double checks = 0.0;  // checks made so far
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

// The same comparison where it needs no copy of the table: 1 when the
// host's columns are, bit for bit, the kept table's values and the kept
// areas are those the reader computes of them, 0 when they differ, -1 when
// it cannot tell without the copy (a value that is not a finite number, a
// rounding mode other than to nearest); same_facets_as_read then makes it.
// `areas_known`: an earlier comparison of the same kept table found its
// areas to be the reader's of its values (rounding to nearest), so equal
// values give equal areas and only the values are compared.
int same_facets_directly(const std::vector<Facet>& facets, const double* columns, std::size_t n,
                         int threads, bool areas_known = false);

// Whether the host's columns, handed to a batch with `ticket`, are those
// the last check (KeptSetup::checked) found to be the table of `setup`: the
// same check, the same set-up, the same columns at the same address. Within
// one call of the host its table cannot change in between (it holds the
// table while the call runs, and the host's tables change by copy).
bool kept_check_holds(const KeptSetup& k, const void* setup, const double* columns,
                      std::size_t n, double ticket);

// Bytes held by a set-up's tables (their capacities), for the host's report.
std::size_t mesh_setup_bytes(const MeshSetup& s);
std::size_t engine_setup_bytes(const EngineSetup& s);
std::size_t hull_surface_bytes(const HullSurface& s);

// Frees what is kept (the set-ups themselves once no call holds them).
void release_kept_setup(KeptSetup* k);

#endif
