// Projected area: the body's shadow on the y'-z' plane of the flow frame,
// counted at the centres of a 4096 x 4096 raster over its bounding rectangle.
//
// Exact cases use fixtures whose coordinates and raster centres are binary
// fractions with few significant bits, so every edge function is computed
// without rounding and the count follows from the strict inside test by hand. Closed convex bodies
// are checked against Cauchy's projection formula: the shadow of a convex
// polyhedron along a unit direction d is (1/2) sum_f A_f |n_f . d|.
//
// Raster tolerance. A raster cell that no projected edge crosses lies wholly
// inside or wholly outside every projected facet, so its centre is counted
// exactly as its area should be; only cells crossed by the outline can be
// wrong, by at most one cell each. (A sample lying exactly on an edge of a
// near and of a far facet at once would be lost too; for a generic view no
// raster centre lies exactly on a projected edge.) A convex outline crosses
// each of the 4095 interior grid lines of either direction at most twice and
// enters a new cell only by crossing one, so it passes through at most
// 4 x 4095 cells. A cell measures (dy/4096) x (dz/4096), and both extents are
// at most the body's diameter D, so the tolerance is 4 x 4095 x (D/4096)^2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "test_meshes.h"
#include "area.h"
#include "batch.h"
#include "randomkit.h"
#include "sample.h"

