// The copy of a mesh that the samples of one call read: the facet table
// written once in the ASCII layout the library's reader takes, every value
// with the shortest digits that read back as the same double.
//
// The copy has no name in any directory while the batch runs: it is made in
// memory (memfd), or else created unnamed in the temporary directory (or
// unlinked at once), and stays open; the samples open it again through the
// process's descriptor table. So a batch reads one body
// from its first row to its last whatever happens to the user's file, and
// nothing is left behind however the process ends, SIGTERM and SIGKILL
// included.
#ifndef ZARN_MESH_SNAPSHOT_H
#define ZARN_MESH_SNAPSHOT_H

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "mesh.h"

struct MeshSnapshot {
    int fd = -1;
    std::string path;    // what the library opens
    bool named = false;  // the copy has a name that the caller must remove
};

// The canonical text of the facets (normal and vertices; areas are the
// reader's own).
std::string canonical_stl(const Facet* facets, int n);

// The facet table that the library's reader makes of the canonical copy of
// `n` facets given column by column (normal x, y, z, then the vertices';
// column k starts at columns + k * n): the values themselves, since the
// copy writes each with the shortest digits that the reader's correctly
// rounded conversion turns back into the same double, and the areas as the
// reader computes them. Where that argument does not hold (a value that is
// not a finite number, whose text reads back as another bit pattern, or a
// rounding mode other than to nearest on the calling thread), the copy
// itself is made and read by the reader in memory. `name` names the mesh
// in the reader's messages. `threads`: threads a large table may be taken
// on (the same facets on any number).
std::vector<Facet> facets_as_read(const double* columns, std::size_t n, const char* name,
                                  int threads = 1);

// The pieces facets_as_read takes a table of `n` facets in on `threads`
// threads (one piece below 16,384 facets or on one thread).
int facet_table_pieces(std::size_t n, int threads);

// Facet f's twelve values (normal, then the vertices) copied from the
// columns into its record as they are; false when one of them is not a
// finite number.
inline bool take_facet_record(const double* columns, std::size_t n, std::size_t f, Facet* t) {
    double* record = &t->normal[0];
    bool finite = true;
    for (int c = 0; c < 12; ++c) {
        const double v = columns[(std::size_t)c * n + f];
        finite = finite && std::isfinite(v);
        record[c] = v;
    }
    return finite;
}

// Writes the facets into a new copy in `dir`. Throws ZarnFatal naming the
// directory and the cause when the copy cannot be written whole.
MeshSnapshot write_mesh_snapshot(const Facet* facets, int n, const std::string& dir);

// The same for text already in that layout.
MeshSnapshot write_snapshot_text(const std::string& text, const std::string& dir);

// Closes the copy (and removes it when it has a name).
void close_mesh_snapshot(MeshSnapshot* s);

#endif
