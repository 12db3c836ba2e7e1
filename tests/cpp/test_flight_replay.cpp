// The certified replay of a cell walk: whenever it vouches that a walk
// reaches a cell listing a facet, the literal walk (rounded position copy,
// fixed face order, 1e-15 face step) does reach such a cell. Checked on rays
// aimed at the grid's edges and corners from a distance of 0 up to 1e-6 of
// the scale, on velocity components around the least speed the replay
// accepts, on starts exactly on bounds and on ordinary rays, on grids in
// metres, millimetres and far from the origin. It must also decline where
// the walk could turn otherwise: through an edge, on a slow or zero axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flight.h"
#include "flight_bvh_build.h"
#include "flight_replay.h"
#include "test_meshes.h"
#include "thread_pieces.h"
#include "grid_walk_oracles.h"

namespace {

struct Body {
    std::string name;
    oracle::Scene s;
    FlightScene fs;
    explicit Body(std::string n, std::vector<Facet> facets)
        : name(std::move(n)), s(std::move(facets)) {
        build_flight_scene(&fs, s.facets.data(), s.nfacets(), &s.grid, &s.dims);
    }
    double bound(int axis, int m) const { return fs.axis_bounds[axis][(size_t)m]; }
    int cells(int axis) const { return fs.axis_cells[axis]; }
};

Particle make_particle(const double* P, const double* V) {
    Particle p{};
    p.x = P[0], p.y = P[1], p.z = P[2];
    p.vx = V[0], p.vy = V[1], p.vz = V[2];
    return p;
}

// Whether the literal walk's path lists facet f in one of its cells.
bool path_lists(const Body& b, const int* path, int f) {
    for (int e = 0; e < CELLPATH_LEN && path[e] >= 0; ++e)
        for (int q : b.s.list(path[e]))
            if (q == f) return true;
    return false;
}

enum RayKind { kOrdinary, kNearEdge, kNearCorner, kSlowAxis, kOnBound, kNumKinds };

struct Rays {
    const Body& b;
    std::mt19937_64 rng;
    Rays(const Body& body, uint64_t seed) : b(body), rng(seed) {}
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int pick(int n) { return (int)(rng() % (uint64_t)n); }
    double lo(int a) const { return b.bound(a, 0); }
    double hi(int a) const { return b.bound(a, b.cells(a)); }
    // An offset of 0 or 10^-e of the scale, e from 6 to 17, either sign.
    double offset() {
        const int e = pick(13);
        if (e == 12) return 0.0;
        return (pick(2) ? 1 : -1) * b.fs.scale * std::pow(10.0, -(6 + e));
    }

    Particle make(RayKind kind) {
        double P[3], V[3], X[3];
        for (int a = 0; a < 3; ++a) P[a] = uni(lo(a), hi(a));
        if (pick(2)) {  // a start on a face of the grid
            const int a = pick(3);
            P[a] = pick(2) ? lo(a) : hi(a);
        }
        for (int a = 0; a < 3; ++a) X[a] = uni(lo(a), hi(a));
        switch (kind) {
            case kNearEdge: {
                // Through the line where a bound of axis b meets one of axis
                // c, missed by a tiny offset.
                const int a = pick(3), bb = (a + 1) % 3, c = (a + 2) % 3;
                X[bb] = b.bound(bb, pick(b.cells(bb) + 1)) + offset();
                X[c] = b.bound(c, pick(b.cells(c) + 1)) + offset();
                break;
            }
            case kNearCorner:
                for (int a = 0; a < 3; ++a) X[a] = b.bound(a, pick(b.cells(a) + 1)) + offset();
                break;
            case kOnBound:
                for (int a = 0; a < 3; ++a)
                    if (pick(2)) P[a] = b.bound(a, pick(b.cells(a) + 1));
                break;
            default:
                break;
        }
        const double speed = uni(10, 9000);
        double n2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            V[a] = X[a] - P[a];
            n2 += V[a] * V[a];
        }
        if (!(n2 > 0.0)) V[0] = 1.0, n2 = 1.0;
        for (int a = 0; a < 3; ++a) V[a] *= speed / std::sqrt(n2);
        if (kind == kSlowAxis) {
            // One component around the least speed the replay accepts, or
            // far below it.
            const double least = b.fs.path_min_speed;
            const double f[] = {1.0 - 1e-9, 1.0, 1.0 + 1e-9, 2.0, 1e-3, 1e-12};
            V[pick(3)] = (pick(2) ? 1 : -1) * least * f[pick(6)];
        }
        return make_particle(P, V);
    }
};

