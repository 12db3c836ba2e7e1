// libFuzzer target: arbitrary bytes as a mesh file of any format, through
// the format readers (ASCII and binary STL, OBJ, PLY, gzip) and the checks
// that follow a read (normals, topology, and for small tables the grid
// load). A MeshFormatError is the expected outcome of hostile input;
// anything else that escapes, and every sanitizer report, is a finding.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "mesh_checks.h"
#include "mesh_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MeshTable t;
    try {
        t = parse_mesh_bytes(bytes);
    } catch (const MeshFormatError&) {
        return 0;
    }
    const std::size_t n = t.facets();
    if (n == 0 || n > 100000) return 0;
    std::vector<Facet> facets(n, Facet{});
    for (std::size_t f = 0; f < n; ++f) std::memcpy(&facets[f], &t.values[12 * f], 12 * sizeof(double));
    check_normals(facets.data(), (int)n, 1e-4, 1e-3);
    check_topology(facets.data(), (int)n);
    if (n <= 2000) {
        try {
            grid_load(facets.data(), (int)n);
        } catch (const ZarnFatal&) {
        }
    }
    return 0;
}
