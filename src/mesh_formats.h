// Readers of the mesh files that CAD exporters, modellers and panel-method
// tools write: ASCII and binary STL, Wavefront OBJ and PLY (ASCII, binary
// little and big endian), each optionally gzip-compressed. The format is
// taken from the content, never from the name. Every reader returns the same
// facet table: triangles in file order (polygons fanned from their first
// vertex), the normal each facet gives (zero where the format gives none),
// and the part (STL solid, OBJ group or object) each facet belongs to.
//
// A file is streamed through one heap buffer; what a reader keeps grows with
// the facets it finds, not with the bytes it is given, so a file of blank
// lines or of zero bytes costs no more than reading it.
#ifndef ZARN_MESH_FORMATS_H
#define ZARN_MESH_FORMATS_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

struct MeshTable {
    // 12 doubles per facet: normal, vertex 1, vertex 2, vertex 3.
    std::vector<double> values;
    std::vector<int> part;                // 0-based part of each facet
    std::vector<std::string> part_names;  // one per part
    std::string format;                   // "stl", "binary stl", "obj", "ply"
    std::string encoding;                 // for PLY: ascii, binary_little_endian, ...
    bool gzip = false;
    bool has_normals = false;             // the format gives facet normals
    std::vector<std::string> warnings;    // what was read but not as written

    std::size_t facets() const { return values.size() / 12; }
};

// A file that no reader takes, with the reason and where (line or byte).
struct MeshFormatError : std::runtime_error {
    explicit MeshFormatError(const std::string& m) : std::runtime_error(m) {}
};

// Reads the regular file at `path`. Throws MeshFormatError for a file that
// is not a mesh (the message says what it is and where it fails), ZarnFatal
// for a path that is not a regular file.
MeshTable read_mesh_table(const char* path);

// The same readers on bytes held in memory.
MeshTable parse_mesh_bytes(const std::string& bytes);

#endif