namespace {

using test_meshes::Vec3;

constexpr int kN = 4096;               // raster samples per axis
constexpr double kCells = 4096.0 * 4096.0;

double area_of(const std::vector<Facet>& f, double Ux, double Uy, double Uz) {
    return projected_area((int)f.size(), f.data(), Ux, Uy, Uz);
}

// Flow velocity of speed U at the given yaw and pitch, as the sample builds it.
Vec3 flow(double U, double yaw, double pitch) {
    return {U * (std::cos(yaw) * std::cos(pitch)), U * (std::sin(yaw) * std::cos(pitch)),
            U * std::sin(pitch)};
}

// Direction of the rotated x' axis in the mesh's axes.
Vec3 view_direction(double yaw, double pitch) {
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    return {cy * cp, -sy, cy * sp};
}

// Cauchy's formula; exact for a closed convex polyhedron with unit normals.
double convex_shadow(const std::vector<Facet>& facets, const Vec3& d) {
    double s = 0.0;
    for (const Facet& f : facets)
        s += f.area * std::fabs(f.normal[0] * d.x + f.normal[1] * d.y + f.normal[2] * d.z);
    return 0.5 * s;
}

double diameter(const std::vector<Facet>& facets) {
    std::vector<Vec3> p;
    for (const Facet& f : facets)
        for (const double* v : {f.vertex1, f.vertex2, f.vertex3}) p.push_back({v[0], v[1], v[2]});
    double d2 = 0.0;
    for (size_t a = 0; a < p.size(); ++a)
        for (size_t b = a + 1; b < p.size(); ++b) {
            const double dx = p[a].x - p[b].x, dy = p[a].y - p[b].y, dz = p[a].z - p[b].z;
            d2 = std::max(d2, dx * dx + dy * dy + dz * dz);
        }
    return std::sqrt(d2);
}

// Cells a convex outline can cross, times the largest possible cell.
double outline_tolerance(const std::vector<Facet>& facets) {
    const double h = diameter(facets) / kN;
    return 4.0 * 4095.0 * h * h;
}

Facet tri(const Vec3& a, const Vec3& b, const Vec3& c) {
    return test_meshes::make_facet(test_meshes::winding_normal(a, b, c), a, b, c);
}

// Tetrahedron with no mirror symmetry, wound outward.
std::vector<Facet> skew_tetrahedron() {
    const Vec3 o = {0.2, -0.1, 0.3}, a = {1.3, 0.1, 0.3}, b = {0.4, 1.7, 0.5},
               c = {0.6, 0.4, 1.2};
    return {tri(o, b, a), tri(o, a, c), tri(o, c, b), tri(a, b, c)};
}

// A plain reference: the whole computation written out directly, with fixed
// node tables of 4,000,000 entries (node 0 unused). It also returns the
// number of nodes it took, to show what a fixture demands of the tables.
struct Reference {
    double area;
    int nodes;
};

Reference reference_area(const std::vector<Facet>& facets, double Ux, double Uy, double Uz) {
    const int n = (int)facets.size();
    double yaw = 0.0;
    if (!(Ux == 0.0 && Uy == 0.0)) yaw = atan2(Uy, Ux);
    const double U = sqrt((Uy * Uy + Ux * Ux) + Uz * Uz);
    const double pitch = asin(Uz / U);
    std::vector<double> Yv(3 * n), Zv(3 * n);
    const double cy = cos(yaw), sy = sin(yaw), cp = cos(pitch), sp = sin(pitch);
    const double m[3][3] = {{cy * cp, -sy, cy * sp}, {sy * cp, cy, sy * sp}, {-sp, 0, cp}};
    for (int f = 0; f < n; ++f) {
        const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        for (int j = 0; j < 3; ++j) {
            double r[3] = {v[j][0], v[j][1], v[j][2]};
            if (!(yaw == 0 && pitch == 0)) {
                for (int row = 0; row < 3; ++row) {
                    double s = 0;
                    for (int col = 0; col < 3; ++col) s = s + m[row][col] * v[j][col];
                    r[row] = s;
                }
            }
            Yv[3 * f + j] = r[1];
            Zv[3 * f + j] = r[2];
        }
    }
    double ymin = 1000000, ymax = -1000000, zmin = 1000000, zmax = -1000000;
    for (int q = 0; q < 3 * n; ++q) {
        if (Yv[q] < ymin) ymin = Yv[q];
        if (Yv[q] > ymax) ymax = Yv[q];
        if (Zv[q] < zmin) zmin = Zv[q];
        if (Zv[q] > zmax) zmax = Zv[q];
    }
    const double dy = ymax - ymin, dz = zmax - zmin;
    std::vector<double> ys(kN), zs(kN);
    for (int i = 0; i < kN; ++i) ys[i] = (i + 0.5) * (dy / 4096) + ymin;
    for (int k = 0; k < kN; ++k) zs[k] = (k + 0.5) * (dz / 4096) + zmin;
    std::vector<int> head(64 * 64, 0), next(4000000, 0), fac(4000000, 0);
    int node = 0;
    for (int f = 0; f < n; ++f) {
        int b[2][3];
        for (int j = 0; j < 3; ++j) {
            b[0][j] = (int)((Yv[3 * f + j] - ymin) * (64 / dy));
            b[1][j] = (int)((Zv[3 * f + j] - zmin) * (64 / dz));
        }
        const int ylo = std::max(0, std::min({b[0][0], b[0][1], b[0][2]}));
        const int yhi = std::min(63, std::max({b[0][0], b[0][1], b[0][2]}));
        const int zlo = std::max(0, std::min({b[1][0], b[1][1], b[1][2]}));
        const int zhi = std::min(63, std::max({b[1][0], b[1][1], b[1][2]}));
        for (int by = ylo; by <= yhi; ++by)
            for (int bz = zlo; bz <= zhi; ++bz) {
                ++node;
                if (node >= 4000000) ADD_FAILURE() << "fixture exceeds the fixed tables";
                fac[node] = f;
                next[node] = head[bz * 64 + by];
                head[bz * 64 + by] = node;
            }
    }
    long total = 0;
    for (int i = 0; i < kN; ++i) {
        int row = 0;
        for (int k = 0; k < kN; ++k) {
            const double y = ys[i], z = zs[k];
            const int by = (int)((y - ymin) * (64 / dy)), bz = (int)((z - zmin) * (64 / dz));
            for (int p = head[bz * 64 + by]; p != 0; p = next[p]) {
                const int f = fac[p];
                const double Y1 = Yv[3 * f], Y2 = Yv[3 * f + 1], Y3 = Yv[3 * f + 2];
                const double Z1 = Zv[3 * f], Z2 = Zv[3 * f + 1], Z3 = Zv[3 * f + 2];
                const double e1 = (z - Z1) * (Y2 - Y1) - (y - Y1) * (Z2 - Z1);
                const double e2 = (z - Z2) * (Y3 - Y2) - (y - Y2) * (Z3 - Z2);
                if (e1 * e2 > 0) {
                    const double e3 = (z - Z3) * (Y1 - Y3) - (y - Y3) * (Z1 - Z3);
                    if (e1 * e3 > 0) {
                        ++row;
                        break;
                    }
                }
            }
        }
        total += row;
    }
    return {total * ((dy / 4096) * (dz / 4096)), node};
}

// --- exact raster counts ----------------------------------------------------

// The right triangle (0,0,0), (0,1,0), (0,0,1) seen along +x: no rotation,
// bounds 0..1 on both axes, y_i = (i + 0.5)/4096 and z_k = (k + 0.5)/4096.
// Strictly inside means y > 0, z > 0 and y + z < 1, i.e. i + k + 1 < 4096;
// the samples with i + k = 4095 lie on the hypotenuse and are not covered.
TEST(ProjectedArea, OneFacetAlongXCountsTheSamplesStrictlyInside) {
    const std::vector<Facet> f = {tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1})};
    const double count = 4095.0 * 4096.0 / 2.0;  // pairs with i + k <= 4094
    const double cell = (1.0 / 4096) * (1.0 / 4096);
    for (double Ux : {1.0, 7500.0}) {
        EXPECT_EQ(area_of(f, Ux, 0.0, 0.0), count * cell) << "Ux = " << Ux;
    }
    // The reversed winding is the same shadow: only the signs' agreement counts.
    const std::vector<Facet> reversed = {tri({0, 0, 0}, {0, 0, 1}, {0, 1, 0})};
    EXPECT_EQ(area_of(reversed, 1.0, 0.0, 0.0), count * cell);
    // Without a velocity the shadow is taken along x.
    EXPECT_EQ(area_of(f, 0.0, 0.0, 0.0), count * cell);
    EXPECT_LT(count * cell, 0.5);
}

