// Surface maps of the second engine: per facet and per row, the hits, the
// momentum and the kinetic energy the gas gives to the facet, and from them
// the pressure, shear and energy-flux coefficients and the number flux per
// unit area, each with its Monte Carlo standard error.
//
// Accumulation. Each thread keeps, for the block it runs, one entry per
// facet the block's molecules hit (in the order first hit), reached through
// a per-facet slot index; a molecule's hits on a facet are added up first,
// so that the entry gathers the sums and the sums of squares of each
// molecule's contribution (each molecule's history is one independent draw,
// as for the engine's own standard errors). A finished block's entries are
// kept aside and added to its row's tallies when the engine folds that
// block into the row's sums: in block order, so the tallies are the same
// bits whatever the thread count or the split of rows over calls, and a
// block the engine leaves out under a precision target is left out here
// too. A thread finds its own state through a thread-local cache keyed by
// the call (the engine's workers are not always OpenMP threads). Working
// memory: 4 bytes per facet per thread (the slot index), plus
// sizeof(SurfaceEntry) = 136 bytes per facet hit in a block in flight; the
// tallies are kSurfaceRaw doubles (88 bytes) per facet per row of the call.
#ifndef ZARN_ENGINE_SURFACE_H
#define ZARN_ENGINE_SURFACE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"

// The tallies of one facet for one row: sums over molecules of each
// molecule's hits, momentum given to the facet (mesh axes; kg m/s per real
// molecule's mass as the engine reports it) and kinetic energy given to it
// (J, incident minus re-emitted); and the sums of squares of its hits, its
// momentum along the facet's gas-side normal, its tangential momentum in
// the facet's frame (t1 t1, t1 t2, t2 t2) and its energy.
enum SurfaceRaw {
    kRawHits = 0, kRawPx, kRawPy, kRawPz, kRawEnergy,
    kRawHits2, kRawNormal2, kRawT11, kRawT12, kRawT22, kRawEnergy2,
    kSurfaceRaw
};

// Values per facet and row, in this order (see engine_surface_values).
enum SurfaceValue {
    kSurfHits = 0,         // test-particle hits
    kSurfCD,               // the facet's share of CD
    kSurfCX, kSurfCY, kSurfCZ,  // its force over q A_ref, mesh axes
    kSurfCp, kSurfCpSe,    // normal momentum flux into the facet over q
    kSurfCf, kSurfCfSe,    // magnitude of the tangential momentum flux over q
    kSurfCfX, kSurfCfY, kSurfCfZ,  // the tangential momentum flux over q, mesh axes
    kSurfCh, kSurfChSe,    // kinetic energy flux into the facet over 1/2 rho U^3
    kSurfFlux, kSurfFluxSe,  // molecules hitting per unit area and second, 1/m^2/s
    kSurfaceValues
};

// One facet hit in a block.
struct SurfaceEntry {
    int facet;
    int molecule;      // serial in the block of the molecule whose hits `cur` holds
    double cur[5];     // that molecule's hits, momentum x y z, energy
    double sum[5];
    double square[6];  // as kRawHits2 .. kRawEnergy2
};

struct SurfaceThread {
    std::vector<int> slot;  // per facet: its entry in `entries`, or -1
    std::vector<SurfaceEntry> entries;
    std::vector<int> touched;  // entries the current molecule has hit
    int molecule = 0;
};

// The tallies of a call.
struct SurfaceTally {
    int rows = 0, facets = 0;
    // Per facet: the unit normal of the side the gas reaches (the stored
    // normal, reversed on a closed part wound inwards), and two unit
    // tangents completing a right-handed frame; 9 doubles a facet.
    std::vector<double> frame;
    std::vector<double> raw;  // rows x facets x kSurfaceRaw
    std::uint64_t serial = 0;  // this call's, see thread_state
    std::vector<std::unique_ptr<SurfaceThread>> threads;  // one per thread that ran a block
    // Finished blocks not yet folded, by row.
    std::vector<std::map<long, std::vector<SurfaceEntry>>> pending;
    std::vector<char> row_done;
    std::vector<std::vector<SurfaceEntry>> spare;  // emptied buffers for later blocks
    std::mutex mutex;
};

// Prepares the tallies of `rows` rows on `setup` for up to `threads`
// threads, and the hook that fills them. Throws ZarnFatal when the tallies
// would not fit in memory.
void init_surface_tally(SurfaceTally* tally, const EngineSetup& setup, int rows, int threads);
EngineHitHook surface_hook(SurfaceTally* tally);

// The kSurfaceValues values of every facet of row `index` (facet-major:
// out[kSurfaceValues * f + v]) from its tallies and its result.
void engine_surface_values(const SurfaceTally& tally, const EngineSetup& setup, int index,
                           const EngineRow& row, const EngineResult& result, double* out);

// A whole call with surface maps: like run_engine_file, and `values` gets
// rows x facets x kSurfaceValues (row-major by row, then facet).
int run_engine_surface_file(const char* mesh_file, const EngineRequest& request, int m,
                            const EngineRow* rows, EngineResult* out, int threads,
                            std::string* message, std::vector<double>* values);

// The same on a set-up at hand.
int run_engine_surface(const EngineSetup& setup, const EngineRequest& request, int m,
                       const EngineRow* rows, EngineResult* out, int threads,
                       std::string* message, std::vector<double>* values);

#endif
