// Cell walk and candidate gather: the start cell, the exit-face rules, the
// 1000-entry cut, the gather's order and its visit marks, and a bit-for-bit
// comparison with the straightforward reference versions on many rays
// through real meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_meshes.h"
#include "grid_walk_oracles.h"
#include "freestream.h"
#include "grid_walk.h"

namespace {

using oracle::Scene;

Particle particle(double x, double y, double z, double vx, double vy, double vz) {
    Particle p;
    p.x = x, p.y = y, p.z = z, p.vx = vx, p.vy = vy, p.vz = vz;
    return p;
}

// The production walk from a sentinel-filled path: returns the entries it
// wrote, checking that it reported their number and touched nothing else.
std::vector<int> walk(const Scene& s, const Particle& p) {
    const int sentinel = -7;
    std::vector<int> path(CELLPATH_LEN, sentinel);
    Particle table[2] = {particle(0, 0, 0, 0, 0, 0), p};
    cell_track(table, 1, &s.grid, &s.dims, path.data());
    int filled = 0;
    while (filled < CELLPATH_LEN && path[filled] != sentinel) ++filled;
    for (int e = filled; e < CELLPATH_LEN; ++e) EXPECT_EQ(path[e], sentinel);
    std::vector<int> again(CELLPATH_LEN, -1);
    EXPECT_EQ(cell_walk(&p, &s.grid, &s.dims, again.data()), filled);
    path.resize(filled);
    return path;
}

// The mend-free reference walk (the rules as they read).
std::vector<int> literal_walk(const Scene& s, const Particle& p) {
    std::vector<int> path(CELLPATH_LEN, -1);
    const double P[3] = {p.x, p.y, p.z}, V[3] = {p.vx, p.vy, p.vz};
    oracle::walk(P, V, s.grid, s.dims, path.data(), false);
    int filled = 0;
    while (filled < CELLPATH_LEN && path[filled] != -1) ++filled;
    path.resize(filled);
    return path;
}

// A 2 x 2 x 2 grid with bounds 0.125, 0.875 and 1.625 on every axis, all
// exact in binary, so that rays can be placed exactly on faces, edges and
// corners.
Scene dyadic_scene() { return Scene(test_meshes::box(0.25, 0.25, 0.25, 1.5, 1.5, 1.5)); }

void set_coord(Particle& p, int a, double v) { (a == 0 ? p.x : a == 1 ? p.y : p.z) = v; }
void set_vel(Particle& p, int a, double v) { (a == 0 ? p.vx : a == 1 ? p.vy : p.vz) = v; }

// Stored bounds along an axis: lower bound of cell m, or the last upper one.
double bound(const Scene& s, int axis, int m) {
    const int n[3] = {s.dims.nx, s.dims.ny, s.dims.nz};
    const int last = m < n[axis] ? m : n[axis] - 1;
    const GridCell& c = axis == 0 ? s.cell(last, 0, 0) : axis == 1 ? s.cell(0, last, 0)
                                                                   : s.cell(0, 0, last);
    const double lo[3] = {c.x_lo, c.y_lo, c.z_lo}, hi[3] = {c.x_hi, c.y_hi, c.z_hi};
    return m < n[axis] ? lo[axis] : hi[axis];
}

int axis_of_cell(const Scene& s, int c, int axis) {
    const int k = c % s.dims.nz, j = (c / s.dims.nz) % s.dims.ny, i = c / (s.dims.nz * s.dims.ny);
    return axis == 0 ? i : axis == 1 ? j : k;
}

// ---------------------------------------------------------------------------
// Start cell
// ---------------------------------------------------------------------------

TEST(CellWalk, DyadicGridHasTheExpectedBounds) {
    const Scene s = dyadic_scene();
    ASSERT_EQ(s.dims.nx, 2);
    ASSERT_EQ(s.dims.ny, 2);
    ASSERT_EQ(s.dims.nz, 2);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(bound(s, a, 0), 0.125);
        EXPECT_EQ(bound(s, a, 1), 0.875);
        EXPECT_EQ(bound(s, a, 2), 1.625);
    }
}

