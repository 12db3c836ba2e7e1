// A large, CAD-like satellite with a dense antenna, built deterministically
// (same bits on every machine): a finely tiled box bus, two solar arrays on
// booms, and a parabolic reflector on a mast with a lattice of ribs and
// hoops behind it and a quadripod of feed arms holding the feed at its focus.
// Units: metres.
//
// What makes it hard for a mesh code: tens of thousands of small facets
// close together (the dish and the struts a few centimetres behind it),
// open surfaces of zero thickness (the dish, the +y array as a single sheet,
// the -y array as two coincident sheets facing apart), and many separate
// closed parts (bus, booms, mast, every strut) that touch or nearly touch.
// Closed parts are wound counter-clockwise seen from outside with every
// shared vertex computed once, so their edges match bit for bit.
#ifndef ZARN_DISH_SATELLITE_H
#define ZARN_DISH_SATELLITE_H

#include <cmath>
#include <vector>

#include "test_meshes.h"

namespace test_meshes {

// Sizes of the dish satellite; the defaults give about 105,000 facets.
struct DishSatelliteSizes {
    int bus_tiles = 24;        // squares per edge of each bus face
    int array_tiles_x = 30;    // squares across an array (x)
    int array_tiles_y = 90;    // squares along an array (y)
    int dish_rings = 100;      // rings of the reflector
    int dish_sectors = 240;    // sectors of the reflector
    int ribs = 36;             // radial ribs behind the reflector
    int rib_segments = 50;     // segments along a rib
    int hoops = 3;             // circumferential struts behind the ribs
    int strut_sides = 6;       // sides of the ribs, hoops and feed arms
};

namespace dish_detail {

constexpr double kPi = 3.14159265358979323846;

inline Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 mul(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline Vec3 crossv(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 unit(Vec3 a) {
    const double l = std::sqrt((a.x * a.x + a.y * a.y) + a.z * a.z);
    return {a.x / l, a.y / l, a.z / l};
}

// i / n of the way from lo to hi, exactly hi at the end: the same
// expression wherever a shared vertex is computed.
inline double lerp(double lo, double hi, int i, int n) {
    return i == n ? hi : lo + (hi - lo) * i / n;
}

// Facets appended from an indexed vertex table.
struct Builder {
    std::vector<Facet>* out;
    std::vector<Vec3> pts;
    int add_point(Vec3 p) {
        pts.push_back(p);
        return (int)pts.size() - 1;
    }
    void tri(int a, int b, int c) {
        out->push_back(make_facet(winding_normal(pts[a], pts[b], pts[c]), pts[a], pts[b], pts[c]));
    }
    // Quad a b c d counter-clockwise seen from the side its normal faces.
    void quad(int a, int b, int c, int d) {
        tri(a, b, c);
        tri(a, c, d);
    }
};

// Closed box [lo, hi] with every face tiled in n x n squares.
inline void tiled_box(std::vector<Facet>* out, Vec3 lo, Vec3 hi, int n) {
    Builder b{out, {}};
    // Points of the whole lattice on the surface, indexed (i, j, k).
    const int m = n + 1;
    std::vector<int> id((size_t)m * m * m, -1);
    auto at = [&](int i, int j, int k) {
        int& v = id[((size_t)i * m + j) * m + k];
        if (v < 0)
            v = b.add_point({lerp(lo.x, hi.x, i, n), lerp(lo.y, hi.y, j, n),
                             lerp(lo.z, hi.z, k, n)});
        return v;
    };
    for (int s = 0; s < n; ++s)
        for (int t = 0; t < n; ++t) {
            // x faces (quads in the y-z plane), y faces (z-x), z faces (x-y).
            b.quad(at(0, s, t), at(0, s, t + 1), at(0, s + 1, t + 1), at(0, s + 1, t));
            b.quad(at(n, s, t), at(n, s + 1, t), at(n, s + 1, t + 1), at(n, s, t + 1));
            b.quad(at(s, 0, t), at(s + 1, 0, t), at(s + 1, 0, t + 1), at(s, 0, t + 1));
            b.quad(at(s, n, t), at(s, n, t + 1), at(s + 1, n, t + 1), at(s + 1, n, t));
            b.quad(at(s, t, 0), at(s, t + 1, 0), at(s + 1, t + 1, 0), at(s + 1, t, 0));
            b.quad(at(s, t, n), at(s + 1, t, n), at(s + 1, t + 1, n), at(s, t + 1, n));
        }
}

// Closed tube of `sides` sides around a centre line through `centre`
// (rings in order) with a frame per ring: ring j is centre[j] + r (cos a
// e1[j] + sin a e2[j]), e1 x e2 along the line. `loop`: the last ring joins
// the first (no caps); otherwise both ends are capped by fans.
inline void tube(std::vector<Facet>* out, const std::vector<Vec3>& centre,
                 const std::vector<Vec3>& e1, const std::vector<Vec3>& e2, double r, int sides,
                 bool loop) {
    Builder b{out, {}};
    const int rings = (int)centre.size();
    std::vector<int> ring((size_t)rings * sides);
    for (int j = 0; j < rings; ++j)
        for (int k = 0; k < sides; ++k) {
            const double a = 2.0 * kPi * k / sides;
            ring[(size_t)j * sides + k] =
                b.add_point(add(centre[j], add(mul(r * std::cos(a), e1[j]),
                                               mul(r * std::sin(a), e2[j]))));
        }
    auto P = [&](int j, int k) { return ring[(size_t)(j % rings) * sides + k % sides]; };
    const int spans = loop ? rings : rings - 1;
    for (int j = 0; j < spans; ++j)
        for (int k = 0; k < sides; ++k) b.quad(P(j, k), P(j, k + 1), P(j + 1, k + 1), P(j + 1, k));
    if (loop) return;
    const int c0 = b.add_point(centre[0]), c1 = b.add_point(centre[(size_t)rings - 1]);
    for (int k = 0; k < sides; ++k) {
        b.tri(c0, P(0, k + 1), P(0, k));
        b.tri(c1, P(rings - 1, k), P(rings - 1, k + 1));
    }
}

// A straight tube from p0 to p1 in `segments` pieces.
inline void straight_tube(std::vector<Facet>* out, Vec3 p0, Vec3 p1, double r, int sides,
                          int segments) {
    const Vec3 d = unit(sub(p1, p0));
    // Any unit vector across the axis.
    const Vec3 seed = std::fabs(d.z) < 0.9 ? Vec3{0.0, 0.0, 1.0} : Vec3{1.0, 0.0, 0.0};
    const Vec3 e1 = unit(crossv(seed, d));
    const Vec3 e2 = crossv(d, e1);
    std::vector<Vec3> c, a, b;
    for (int j = 0; j <= segments; ++j) {
        const double t = (double)j / segments;
        c.push_back(j == segments ? p1 : add(p0, mul(t, sub(p1, p0))));
        a.push_back(e1);
        b.push_back(e2);
    }
    tube(out, c, a, b, r, sides, false);
}

// A flat array in the plane z = z0 over [x0, x1] x [y0, y1], nx x ny
// squares: one sheet facing +z, or two coincident sheets facing apart.
inline void array_panel(std::vector<Facet>* out, double x0, double x1, double y0, double y1,
                        double z0, int nx, int ny, bool two_sheets) {
    Builder b{out, {}};
    std::vector<int> id((size_t)(nx + 1) * (ny + 1));
    for (int i = 0; i <= nx; ++i)
        for (int j = 0; j <= ny; ++j)
            id[(size_t)i * (ny + 1) + j] = b.add_point({lerp(x0, x1, i, nx), lerp(y0, y1, j, ny), z0});
    auto P = [&](int i, int j) { return id[(size_t)i * (ny + 1) + j]; };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            b.quad(P(i, j), P(i + 1, j), P(i + 1, j + 1), P(i, j + 1));
            if (two_sheets) b.quad(P(i, j), P(i, j + 1), P(i + 1, j + 1), P(i + 1, j));
        }
}

}  // namespace dish_detail

inline std::vector<Facet> dish_satellite(const DishSatelliteSizes& n = DishSatelliteSizes()) {
    using namespace dish_detail;
    std::vector<Facet> out;
    // Bus: 2.0 x 1.6 x 1.6 m.
    tiled_box(&out, {-1.0, -0.8, -0.8}, {1.0, 0.8, 0.8}, n.bus_tiles);
    // Booms from the bus's +y and -y faces to the arrays' inner edges.
    straight_tube(&out, {0.0, 0.8, 0.0}, {0.0, 1.3, 0.0}, 0.04, 8, 20);
    straight_tube(&out, {0.0, -0.8, 0.0}, {0.0, -1.3, 0.0}, 0.04, 8, 20);
    // Arrays 2 x 6 m in the plane z = 0.
    array_panel(&out, -1.0, 1.0, 1.3, 7.3, 0.0, n.array_tiles_x, n.array_tiles_y, false);
    array_panel(&out, -1.0, 1.0, -7.3, -1.3, 0.0, n.array_tiles_x, n.array_tiles_y, true);

    // Mast from the bus's top to the reflector's vertex.
    const double zv = 1.3, R = 1.5, F = 1.2;  // vertex height, rim radius, focal length (m)
    straight_tube(&out, {0.0, 0.0, 0.8}, {0.0, 0.0, zv}, 0.05, 8, 10);
    auto dish_z = [&](double r) { return zv + r * r / (4.0 * F); };
    // Reflector z = zv + r^2 / (4 F), facing up (+z): an open surface.
    {
        Builder b{&out, {}};
        const int rings = n.dish_rings, sectors = n.dish_sectors;
        const int c = b.add_point({0.0, 0.0, zv});
        std::vector<int> id((size_t)rings * sectors);
        for (int i = 1; i <= rings; ++i) {
            const double r = lerp(0.0, R, i, rings);
            for (int k = 0; k < sectors; ++k) {
                const double a = 2.0 * kPi * k / sectors;
                id[(size_t)(i - 1) * sectors + k] =
                    b.add_point({r * std::cos(a), r * std::sin(a), dish_z(r)});
            }
        }
        auto P = [&](int i, int k) { return id[(size_t)(i - 1) * sectors + k % sectors]; };
        for (int k = 0; k < sectors; ++k) b.tri(c, P(1, k), P(1, k + 1));
        for (int i = 1; i < rings; ++i)
            for (int k = 0; k < sectors; ++k) b.quad(P(i, k), P(i + 1, k), P(i + 1, k + 1), P(i, k + 1));
    }
    // Radial ribs 4 cm behind the reflector, following its curve.
    for (int q = 0; q < n.ribs; ++q) {
        const double a = 2.0 * kPi * (q + 0.5) / n.ribs;
        const Vec3 radial = {std::cos(a), std::sin(a), 0.0};
        const Vec3 across = {-std::sin(a), std::cos(a), 0.0};
        std::vector<Vec3> c, e1, e2;
        for (int j = 0; j <= n.rib_segments; ++j) {
            const double r = lerp(0.1, R, j, n.rib_segments);
            c.push_back(add(mul(r, radial), {0.0, 0.0, dish_z(r) - 0.04}));
            const Vec3 d = unit(add(radial, {0.0, 0.0, r / (2.0 * F)}));
            e1.push_back(across);
            e2.push_back(crossv(d, across));
        }
        tube(&out, c, e1, e2, 0.015, n.strut_sides, false);
    }
    // Hoops 9 cm behind the reflector, below the ribs.
    for (int h = 0; h < n.hoops; ++h) {
        const double r = R * (h + 1.0) / (n.hoops + 0.2);
        const int segments = n.dish_sectors;
        std::vector<Vec3> c, e1, e2;
        for (int k = 0; k < segments; ++k) {
            const double a = 2.0 * kPi * k / segments;
            c.push_back({r * std::cos(a), r * std::sin(a), dish_z(r) - 0.09});
            // The line runs along +a: the frame (up, outward) has up x
            // outward along it.
            e1.push_back({0.0, 0.0, 1.0});
            e2.push_back({std::cos(a), std::sin(a), 0.0});
        }
        tube(&out, c, e1, e2, 0.012, n.strut_sides, true);
    }
    // Feed at the focus, held by four arms from the rim.
    const Vec3 focus = {0.0, 0.0, zv + F};
    straight_tube(&out, {0.0, 0.0, zv + F - 0.15}, {0.0, 0.0, zv + F + 0.15}, 0.1, 16, 4);
    for (int q = 0; q < 4; ++q) {
        const double a = 2.0 * kPi * (q + 0.5) / 4.0;
        const Vec3 rim = {R * std::cos(a), R * std::sin(a), dish_z(R)};
        straight_tube(&out, rim, sub(focus, mul(0.1, unit(sub(focus, rim)))), 0.02,
                      n.strut_sides, 40);
    }
    return out;
}

}  // namespace test_meshes

#endif
