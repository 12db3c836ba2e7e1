// Convex hull: the exact orientation predicates against integer arithmetic,
// and the hull of solids, clouds and degenerate inputs checked for what
// makes it the convex hull: a closed, consistently wound surface whose
// vertices are input points, with every input point inside or on every
// facet's plane by the exact predicate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "hull.h"
#include "hull_predicates.h"
#include "test_meshes.h"

namespace {

const double kPi = 3.14159265358979323846;

// Lattice coordinates k * 2^-30 with |k| < 2^40: exact doubles whose scaled
// differences are integers, so determinants can be computed exactly in
// 128-bit integers.
const double kUnit = 1.0 / 1073741824.0;  // 2^-30

int exact_orient3d(const int64_t* a, const int64_t* b, const int64_t* c, const int64_t* d) {
    typedef __int128 I;
    const I adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
    const I bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
    const I cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
    const I det = adx * (bdy * cdz - bdz * cdy) + bdx * (cdy * adz - cdz * ady) +
                  cdx * (ady * bdz - adz * bdy);
    return (det > 0) - (det < 0);
}

int exact_orient2d(const int64_t* a, const int64_t* b, const int64_t* c) {
    typedef __int128 I;
    const I det = (I)(a[0] - c[0]) * (b[1] - c[1]) - (I)(a[1] - c[1]) * (b[0] - c[0]);
    return (det > 0) - (det < 0);
}

int naive_sign(double x) { return (x > 0.0) - (x < 0.0); }

TEST(HullPredicates, SignConventionOfATriangleSeenFromAbove) {
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
    const double below[3] = {0.2, 0.2, -1}, above[3] = {0.2, 0.2, 1}, on[3] = {5, -3, 0};
    EXPECT_EQ(orient3d_sign(a, b, c, below), 1);
    EXPECT_EQ(orient3d_sign(a, b, c, above), -1);
    EXPECT_EQ(orient3d_sign(a, b, c, on), 0);
    EXPECT_EQ(orient2d_sign(a, b, c, 0, 1), 1);
    EXPECT_EQ(orient2d_sign(a, c, b, 0, 1), -1);
    const double p[3] = {1, 2, 3}, q[3] = {3, 6, 9}, r[3] = {-1, -2, -3}, s[3] = {-1, -2, -2.5};
    EXPECT_TRUE(points_collinear(p, q, r));
    EXPECT_FALSE(points_collinear(p, q, s));
}

// Nearly and exactly coplanar quadruples (the fourth point a lattice
// combination of the other three, moved by at most one lattice step): the
// plain double determinant gets many signs wrong, the predicate none.
TEST(HullPredicates, ExactOnNearlyDegenerateLatticePoints) {
    std::mt19937_64 gen(12345);
    std::uniform_int_distribution<int64_t> big(-(int64_t(1) << 37), int64_t(1) << 37);
    std::uniform_int_distribution<int> small(-1, 1), step(-1, 2);
    int naive_wrong3 = 0, zeros3 = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        int64_t k[4][3];
        for (int v = 0; v < 3; ++v)
            for (int c = 0; c < 3; ++c) k[v][c] = big(gen);
        const int i = step(gen), j = step(gen);
        for (int c = 0; c < 3; ++c)
            k[3][c] = k[0][c] + i * (k[1][c] - k[0][c]) + j * (k[2][c] - k[0][c]) + small(gen);
        double p[4][3];
        for (int v = 0; v < 4; ++v)
            for (int c = 0; c < 3; ++c) p[v][c] = (double)k[v][c] * kUnit;
        const int want3 = exact_orient3d(k[0], k[1], k[2], k[3]);
        ASSERT_EQ(orient3d_sign(p[0], p[1], p[2], p[3]), want3) << "trial " << trial;
        if (naive_sign(orient3d_approx(p[0], p[1], p[2], p[3])) != want3) ++naive_wrong3;
        zeros3 += want3 == 0;
    }
    // The cases reach the exact path: without it these would fail.
    EXPECT_GT(zeros3, 100);
    EXPECT_GT(naive_wrong3, 100);
}

