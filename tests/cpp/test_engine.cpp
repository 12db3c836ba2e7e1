// The second engine's flights, streams and schedule: the nearest facet over
// the whole mesh; every output the same bits for any thread count and any
// split of rows over calls; the precision stop at a block boundary; the
// failures and interrupts of a call; the per-hit hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine.h"
#include "fatal.h"
#include "host_stub.h"
#include "test_meshes.h"
#include "test_support.h"

namespace test_support {
inline std::string format_g6(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}
}  // namespace test_support

namespace {

const double kAir[kEngineSpecies] = {0.70, 0.01, 0.02, 0.14, 0.045, 0.005, 0.08};
const double kArgon[kEngineSpecies] = {0, 0, 0, 0, 0, 0, 1};

EngineSetup setup_of(std::vector<Facet> facets) {
    EngineSetup s;
    build_engine_setup(&s, std::move(facets));
    return s;
}

std::vector<EngineRow> some_rows() {
    // U, Ts, Ta, yaw, pitch, param1, param2, fractions, row id.
    return {{7500, 300, 1000, 0.0, 0.0, 0.0, 0.0, kAir, 1},
            {7000, 500, 800, 0.4, -0.2, 0.5, 0.5, kAir, 2},
            {7800, 300, 1200, -1.1, 0.7, 0.0, 0.0, kArgon, 7},
            {6000, 200, 600, 2.5, 0.1, 0.2, 0.2, kAir, 12}};
}

std::vector<EngineResult> run(const EngineSetup& s, const EngineRequest& req,
                              const std::vector<EngineRow>& rows, int threads) {
    std::vector<EngineResult> out(rows.size());
    std::string message;
    const int status = run_engine(s, req, (int)rows.size(), rows.data(), out.data(), threads,
                                  &message);
    EXPECT_EQ(status, 0) << message;
    return out;
}

// Every output but the time, bit for bit.
void expect_same_bits(const EngineResult& a, const EngineResult& b) {
    EXPECT_EQ(std::memcmp(a.coef, b.coef, sizeof a.coef), 0);
    EXPECT_EQ(std::memcmp(a.se, b.se, sizeof a.se), 0);
    EXPECT_EQ(std::memcmp(&a.area, &b.area, sizeof a.area), 0);
    EXPECT_EQ(a.particles, b.particles);
    EXPECT_EQ(a.hit_fraction, b.hit_fraction);
    EXPECT_EQ(a.hits_per_particle, b.hits_per_particle);
    EXPECT_EQ(a.trapped, b.trapped);
}

TEST(EngineFlight, NearestFacetOfTheWholeMeshAsTheInterceptFindsIt) {
    // A sphere, a shifted cube and a soup of random triangles, one of them
    // degenerate, with rays from everywhere: the flight gives the hit and
    // position that the intercept gives over all facets in mesh order.
    std::vector<Facet> facets = test_meshes::icosphere(2, 0.8);
    const std::vector<Facet> cube = test_meshes::transformed(test_meshes::cube(), 0.5, 0.5, 0.2, -0.1);
    facets.insert(facets.end(), cube.begin(), cube.end());
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> U(-1.5, 1.5);
    for (int k = 0; k < 200; ++k) {
        const test_meshes::Vec3 a = {U(gen), U(gen), U(gen)}, b = {U(gen), U(gen), U(gen)},
                                c = {U(gen), U(gen), U(gen)};
        facets.push_back(test_meshes::make_facet(test_meshes::winding_normal(a, b, c), a, b, c));
    }
    facets.push_back(test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 1, 0}, {2, 2, 0}));
    const EngineSetup s = setup_of(facets);
    ASSERT_TRUE(s.scene.enabled);
    std::vector<int> all(facets.size());
    for (size_t f = 0; f < all.size(); ++f) all[f] = (int)f;

    int hits = 0;
    for (int k = 0; k < 20000; ++k) {
        Particle p = {U(gen), U(gen), U(gen), U(gen) * 1000, U(gen) * 1000, U(gen) * 1000};
        if (k % 4 == 0) {
            // Start on a facet, as a re-emitted particle does.
            const Facet& F = facets[(size_t)(k / 4) % facets.size()];
            for (int d = 0; d < 3; ++d)
                (&p.x)[d] = (F.vertex1[d] + F.vertex2[d] + F.vertex3[d]) / 3.0;
        }
        Particle q = p;
        int expected = -1;
        pf_intercept(&expected, facets.data(), &q, 0, (int)facets.size(), all.data(),
                     (int)all.size());
        const int got = engine_flight(s, &p);
        ASSERT_EQ(got, expected) << "ray " << k;
        EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "ray " << k;
        hits += got >= 0;
    }
    EXPECT_GT(hits, 5000);
}