// The test bodies, built once for both tests.
const std::vector<std::unique_ptr<Body>>& bodies() {
    static const std::vector<std::unique_ptr<Body>> all = [] {
        std::vector<std::unique_ptr<Body>> v;
        v.push_back(std::make_unique<Body>("cube", test_meshes::cube()));
        v.push_back(std::make_unique<Body>("icosphere(3)", test_meshes::icosphere(3)));
        v.push_back(std::make_unique<Body>("satellite", test_meshes::satellite()));
        v.push_back(std::make_unique<Body>(
            "icosphere(2) in mm", test_meshes::transformed(test_meshes::icosphere(2), 1000, 0, 0, 0)));
        v.push_back(std::make_unique<Body>(
            "icosphere(3) x 0.3 + 0.1",
            test_meshes::transformed(test_meshes::icosphere(3), 0.3, 0.1, 0.1, 0.1)));
        v.push_back(std::make_unique<Body>(
            "satellite shifted by 1000",
            test_meshes::transformed(test_meshes::satellite(), 1, 1000, -1000, 1000)));
        return v;
    }();
    return all;
}

TEST(WalkReplay, VouchesOnlyForCellsTheLiteralWalkReaches) {
    const char* names[kNumKinds] = {"ordinary", "near an edge", "near a corner", "slow axis",
                                    "on a bound"};
    for (const std::unique_ptr<Body>& body : bodies()) {
        const Body& b = *body;
        ASSERT_TRUE(b.fs.enabled) << b.name;
        ASSERT_EQ(b.cells(0), b.s.dims.nx) << b.name << ": no replay bounds";
        Rays rays(b, 77);
        long vouched[kNumKinds] = {0}, reached[kNumKinds] = {0};
        for (int n = 0; n < 25000; ++n) {
            const RayKind kind = (RayKind)(n % kNumKinds);
            const Particle p = rays.make(kind);
            const double P[3] = {p.x, p.y, p.z}, V[3] = {p.vx, p.vy, p.vz};
            int path[CELLPATH_LEN];
            std::fill(path, path + CELLPATH_LEN, -1);
            oracle::walk(P, V, b.s.grid, b.s.dims, path, true);
            // Targets: a facet listed along the path (its first, a middle or
            // its last listing cell), and any facet.
            std::vector<int> targets;
            std::vector<int> listed;
            for (int e = 0; e < CELLPATH_LEN && path[e] >= 0; ++e)
                for (int q : b.s.list(path[e])) listed.push_back(q);
            if (!listed.empty()) {
                targets.push_back(listed.front());
                targets.push_back(listed[listed.size() / 2]);
                targets.push_back(listed.back());
            }
            targets.push_back(rays.pick(b.s.nfacets()));
            for (int f : targets) {
                const bool walk_reaches = path_lists(b, path, f);
                const int says = certified_walk_reaches(&b.fs, &p, &b.s.grid, &b.s.dims, f);
                ASSERT_TRUE(says == 0 || walk_reaches)
                    << b.name << ", ray " << n << " (" << names[kind] << "), facet " << f
                    << ": vouched for a facet the walk never lists; P = " << P[0] << " "
                    << P[1] << " " << P[2] << ", V = " << V[0] << " " << V[1] << " " << V[2];
                reached[kind] += walk_reaches;
                vouched[kind] += says;
            }
        }
        // The replay decides most ordinary flights that do reach the facet
        // (the shifted satellite's scale of 1000 enables the flight scene).
        if (b.fs.scale < 100) {
            EXPECT_GT(vouched[kOrdinary], reached[kOrdinary] * 9 / 10) << b.name;
        }
        std::printf("  %-26s", b.name.c_str());
        for (int k = 0; k < kNumKinds; ++k)
            std::printf(" %s %ld/%ld", names[k], vouched[k], reached[k]);
        std::printf("\n");
    }
}