// The classic failure of a plain 2-D orientation: a 64 x 64 grid of points
// one unit in the last place apart near (0.5, 0.5), against the line through
// (12, 12) and (24, 24). In units of 2^-53 every coordinate is an integer.
TEST(HullPredicates, Orient2dNearALineThroughDistantPoints) {
    const double ulp = 1.0 / 9007199254740992.0;  // 2^-53
    const int64_t half = int64_t(1) << 52;
    const int64_t b[2] = {12 * (half * 2), 12 * (half * 2)},
                  c[2] = {24 * (half * 2), 24 * (half * 2)};
    const double bd[3] = {12, 12, 0}, cd[3] = {24, 24, 0};
    int naive_wrong = 0, each_sign[3] = {0, 0, 0};
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) {
            const int64_t a[2] = {half + i, half + j};
            const double ad[3] = {0.5 + i * ulp, 0.5 + j * ulp, 0};
            const int want = exact_orient2d(a, b, c);
            ASSERT_EQ(orient2d_sign(ad, bd, cd, 0, 1), want) << i << " " << j;
            const double naive =
                (ad[0] - cd[0]) * (bd[1] - cd[1]) - (ad[1] - cd[1]) * (bd[0] - cd[0]);
            naive_wrong += naive_sign(naive) != want;
            ++each_sign[want + 1];
        }
    EXPECT_GT(naive_wrong, 100);
    EXPECT_GT(each_sign[0], 0);
    EXPECT_GT(each_sign[1], 0);
    EXPECT_GT(each_sign[2], 0);
}

TEST(HullPredicates, CoordinateRange) {
    EXPECT_TRUE(hull_coordinate_in_range(0.0));
    EXPECT_TRUE(hull_coordinate_in_range(-0.0));
    EXPECT_TRUE(hull_coordinate_in_range(-1e60));
    EXPECT_TRUE(hull_coordinate_in_range(1e-60));
    EXPECT_FALSE(hull_coordinate_in_range(1e-61));
    EXPECT_FALSE(hull_coordinate_in_range(2e60));
    EXPECT_FALSE(hull_coordinate_in_range(NAN));
    EXPECT_FALSE(hull_coordinate_in_range(INFINITY));
}

typedef std::vector<double> Points;  // x, y, z triples

void add_point(Points& pts, double x, double y, double z) {
    pts.push_back(x), pts.push_back(y), pts.push_back(z);
}

Points mesh_points(const std::vector<Facet>& mesh) {
    Points pts;
    for (const Facet& f : mesh)
        for (const double* v : {f.vertex1, f.vertex2, f.vertex3})
            add_point(pts, v[0], v[1], v[2]);
    return pts;
}