TEST(EngineFlight, RaysTheHierarchyCannotTakeTestEveryFacet) {
    const EngineSetup s = setup_of(test_meshes::cube());
    // At rest, and not finite: no hit, and the particle stays.
    Particle rest = {0.5, 0.5, -1.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(engine_flight(s, &rest), -1);
    Particle nan = {0.5, 0.5, -1.0, 0.0, 0.0, NAN};
    EXPECT_EQ(engine_flight(s, &nan), -1);
    // Far away (beyond the hierarchy's range) but aimed at the cube.
    Particle far = {0.5, 0.5, -1e9, 0.0, 0.0, 1e4};
    EXPECT_EQ(engine_flight(s, &far), 8);  // the z = 0 face, first of its two triangles
}

TEST(EngineFlight, AFlatPanelGetsABoxWithDepth) {
    // A panel in the plane z = 0 would be born on; its box gets depth.
    const std::vector<Facet> panel = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0})};
    const EngineSetup s = setup_of(panel);
    EXPECT_DOUBLE_EQ(s.box.z_lo, -0.12);
    EXPECT_DOUBLE_EQ(s.box.z_hi, 0.12);
    // Nearly flat: the same; a slab of 2 % of the box keeps its margins.
    std::vector<Facet> tilted = panel;
    tilted[0].vertex3[2] = 1e-17;
    EXPECT_DOUBLE_EQ(setup_of(tilted).box.z_hi, 0.12 + 1e-17);
    tilted[0].vertex3[2] = 0.02;
    EXPECT_DOUBLE_EQ(setup_of(tilted).box.z_hi, 0.022);
    EXPECT_DOUBLE_EQ(s.box.x_lo, -0.1);
    EXPECT_DOUBLE_EQ(s.box.x_hi, 1.1);
}

TEST(EngineStreams, SameBitsForAnyThreadCountAndAnySplitOfRows) {
    const EngineSetup s = setup_of(test_meshes::satellite());
    for (int model : {0, 1, 2}) {
        EngineRequest req;
        req.model = model;
        req.particles = 150000;  // 18 whole blocks and a short one
        req.seed[0] = 12345, req.seed[1] = 678;
        req.ref_point[0] = 0.1, req.ref_point[1] = -0.2, req.ref_point[2] = 0.05;
        req.ref_length = 2.0;
        std::vector<EngineRow> rows = some_rows();
        if (model == 2)
            for (EngineRow& r : rows) r.param1 = 0.7, r.param2 = 0.4;
        const std::vector<EngineResult> one = run(s, req, rows, 1);
        for (int threads : {4, 15}) {
            const std::vector<EngineResult> many = run(s, req, rows, threads);
            for (size_t i = 0; i < rows.size(); ++i) expect_same_bits(one[i], many[i]);
        }
        // The batch in two calls, each with the rows' numbers in the batch.
        const std::vector<EngineRow> first(rows.begin(), rows.begin() + 1);
        const std::vector<EngineRow> rest(rows.begin() + 1, rows.end());
        const std::vector<EngineResult> a = run(s, req, first, 3);
        const std::vector<EngineResult> b = run(s, req, rest, 2);
        expect_same_bits(one[0], a[0]);
        for (size_t i = 0; i < rest.size(); ++i) expect_same_bits(one[i + 1], b[i]);
        for (const EngineResult& r : one) {
            EXPECT_EQ(r.particles, 150000);
            EXPECT_EQ(r.trapped, 0);
            EXPECT_GT(r.hit_fraction, 0.05);
            EXPECT_GE(r.hits_per_particle, r.hit_fraction);
            for (int c = 0; c < kEngineCoefficients; ++c) {
                EXPECT_TRUE(std::isfinite(r.coef[c]));
                EXPECT_GT(r.se[c], 0.0);
            }
        }
    }
}