TEST(WalkReplay, DeclinesThroughEdgesAndOnSlowOrZeroAxes) {
    const Body& b = *bodies()[1];  // icosphere(3)
    // A facet and the column (i, j) of the first cell that lists it; rays
    // rise from the grid's low z face.
    int f = 0;
    while (b.fs.cell_start[(size_t)f + 1] == b.fs.cell_start[(size_t)f]) ++f;
    const int c = b.fs.cells[(size_t)b.fs.cell_start[(size_t)f]];
    const int i = c / (b.s.dims.ny * b.s.dims.nz), j = (c / b.s.dims.nz) % b.s.dims.ny;
    const double xm = 0.5 * (b.bound(0, i) + b.bound(0, i + 1));
    const double ym = 0.5 * (b.bound(1, j) + b.bound(1, j + 1));
    const double z0 = b.bound(2, 0);
    const double least = b.fs.path_min_speed, slow = 1.5 * least;
    // Crossing the column's edge x = x_hi, y = y_hi after 3e-5 s at the same
    // time on both axes (up to the rounding of the start).
    const double xe = b.bound(0, i + 1) - 3e-5 * 1000, ye = b.bound(1, j + 1) - 3e-5 * 1000;
    struct Case {
        const char* what;
        double P[3], V[3];
        int want;
    };
    const Case cases[] = {
        {"up the middle of the column", {xm, ym, z0}, {slow, slow, 7000}, 1},
        {"through the column's edge", {xe, ye, z0}, {1000, 1000, 7000}, 0},
        {"a zero component", {xm, ym, z0}, {0, slow, 7000}, 0},
        {"a component below the least speed", {xm, ym, z0}, {0.9 * least, slow, 7000}, 0},
        {"not a number", {xm, ym, z0}, {NAN, slow, 7000}, 0},
    };
    for (const Case& k : cases) {
        const Particle p = make_particle(k.P, k.V);
        int path[CELLPATH_LEN];
        std::fill(path, path + CELLPATH_LEN, -1);
        oracle::walk(k.P, k.V, b.s.grid, b.s.dims, path, true);
        EXPECT_EQ(certified_walk_reaches(&b.fs, &p, &b.s.grid, &b.s.dims, f), k.want) << k.what;
        if (k.want == 1) {
            EXPECT_TRUE(path_lists(b, path, f)) << k.what;
        }
    }
}

// The scene's tables of each facet's cells and index boxes, and the axis
// bounds, built on a runner's threads are those of one thread; a grid one
// of whose cells is not that of its indices gets no axis bounds either way.
TEST(WalkReplay, SceneTablesOnThreadsAreThoseOfOne) {
    oracle::Scene s(test_meshes::icosphere(5, 1.0, 0.2, -0.1, 0.3));
    for (bool moved : {false, true}) {
        CellGrid grid = s.grid;
        if (moved) grid.cells[777].x_hi = std::nextafter(grid.cells[777].x_hi, 1e9);
        FlightScene one;
        build_flight_scene(&one, s.facets.data(), s.nfacets(), &grid, &s.dims, false);
        ASSERT_TRUE(one.enabled);
        EXPECT_EQ(one.axis_bounds[0].empty(), moved);
        for (int threads : {2, 7}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (moved ? ", a cell moved" : ""));
            zarn_flight::BuildRunner runner;
            runner.run = [](void* ctx, int count, void (*body)(void*, int), void* data) {
                run_pieces(*static_cast<int*>(ctx), count, [&](int, int k) { body(data, k); });
            };
            runner.ctx = &threads;
            runner.threads = threads;
            FlightScene many;
            build_flight_scene(&many, s.facets.data(), s.nfacets(), &grid, &s.dims, false,
                               &runner);
            EXPECT_EQ(many.cell_start, one.cell_start);
            EXPECT_EQ(many.cells, one.cells);
            EXPECT_EQ(many.cell_box, one.cell_box);
            for (int d = 0; d < 3; ++d) EXPECT_EQ(many.axis_bounds[d], one.axis_bounds[d]);
            EXPECT_EQ(many.test_facets, one.test_facets);
        }
    }
}

}  // namespace