TEST(CellWalk, StartCellOnEachAxis) {
    // Along each axis in turn; the other two coordinates sit inside cell 0.
    // v = 0 keeps the walk in its start cell, so path[0] is the start cell.
    const Scene s = dyadic_scene();
    const double x0 = 0.125, dx = 0.75, hi = 1.625;
    // Last stored bound 1.625: allowance 2e-15 x 1.625 beyond it.
    const double allowance = 2e-15 * 1.625;
    double at_allowance = hi;
    while (std::nextafter(at_allowance, 2.0) - hi <= allowance)
        at_allowance = std::nextafter(at_allowance, 2.0);
    struct Case {
        const char* what;
        double c;
        int index;  // start index along the axis, -1 for outside
    };
    const Case cases[] = {
        {"low face exactly", x0, 0},
        {"inside cell 0", 0.5, 0},
        // The quotient (0.875 - 0.125) / 0.75 is exactly 1: the walk starts in
        // the upper cell, although membership gives the bound to the lower.
        {"on the shared bound", 0.875, 1},
        {"just below the shared bound", std::nextafter(0.875, 0.0), 0},
        {"just above the shared bound", std::nextafter(0.875, 2.0), 1},
        {"high face exactly", hi, 1},
        {"within the absolute band", hi + 1e-15, 1},
        {"beyond by the relative allowance", at_allowance, 1},
        {"beyond the allowance", std::nextafter(at_allowance, 2.0), -1},
        {"2e-15 x 2 beyond", hi + 4e-15, -1},
        {"far beyond", 2.0, -1},
        {"below by half a cell", x0 - 0.5 * dx, 0},
        {"below by just under a cell", std::nextafter(x0 - dx, 1.0), 0},
        {"below by a full cell", x0 - dx, -1},
        {"below by more", -5.0, -1},
        {"not a number", std::nan(""), -1},
        {"infinite", INFINITY, -1},
        {"minus infinite", -INFINITY, -1},
        {"beyond the int range", 1e300, -1},
    };
    for (int axis = 0; axis < 3; ++axis)
        for (const Case& c : cases) {
            Particle p = particle(0.5, 0.5, 0.5, 0, 0, 0);
            set_coord(p, axis, c.c);
            const std::vector<int> path = walk(s, p);
            SCOPED_TRACE(::testing::Message() << "axis " << axis << ": " << c.what);
            if (c.index < 0) {
                EXPECT_TRUE(path.empty());
                std::vector<int> candidates((size_t)s.nfacets(), -1);
                int count = -1;
                std::vector<int> full(CELLPATH_LEN, -1);
                cell_walk(&p, &s.grid, &s.dims, full.data());
                compile_facet_list(&s.grid, full.data(), candidates.data(), &count);
                EXPECT_EQ(count, 0);
            } else {
                ASSERT_EQ(path.size(), (size_t)CELLPATH_LEN);
                EXPECT_EQ(axis_of_cell(s, path[0], axis), c.index);
                for (int other = 0; other < 3; ++other) {
                    if (other != axis) {
                        EXPECT_EQ(axis_of_cell(s, path[0], other), 0);
                    }
                }
            }
        }
}

TEST(CellWalk, LiteralBandIsAbsoluteTheMendRelative) {
    // The sphere in millimetres: the far face x0 + nx dx computed from cell
    // 0 lies 1.4e-12 below the box's (and the last cell's) upper bound, far
    // outside the absolute 2e-15 band, so as written a particle on the
    // box's high-x face starts outside.
    const Scene s(test_meshes::transformed(test_meshes::icosphere(3), 1000.0, 0, 0, 0));
    const double hi = bound(s, 0, s.dims.nx);
    ASSERT_EQ(hi, s.box.x_hi);
    Particle p = particle(hi, 0.5, 0.5, -100, 0, 0);
    EXPECT_TRUE(literal_walk(s, p).empty());
    const std::vector<int> path = walk(s, p);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(axis_of_cell(s, path[0], 0), s.dims.nx - 1);
    // Heading in along -x it crosses every cell of its row.
    EXPECT_EQ((int)path.size(), s.dims.nx);
}

TEST(CellWalk, StartJustBeyondTheLastCellsUpperBound) {
    // A particle one rounding step beyond the last cell's stored upper bound
    // and heading in: as written the walk leaves through that face at a tiny
    // t and the path holds only the start cell. Starting the private copy on
    // the bound lets it cross the whole row.
    const Scene s = dyadic_scene();
    for (int axis = 0; axis < 3; ++axis) {
        Particle p = particle(0.5, 0.5, 0.5, 0.01, 0.02, 0.03);
        set_coord(p, axis, std::nextafter(1.625, 2.0));
        set_vel(p, axis, -1.0);
        const std::vector<int> literal = literal_walk(s, p);
        ASSERT_EQ(literal.size(), 1u) << axis;
        EXPECT_EQ(axis_of_cell(s, literal[0], axis), 1);
        const std::vector<int> path = walk(s, p);
        ASSERT_EQ(path.size(), 2u) << axis;
        EXPECT_EQ(axis_of_cell(s, path[0], axis), 1);
        EXPECT_EQ(axis_of_cell(s, path[1], axis), 0);
    }
    // The particle record itself is never moved by the walk.
    Particle table[1] = {particle(std::nextafter(1.625, 2.0), 0.5, 0.5, -1, 0, 0)};
    const Particle before = table[0];
    int path[CELLPATH_LEN];
    std::fill(path, path + CELLPATH_LEN, -1);
    cell_track(table, 0, &s.grid, &s.dims, path);
    EXPECT_TRUE(oracle::same_bits(table[0], before));
}