TEST(EngineFlight, ExitCertificatesChangeNoBit) {
    // Flights leaving a certified facet skip the hierarchy; the sums are
    // those of the hierarchy's flights, bit for bit, under every model, on
    // a convex body and on one with bent panels re-emitting onto each other,
    // and on a small mesh whose hierarchy is flattened.
    std::vector<Facet> bent = test_meshes::icosphere(3, 0.5);
    const std::vector<Facet> wing = test_meshes::transformed(test_meshes::icosphere(2), 0.3, 0.9, 0.0, 0.0);
    bent.insert(bent.end(), wing.begin(), wing.end());
    for (const std::vector<Facet>& body : {test_meshes::icosphere(3), bent, test_meshes::cube()}) {
        const EngineSetup plain = setup_of(body);
        EngineSetup certified = setup_of(body);
        certify_engine_exits(&certified);
        ASSERT_FALSE(certified.scene.exit_floor.empty());
        for (int model : {0, 1, 2}) {
            EngineRequest req;
            req.model = model;
            req.particles = 40000;
            std::vector<EngineRow> rows = some_rows();
            for (EngineRow& r : rows) r.param1 = 0.6, r.param2 = model == 0 ? 0.4 : 0.8;
            const std::vector<EngineResult> a = run(plain, req, rows, 4);
            const std::vector<EngineResult> b = run(certified, req, rows, 4);
            for (size_t i = 0; i < rows.size(); ++i) expect_same_bits(a[i], b[i]);
            // Built as the four threads' particles first leave the facets,
            // fresh for every model: groups built while others are being
            // built and read.
            EngineSetup lazily = setup_of(body);
            certify_engine_exits_lazily(&lazily, 1e12);
            ASSERT_TRUE(lazily.exits.state != nullptr);
            const std::vector<EngineResult> c = run(lazily, req, rows, 4);
            for (size_t i = 0; i < rows.size(); ++i) expect_same_bits(a[i], c[i]);
        }
    }
}

TEST(EngineStreams, RowsAndSeedsSelectDifferentStreams) {
    const EngineSetup s = setup_of(test_meshes::cube());
    EngineRequest req;
    req.particles = 5000;
    std::vector<EngineRow> rows = {some_rows()[0], some_rows()[0]};
    rows[1].row_id = 2;
    const std::vector<EngineResult> r = run(s, req, rows, 2);
    EXPECT_NE(r[0].coef[kCD], r[1].coef[kCD]);
    req.seed[1] = 1;
    const std::vector<EngineResult> r2 = run(s, req, rows, 2);
    EXPECT_NE(r[0].coef[kCD], r2[0].coef[kCD]);
    // A single particle: a value, and no spread to estimate.
    req.particles = 1;
    const std::vector<EngineResult> single = run(s, req, rows, 2);
    EXPECT_EQ(single[0].particles, 1);
    EXPECT_TRUE(std::isnan(single[0].se[kCD]));
}

TEST(EnginePrecision, StopsAtTheFirstBlockBoundaryThatMeetsTheTarget) {
    const EngineSetup s = setup_of(test_meshes::icosphere(2));
    EngineRequest req;
    req.particles = 400 * kEngineBlockParticles;
    req.precision = 0.002;
    req.seed[0] = 99;
    const std::vector<EngineRow> rows = {some_rows()[0], some_rows()[1]};
    const std::vector<EngineResult> one = run(s, req, rows, 1);
    const std::vector<EngineResult> many = run(s, req, rows, 15);
    for (size_t i = 0; i < rows.size(); ++i) {
        expect_same_bits(one[i], many[i]);
        const EngineResult& r = one[i];
        const long blocks = (long)r.particles / kEngineBlockParticles;
        ASSERT_EQ((double)blocks * kEngineBlockParticles, r.particles);
        ASSERT_GT(blocks, 1);
        ASSERT_LT(blocks, 400);
        EXPECT_LE(r.se[kCD] / std::fabs(r.coef[kCD]), req.precision * (1 + 1e-12));
        // One block fewer, run as a fixed count, misses the target.
        EngineRequest fixed = req;
        fixed.precision = 0.0;
        fixed.particles = (blocks - 1) * kEngineBlockParticles;
        const std::vector<EngineResult> shorter = run(s, fixed, {rows[i]}, 4);
        EXPECT_GT(shorter[0].se[kCD] / std::fabs(shorter[0].coef[kCD]), req.precision);
        // The same count as the stop, run as a fixed count: the same bits.
        fixed.particles = blocks * kEngineBlockParticles;
        expect_same_bits(run(s, fixed, {rows[i]}, 4)[0], r);
    }
    // A target out of reach runs to the cap.
    req.precision = 1e-9;
    req.particles = 3 * kEngineBlockParticles + 5;
    EXPECT_EQ(run(s, req, {rows[0]}, 4)[0].particles, req.particles);
}

