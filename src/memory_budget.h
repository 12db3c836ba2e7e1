// Memory budget of one running sample.
//
// A sample's set-up allocates in proportion to the facet count (the facet
// table, the cell lists, the projected-area tables) and to the cells of its
// grid. A mesh file whose line count promises tens of millions of facets, or
// a mesh whose facets crowd the area bins, could otherwise ask for more than
// the machine has and end in the kernel's out-of-memory killer (which takes
// the whole R session with it) or a swap storm. The driver therefore works
// out, before it allocates, the least that the set-up will need and stops
// with a fatal condition that says how much that is when it exceeds the
// sample's share of the machine's memory; tables that grow while they are
// filled check their size against the same share.
//
// The share: three quarters of the memory the process can have (the
// physical memory, or the control group's limit when that is lower), divided
// by the number of threads of the team that runs samples side by side.
#ifndef ZARN_MEMORY_BUDGET_H
#define ZARN_MEMORY_BUDGET_H

#include <omp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatal.h"
#include "grid.h"

namespace zarn_memory {

const double kMiB = 1048576.0;

// Memory limit of the process's control group (cgroup v2 memory.max, or the
// v1 limit), or 0 when there is none or it cannot be read.
inline std::uint64_t cgroup_limit_bytes() {
    const char* const files[] = {"/sys/fs/cgroup/memory.max",
                                 "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
    for (const char* name : files) {
        std::FILE* fp = std::fopen(name, "r");
        if (fp == nullptr) continue;
        unsigned long long v = 0;
        const int got = std::fscanf(fp, "%llu", &v);  // "max" reads as no limit
        std::fclose(fp);
        if (got == 1 && v > 0) return v;
    }
    return 0;
}

// Bytes the process can have: physical memory, capped by a control group.
inline std::uint64_t machine_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    std::uint64_t total = (pages > 0 && page > 0) ? (std::uint64_t)pages * (std::uint64_t)page
                                                  : (std::uint64_t)1 << 32;
    const std::uint64_t limit = cgroup_limit_bytes();
    if (limit > 0 && limit < total) total = limit;
    return total;
}

// A sample's share, for a team of `threads` samples running at once.
inline std::uint64_t sample_budget_bytes(int threads) {
    if (threads < 1) threads = 1;
    return machine_bytes() / 4 * 3 / (std::uint64_t)threads;
}

// Size of the team of the calling thread when that team is not the
// runtime's (the threads a forked process starts itself); 0 otherwise.
inline thread_local int own_team_threads = 0;

// The share of a sample run by the calling thread: the team it belongs to
// runs one sample per thread (1 outside a parallel region).
inline std::uint64_t current_sample_budget_bytes() {
    return sample_budget_bytes(own_team_threads > 0 ? own_team_threads : omp_get_num_threads());
}

// Least peak of the set-up of a sample of `num_facets` facets on a grid of
// `num_cells` cells: what stays for the particle loop (facet table and the
// facets' re-emission frames, candidate array and gather marks, the cells
// with their list offsets and the three stage-1 entries of every facet), plus the larger of the two transient
// phases, the facet-to-cell scratch (vertex cells and per-cell counters) and
// the projected-area tables (projected facets, initial node tables, raster
// and bins). Entries that depend on the geometry (edge samples of stage 2,
// bin nodes beyond the initial table) come on top and are checked as they
// grow. Computed in doubles: no count can overflow.
inline double setup_bytes(double num_facets, double num_cells) {
    const double N = num_facets < 0 ? 0 : num_facets;
    const double C = num_cells < 0 ? 0 : num_cells;
    const double kept = N * sizeof(Facet) +                // facet table
                        N * 6 * sizeof(double) +           // frames: two tangents
                        N * 2 * sizeof(int) +              // candidates, gather marks
                        N * 3 * sizeof(int) +              // stage-1 entries
                        C * (sizeof(GridCell) + sizeof(int));  // cells, list offsets
    const double sort_scratch = N * 12 * sizeof(int) +                // vertex cells, indices
                                C * 4 * sizeof(int);                   // counts, stamps, offsets
    const double area_tables = N * 12 * sizeof(double) +              // projected facets
                               double(kAreaInitialNodes) * 2 * sizeof(int) +  // initial nodes
                               double(kAreaRaster) * (2 * sizeof(double) + sizeof(int)) +  // raster
                               double(kAreaBins) * kAreaBins * sizeof(int);  // bin heads
    return kept + (sort_scratch > area_tables ? sort_scratch : area_tables);
}

// Throws ZarnFatal when `need` bytes exceed `budget`; `what` names the thing
// that is too large.
inline void check_bytes(const std::string& what, double need, std::uint64_t budget) {
    if (need <= (double)budget) return;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s would need at least %.1f MiB of memory, more than the %.1f MiB "
                  "available to one sample\n",
                  what.c_str(), need / kMiB, (double)budget / kMiB);
    throw ZarnFatal(text);
}

// The set-up check of a sample, once the facet count (and, if known, the
// cell count; the least grid has 8 cells) is known.
inline void check_setup(const char* mesh_file, long long num_facets, long long num_cells,
                        std::uint64_t budget) {
    check_bytes(std::string("The mesh in ") + mesh_file + " (" + std::to_string(num_facets) +
                    " facets, " + std::to_string(num_cells) + " cells)",
                setup_bytes((double)num_facets, (double)num_cells), budget);
}

}  // namespace zarn_memory

#endif
