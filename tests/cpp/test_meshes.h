// Closed triangulated test bodies, built in memory and written as ASCII STL.
//
// Every body is a closed surface with outward unit normals and vertices
// ordered counter-clockwise seen from outside, so (v2 - v1) x (v3 - v1)
// points out of the body. The area of each facet is computed with the same
// operands and operation order as the mesh reader, and numbers are written
// with 17 significant digits, so a mesh read back from its file equals the
// in-memory one bit for bit.
#ifndef ZARN_TEST_MESHES_H
#define ZARN_TEST_MESHES_H

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

namespace test_meshes {

struct Vec3 {
    double x, y, z;
};

// Area as the reader computes it: a = v2 - v1, b = v1 - v3, c = a x b
// (components in the order x, y, z), area = 0.5 * |c| with the squares
// summed as (x^2 + y^2) + z^2. Any other order could differ in the last bit.
inline double reader_area(const Facet& f) {
    double a[3], b[3], c[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = f.vertex2[i] - f.vertex1[i];
        b[i] = f.vertex1[i] - f.vertex3[i];
    }
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
    return 0.5 * std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
}

inline Facet make_facet(const Vec3& n, const Vec3& v1, const Vec3& v2, const Vec3& v3) {
    Facet f;
    f.normal[0] = n.x, f.normal[1] = n.y, f.normal[2] = n.z;
    f.vertex1[0] = v1.x, f.vertex1[1] = v1.y, f.vertex1[2] = v1.z;
    f.vertex2[0] = v2.x, f.vertex2[1] = v2.y, f.vertex2[2] = v2.z;
    f.vertex3[0] = v3.x, f.vertex3[1] = v3.y, f.vertex3[2] = v3.z;
    f.area = reader_area(f);
    return f;
}

// Unit normal of the triangle from its winding: (v2 - v1) x (v3 - v1),
// normalised. A degenerate triangle gives the zero vector.
inline Vec3 winding_normal(const Vec3& v1, const Vec3& v2, const Vec3& v3) {
    const Vec3 a = {v2.x - v1.x, v2.y - v1.y, v2.z - v1.z};
    const Vec3 b = {v3.x - v1.x, v3.y - v1.y, v3.z - v1.z};
    const Vec3 c = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    const double len = std::sqrt((c.x * c.x + c.y * c.y) + c.z * c.z);
    if (len == 0.0) return {0.0, 0.0, 0.0};
    return {c.x / len, c.y / len, c.z / len};
}

// Axis-aligned box [x0, x1] x [y0, y1] x [z0, z1]: two triangles per face,
// normals exactly the axis unit vectors.
inline std::vector<Facet> box(double x0, double y0, double z0, double x1, double y1,
                              double z1) {
    // Corner k has x from bit 0, y from bit 1, z from bit 2 (0 = low, 1 = high).
    Vec3 p[8];
    for (int k = 0; k < 8; ++k)
        p[k] = {(k & 1) ? x1 : x0, (k & 2) ? y1 : y0, (k & 4) ? z1 : z0};
    // Each face as a quad a, b, c, d counter-clockwise seen from outside,
    // split along the diagonal a-c.
    struct Quad {
        Vec3 n;
        int a, b, c, d;
    };
    const Quad faces[6] = {
        {{-1.0, 0.0, 0.0}, 0, 4, 6, 2},  // x = x0
        {{1.0, 0.0, 0.0}, 1, 3, 7, 5},   // x = x1
        {{0.0, -1.0, 0.0}, 0, 1, 5, 4},  // y = y0
        {{0.0, 1.0, 0.0}, 2, 6, 7, 3},   // y = y1
        {{0.0, 0.0, -1.0}, 0, 2, 3, 1},  // z = z0
        {{0.0, 0.0, 1.0}, 4, 5, 7, 6},   // z = z1
    };
    std::vector<Facet> out;
    out.reserve(12);
    for (const Quad& q : faces) {
        out.push_back(make_facet(q.n, p[q.a], p[q.b], p[q.c]));
        out.push_back(make_facet(q.n, p[q.a], p[q.c], p[q.d]));
    }
    return out;
}

// Unit cube [0, 1]^3.
inline std::vector<Facet> cube() { return box(0.0, 0.0, 0.0, 1.0, 1.0, 1.0); }

// Geodesic sphere: the regular icosahedron, each triangle split `level`
// times into four, every new vertex projected radially onto the sphere.
// Vertices shared by neighbouring triangles are computed once, so adjacent
// facets have bit-identical edge endpoints and the surface is watertight.
inline std::vector<Facet> icosphere(int level, double radius = 1.0, double cx = 0.0,
                                    double cy = 0.0, double cz = 0.0) {
    if (level < 0) throw std::invalid_argument("icosphere: level must be >= 0");
    // Directions on the unit sphere.
    std::vector<Vec3> dirs;
    auto add_dir = [&dirs](double x, double y, double z) {
        const double len = std::sqrt((x * x + y * y) + z * z);
        dirs.push_back({x / len, y / len, z / len});
        return (int)dirs.size() - 1;
    };
    // Icosahedron: the cyclic permutations of (0, +-1, +-phi).
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    add_dir(-1, phi, 0), add_dir(1, phi, 0), add_dir(-1, -phi, 0), add_dir(1, -phi, 0);
    add_dir(0, -1, phi), add_dir(0, 1, phi), add_dir(0, -1, -phi), add_dir(0, 1, -phi);
    add_dir(phi, 0, -1), add_dir(phi, 0, 1), add_dir(-phi, 0, -1), add_dir(-phi, 0, 1);
    struct Tri {
        int a, b, c;
    };
    // Counter-clockwise seen from outside.
    std::vector<Tri> tris = {
        {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
        {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
        {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
        {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1},
    };
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<int, int>, int> midpoint;
        auto mid = [&](int i, int j) {
            const std::pair<int, int> key = i < j ? std::make_pair(i, j) : std::make_pair(j, i);
            auto it = midpoint.find(key);
            if (it != midpoint.end()) return it->second;
            const Vec3 p = dirs[key.first], q = dirs[key.second];
            const int m = add_dir(p.x + q.x, p.y + q.y, p.z + q.z);
            midpoint.emplace(key, m);
            return m;
        };
        std::vector<Tri> next;
        next.reserve(tris.size() * 4);
        for (const Tri& t : tris) {
            const int ab = mid(t.a, t.b), bc = mid(t.b, t.c), ca = mid(t.c, t.a);
            next.push_back({t.a, ab, ca});
            next.push_back({t.b, bc, ab});
            next.push_back({t.c, ca, bc});
            next.push_back({ab, bc, ca});
        }
        tris.swap(next);
    }
    std::vector<Vec3> pts(dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i)
        pts[i] = {radius * dirs[i].x + cx, radius * dirs[i].y + cy, radius * dirs[i].z + cz};
    std::vector<Facet> out;
    out.reserve(tris.size());
    for (const Tri& t : tris) {
        Vec3 v1 = pts[t.a], v2 = pts[t.b], v3 = pts[t.c];
        // A negative radius would turn the winding inside out; keep it outward.
        if (radius < 0.0) std::swap(v2, v3);
        out.push_back(make_facet(winding_normal(v1, v2, v3), v1, v2, v3));
    }
    return out;
}

// A box-shaped bus of 1.0 x 0.6 x 0.6 centred at the origin with two flat
// solar panels, each a closed slab 0.8 wide (x), 1.5 long (y) and 0.02 thick
// (z), whose inner ends rest on the bus's +y and -y faces.
// An icosphere whose vertices move inwards where a hash of their position
// says so (the same vertex of every facet alike): a closed body with
// concave edges.
inline std::vector<Facet> dimpled_sphere(int level) {
    std::vector<Facet> facets = icosphere(level);
    auto dent = [](double* v) {
        const double h = std::fabs(std::sin(v[0] * 12.9898 + v[1] * 78.233 + v[2] * 37.719));
        if (h * 1e4 - std::floor(h * 1e4) < 0.2)
            for (int d = 0; d < 3; ++d) v[d] *= 0.93;
    };
    for (Facet& f : facets) {
        dent(f.vertex1), dent(f.vertex2), dent(f.vertex3);
        const Vec3 a{f.vertex1[0], f.vertex1[1], f.vertex1[2]};
        const Vec3 b{f.vertex2[0], f.vertex2[1], f.vertex2[2]};
        const Vec3 c{f.vertex3[0], f.vertex3[1], f.vertex3[2]};
        f = make_facet(winding_normal(a, b, c), a, b, c);
    }
    return facets;
}

inline std::vector<Facet> satellite() {
    std::vector<Facet> out = box(-0.5, -0.3, -0.3, 0.5, 0.3, 0.3);
    const std::vector<Facet> right = box(-0.4, 0.3, -0.01, 0.4, 1.8, 0.01);
    const std::vector<Facet> left = box(-0.4, -1.8, -0.01, 0.4, -0.3, 0.01);
    out.insert(out.end(), right.begin(), right.end());
    out.insert(out.end(), left.begin(), left.end());
    return out;
}

// Every vertex scaled by `scale` about the origin, then shifted by
// (dx, dy, dz); normals unchanged, areas recomputed as the reader would.
inline std::vector<Facet> transformed(const std::vector<Facet>& facets, double scale, double dx,
                                      double dy, double dz) {
    const double d[3] = {dx, dy, dz};
    std::vector<Facet> out = facets;
    for (Facet& f : out) {
        for (int i = 0; i < 3; ++i) {
            f.vertex1[i] = scale * f.vertex1[i] + d[i];
            f.vertex2[i] = scale * f.vertex2[i] + d[i];
            f.vertex3[i] = scale * f.vertex3[i] + d[i];
        }
        f.area = reader_area(f);
    }
    return out;
}

// ASCII STL text: a solid header, seven lines per facet, the closing line,
// each line ended by a line feed (7N + 2 line feeds in all). %.17g gives
// every double a decimal form that converts back to the same double.
inline std::string ascii_stl(const std::vector<Facet>& facets, const char* name = "zarn") {
    std::string s;
    s.reserve(facets.size() * 400 + 64);
    char line[256];
    s += "solid ";
    s += name;
    s += "\n";
    auto vec = [&](const char* lead, const double* v) {
        std::snprintf(line, sizeof line, "%s %.17g %.17g %.17g\n", lead, v[0], v[1], v[2]);
        s += line;
    };
    for (const Facet& f : facets) {
        vec("facet normal", f.normal);
        s += "  outer loop\n";
        vec("    vertex", f.vertex1);
        vec("    vertex", f.vertex2);
        vec("    vertex", f.vertex3);
        s += "  endloop\n";
        s += "endfacet\n";
    }
    s += "endsolid ";
    s += name;
    s += "\n";
    return s;
}

inline void write_ascii_stl(const std::string& path, const std::vector<Facet>& facets) {
    const std::string text = ascii_stl(facets);
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot open " + path + " for writing");
    const size_t written = std::fwrite(text.data(), 1, text.size(), fp);
    const int closed = std::fclose(fp);
    if (written != text.size() || closed != 0)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace test_meshes

#endif