TEST(EngineCall, FailuresAndInterruptsStopTheCall) {
    EngineRequest req;
    req.particles = 2000000;
    std::vector<EngineRow> rows = some_rows();
    std::vector<EngineResult> out(rows.size());
    std::string message;
    EXPECT_EQ(run_engine_file("/nonexistent/mesh.stl", req, 1, rows.data(), out.data(), 2,
                              &message),
              1);
    EXPECT_EQ(message, ZARN_MSG_NO_MESH);

    const EngineSetup s = setup_of(test_meshes::cube());
    host_stub::reset();
    host_stub::interrupt_pending = 1;
    message.clear();
    EXPECT_EQ(run_engine(s, req, (int)rows.size(), rows.data(), out.data(), 4, &message), 2);
    EXPECT_EQ(message, ZARN_MSG_INTERRUPTED);
    host_stub::reset();

}

TEST(EngineSides, ClosedPartsReEmitOutwardAndEverythingElseToBothSides) {
    using test_meshes::cube;
    auto flipped_normals = [](std::vector<Facet> f) {
        for (Facet& x : f)
            for (double& c : x.normal) c = -c;
        return f;
    };
    auto flipped_winding = [](std::vector<Facet> f) {
        for (Facet& x : f)
            for (int d = 0; d < 3; ++d) std::swap(x.vertex2[d], x.vertex3[d]);
        return f;
    };
    const std::vector<Facet> whole = cube();
    const std::vector<Facet> open_box(whole.begin() + 2, whole.end());  // no x = 0 face
    const std::vector<Facet> plate = {whole[0], whole[1]};
    std::vector<Facet> sheet = plate;  // two coincident facets facing apart
    sheet.push_back(flipped_winding(flipped_normals({plate[0]}))[0]);
    sheet.push_back(flipped_winding(flipped_normals({plate[1]}))[0]);
    std::vector<Facet> cube_and_plate = cube();
    const std::vector<Facet> far_plate = test_meshes::transformed(plate, 1.0, 3.0, 0.0, 0.0);
    cube_and_plate.insert(cube_and_plate.end(), far_plate.begin(), far_plate.end());
    struct Case {
        const char* name;
        std::vector<Facet> facets;
        std::vector<int> sides;  // one value for all, or one per facet
    };
    const Case cases[] = {
        {"outward cube", cube(), {1}},
        {"stored normals inward", flipped_normals(cube()), {-1}},
        {"winding inward, normals outward", flipped_winding(cube()), {1}},
        {"satellite (three closed boxes)", test_meshes::satellite(), {1}},
        {"box without a face", open_box, {0}},
        {"plate", plate, {0}},
        {"coincident facets facing apart", sheet, {0}},
        {"cube and a plate", cube_and_plate, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<signed char> sides;
        engine_facet_sides(c.facets.data(), (int)c.facets.size(), &sides);
        ASSERT_EQ(sides.size(), c.facets.size()) << c.name;
        for (size_t f = 0; f < sides.size(); ++f)
            EXPECT_EQ(sides[f], c.sides.size() == 1 ? c.sides[0] : c.sides[f])
                << c.name << ", facet " << f;
    }
}

// The analysis on threads (ranges of facets welded and settled apart,
// the vertices and edges they share merged) gives the sides and the
// closed-surface flag of one thread, on meshes large enough to be split:
// a closed sphere, and many
// copies of closed, inside-out, open and coincident parts with a vertex
// that is not a number and a facet of no area (not closed), and a sphere
// with a third facet on one of its edges (that part open).
TEST(EngineSides, ThreadsGiveTheSidesOfOneThread) {
    using test_meshes::cube;
    const std::vector<Facet> whole = cube();
    std::vector<Facet> inside_out = whole, open_box(whole.begin() + 2, whole.end());
    for (Facet& x : inside_out)
        for (int d = 0; d < 3; ++d) std::swap(x.vertex2[d], x.vertex3[d]);
    std::vector<Facet> sheet = {whole[0], whole[1], whole[0], whole[1]};
    for (int k = 2; k < 4; ++k)
        for (int d = 0; d < 3; ++d) {
            std::swap(sheet[(size_t)k].vertex2[d], sheet[(size_t)k].vertex3[d]);
            sheet[(size_t)k].normal[d] = -sheet[(size_t)k].normal[d];
        }
    const struct {
        const std::vector<Facet>* part;
        int side;
    } parts[] = {{nullptr, 1}, {&inside_out, 1}, {&open_box, 0}, {&sheet, 0}};
    std::vector<Facet> copies;
    std::vector<signed char> copies_want;
    for (int i = 0; i < 1800; ++i)
        for (int k = 0; k < 4; ++k) {
            const auto& p = parts[k];
            const std::vector<Facet> moved =
                test_meshes::transformed(p.part != nullptr ? *p.part : whole, 1.0, 2.0 * (i % 40),
                                         2.0 * (i / 40), 2.0 * k);
            copies.insert(copies.end(), moved.begin(), moved.end());
            copies_want.insert(copies_want.end(), moved.size(), (signed char)p.side);
        }
    // (apart from the parts, which they would open)
    const std::vector<Facet> apart = test_meshes::transformed(whole, 1.0, 500.0, 0.0, 0.0);
    Facet bad = apart[7];
    bad.vertex3[0] = std::nan("");
    Facet flat = apart[9];
    std::memcpy(flat.vertex2, flat.vertex1, sizeof flat.vertex1);
    copies.insert(copies.begin() + 30000, {bad, flat});
    copies_want.insert(copies_want.begin() + 30000, {0, 0});
    std::vector<Facet> fin = test_meshes::icosphere(6);
    Facet third = fin[100];
    for (int d = 0; d < 3; ++d) third.vertex3[d] = 2.0 * third.vertex3[d];
    fin.push_back(third);
    const struct {
        const char* what;
        std::vector<Facet> facets;
        std::vector<signed char> want;  // one for all, or one a facet
        bool closed;
    } meshes[] = {
        {"a sphere", test_meshes::icosphere(6), {1}, true},
        {"parts of every kind", copies, copies_want, false},
        {"a sphere with a fin", fin, {0}, false},
    };
    for (const auto& m : meshes) {
        ASSERT_GT(m.facets.size(), 65536u) << m.what;
        for (int threads : {1, 2, 5, 16}) {
            SCOPED_TRACE(std::string(m.what) + " on " + std::to_string(threads) + " threads");
            std::vector<signed char> sides;
            bool closed = !m.closed;
            engine_facet_sides(m.facets.data(), (int)m.facets.size(), &sides, threads, &closed);
            EXPECT_EQ(closed, m.closed);
            ASSERT_EQ(sides.size(), m.facets.size());
            if (m.want.size() == 1)
                EXPECT_EQ(std::count(sides.begin(), sides.end(), m.want[0]), (long)sides.size());
            else
                EXPECT_EQ(sides, m.want);
        }
    }
}

// The analysis done the plain way, for comparison: every corner's key
// sorted and numbered by rank, every edge sorted by its two vertices, the
// facets on either side of an edge run both ways by exactly two facets
// joined, the parts' volumes and surfaces summed in facet order.
struct PlainSides {
    std::vector<signed char> sides;
    bool closed = false;
};

PlainSides plain_sides(const std::vector<Facet>& facets) {
    const size_t n = facets.size();
    PlainSides out;
    out.sides.assign(n, 0);
    bool finite = true;
    struct Key {
        std::uint64_t bits[3];
        size_t corner;
    };
    std::vector<Key> keys;
    for (size_t f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) {
            const double* v = k == 0 ? facets[f].vertex1 : k == 1 ? facets[f].vertex2
                                                                  : facets[f].vertex3;
            Key key{{0, 0, 0}, 3 * f + k};
            for (int d = 0; d < 3; ++d) {
                const double c = v[d] + 0.0;  // -0 and +0 are one vertex
                finite = finite && std::isfinite(c);
                std::memcpy(&key.bits[d], &c, sizeof c);
            }
            keys.push_back(key);
        }
    auto same = [](const Key& a, const Key& b) {
        return std::memcmp(a.bits, b.bits, sizeof a.bits) == 0;
    };
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::lexicographical_compare(a.bits, a.bits + 3, b.bits, b.bits + 3);
    });
    std::vector<size_t> id(3 * n);
    for (size_t q = 0, rank = 0; q < keys.size(); ++q) {
        if (q > 0 && !same(keys[q], keys[q - 1])) ++rank;
        id[keys[q].corner] = rank;
    }
    struct Edge {
        size_t lo, hi, facet;
        bool forward;
    };
    std::vector<Edge> edges;
    std::vector<char> open(n, 0);
    for (size_t f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) {
            const size_t a = id[3 * f + k], b = id[3 * f + (k + 1) % 3];
            if (a == b)
                open[f] = 1;
            else
                edges.push_back({std::min(a, b), std::max(a, b), f, a < b});
        }
    std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
        return std::tie(x.lo, x.hi, x.facet) < std::tie(y.lo, y.hi, y.facet);
    });
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](size_t f) {
        while (parent[f] != f) f = parent[f] = parent[parent[f]];
        return f;
    };
    bool balanced = true;
    for (size_t q = 0; q < edges.size();) {
        size_t e = q, forward = 0;
        while (e < edges.size() && edges[e].lo == edges[q].lo && edges[e].hi == edges[q].hi)
            forward += edges[e++].forward;
        if (2 * forward != e - q) balanced = false;
        if (e - q == 2 && forward == 1)
            parent[root(edges[q].facet)] = root(edges[q + 1].facet);
        else
            for (size_t r = q; r < e; ++r) open[edges[r].facet] = 1;
        q = e;
    }
    out.closed = balanced && finite;
    std::vector<double> volume(n, 0.0), surface(n, 0.0);
    std::vector<char> part_open(n, 0);
    for (size_t f = 0; f < n; ++f) {
        const Facet& x = facets[f];
        double bc[3], e1[3], e2[3], w[3];
        cross(x.vertex2, x.vertex3, bc);
        for (int d = 0; d < 3; ++d)
            e1[d] = x.vertex2[d] - x.vertex1[d], e2[d] = x.vertex3[d] - x.vertex1[d];
        cross(e1, e2, w);
        const size_t r = root(f);
        volume[r] += dot(x.vertex1, bc);
        surface[r] += 0.5 * std::sqrt(dot(w, w));
        if (open[f]) part_open[r] = 1;
    }
    for (size_t f = 0; f < n; ++f) {
        const size_t r = root(f);
        const double S = surface[r];
        if (part_open[r] || !(std::fabs(volume[r]) > 1e-9 * S * std::sqrt(S))) continue;
        const Facet& x = facets[f];
        double e1[3], e2[3], w[3];
        for (int d = 0; d < 3; ++d)
            e1[d] = x.vertex2[d] - x.vertex1[d], e2[d] = x.vertex3[d] - x.vertex1[d];
        cross(e1, e2, w);
        const double along = dot(x.normal, w);
        if (along != 0.0 && std::isfinite(along))
            out.sides[f] = (along > 0.0) == (volume[r] > 0.0) ? 1 : -1;
    }
    return out;
}