// Flow along +z (yaw 0, pitch 90 degrees): y' = y and z' = -x + cos(90 deg) z,
// so a triangle in the plane z = 0 projects without rounding onto
// (y', z') = (y, -x). For (0,0,0), (1,0,0), (0,1,0) that is the triangle
// (0,0), (0,-1), (1,0); with z_k = (k + 0.5)/4096 - 1 the inside test
// y + (-z) < 1 becomes i < k, again 4095 x 4096 / 2 samples. Along -z
// (z' = x) the triangle is (0,0), (0,1), (1,0), the mirror case of the
// first test.
TEST(ProjectedArea, FlowAlongZSeesTheShadowOnTheXYPlane) {
    const std::vector<Facet> f = {tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0})};
    const double exact = (4095.0 * 4096.0 / 2.0) * ((1.0 / 4096) * (1.0 / 4096));
    EXPECT_EQ(area_of(f, 0.0, 0.0, 3.0), exact);
    EXPECT_EQ(area_of(f, 0.0, 0.0, -3.0), exact);

    // A 2 x 1 x 3 box seen along z: the z faces project onto a 1 x 2
    // rectangle whose outline runs on cell boundaries. Only samples on the
    // shared diagonal of the two z faces (z' = -2 y', at most one per raster
    // row) can be lost: cos(90 deg) ~ 6e-17 shifts the far face by far less
    // than a cell. The side faces are edge-on up to that rounding.
    const std::vector<Facet> b = test_meshes::box(0, 0, 0, 2, 1, 3);
    const double cell = (1.0 / 4096) * (2.0 / 4096);
    const double a = area_of(b, 0.0, 0.0, 1.0);
    EXPECT_LE(a, 2.0 + 1e-12);
    EXPECT_GE(a, 2.0 - 4096 * cell);
}

// The unit cube face-on along +x: the outline lies on cell boundaries and
// the side faces are edge-on, so only samples on the diagonals of the two
// x faces (at most one per row each) can be lost. Above all, the near and
// far faces together do not count the square twice.
TEST(ProjectedArea, CubeFaceOnCountsItsOutlineOnce) {
    const std::vector<Facet> c = test_meshes::cube();
    const double a = area_of(c, 1.0, 0.0, 0.0);
    EXPECT_LE(a, 1.0);
    EXPECT_GE(a, 1.0 - 2 * 4096 / kCells);
    EXPECT_EQ(area_of(c, 0.0, 0.0, 0.0), a);
}

// Coordinates beyond the starting bounds: the raster stretches from the
// starting bound 1e6 (or -1e6) to the body, so only half of it falls on the
// body. Right triangle with legs 1e6 and 1 (true area 5e5):
//  - above 1e6 in y': (2e6,0), (3e6,0), (2e6,1) in (y', z'); y runs from 1e6
//    to 3e6 in steps of 2e6/4096, y_i - 2e6 = (2i + 1 - 4096) 1e6/4096. With
//    j = i - 2048 >= 0 the inside test (y - 2e6)/1e6 + z < 1 reads
//    2j + k <= 4094, so 4095 - 2j samples in column j: 2048^2 in all.
//  - below -1e6 in z': (0,-2e6), (1,-2e6), (0,-3e6); z runs from -3e6 to
//    -1e6, and the test reads i <= 2k for k <= 2047: again 2048^2.
// Both give 2048^2 x (2e6/4096)(1/4096) = 5e5 exactly, where a raster fitted
// tightly to the body would count 4095 x 4096/2 samples and give less.
TEST(ProjectedArea, BodyBeyondTheStartingBoundsIsStillMeasured) {
    struct Case {
        const char* name;
        Vec3 a, b, c;
    };
    const Case cases[] = {
        {"above 1e6 in y'", {0, 2e6, 0}, {0, 3e6, 0}, {0, 2e6, 1}},
        {"below -1e6 in z'", {0, 0, -2e6}, {0, 1, -2e6}, {0, 0, -3e6}},
    };
    for (const Case& cs : cases) {
        const std::vector<Facet> f = {tri(cs.a, cs.b, cs.c)};
        EXPECT_EQ(area_of(f, 1.0, 0.0, 0.0), 500000.0) << cs.name;
    }
}