// Everything that makes `hull` the convex hull of `pts`: a closed surface,
// each edge met once in each direction (so consistently wound), of genus 0
// (Euler characteristic 2), every corner an input point, facets of positive
// area with the normal of their winding, and no input point strictly outside
// any facet's plane.
void expect_convex_hull(const ConvexHull& hull, const Points& pts) {
    ASSERT_TRUE(hull.solid) << hull.message;
    ASSERT_GE(hull.facets.size(), 4u);
    typedef std::array<double, 3> P;
    std::map<P, int> corner;
    std::map<std::pair<int, int>, int> directed;
    for (const HullFacet& f : hull.facets) {
        int id[3];
        for (int k = 0; k < 3; ++k) {
            const P p = {f.vertex[k][0], f.vertex[k][1], f.vertex[k][2]};
            auto it = corner.emplace(p, (int)corner.size()).first;
            id[k] = it->second;
        }
        for (int k = 0; k < 3; ++k) ++directed[{id[k], id[(k + 1) % 3]}];
        EXPECT_GT(f.area, 0.0);
        // Area and normal of the winding, to rounding at the scale of the
        // edges (a sliver's plain cross product is all rounding).
        const double e1[3] = {f.vertex[1][0] - f.vertex[0][0], f.vertex[1][1] - f.vertex[0][1],
                              f.vertex[1][2] - f.vertex[0][2]};
        const double e2[3] = {f.vertex[2][0] - f.vertex[0][0], f.vertex[2][1] - f.vertex[0][1],
                              f.vertex[2][2] - f.vertex[0][2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double scale = std::sqrt((e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) *
                                       (e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]));
        EXPECT_NEAR(f.area, 0.5 * len, 1e-14 * scale);
        const double unit =
            f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] + f.normal[2] * f.normal[2];
        EXPECT_NEAR(unit, 1.0, 1e-15);
        if (len > 1e-6 * scale) {
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(f.normal[c], n[c] / len, 1e-9);
        }
    }
    for (const auto& e : directed) {
        ASSERT_EQ(e.second, 1) << "edge used twice in one direction";
        auto back = directed.find({e.first.second, e.first.first});
        ASSERT_TRUE(back != directed.end()) << "open edge";
    }
    // The normal points out: a step along it from a corner leaves the
    // facet's plane on the outer side, by the exact test.
    const double extent = std::sqrt(hull.area);
    for (const HullFacet& f : hull.facets) {
        double p[3];
        for (int k = 0; k < 3; ++k) p[k] = f.vertex[0][k] + 1e-3 * extent * f.normal[k];
        EXPECT_EQ(orient3d_sign(f.vertex[0], f.vertex[1], f.vertex[2], p), -1)
            << "normal points in";
    }
    const long V = (long)corner.size(), E = (long)directed.size() / 2,
               F = (long)hull.facets.size();
    EXPECT_EQ(V - E + F, 2);
    EXPECT_EQ(hull.num_vertices, V);
    std::map<P, int> input;
    for (size_t i = 0; i < pts.size(); i += 3)
        input[{pts[i] + 0.0, pts[i + 1] + 0.0, pts[i + 2] + 0.0}] = 1;
    for (const auto& c : corner)
        EXPECT_TRUE(input.count(c.first)) << "corner not an input point";
    for (const HullFacet& f : hull.facets)
        for (size_t i = 0; i < pts.size(); i += 3)
            ASSERT_GE(orient3d_sign(f.vertex[0], f.vertex[1], f.vertex[2], &pts[i]), 0)
                << "point " << i / 3 << " outside the hull";
    double area = 0.0;
    for (const HullFacet& f : hull.facets) area += f.area;
    EXPECT_NEAR(hull.area, area, 1e-12 * area);
    EXPECT_GT(hull.volume, 0.0);
}

TEST(ConvexHull, Cube) {
    const Points pts = mesh_points(test_meshes::cube());
    const ConvexHull hull = build_convex_hull(pts.data(), pts.size() / 3);
    expect_convex_hull(hull, pts);
    EXPECT_EQ(hull.num_vertices, 8);
    EXPECT_EQ(hull.facets.size(), 12u);
    EXPECT_NEAR(hull.area, 6.0, 1e-14);
    EXPECT_NEAR(hull.volume, 1.0, 1e-14);
    // Each facet's normal is exactly an axis direction.
    for (const HullFacet& f : hull.facets) {
        int unit = 0;
        for (int c = 0; c < 3; ++c) unit += std::fabs(f.normal[c]) == 1.0;
        EXPECT_EQ(unit, 1);
    }
}