// ---------------------------------------------------------------------------
// Exit faces
// ---------------------------------------------------------------------------

TEST(CellWalk, ExitThroughEdgesAndCornersTakesTheFirstFaceInOrder) {
    const Scene s = dyadic_scene();
    auto idx = [&](int i, int j, int k) { return s.index(i, j, k); };
    struct Case {
        const char* what;
        Particle p;
        int second;  // the cell entered first
    };
    const Case cases[] = {
        // High x (order 1) before high z (order 2).
        {"edge high x / high z", particle(0.5, 0.3, 0.5, 1, 0.1, 1), idx(1, 0, 0)},
        // Corner of the three high faces: still x.
        {"corner high x, y, z", particle(0.5, 0.5, 0.5, 1, 1, 1), idx(1, 0, 0)},
        // Low z (order 3) before high y (order 4).
        {"edge low z / high y", particle(0.3, 0.5, 1.25, 0.1, 1, -1), idx(0, 0, 0)},
        // High y (order 4) and high z (order 2) would come first, but their
        // crossing x equals the cell's excluded low x bound: low x is taken.
        {"edge high y / low x", particle(1.25, 0.5, 0.3, -1, 1, 0.1), idx(0, 0, 0)},
        {"edge high z / low x", particle(1.25, 0.3, 0.5, -1, 0.1, 1), idx(0, 0, 0)},
        // Two low faces: each crossing lies on the other's excluded bound,
        // neither qualifies, and the walk stays in its cell.
        {"edge low z / low y", particle(0.3, 1.25, 1.25, 0.1, -1, -1), idx(0, 1, 1)},
    };
    for (const Case& c : cases) {
        const std::vector<int> path = walk(s, c.p);
        ASSERT_GE(path.size(), 2u) << c.what;
        EXPECT_EQ(path[1], c.second) << c.what;
        oracle::Flight ref = oracle::oracle_flight(s, c.p);
        for (size_t e = 0; e < path.size(); ++e) EXPECT_EQ(path[e], ref.path[e]) << c.what;
    }
}

TEST(CellWalk, ZeroComponentNeverLeavesAlongItsAxis) {
    const Scene s(test_meshes::icosphere(3));
    ASSERT_GE(s.dims.nx, 10);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int zero_axis = 0; zero_axis < 3; ++zero_axis)
        for (int n = 0; n < 200; ++n) {
            Particle p = particle(u(rng), u(rng), u(rng), 900 * u(rng), 900 * u(rng),
                                  900 * u(rng));
            set_vel(p, zero_axis, 0.0);
            // Half of them start exactly on a bound of that axis.
            if (n % 2) set_coord(p, zero_axis, bound(s, zero_axis, 3 + n % 7));
            const std::vector<int> path = walk(s, p);
            ASSERT_FALSE(path.empty());
            for (int c : path)
                ASSERT_EQ(axis_of_cell(s, c, zero_axis), axis_of_cell(s, path[0], zero_axis));
        }
}

TEST(CellWalk, ThousandEntryCut) {
    const Scene s = dyadic_scene();
    // Zero velocity: no face ever qualifies, the start cell fills the path.
    {
        const std::vector<int> path = walk(s, particle(1.0, 0.5, 1.2, 0, 0, 0));
        ASSERT_EQ(path.size(), (size_t)CELLPATH_LEN);
        for (int c : path) EXPECT_EQ(c, s.index(1, 0, 1));
        // Its facets are gathered once each, in list order.
        std::vector<int> full = path;
        std::vector<int> candidates((size_t)s.nfacets(), -1);
        int count = -1;
        compile_facet_list(&s.grid, full.data(), candidates.data(), &count);
        std::vector<int> expect;
        for (int f : s.list(s.index(1, 0, 1)))
            if (std::find(expect.begin(), expect.end(), f) == expect.end()) expect.push_back(f);
        ASSERT_EQ(count, (int)expect.size());
        for (int q = 0; q < count; ++q) EXPECT_EQ(candidates[q], expect[q]);
    }
    // Moving, but started exactly on the lower x bound of its start cell
    // and heading down: t = 0 on that face and every other face's crossing
    // lies below the bound, so the walk stays in the cell, inside the grid.
    {
        const std::vector<int> path = walk(s, particle(0.875, 1.0, 1.0, -1, 0.2, 0.1));
        ASSERT_EQ(path.size(), (size_t)CELLPATH_LEN);
        for (int c : path) ASSERT_EQ(c, s.index(1, 1, 1));
        // One rounding step above the bound it leaves through that face.
        const std::vector<int> moving =
            walk(s, particle(std::nextafter(0.875, 2.0), 1.0, 1.0, -1, 0.2, 0.1));
        ASSERT_EQ(moving.size(), 2u);
        EXPECT_EQ(moving[1], s.index(0, 1, 1));
    }
    // An exact edge exit leaves the copy 1e-15 V past both faces; in the
    // next cell it lies beyond the face it did not take and finds no exit.
    {
        const std::vector<int> path = walk(s, particle(0.5, 0.3, 0.5, 1, 0.1, 1));
        ASSERT_EQ(path.size(), (size_t)CELLPATH_LEN);
        EXPECT_EQ(path[0], s.index(0, 0, 0));
        for (int e = 1; e < CELLPATH_LEN; ++e) ASSERT_EQ(path[e], s.index(1, 0, 0));
    }
}