// The analysis against the plain one on meshes of every kind the sides
// and the closed flag tell apart, small (one range) and large enough to
// be split on threads, in the mesh's own facet order and shuffled (the
// vertices' corners then far apart, in many ranges).
TEST(EngineSides, TheSidesOfThePlainAnalysisOnEveryKindOfMesh) {
    using test_meshes::cube;
    auto flip = [](std::vector<Facet> f, size_t from = 0, size_t to = SIZE_MAX) {
        for (size_t i = from; i < std::min(to, f.size()); ++i)
            for (int d = 0; d < 3; ++d) std::swap(f[i].vertex2[d], f[i].vertex3[d]);
        return f;
    };
    auto join = [](std::vector<std::vector<Facet>> parts) {
        std::vector<Facet> all;
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::vector<Facet> moved = test_meshes::transformed(parts[k], 1.0, 3.0 * k, 0, 0);
            all.insert(all.end(), moved.begin(), moved.end());
        }
        return all;
    };
    const std::vector<Facet> whole = cube();
    // A cube at the origin whose zero coordinates are written -0 at some
    // corners and +0 at others: the same vertices.
    std::vector<Facet> signed_zeros = whole;
    for (size_t f = 0; f < signed_zeros.size(); f += 2)
        for (double* v : {signed_zeros[f].vertex1, signed_zeros[f].vertex3})
            for (int d = 0; d < 3; ++d)
                if (v[d] == 0.0) v[d] = -0.0;
    // A third facet on one edge of the cube (a fin), two facets wound the
    // same way across an edge (one triangle of a face turned), the cube
    // twice in the same place (every edge of four facets, balanced), an
    // open box, a panel, coincident facets facing apart (no volume).
    std::vector<Facet> fin = whole;
    Facet third = whole[0];
    for (int d = 0; d < 3; ++d) third.vertex3[d] = third.vertex3[d] - 2.0 * third.normal[d];
    fin.push_back(third);
    const std::vector<Facet> turned = flip(whole, 4, 5);
    std::vector<Facet> twice = whole;
    twice.insert(twice.end(), whole.begin(), whole.end());
    const std::vector<Facet> open_box(whole.begin() + 2, whole.end());
    const std::vector<Facet> panel = {whole[0], whole[1]};
    std::vector<Facet> sheet = panel;
    for (const Facet& f : flip(panel)) sheet.push_back(f);
    // Facets of no area (a repeated vertex, three vertices on a line) and
    // a vertex that is not a number, each beside a closed cube.
    Facet repeated = whole[3], line = whole[5], nan_corner = whole[7];
    std::memcpy(repeated.vertex2, repeated.vertex1, sizeof repeated.vertex1);
    for (int d = 0; d < 3; ++d)
        line.vertex3[d] = 2.0 * line.vertex2[d] - line.vertex1[d];
    nan_corner.vertex2[1] = std::nan("");
    // A closed double cone of 64 sides: its tips are the lower vertex of
    // 64 edges each.
    std::vector<Facet> cone;
    for (int k = 0; k < 64; ++k) {
        const double a0 = 2 * M_PI * k / 64, a1 = 2 * M_PI * ((k + 1) % 64) / 64;
        const test_meshes::Vec3 p0{std::cos(a0), std::sin(a0), 0}, p1{std::cos(a1), std::sin(a1), 0};
        const test_meshes::Vec3 top{0, 0, 1}, bottom{0, 0, -1};
        cone.push_back(test_meshes::make_facet(test_meshes::winding_normal(p0, p1, top), p0, p1, top));
        cone.push_back(
            test_meshes::make_facet(test_meshes::winding_normal(p1, p0, bottom), p1, p0, bottom));
    }
    // Every facet on its own: no vertex shared.
    std::vector<Facet> soup = test_meshes::icosphere(3);
    for (size_t f = 0; f < soup.size(); ++f)
        soup[f] = test_meshes::transformed({soup[f]}, 1.0, 0.0, 0.0, 5.0 * f)[0];
    struct Mesh {
        const char* what;
        std::vector<Facet> facets;
    };
    std::vector<Mesh> meshes = {
        {"cube", whole},
        {"inside-out cube (negative volume)", flip(whole)},
        {"cube with -0 and +0", signed_zeros},
        {"cube with a fin", fin},
        {"cube with two facets wound the same way", turned},
        {"cube twice in one place", twice},
        {"open box", open_box},
        {"panel", panel},
        {"coincident facets facing apart", sheet},
        {"cubes beside degenerate facets", join({whole, {repeated}, whole, {line}, whole})},
        {"cube beside a corner that is not a number", join({whole, {nan_corner}})},
        {"double cone", cone},
        {"facets sharing no vertex", soup},
        {"sphere", test_meshes::icosphere(4)},
    };
    // Large meshes: many copies of all the small ones, a sphere, and both
    // shuffled.
    std::vector<Facet> many;
    for (int copy = 0; copy < 10; ++copy)
        for (size_t m = 0; m < meshes.size(); ++m) {
            const std::vector<Facet> moved = test_meshes::transformed(
                meshes[m].facets, 1.0, 4.0 * (double)m, 4.0 * copy, 0.0);
            many.insert(many.end(), moved.begin(), moved.end());
        }
    std::vector<Facet> sphere = test_meshes::icosphere(6);
    std::mt19937 shuffle_seed(7);
    std::vector<Facet> many_shuffled = many, sphere_shuffled = sphere;
    std::shuffle(many_shuffled.begin(), many_shuffled.end(), shuffle_seed);
    std::shuffle(sphere_shuffled.begin(), sphere_shuffled.end(), shuffle_seed);
    ASSERT_GT(many.size(), 65536u);  // split into ranges on the threads
    meshes.push_back({"copies of every kind", many});
    meshes.push_back({"copies of every kind, shuffled", many_shuffled});
    meshes.push_back({"large sphere", sphere});
    meshes.push_back({"large sphere, shuffled", sphere_shuffled});
    for (const Mesh& m : meshes) {
        const PlainSides want = plain_sides(m.facets);
        for (int threads : {1, 2, 3, 7, 16}) {
            SCOPED_TRACE(std::string(m.what) + " on " + std::to_string(threads) + " threads");
            std::vector<signed char> sides;
            bool closed = !want.closed;
            engine_facet_sides(m.facets.data(), (int)m.facets.size(), &sides, threads, &closed);
            EXPECT_EQ(closed, want.closed);
            EXPECT_EQ(sides, want.sides);
        }
    }
    // The cases tell the sides apart as they should (closed parts one way,
    // the rest both ways).
    auto sides_of = [](const std::vector<Facet>& f) {
        std::vector<signed char> s;
        engine_facet_sides(f.data(), (int)f.size(), &s, 1);
        return std::set<int>(s.begin(), s.end());
    };
    EXPECT_EQ(sides_of(signed_zeros), std::set<int>{1});
    EXPECT_EQ(sides_of(flip(whole)), std::set<int>{1});  // normals still outward
    EXPECT_EQ(sides_of(cone), std::set<int>{1});
    EXPECT_EQ(sides_of(soup), std::set<int>{0});
    for (const std::vector<Facet>& f : {fin, turned, twice, sheet})
        EXPECT_EQ(sides_of(f), std::set<int>{0});
}