// Coplanar points on every face, on edges, duplicates and interior points:
// only the eight corners make the hull.
TEST(ConvexHull, BoxWithCoplanarDuplicateAndInteriorPoints) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double lo[3] = {-0.5, -0.3, -0.2}, hi[3] = {0.5, 0.3, 0.2};
    Points pts;
    for (int k = 0; k < 8; ++k)
        for (int copy = 0; copy < 3; ++copy)
            add_point(pts, (k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1],
                      (k & 4) ? hi[2] : lo[2]);
    for (int n = 0; n < 3000; ++n) {
        double p[3];
        // Clamped: lo + (hi - lo) u can round beyond hi.
        for (int c = 0; c < 3; ++c) p[c] = std::min(hi[c], lo[c] + (hi[c] - lo[c]) * u(gen));
        // Put two thirds of them exactly on a face (and some on an edge).
        const int face = n % 9;
        if (face < 6) p[face / 2] = (face & 1) ? hi[face / 2] : lo[face / 2];
        if (face == 6) p[0] = hi[0], p[1] = lo[1];
        add_point(pts, p[0], p[1], p[2]);
    }
    const ConvexHull hull = build_convex_hull(pts.data(), pts.size() / 3);
    expect_convex_hull(hull, pts);
    // Corners, and possibly points on an edge or face that were corners
    // before the rest came: every facet lies flat in a face of the box.
    EXPECT_GE(hull.num_vertices, 8);
    for (const HullFacet& f : hull.facets) {
        int unit = 0;
        for (int c = 0; c < 3; ++c) unit += std::fabs(f.normal[c]) == 1.0;
        EXPECT_EQ(unit, 1);
    }
    EXPECT_NEAR(hull.area, 2 * (1.0 * 0.6 + 0.6 * 0.4 + 1.0 * 0.4), 1e-14);
    EXPECT_NEAR(hull.volume, 1.0 * 0.6 * 0.4, 1e-14);
}

// A millimetre cube 1e8 units from the origin, with points on its faces:
// the plain determinants there are all rounding, the exact ones are not.
TEST(ConvexHull, SmallBodyFarFromTheOrigin) {
    const std::vector<Facet> mesh =
        test_meshes::transformed(test_meshes::cube(), 1e-3, 1e8, -2e8, 5e7);
    Points pts = mesh_points(mesh);
    double lo[3], hi[3];
    for (int c = 0; c < 3; ++c) lo[c] = hi[c] = pts[(size_t)c];
    for (size_t i = 0; i < pts.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], pts[i]);
        hi[i % 3] = std::max(hi[i % 3], pts[i]);
    }
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int n = 0; n < 600; ++n) {
        double p[3];
        for (int c = 0; c < 3; ++c) p[c] = std::min(hi[c], lo[c] + (hi[c] - lo[c]) * u(gen));
        p[(n / 2) % 3] = (n & 1) ? hi[(n / 2) % 3] : lo[(n / 2) % 3];
        add_point(pts, p[0], p[1], p[2]);
    }
    const ConvexHull hull = build_convex_hull(pts.data(), pts.size() / 3);
    expect_convex_hull(hull, pts);
    double area = 0.0;
    for (int c = 0; c < 3; ++c)
        area += 2.0 * (hi[(c + 1) % 3] - lo[(c + 1) % 3]) * (hi[(c + 2) % 3] - lo[(c + 2) % 3]);
    EXPECT_NEAR(hull.area, area, 1e-9 * area);
    for (const HullFacet& f : hull.facets) {
        int unit = 0;
        for (int c = 0; c < 3; ++c) unit += std::fabs(f.normal[c]) == 1.0;
        EXPECT_EQ(unit, 1);
    }
}