namespace {

// The hierarchy of `facets` over one cell spanning them (no cell lists),
// built on `threads` threads of a runner (one: no runner).
FlightScene hierarchy_on(const std::vector<Facet>& facets, int threads) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Facet& f : facets)
        for (const double* v : {f.vertex1, f.vertex2, f.vertex3})
            for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], v[d]), hi[d] = std::max(hi[d], v[d]);
    CellGrid grid;
    grid.dims = GridDims{1, 1, 1};
    grid.cells.resize(1);
    grid.cells[0] = GridCell{hi[2] + 1, lo[2] - 1, hi[1] + 1, lo[1] - 1, hi[0] + 1, lo[0] - 1};
    grid.list_start.assign(2, 0);
    zarn_flight::BuildRunner runner;
    runner.run = [](void* ctx, int count, void (*body)(void*, int), void* data) {
        run_pieces(*static_cast<int*>(ctx), count, [&](int, int k) { body(data, k); });
    };
    runner.ctx = &threads;
    runner.threads = threads;
    FlightScene scene;
    build_flight_scene(&scene, facets.data(), (int)facets.size(), &grid, &grid.dims, false,
                       threads > 1 ? &runner : nullptr);
    return scene;
}

// A flat plate in z = 0 of nx x ny squares, two triangles each, every
// other vertex at z = -0: equal centres along whole rows and columns, ties
// in every bin, and boxes whose z bounds are 0 or -0 by which item is met
// first.
std::vector<Facet> signed_zero_plate(int nx, int ny) {
    std::vector<Facet> out;
    const test_meshes::Vec3 up{0.0, 0.0, 1.0};
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            const double z = (i + j) % 2 == 0 ? -0.0 : 0.0;
            const test_meshes::Vec3 a{(double)i, (double)j, z}, b{i + 1.0, (double)j, -z},
                c{i + 1.0, j + 1.0, z}, d{(double)i, j + 1.0, -z};
            out.push_back(test_meshes::make_facet(up, a, b, c));
            out.push_back(test_meshes::make_facet(up, a, c, d));
        }
    return out;
}

// 36,000 copies of one facet with a small sphere of 5,120 facets among them
// (no spread of centres over most ranges: medians, ties by facet order).
std::vector<Facet> repeated_facet_around_sphere() {
    std::vector<Facet> repeated(36000, test_meshes::icosphere(1)[3]);
    const std::vector<Facet> sphere = test_meshes::icosphere(4, 0.01, 3.0, 0.0, 0.0);
    repeated.insert(repeated.begin() + 20000, sphere.begin(), sphere.end());
    return repeated;
}

// The hierarchy built on several threads (its top levels split in pieces,
// its subtrees side by side) is the hierarchy of one thread byte for byte:
// nodes, tests and their order, on meshes large enough for every stage of
// the threaded build, and on meshes whose splits tie: a plate of equal
// triangles with 0 and -0 coordinates, and a mesh that is mostly one facet
// repeated (no spread of centres: medians from the root down, ties broken
// by facet order).
TEST(FlightHierarchy, ThreadsBuildTheTreeOfOneThread) {
    const struct {
        const char* what;
        std::vector<Facet> facets;
    } meshes[] = {
        {"icosphere(6)", test_meshes::icosphere(6, 1.0, 0.2, -0.1, 0.3)},
        {"a plate of signed zeros", signed_zero_plate(150, 140)},
        {"one facet repeated around a small sphere", repeated_facet_around_sphere()},
    };
    for (const auto& mesh : meshes) {
        ASSERT_GT(mesh.facets.size(), 32768u) << mesh.what;
        const FlightScene one = hierarchy_on(mesh.facets, 1);
        ASSERT_TRUE(one.enabled) << mesh.what;
        ASSERT_EQ(one.tests.size(), mesh.facets.size()) << mesh.what;
        for (int threads : {2, 5, 16}) {
            SCOPED_TRACE(std::string(mesh.what) + " on " + std::to_string(threads) + " threads");
            const FlightScene many = hierarchy_on(mesh.facets, threads);
            ASSERT_TRUE(many.enabled);
            EXPECT_EQ(many.node_width, one.node_width);
            ASSERT_EQ(many.nodes.size(), one.nodes.size());
            EXPECT_EQ(std::memcmp(many.nodes.data(), one.nodes.data(),
                                  one.nodes.size() * sizeof(BvhNode8)),
                      0);
            ASSERT_EQ(many.tests.size(), one.tests.size());
            EXPECT_EQ(std::memcmp(many.tests.data(), one.tests.data(),
                                  one.tests.size() * sizeof(FacetTest)),
                      0);
            EXPECT_EQ(many.test_facets, one.test_facets);
        }
    }
}

}  // namespace