// --- degenerate inputs ------------------------------------------------------

TEST(ProjectedArea, EmptyTableAndEdgeOnPlatesHaveNoArea) {
    EXPECT_EQ(projected_area(0, nullptr, 1.0, 0.0, 0.0), 0.0);
    EXPECT_EQ(projected_area(0, nullptr, 0.3, -0.2, 0.5), 0.0);

    struct Case {
        const char* name;
        std::vector<Facet> plate;
        Vec3 U;
    };
    const Case cases[] = {
        // dz = 0: the plate in the x-y plane seen along x.
        {"x-y plate along x", test_meshes::box(0, 0, 0, 1, 1, 0), {1, 0, 0}},
        // dy = 0: the plate in the x-z plane seen along x.
        {"x-z plate along x", test_meshes::box(0, 0, 0, 1, 0, 1), {1, 0, 0}},
        // y' = y, so dy = 0 for the x-z plate seen along z too.
        {"x-z plate along z", test_meshes::box(0, 0, 0, 1, 0, 1), {0, 0, 1}},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(area_of(cs.plate, cs.U.x, cs.U.y, cs.U.z), 0.0) << cs.name;
    }
}

// A facet with a NaN vertex has NaN edge functions and covers nothing; it
// must get no bin nodes rather than an undefined bin. Its NaN coordinates
// do not move the bounds, so the rest of the shadow is unchanged.
TEST(ProjectedArea, FacetWithANonFiniteVertexCoversNothing) {
    const double nan = std::nan("");
    const std::vector<Facet> one = {tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1})};
    std::vector<Facet> with_nan = one;
    with_nan.push_back(tri({0, 0.1, 0.1}, {0, nan, 0.9}, {0, 0.9, 0.2}));
    with_nan.push_back(tri({nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}));
    EXPECT_EQ(area_of(with_nan, 1.0, 0.0, 0.0), area_of(one, 1.0, 0.0, 0.0));

    // An infinite vertex makes the extent infinite; the area formula then
    // gives 0 x infinity, which is passed on as NaN.
    std::vector<Facet> with_inf = one;
    with_inf.push_back(tri({0, 0.1, 0.1}, {0, INFINITY, 0.9}, {0, 0.9, 0.2}));
    EXPECT_TRUE(std::isnan(area_of(with_inf, 1.0, 0.0, 0.0)));
}

// --- view direction ---------------------------------------------------------

// With a yaw of 0 the x' axis is the flow direction (cp, 0, sp), whatever
// the pitch; the tetrahedron has no symmetry, so a wrong sign or axis shows.
TEST(ProjectedArea, ZeroYawIsSeenAlongTheFlow) {
    const std::vector<Facet> t = skew_tetrahedron();
    const double tol = outline_tolerance(t);
    for (double pitch : {0.3, -0.7, 1.2}) {
        const Vec3 U = flow(7000.0, 0.0, pitch);
        const Vec3 d = {std::cos(pitch), 0.0, std::sin(pitch)};
        const Vec3 other = {std::cos(pitch), 0.0, -std::sin(pitch)};
        ASSERT_GT(std::fabs(convex_shadow(t, d) - convex_shadow(t, other)), 3 * tol);
        EXPECT_NEAR(area_of(t, U.x, U.y, U.z), convex_shadow(t, d), tol) << "pitch " << pitch;
    }
}