// ---------------------------------------------------------------------------
// Gather
// ---------------------------------------------------------------------------

std::vector<int> gather(const Scene& s, const std::vector<int>& cells) {
    std::vector<int> path(CELLPATH_LEN, -1);
    std::copy(cells.begin(), cells.end(), path.begin());
    std::vector<int> candidates((size_t)s.nfacets(), -1);
    int count = -1;
    compile_facet_list(&s.grid, path.data(), candidates.data(), &count);
    std::vector<int> ref((size_t)s.nfacets(), -1);
    EXPECT_EQ(count, oracle::gather(s.grid, path.data(), ref.data()));
    candidates.resize(count < 0 ? 0 : count);
    for (int q = 0; q < count; ++q) EXPECT_EQ(candidates[q], ref[q]);
    return candidates;
}

TEST(Gather, FirstAppearanceOrderWithoutDuplicates) {
    const Scene s(test_meshes::satellite());
    // A facet listed in several cells is a candidate once, where first met.
    const std::vector<int> cells = {s.index(0, 0, 0), s.index(1, 0, 0), s.index(1, 1, 0),
                                    s.index(0, 0, 0), s.index(1, 1, 1)};
    const std::vector<int> got = gather(s, cells);
    std::vector<int> expect;
    for (int c : cells)
        for (int f : s.list(c))
            if (std::find(expect.begin(), expect.end(), f) == expect.end()) expect.push_back(f);
    EXPECT_EQ(got, expect);
    EXPECT_FALSE(got.empty());
    // A path whose first entry is -1 gives no candidates.
    EXPECT_TRUE(gather(s, {}).empty());
    // A path of 1000 entries, none -1, alternating between two cells: read
    // to its end and no further.
    std::vector<int> full(CELLPATH_LEN);
    for (int e = 0; e < CELLPATH_LEN; ++e) full[e] = e % 2 ? s.index(1, 1, 1) : s.index(0, 1, 0);
    std::vector<int> candidates((size_t)s.nfacets(), -1);
    int count = -1;
    compile_facet_list(&s.grid, full.data(), candidates.data(), &count);
    std::vector<int> ref((size_t)s.nfacets(), -1);
    ASSERT_EQ(count, oracle::gather(s.grid, full.data(), ref.data()));
    for (int q = 0; q < count; ++q) EXPECT_EQ(candidates[q], ref[q]);
}

TEST(Gather, VisitMarksSurviveTheCounterWrapping) {
    Scene s(test_meshes::satellite());
    const std::vector<std::vector<int>> paths = {
        {s.index(0, 0, 0), s.index(1, 0, 0)},
        {s.index(1, 0, 0), s.index(0, 0, 0), s.index(0, 1, 1)},
        {s.index(1, 1, 1)},
        {s.index(0, 0, 0), s.index(1, 1, 1), s.index(0, 1, 0)},
    };
    // Counter two short of wrapping: the gathers run with the marks
    // UINT_MAX, then (after clearing) 1, 2, 3.
    GatherScratch& scratch = thread_gather_scratch();
    scratch.mark = UINT_MAX - 1;
    for (const std::vector<int>& p : paths) EXPECT_FALSE(gather(s, p).empty());
    EXPECT_EQ(scratch.mark, 3u);
    // Marks left from an earlier round of the counter must not count as
    // visits once it wraps.
    ASSERT_GE(scratch.facet_mark.size(), (size_t)1);
    std::fill(scratch.facet_mark.begin(), scratch.facet_mark.end(), 1u);
    scratch.mark = UINT_MAX;
    EXPECT_FALSE(gather(s, paths[0]).empty());
    EXPECT_EQ(scratch.mark, 1u);
}