// Lattice points of the octahedron |x| + |y| + |z| <= 4: many points on its
// tilted faces, which only the exact test keeps off the hull.
TEST(ConvexHull, OctahedronWithLatticePointsOnTiltedFaces) {
    Points pts;
    for (int x = -4; x <= 4; ++x)
        for (int y = -4; y <= 4; ++y)
            for (int z = -4; z <= 4; ++z)
                if (std::abs(x) + std::abs(y) + std::abs(z) <= 4)
                    add_point(pts, 0.1 * x, 0.1 * y, 0.1 * z);
    const ConvexHull hull = build_convex_hull(pts.data(), pts.size() / 3);
    expect_convex_hull(hull, pts);
    // 0.1 * k is not exact, so points of a face need not be coplanar with
    // its corners in doubles; on the exact lattice they are.
    Points lattice;
    for (int x = -4; x <= 4; ++x)
        for (int y = -4; y <= 4; ++y)
            for (int z = -4; z <= 4; ++z)
                if (std::abs(x) + std::abs(y) + std::abs(z) <= 4) add_point(lattice, x, y, z);
    const ConvexHull exact = build_convex_hull(lattice.data(), lattice.size() / 3);
    expect_convex_hull(exact, lattice);
    EXPECT_EQ(exact.num_vertices, 6);
    EXPECT_EQ(exact.facets.size(), 8u);
    EXPECT_NEAR(exact.area, 64.0 * std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(exact.volume, 4.0 * 64.0 / 3.0, 1e-12);
}

// The sphere mesh is its own hull: no four vertices are coplanar, so the
// hull's facets are the mesh's triangles.
TEST(ConvexHull, Icosphere) {
    const std::vector<Facet> mesh = test_meshes::icosphere(3, 2.0, 0.5, -1.0, 3.0);
    const Points pts = mesh_points(mesh);
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    expect_convex_hull(hull, pts);
    EXPECT_EQ(hull.num_vertices, 642);
    EXPECT_EQ(hull.facets.size(), mesh.size());
    double area = 0.0;
    for (const Facet& f : mesh) area += f.area;
    EXPECT_NEAR(hull.area, area, 1e-12 * area);
    // Inscribed in the sphere: a little below its area and volume.
    EXPECT_LT(hull.area, 4.0 * kPi * 4.0);
    EXPECT_GT(hull.area, 0.99 * 4.0 * kPi * 4.0);
    EXPECT_LT(hull.volume, 4.0 / 3.0 * kPi * 8.0);
    EXPECT_GT(hull.volume, 0.98 * 4.0 / 3.0 * kPi * 8.0);
}

// The satellite: bus corners and the panels' outer corners; the panels'
// inner ends lie on the bus faces and are not corners.
TEST(ConvexHull, SatelliteWithPanels) {
    const std::vector<Facet> mesh = test_meshes::satellite();
    const Points pts = mesh_points(mesh);
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    expect_convex_hull(hull, pts);
    EXPECT_EQ(hull.num_vertices, 16);
    // Between the bus with its panels and their bounding box.
    EXPECT_GT(hull.volume, 0.36 + 2 * 0.8 * 1.5 * 0.02);
    EXPECT_LT(hull.volume, 1.0 * 3.6 * 0.6);
}

TEST(ConvexHull, RandomCloudsAndOrderIndependence) {
    std::mt19937_64 gen(99);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // A ball of points, and points on a sphere (all corners), and a mix.
    for (int kind = 0; kind < 3; ++kind) {
        Points pts;
        for (int n = 0; n < 3000; ++n) {
            double p[3] = {g(gen), g(gen), g(gen)};
            const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            const double scale =
                kind == 1 || (kind == 2 && n % 2) ? 1.0 / r : std::cbrt(u(gen)) / r;
            add_point(pts, p[0] * scale, p[1] * scale, p[2] * scale);
        }
        const ConvexHull hull = build_convex_hull(pts.data(), pts.size() / 3);
        expect_convex_hull(hull, pts);
        EXPECT_LT(hull.volume, 4.0 / 3.0 * kPi * (1.0 + 1e-12));
        if (kind == 1) {
            EXPECT_EQ(hull.num_vertices, 3000);
        }

        // The same points in another order, with -0 for 0 in places: the
        // same facets, bit for bit, in the same order.
        std::vector<int> order(pts.size() / 3);
        for (size_t i = 0; i < order.size(); ++i) order[i] = (int)i;
        std::shuffle(order.begin(), order.end(), gen);
        Points shuffled;
        for (int i : order) add_point(shuffled, pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]);
        const ConvexHull again = build_convex_hull(shuffled.data(), shuffled.size() / 3);
        ASSERT_EQ(again.facets.size(), hull.facets.size());
        for (size_t f = 0; f < hull.facets.size(); ++f)
            EXPECT_EQ(std::memcmp(&again.facets[f], &hull.facets[f], sizeof(HullFacet)), 0);
    }
}