// With a non-zero yaw the shadow is seen along (cy cp, -sy, cy sp), not along
// the flow (cy cp, sy cp, sp): at zero pitch that is the flow mirrored in the
// x-z plane.
TEST(ProjectedArea, NonZeroYawIsSeenAlongTheRotatedXAxis) {
    const std::vector<Facet> t = skew_tetrahedron();
    const double tol = outline_tolerance(t);
    const struct {
        double yaw, pitch;
    } cases[] = {{0.6, 0.0}, {0.6, -0.25}, {1.0, 0.25}, {-1.1, 0.4}, {2.5, -0.3}, {-2.9, 0.9}};
    for (const auto& c : cases) {
        const Vec3 U = flow(7000.0, c.yaw, c.pitch);
        const Vec3 seen = view_direction(c.yaw, c.pitch);
        const Vec3 along_flow = flow(1.0, c.yaw, c.pitch);
        ASSERT_GT(std::fabs(convex_shadow(t, seen) - convex_shadow(t, along_flow)), 3 * tol);
        EXPECT_NEAR(area_of(t, U.x, U.y, U.z), convex_shadow(t, seen), tol)
            << "yaw " << c.yaw << " pitch " << c.pitch;
    }
}

// Closed convex bodies at general angles: each sample is usually covered by
// a near and a far facet, yet the shadow is counted once.
TEST(ProjectedArea, ClosedConvexBodiesCountTheirOutlineOnce) {
    struct Case {
        const char* name;
        std::vector<Facet> body;
        double yaw, pitch;
    };
    const Case cases[] = {
        {"cube, pitch only", test_meshes::cube(), 0.0, 0.4},
        {"cube, yaw and pitch", test_meshes::cube(), 0.7, 0.3},
        {"cube, backward", test_meshes::cube(), -2.0, -0.9},
        {"icosphere, yaw and pitch", test_meshes::icosphere(3, 1.5, 0.2, -0.3, 0.1), 0.45, -0.35},
        {"icosphere, steep yaw", test_meshes::icosphere(3, 1.5, 0.2, -0.3, 0.1), 1.3, 0.2},
    };
    for (const Case& cs : cases) {
        const Vec3 U = flow(7800.0, cs.yaw, cs.pitch);
        const double exact = convex_shadow(cs.body, view_direction(cs.yaw, cs.pitch));
        EXPECT_NEAR(area_of(cs.body, U.x, U.y, U.z), exact, outline_tolerance(cs.body))
            << cs.name;
    }
}

// --- node tables ------------------------------------------------------------

// Random large triangles: each spans a large share of the 64 x 64 bins, so
// the mesh needs more than twice the initial capacity of 65536 nodes. The tables grow
// while keeping node numbers and list order, so the result is bit for bit
// that of fixed tables.
TEST(ProjectedArea, GrowingNodeTablesMatchFixedTables) {
    std::mt19937 gen(20240611u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Facet> f;
    for (int j = 0; j < 300; ++j) {
        const Vec3 a = {u(gen), u(gen), u(gen)}, b = {u(gen), u(gen), u(gen)},
                   c = {u(gen), u(gen), u(gen)};
        f.push_back(tri(a, b, c));
    }
    struct Case {
        const char* name;
        double Ux, Uy, Uz;
    };
    const Case cases[] = {{"along x", 1.0, 0.0, 0.0}, {"rotated", 0.5, -0.3, 0.8}};
    for (const Case& cs : cases) {
        const Reference ref = reference_area(f, cs.Ux, cs.Uy, cs.Uz);
        ASSERT_GT(ref.nodes, 2 * 65536) << cs.name;
        EXPECT_EQ(area_of(f, cs.Ux, cs.Uy, cs.Uz), ref.area) << cs.name;
    }
    // A realistic mesh at an angle, through the same reference.
    const std::vector<Facet> sat = test_meshes::satellite();
    const Vec3 U = flow(7500.0, 0.35, -0.2);
    EXPECT_EQ(area_of(sat, U.x, U.y, U.z), reference_area(sat, U.x, U.y, U.z).area);
}

// 1000 copies of the two halves of the unit square (seen along x) take
// 4,096,000 nodes, more than fixed tables of 4,000,000 entries could hold.
// Their union is the square, cut by the common diagonal y = z: the 4096
// samples with i = k lie on an edge of every facet and are not covered.
TEST(ProjectedArea, MoreNodesThanFixedTablesHold) {
    const Facet lower = tri({0, 0, 0}, {0, 1, 0}, {0, 1, 1});
    const Facet upper = tri({0, 0, 0}, {0, 1, 1}, {0, 0, 1});
    std::vector<Facet> f;
    for (int j = 0; j < 1000; ++j) f.push_back(j % 2 ? upper : lower);
    EXPECT_EQ(area_of(f, 1.0, 0.0, 0.0), (kCells - 4096.0) / kCells);
}

}  // namespace