namespace {

// FNV-1a over bytes, continued from `h`.
std::uint64_t fnv1a(const void* p, std::size_t n, std::uint64_t h) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
    return h;
}

// One word for the whole hierarchy: the node width, the nodes, the tests
// and their facets, byte for byte.
std::uint64_t hierarchy_fingerprint(const FlightScene& s) {
    std::uint64_t h = 1469598103934665603ull;
    h = fnv1a(&s.node_width, sizeof s.node_width, h);
    h = fnv1a(s.nodes.data(), s.nodes.size() * sizeof(BvhNode8), h);
    h = fnv1a(s.tests.data(), s.tests.size() * sizeof(FacetTest), h);
    return fnv1a(s.test_facets.data(), s.test_facets.size() * sizeof(int), h);
}

// `count` triangles with corners drawn uniformly in the unit cube (a 64-bit
// Mersenne twister's words, 53 bits each): boxes that overlap every way,
// ranges of every size and splits along every axis.
std::vector<Facet> random_triangles(int count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto u = [&rng] { return (double)(rng() >> 11) * 0x1.0p-53; };
    std::vector<Facet> out;
    for (int i = 0; i < count; ++i) {
        const test_meshes::Vec3 a{u(), u(), u()};
        const test_meshes::Vec3 b{a.x + 0.1 * u(), a.y + 0.1 * u(), a.z + 0.1 * u()};
        const test_meshes::Vec3 c{a.x + 0.1 * u(), a.y + 0.1 * u(), a.z + 0.1 * u()};
        out.push_back(test_meshes::make_facet(test_meshes::winding_normal(a, b, c), a, b, c));
    }
    return out;
}

// The hierarchy is a table the flights' results are checked against
// elsewhere; a faster build must give the same one. Fingerprints of the
// trees the build gave before its split search was made cheaper, on one
// thread and on several: small trees of four children a node and large
// ones of eight, spheres (well-spread centres), a flat plate of signed
// zeros (ties in every bin), many copies of one facet (no spread:
// medians), boxes of a few facets each (a range of two, three items
// split on every axis) and random triangles.
TEST(FlightHierarchy, TreesAreThoseOfTheFirstBuild) {
    const struct {
        const char* what;
        std::vector<Facet> facets;
        std::uint64_t fingerprint;
    } meshes[] = {
        {"icosphere(1)", test_meshes::icosphere(1), 0x7a2a92f9e90de4f4ull},
        {"satellite", test_meshes::satellite(), 0x7254a0840aeb9ae7ull},
        {"icosphere(3) off centre", test_meshes::icosphere(3, 2.0, 0.5, -1.0, 0.25),
         0xdc96b2a0adb9b22aull},
        {"icosphere(6)", test_meshes::icosphere(6, 1.0, 0.2, -0.1, 0.3),
         0x0b4bf8d1011452e7ull},
        {"a plate of signed zeros", signed_zero_plate(150, 140), 0x2f3fb4025d5c906cull},
        {"one facet repeated around a small sphere", repeated_facet_around_sphere(),
         0x6ecd308dd12f2dfbull},
        {"3000 random triangles", random_triangles(3000, 12), 0x6591ddd1d2215249ull},
        {"50000 random triangles", random_triangles(50000, 7), 0xfe48dd554f122f1cull},
    };
    for (const auto& mesh : meshes) {
        for (int threads : {1, 5}) {
            SCOPED_TRACE(std::string(mesh.what) + " on " + std::to_string(threads) + " threads");
            const FlightScene s = hierarchy_on(mesh.facets, threads);
            ASSERT_TRUE(s.enabled);
            ASSERT_EQ(s.tests.size(), mesh.facets.size());
            EXPECT_EQ(hierarchy_fingerprint(s), mesh.fingerprint);
        }
    }
}

}  // namespace