// The gather with explicit scratch, whatever that scratch held before (fresh,
// walked on a larger mesh, walked on this one, released, about to wrap),
// gives the candidates of the reference gather, as compile_facet_list does.
TEST(Gather, ExplicitScratchGivesTheSameCandidatesWhateverItHeld) {
    const Scene small(test_meshes::satellite());
    const Scene large(test_meshes::icosphere(3));
    const auto all_cells = [](const Scene& s) {
        std::vector<int> path(CELLPATH_LEN, -1);
        for (int c = 0; c < s.grid.ncells() && c < CELLPATH_LEN; ++c) path[c] = c;
        return path;
    };
    const std::vector<int> small_path = all_cells(small), large_path = all_cells(large);
    std::vector<int> ref((size_t)small.nfacets(), -1);
    const int ref_count = oracle::gather(small.grid, small_path.data(), ref.data());
    ASSERT_GT(ref_count, 0);
    ref.resize((size_t)ref_count);

    std::vector<int> cand((size_t)large.nfacets(), -1);
    int count = -1;
    const struct {
        const char* name;
        std::function<void(GatherScratch*)> prepare;
    } cases[] = {
        {"fresh", [](GatherScratch*) {}},
        {"walked on a larger mesh",
         [&](GatherScratch* g) {
             gather_candidates(&large.grid, large_path.data(), cand.data(), &count, g);
         }},
        {"walked on this mesh",
         [&](GatherScratch* g) {
             gather_candidates(&small.grid, small_path.data(), cand.data(), &count, g);
         }},
        {"counter about to wrap",
         [&](GatherScratch* g) {
             gather_candidates(&large.grid, large_path.data(), cand.data(), &count, g);
             g->mark = UINT_MAX;
         }},
        {"released", [&](GatherScratch* g) {
             gather_candidates(&large.grid, large_path.data(), cand.data(), &count, g);
             std::vector<unsigned>().swap(g->facet_mark);
         }},
    };
    for (const auto& c : cases) {
        GatherScratch scratch;
        c.prepare(&scratch);
        count = -1;
        gather_candidates(&small.grid, small_path.data(), cand.data(), &count, &scratch);
        ASSERT_EQ(count, ref_count) << c.name;
        EXPECT_EQ(std::vector<int>(cand.begin(), cand.begin() + count), ref) << c.name;
    }
    // The thread's own scratch after release_thread_gather_scratch.
    compile_facet_list(&large.grid, large_path.data(), cand.data(), &count);
    release_thread_gather_scratch();
    EXPECT_TRUE(thread_gather_scratch().facet_mark.empty());
    compile_facet_list(&small.grid, small_path.data(), cand.data(), &count);
    ASSERT_EQ(count, ref_count);
    EXPECT_EQ(std::vector<int>(cand.begin(), cand.begin() + count), ref);
}