TEST(EngineTwoSided, NormalsPointingInwardChangeNoBit) {
    // A particle meets a facet on one side or the other and is re-emitted
    // to the side it came from, in the frame of that side: reversing every
    // normal of a closed body gives the same frames on the sides met.
    std::vector<Facet> inward = test_meshes::satellite();
    for (Facet& f : inward)
        for (double& c : f.normal) c = -c;
    EngineRequest req;
    req.particles = 30000;
    req.ref_point[0] = 0.3;
    const std::vector<EngineRow> rows = {some_rows()[1], some_rows()[2]};
    const std::vector<EngineResult> out = run(setup_of(test_meshes::satellite()), req, rows, 4);
    const std::vector<EngineResult> in = run(setup_of(inward), req, rows, 4);
    for (size_t i = 0; i < rows.size(); ++i) expect_same_bits(out[i], in[i]);
}

TEST(EngineTwoSided, RoundedNormalsLetNoParticleIntoTheBody) {
    // Stored normals rounded to six digits, as many STL writers leave them,
    // tilt every facet's plane against its vertices and open hair-thin
    // cracks along the shared edges: a molecule that slips into a closed
    // body is sent out again, none is kept inside (cut as trapped), on a
    // convex body and on one whose panels re-emit onto the bus. Open
    // panels, two-sided, re-emit right after a re-emission on the side left.
    auto rounded = [](std::vector<Facet> facets) {
        for (Facet& f : facets)
            for (double& c : f.normal) c = std::stod(test_support::format_g6(c));
        return facets;
    };
    EngineRequest req;
    req.particles = 1000000;
    req.seed[0] = 77;
    std::vector<EngineRow> rows = {some_rows()[0], some_rows()[1], some_rows()[2]};
    for (EngineRow& r : rows) r.param1 = r.param2 = 0.3;  // partly specular
    std::vector<Facet> open_sphere = rounded(test_meshes::icosphere(3));
    open_sphere.resize(open_sphere.size() - 40);
    for (const std::vector<Facet>& body :
         {rounded(test_meshes::icosphere(3)), rounded(test_meshes::satellite()), open_sphere}) {
        const std::vector<EngineResult> out = run(setup_of(body), req, rows, 15);
        for (const EngineResult& r : out) EXPECT_EQ(r.trapped, 0);
    }
}