// Small clouds on small lattices: coplanar, collinear and coincident points
// everywhere. In tenths and thirds the lattice is not exact in doubles, so
// that points lie a few units in the last place off the planes and lines
// of the others and the hull has slivers, whose normals must still be unit
// vectors pointing out.
TEST(ConvexHull, DegenerateLatticeClouds) {
    std::mt19937_64 gen(1);
    int solid = 0;
    for (int trial = 0; trial < 20000 && !::testing::Test::HasFailure(); ++trial) {
        const int n = 4 + (int)(gen() % 20), L = 1 + (int)(gen() % 4), mode = trial % 3;
        Points pts;
        for (int i = 0; i < 3 * n; ++i) {
            const double k = (double)(gen() % (uint64_t)(L + 1));
            pts.push_back(mode == 0 ? k : mode == 1 ? 0.1 * k : k / 3.0 + 1e3);
        }
        const ConvexHull hull = build_convex_hull(pts.data(), (size_t)n);
        if (!hull.solid) {
            EXPECT_EQ(hull.message.find("could not"), std::string::npos) << "trial " << trial;
            continue;
        }
        ++solid;
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_convex_hull(hull, pts);
    }
    EXPECT_GT(solid, 15000);
}

TEST(ConvexHull, NoVolumeIsReportedWithTheReason) {
    struct Case {
        const char* name;
        Points pts;
        const char* reason;
    };
    Points flat, line, three, panel, nonfinite, tiny, single;
    for (int i = 0; i < 50; ++i) add_point(flat, 0.1 * i, 0.37 * (i % 7), 2.0);
    for (int i = 0; i < 50; ++i) add_point(line, 1.0 + 2.0 * i, -3.0 * i, 0.5 * i);
    for (int i = 0; i < 30; ++i) add_point(three, i % 3, (i % 3) * (i % 3), 1.0);
    add_point(three, 0.0, 0.0, 1.0);
    add_point(three, 0.0, -0.0, 1.0);
    // A flat panel mesh of two triangles, tilted.
    const test_meshes::Vec3 a = {0, 0, 0}, b = {1, 0, 1}, c = {1, 1, 1}, d = {0, 1, 0};
    const std::vector<Facet> quad = {test_meshes::make_facet({0, 0, 1}, a, b, c),
                                     test_meshes::make_facet({0, 0, 1}, a, c, d)};
    panel = mesh_points(quad);
    nonfinite = mesh_points(test_meshes::cube());
    nonfinite[7] = NAN;
    tiny = mesh_points(test_meshes::cube());
    tiny[4] = 1e-70;
    for (int i = 0; i < 5; ++i) add_point(single, 1.0, 2.0, 3.0);
    const std::vector<Case> cases = {
        {"flat cloud", flat, "one plane"},
        {"line", line, "one line"},
        {"three points", three, "fewer than four"},
        {"flat panel", panel, "one plane"},
        {"not a number", nonfinite, "not a finite"},
        {"tiny coordinate", tiny, "outside the range"},
        {"one point", single, "fewer than four"},
        {"nothing", Points(), "fewer than four"},
    };
    for (const Case& k : cases) {
        const ConvexHull hull = build_convex_hull(k.pts.data(), k.pts.size() / 3);
        EXPECT_FALSE(hull.solid) << k.name;
        EXPECT_TRUE(hull.facets.empty()) << k.name;
        EXPECT_NE(hull.message.find(k.reason), std::string::npos)
            << k.name << ": " << hull.message;
    }
}

}  // namespace