// Threads gathering on one grid at the same time each get the reference
// candidates: the grid is only read, every thread marks its own scratch.
TEST(Gather, ThreadsShareOneGrid) {
    const Scene s(test_meshes::icosphere(3));
    std::mt19937_64 rng(77);
    // Paths of random cells, with repeats and runs of one cell.
    std::vector<std::vector<int>> paths(64);
    for (std::vector<int>& p : paths) {
        p.assign(CELLPATH_LEN, -1);
        const int len = 1 + (int)(rng() % 60);
        for (int e = 0; e < len; ++e)
            p[(size_t)e] = (e > 0 && rng() % 4 == 0) ? p[(size_t)e - 1]
                                                     : (int)(rng() % (uint64_t)s.grid.ncells());
    }
    std::vector<std::vector<int>> expect(paths.size());
    for (size_t q = 0; q < paths.size(); ++q) {
        std::vector<int> ref((size_t)s.nfacets(), -1);
        ref.resize((size_t)oracle::gather(s.grid, paths[q].data(), ref.data()));
        expect[q] = ref;
    }
    const int kThreads = 4, kRounds = 50;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> team;
    for (int t = 0; t < kThreads; ++t)
        team.emplace_back([&, t] {
            std::vector<int> cand((size_t)s.nfacets(), -1);
            for (int r = 0; r < kRounds; ++r)
                for (size_t q = 0; q < paths.size(); ++q) {
                    // Each thread runs the paths from another start.
                    const size_t k = (q + (size_t)t * 17) % paths.size();
                    int count = -1;
                    compile_facet_list(&s.grid, paths[k].data(), cand.data(), &count);
                    if (std::vector<int>(cand.begin(), cand.begin() + (count < 0 ? 0 : count)) !=
                        expect[k])
                        ++wrong[(size_t)t];
                }
            release_thread_gather_scratch();
        });
    for (std::thread& th : team) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[(size_t)t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// Random rays through real meshes: production against the reference,
// bit for bit.
// ---------------------------------------------------------------------------

enum RayKind {
    kInterior,
    kOnBounds,
    kAlongBound,
    kThroughCorner,
    kThroughEdge,
    kAxisParallel,
    kZeroVelocity,
    kOutside,
    kBorn,
    kFromHit,
    kExtremeSpeed,
    kNumKinds
};
const char* const kKindNames[kNumKinds] = {
    "interior",   "on bounds", "along a bound", "through a corner", "through an edge",
    "axis-parallel", "zero velocity", "outside", "born on a face", "from a hit", "extreme speed"};

struct RayMaker {
    const Scene& s;
    std::mt19937_64 rng;
    FreeStream fs;
    rk_generator gen;
    RayMaker(const Scene& scene, uint64_t seed) : s(scene), rng(seed) {
        rk_seed(seed, &gen);
        std::memset(&fs, 0, sizeof fs);
    }

    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int pick(int n) { return (int)(rng() % (uint64_t)n); }
    int cells(int a) const { return a == 0 ? s.dims.nx : a == 1 ? s.dims.ny : s.dims.nz; }
    double lo(int a) const { return a == 0 ? s.box.x_lo : a == 1 ? s.box.y_lo : s.box.z_lo; }
    double hi(int a) const { return a == 0 ? s.box.x_hi : a == 1 ? s.box.y_hi : s.box.z_hi; }
    double inside(int a) { return uni(lo(a), hi(a)); }
    // A stored bound, or the box's own upper bound.
    double on_bound(int a) {
        const int m = pick(cells(a) + 2);
        return m <= cells(a) ? bound(s, a, m) : hi(a);
    }
    void direction(double* v, double speed) {
        double n2 = 0;
        do {
            for (int a = 0; a < 3; ++a) v[a] = uni(-1, 1);
            n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (n2 > 1 || n2 < 1e-6);
        for (int a = 0; a < 3; ++a) v[a] *= speed / std::sqrt(n2);
    }

    Particle make(RayKind kind, const Particle* last_hit) {
        Particle p = particle(0, 0, 0, 0, 0, 0);
        double P[3], V[3];
        for (int a = 0; a < 3; ++a) P[a] = inside(a);
        direction(V, uni(10, 8000));
        switch (kind) {
            case kInterior: break;
            case kOnBounds: {
                const int axes = 1 + pick(3);
                for (int a = 0; a < 3; ++a)
                    if (a < axes) P[a] = on_bound(a);
                break;
            }
            case kAlongBound: {
                const int a = pick(3);
                P[a] = on_bound(a);
                V[a] = 0;
                if (pick(2)) {
                    const int b = (a + 1) % 3;
                    P[b] = on_bound(b);
                    V[b] = 0;
                }
                break;
            }
            case kThroughCorner:
            case kThroughEdge: {
                double G[3];
                for (int a = 0; a < 3; ++a) G[a] = bound(s, a, pick(cells(a) + 1));
                if (kind == kThroughEdge) {
                    const int a = pick(3);
                    G[a] = P[a];
                }
                // Aim at the grid point; dyadic multiples keep the
                // arithmetic as exact as the bounds allow.
                const double t = std::ldexp(1.0, -pick(12));
                for (int a = 0; a < 3; ++a) P[a] = G[a] - t * V[a];
                if (pick(2))
                    for (int a = 0; a < 3; ++a) V[a] = G[a] - P[a];
                break;
            }
            case kAxisParallel: {
                const int a = pick(3);
                const double speed = V[a] == 0 ? 1.0 : V[a];
                V[0] = V[1] = V[2] = 0;
                V[a] = speed;
                if (pick(2)) P[(a + 1) % 3] = on_bound((a + 1) % 3);
                break;
            }
            case kZeroVelocity:
                V[0] = V[1] = V[2] = 0;
                if (pick(2)) P[pick(3)] = on_bound(pick(3));
                break;
            case kOutside: {
                const int a = pick(3);
                const double width = bound(s, a, 1) - bound(s, a, 0);
                switch (pick(4)) {
                    case 0: P[a] = lo(a) - uni(0, 1.5) * width; break;
                    case 1: P[a] = hi(a) + uni(0, 1.5) * width; break;
                    case 2: {  // a few rounding steps beyond the far face
                        double x = hi(a);
                        for (int n = pick(40); n > 0; --n) x = std::nextafter(x, INFINITY);
                        P[a] = x;
                        break;
                    }
                    default: P[a] = bound(s, a, cells(a)) + uni(0, 4e-15); break;
                }
                if (pick(2)) V[a] = -std::fabs(V[a]) * (P[a] > hi(a) ? 1 : -1);
                break;
            }
            case kBorn: {
                freestream_flow(&fs, uni(0, 9000), uni(-3.2, 3.2), uni(-1.6, 1.6), kAllO);
                freestream_face_areas(&fs, &s.box);
                freestream_fluxes(&fs, uni(200, 2000), kAllO);
                int face = pick(6), species = 0;
                Particle table[1];
                pposition(table, 0, face, &gen, s.box.x_lo, s.box.y_lo, s.box.z_lo, s.box.x_hi,
                          s.box.y_hi, s.box.z_hi);
                pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed,
                          face, table, 0, species, &gen);
                return table[0];
            }
            case kFromHit:
                if (last_hit) {
                    P[0] = last_hit->x, P[1] = last_hit->y, P[2] = last_hit->z;
                    if (pick(4) == 0) {  // back along the path that led there
                        V[0] = -last_hit->vx, V[1] = -last_hit->vy, V[2] = -last_hit->vz;
                    }
                }
                break;
            case kExtremeSpeed: {
                const double scale[] = {1e-300, 1e-9, 1e9, 1e300};
                for (int a = 0; a < 3; ++a) V[a] *= scale[pick(4)];
                break;
            }
            default: break;
        }
        p.x = P[0], p.y = P[1], p.z = P[2], p.vx = V[0], p.vy = V[1], p.vz = V[2];
        return p;
    }
    static constexpr double kAllO[6] = {1, 0, 0, 0, 0, 0};
};

struct Tally {
    long rays = 0, empty = 0, cut = 0, hits = 0, kinds[kNumKinds] = {0};
};

void compare_rays(const Scene& s, uint64_t seed, int rays, Tally* tally) {
    RayMaker maker(s, seed);
    std::vector<int> storage((size_t)s.nfacets(), -1);  // reused, as in a sample
    Particle last_hit{};
    bool have_hit = false;
    for (int n = 0; n < rays; ++n) {
        const RayKind kind = (RayKind)(n % kNumKinds);
        const Particle p = maker.make(kind, have_hit ? &last_hit : nullptr);
        const oracle::Flight got = oracle::production_flight(s, p, storage);
        const oracle::Flight ref = oracle::oracle_flight(s, p);
        int filled = 0;
        while (filled < CELLPATH_LEN && ref.path[filled] != -1) ++filled;
        const bool path_same = std::equal(got.path, got.path + CELLPATH_LEN, ref.path);
        bool cand_same = got.count == ref.count;
        for (int q = 0; cand_same && q < got.count; ++q)
            cand_same = got.candidates[q] == ref.candidates[q];
        const bool same = path_same && got.written == filled && cand_same && got.hit == ref.hit &&
                          oracle::same_bits(got.after, ref.after);
        if (!same) {
            ADD_FAILURE() << "ray " << n << " (" << kKindNames[kind] << ") differs: path "
                          << path_same << " written " << got.written << "/" << filled
                          << " candidates " << cand_same << " hit " << got.hit << "/" << ref.hit
                          << "\n  P = " << p.x << " " << p.y << " " << p.z << "  V = " << p.vx
                          << " " << p.vy << " " << p.vz;
            return;
        }
        tally->rays++;
        tally->kinds[kind]++;
        tally->empty += filled == 0;
        tally->cut += filled == CELLPATH_LEN;
        if (got.hit >= 0) {
            tally->hits++;
            last_hit = got.after;
            have_hit = true;
        }
    }
}

TEST(CellWalk, MatchesTheReferenceOnRandomRaysThroughRealMeshes) {
    struct Mesh {
        const char* name;
        std::vector<Facet> facets;
    };
    std::vector<Mesh> meshes;
    const std::vector<Facet> bodies[3] = {test_meshes::cube(), test_meshes::icosphere(3),
                                          test_meshes::satellite()};
    const char* names[3] = {"cube", "icosphere(3)", "satellite"};
    for (int b = 0; b < 3; ++b) {
        meshes.push_back({names[b], bodies[b]});
        meshes.push_back({names[b], test_meshes::transformed(bodies[b], 1000, 0, 0, 0)});
        meshes.push_back({names[b], test_meshes::transformed(bodies[b], 1, 1000, -1000, 1000)});
    }
    const char* variant[3] = {"m", "mm", "shifted"};
    const int kRays = 22000;  // 2000 of each kind per mesh
    Tally total;
    for (size_t m = 0; m < meshes.size(); ++m) {
        const Scene s(meshes[m].facets);
        Tally t;
        compare_rays(s, 1000 + m, kRays, &t);
        std::printf("  %-13s %-8s grid %3d x %3d x %3d: %ld rays, %ld empty, %ld cut at 1000, "
                    "%ld hits\n",
                    meshes[m].name, variant[m % 3], s.dims.nx, s.dims.ny, s.dims.nz, t.rays,
                    t.empty, t.cut, t.hits);
        ASSERT_EQ(t.rays, kRays) << meshes[m].name << " " << variant[m % 3];
        total.rays += t.rays, total.empty += t.empty, total.cut += t.cut, total.hits += t.hits;
    }
    // Every kind of start was exercised in numbers.
    EXPECT_GT(total.empty, 1000);
    EXPECT_GT(total.cut, 1000);
    EXPECT_GT(total.hits, 10000);
}

// ---------------------------------------------------------------------------
// Births on the far faces: the start mends
// ---------------------------------------------------------------------------

// A random point on a random facet of the body.
void point_on_body(const Scene& s, std::mt19937_64& rng, double* out) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Facet& f = s.facets[(size_t)(rng() % (uint64_t)s.nfacets())];
    double a = u(rng), b = u(rng);
    if (a + b > 1) a = 1 - a, b = 1 - b;
    for (int d = 0; d < 3; ++d)
        out[d] = f.vertex1[d] + a * (f.vertex2[d] - f.vertex1[d]) +
                 b * (f.vertex3[d] - f.vertex1[d]);
}

TEST(CellWalk, BirthsOnEveryFaceReachTheBodyAtAnyScaleAndOffset) {
    struct Variant {
        std::string name;
        std::vector<Facet> facets;
    };
    std::vector<Variant> variants;
    const std::vector<Facet> bodies[2] = {test_meshes::icosphere(3), test_meshes::satellite()};
    const char* names[2] = {"icosphere(3)", "satellite"};
    for (int b = 0; b < 2; ++b) {
        variants.push_back({std::string(names[b]) + " in m", bodies[b]});
        variants.push_back({std::string(names[b]) + " in mm",
                            test_meshes::transformed(bodies[b], 1000, 0, 0, 0)});
        variants.push_back({std::string(names[b]) + " shifted by 1000",
                            test_meshes::transformed(bodies[b], 1, 1000, 1000, 1000)});
    }
    // Scaled and shifted so that the last cells' stored upper bounds lie a
    // rounding step below the box's, while the start index is in range.
    variants.push_back({"icosphere(3) x 0.3 + 0.1",
                        test_meshes::transformed(bodies[0], 0.3, 0.1, 0.1, 0.1)});

    const int kPerFace = 300;
    long lost_total = 0;
    for (const Variant& v : variants) {
        const Scene s(v.facets);
        std::mt19937_64 rng(77);
        rk_generator gen;
        rk_seed(4242, &gen);
        std::vector<int> storage((size_t)s.nfacets(), -1);
        // Free streams entering through each face: +x enters through face 0,
        // -x through face 1, and so on.
        const double yaw[6] = {0, 3.14159265358979323846, 1.5707963267948966, -1.5707963267948966,
                               0, 0};
        const double pitch[6] = {0, 0, 0, 0, 1.5707963267948966, -1.5707963267948966};
        const double fr[6] = {1, 0, 0, 0, 0, 0};
        long lost_literal[6] = {0};
        for (int face = 0; face < 6; ++face) {
            FreeStream fs;
            std::memset(&fs, 0, sizeof fs);
            freestream_flow(&fs, 7500, yaw[face], pitch[face], fr);
            freestream_face_areas(&fs, &s.box);
            freestream_fluxes(&fs, 1000, fr);
            for (int n = 0; n < kPerFace; ++n) {
                Particle table[1];
                pposition(table, 0, face, &gen, s.box.x_lo, s.box.y_lo, s.box.z_lo, s.box.x_hi,
                          s.box.y_hi, s.box.z_hi);
                if (n % 2 == 0) {
                    // Aimed at a point of the body.
                    double target[3];
                    point_on_body(s, rng, target);
                    table[0].vx = (target[0] - table[0].x) * 1000;
                    table[0].vy = (target[1] - table[0].y) * 1000;
                    table[0].vz = (target[2] - table[0].z) * 1000;
                } else {
                    pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed,
                              face, table, 0, 0, &gen);
                }
                const Particle p = table[0];
                SCOPED_TRACE(::testing::Message()
                             << v.name << ", face " << face << ", birth " << n);
                const oracle::Flight got = oracle::production_flight(s, p, storage);
                ASSERT_GT(got.written, 0) << "start cell outside the grid";
                Particle bf = p;
                const int bf_hit = oracle::brute_force(s, &bf);
                if (n % 2 == 0) {
                    EXPECT_GE(bf_hit, 0);
                }
                // The same point of the same t; the facet index could differ
                // only for a tie on an edge shared by two facets, as the
                // candidates come in another order than the mesh's.
                EXPECT_EQ(got.hit >= 0, bf_hit >= 0);
                EXPECT_TRUE(oracle::same_bits(got.after, bf));
                const oracle::Flight literal = oracle::oracle_flight(s, p, false);
                if (bf_hit >= 0 && literal.hit < 0) lost_literal[face]++;
            }
        }
        std::printf("  %-26s grid %3d x %3d x %3d: lost as written per face %ld %ld %ld %ld %ld %ld"
                    " (of %d)\n",
                    v.name.c_str(), s.dims.nx, s.dims.ny, s.dims.nz, lost_literal[0],
                    lost_literal[1], lost_literal[2], lost_literal[3], lost_literal[4],
                    lost_literal[5], kPerFace);
        // Births on the low faces never needed a mend.
        EXPECT_EQ(lost_literal[0] + lost_literal[2] + lost_literal[4], 0) << v.name;
        for (long l : lost_literal) lost_total += l;
        if (v.name == "icosphere(3) in mm" || v.name == "icosphere(3) shifted by 1000" ||
            v.name == "icosphere(3) x 0.3 + 0.1") {
            EXPECT_GT(lost_literal[1] + lost_literal[3] + lost_literal[5], 0) << v.name;
        }
    }
    EXPECT_GT(lost_total, 0);
}

}  // namespace