struct HookTotals {
    double dP[3] = {0, 0, 0};
    long hits = 0;
};

void add_hit(void* data, int, long, int facet, const double*, const double* dP, double) {
    HookTotals* t = static_cast<HookTotals*>(data);
    if (facet < 0) return;
    for (int d = 0; d < 3; ++d) t->dP[d] += dP[d];
    ++t->hits;
}

TEST(EngineHook, SeesEveryHitWithTheMomentumOfTheSums) {
    const EngineSetup s = setup_of(test_meshes::cube());
    EngineRequest req;
    req.particles = 20000;
    const EngineRow row = some_rows()[1];
    EngineStream fs;
    engine_stream(&fs, row, s.box);
    HookTotals totals;
    EngineHitHook hook;
    hook.on_hit = add_hit;
    hook.data = &totals;
    EngineSums with, without;
    run_engine_block(s, fs, row, req, 0, req.particles, &with, nullptr, &hook);
    run_engine_block(s, fs, row, req, 0, req.particles, &without, nullptr, nullptr);
    EXPECT_EQ(std::memcmp(with.sum, without.sum, sizeof with.sum), 0);
    EXPECT_EQ(totals.hits, with.hits);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(totals.dP[d], with.sum[d], 1e-9 * std::fabs(with.sum[d]));
}

}  // namespace
