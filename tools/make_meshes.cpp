// Writes the package's example meshes as ASCII STL.
//
//   make_meshes [DIR]           cube.stl, sphere.stl, satellite.stl into DIR
//                               (default inst/extdata)
//   make_meshes LEVEL PATH [RADIUS]
//                               one icosphere of 20 * 4^LEVEL facets to PATH
//   make_meshes dish PATH       the ~105,000-facet satellite with a dense
//                               antenna (tests/cpp/dish_satellite.h) to PATH
//
// Build from the repository root:
//   g++ -std=c++17 -O2 -ffp-contract=off -Isrc -Itests/cpp tools/make_meshes.cpp -o make_meshes
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "dish_satellite.h"
#include "test_meshes.h"

namespace {

void write(const std::string& path, const std::vector<Facet>& facets) {
    test_meshes::write_ascii_stl(path, facets);
    std::printf("%s: %zu facets\n", path.c_str(), facets.size());
}

int usage() {
    std::fprintf(stderr,
                 "usage: make_meshes [DIR]\n       make_meshes LEVEL PATH [RADIUS]\n"
                 "       make_meshes dish PATH\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc <= 2) {
            const std::string dir = argc == 2 ? argv[1] : "inst/extdata";
            write(dir + "/cube.stl", test_meshes::cube());
            write(dir + "/sphere.stl", test_meshes::icosphere(4));
            write(dir + "/satellite.stl", test_meshes::satellite());
            return 0;
        }
        if (argc > 4) return usage();
        if (std::string(argv[1]) == "dish") {
            if (argc != 3) return usage();
            write(argv[2], test_meshes::dish_satellite());
            return 0;
        }
        char* end = nullptr;
        const long level = std::strtol(argv[1], &end, 10);
        // Level 8 already has 1.3 million facets.
        if (*end != '\0' || level < 0 || level > 8) return usage();
        double radius = 1.0;
        if (argc == 4) {
            radius = std::strtod(argv[3], &end);
            if (*end != '\0' || !(radius > 0.0)) return usage();
        }
        write(argv[2], test_meshes::icosphere((int)level, radius));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_meshes: %s\n", e.what());
        return 1;
    }
}
