// Ray-facet intercept: the plane and triangle tests, the choice of the hit
// (nearest above 1e-15 and below 1e6, earlier candidate on ties, either
// side), the move onto the facet, facets without area, and a bit-for-bit
// comparison with the reference that keeps per-facet scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "test_meshes.h"
#include "grid_walk_oracles.h"
#include "freestream.h"
#include "grid_walk.h"

namespace {

using test_meshes::make_facet;
using test_meshes::Vec3;

Particle particle(double x, double y, double z, double vx, double vy, double vz) {
    Particle p;
    p.x = x, p.y = y, p.z = z, p.vx = vx, p.vy = vy, p.vz = vz;
    return p;
}

// The unit right triangle in the plane z = h.
Facet triangle(double h, Vec3 n = {0, 0, 1}) {
    return make_facet(n, {0, 0, h}, {1, 0, h}, {0, 1, h});
}

// Runs pf_intercept on particle 1 of a small table and checks it against
// the reference bit for bit; returns the hit.
int intercept(const std::vector<Facet>& facets, Particle* p, const std::vector<int>& candidates,
              int count = -2) {
    if (count == -2) count = (int)candidates.size();
    Particle table[3] = {particle(9, 9, 9, 9, 9, 9), *p, particle(8, 8, 8, 8, 8, 8)};
    const Particle before = *p;
    int hit = 12345;
    pf_intercept(&hit, facets.data(), table, 1, (int)facets.size(), candidates.data(), count);
    Particle ref = before;
    const int ref_hit =
        oracle::intercept(facets.data(), (int)facets.size(), &ref, candidates.data(), count);
    EXPECT_EQ(hit, ref_hit);
    EXPECT_TRUE(oracle::same_bits(table[1], ref));
    // The velocity never changes, nor does any other particle.
    EXPECT_TRUE(oracle::same_bits(table[1].vx, before.vx) &&
                oracle::same_bits(table[1].vy, before.vy) &&
                oracle::same_bits(table[1].vz, before.vz));
    EXPECT_EQ(table[0].x, 9.0);
    EXPECT_EQ(table[2].x, 8.0);
    *p = table[1];
    return hit;
}

TEST(Intercept, EmptyCandidateListLeavesTheParticle) {
    const std::vector<Facet> facets = {triangle(0)};
    for (int count : {0, -1}) {
        Particle p = particle(0.2, 0.2, 1, 0, 0, -1);
        const Particle before = p;
        // The array holds a leftover of an earlier gather past the count.
        EXPECT_EQ(intercept(facets, &p, {0}, count), -1);
        EXPECT_TRUE(oracle::same_bits(p, before));
    }
}

TEST(Intercept, OneFacet) {
    const std::vector<Facet> facets = {triangle(0)};
    struct Case {
        const char* what;
        Particle p;
        bool hit;
    };
    const Case cases[] = {
        {"through the interior from above", particle(0.2, 0.3, 1, 0, 0, -1), true},
        {"from below: both sides count", particle(0.2, 0.3, -1, 0, 0, 1), true},
        {"oblique", particle(-0.4, 0.1, 2, 300, 50, -1000), true},
        {"through an edge", particle(0.5, 0, 1, 0, 0, -1), true},
        {"through the hypotenuse", particle(0.5, 0.5, 1, 0, 0, -1), true},
        {"through a vertex", particle(1, 0, 1, 0, 0, -1), true},
        {"through the corner at the origin", particle(0, 0, 1, 0, 0, -1), true},
        {"just past the hypotenuse", particle(0.5, 0.5000000000000002, 1, 0, 0, -1), false},
        {"just past an edge", particle(0.5, -1e-300, 1, 0, 0, -1), false},
        {"parallel above the plane", particle(0.2, 0.2, 1, 1, 0, 0), false},
        {"parallel inside the plane", particle(-1, 0.2, 0, 1, 0, 0), false},
        {"starting in the plane, leaving", particle(0.2, 0.2, 0, 0, 0, 1), false},
        {"starting in the plane, crossing", particle(0.2, 0.2, 0, 0.1, 0, -1), false},
        {"behind", particle(0.2, 0.2, 1, 0, 0, 1), false},
        {"t = 1e-15 is passed over", particle(0.2, 0.2, 1e-15, 0, 0, -1), false},
        {"t = 5e-16 is passed over", particle(0.2, 0.2, 5e-16, 0, 0, -1), false},
        {"t = 2e-15 is hit", particle(0.2, 0.2, 2e-15, 0, 0, -1), true},
        {"t = 1e6 is never hit", particle(0.2, 0.2, 1, 0, 0, -1e-6), false},
        {"t just below 1e6", particle(0.2, 0.2, 1, 0, 0, -1.0000001e-6), true},
        {"zero velocity", particle(0.2, 0.2, 1, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        Particle p = c.p;
        const int hit = intercept(facets, &p, {0});
        EXPECT_EQ(hit, c.hit ? 0 : -1) << c.what;
        if (c.hit) {
            // Moved to P + t V of the facet, t = -(n.(P - a)) / (n.V).
            const double t = -(c.p.z - 0.0) / c.p.vz;
            EXPECT_EQ(p.x, c.p.x + t * c.p.vx) << c.what;
            EXPECT_EQ(p.y, c.p.y + t * c.p.vy) << c.what;
            EXPECT_EQ(p.z, c.p.z + t * c.p.vz) << c.what;
        } else {
            EXPECT_TRUE(oracle::same_bits(p, c.p)) << c.what;
        }
    }
}

TEST(Intercept, NormalIsUsedAsStored) {
    // Neither its length nor its sign changes t; a zero normal makes every
    // path parallel.
    for (Vec3 n : {Vec3{0, 0, 1}, Vec3{0, 0, -3}, Vec3{0, 0, 0.001}}) {
        Particle p = particle(0.25, 0.25, 2, 10, -20, -500);
        EXPECT_EQ(intercept({triangle(0, n)}, &p, {0}), 0);
        EXPECT_EQ(p.z, 0.0);
    }
    Particle p = particle(0.25, 0.25, 2, 0, 0, -1);
    EXPECT_EQ(intercept({triangle(0, {0, 0, 0})}, &p, {0}), -1);
}

TEST(Intercept, NearestCandidateWinsAndTiesGoToTheEarlier) {
    // Three stacked triangles at z = 0, -1, -2 and a copy of the first.
    const std::vector<Facet> facets = {triangle(-1), triangle(0), triangle(-2), triangle(0)};
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3}, {2, 0, 3, 1}, {3, 2, 1, 0}, {0, 2}, {2}};
    const int expect[] = {1, 3, 3, 0, 2};
    for (size_t o = 0; o < orders.size(); ++o) {
        Particle p = particle(0.1, 0.1, 5, 0, 0, -100);
        EXPECT_EQ(intercept(facets, &p, orders[o]), expect[o]) << o;
    }
    // Two neighbours met on their shared edge at the same t.
    const std::vector<Facet> pair = {make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
                                     make_facet({0, 0, 1}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0})};
    for (const std::vector<int>& order : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
        Particle p = particle(0.5, 0.5, 1, 0, 0, -1);
        EXPECT_EQ(intercept(pair, &p, order), order[0]);
    }
    // A facet met within 1e-15 is passed over and a farther one is the hit.
    Particle p = particle(0.1, 0.1, 1e-15, 0, 0, -1);
    EXPECT_EQ(intercept(facets, &p, {1, 0}), 0);
    const double t = -(1e-15 - -1.0) / -1.0;
    EXPECT_EQ(p.z, 1e-15 + t * -1.0);
}

TEST(Intercept, FacetsWithoutAreaAreNeverHit) {
    // In front of a proper triangle at z = 0 lie facets whose D = uv^2 -
    // uu vv is exactly 0: collinear vertices, two coincident vertices, all
    // three coincident. As written their s and r are infinite or not a
    // number, which the range tests let through, so they would be hit.
    // (Coordinates in binary fractions, so that the path below meets each
    // of them where both numerators of s and r are exactly 0 too.)
    const std::vector<Facet> degenerate = {
        make_facet({0, 0, 1}, {0.25, 0.25, 0.5}, {0.5, 0.5, 0.5}, {1, 1, 0.5}),
        make_facet({0, 0, 1}, {-1, 0.25, 0.3}, {0.5, 0.25, 0.3}, {5, 0.25, 0.3}),
        make_facet({0, 0, 1}, {0.25, 0.25, 0.5}, {0.25, 0.25, 0.5}, {0.75, 0.125, 0.5}),
        // A point, not even on the path: caught by every path through its plane.
        make_facet({0, 0, 1}, {0.625, 0.125, 0.4}, {0.625, 0.125, 0.4}, {0.625, 0.125, 0.4}),
    };
    for (size_t d = 0; d < degenerate.size(); ++d) {
        const Facet& f = degenerate[d];
        double e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = f.vertex2[a] - f.vertex1[a];
            e2[a] = f.vertex3[a] - f.vertex1[a];
        }
        const double uv = oracle::dot3(e1, e2);
        ASSERT_EQ(uv * uv - oracle::dot3(e1, e1) * oracle::dot3(e2, e2), 0.0) << d;

        const std::vector<Facet> facets = {f, triangle(0)};
        const Particle start = particle(0.25, 0.25, 1, 0, 0, -1);
        Particle p = start;
        EXPECT_EQ(intercept(facets, &p, {0, 1}), 1) << d;
        EXPECT_EQ(p.z, 0.0);
        // The straightforward test takes the facet without area.
        Particle q = start;
        const std::vector<int> cand = {0, 1};
        EXPECT_EQ(oracle::intercept(facets.data(), 2, &q, cand.data(), 2, false), 0) << d;
    }
    // A sliver with a tiny but non-zero D is still an ordinary facet.
    const std::vector<Facet> sliver = {
        make_facet({0, 0, 1}, {0, 0, 0.5}, {2, 0, 0.5}, {1, 1e-6, 0.5}), triangle(0)};
    Particle p = particle(1, 1e-7, 1, 0, 0, -1);
    EXPECT_EQ(intercept(sliver, &p, {0, 1}), 0);
    EXPECT_EQ(p.z, 0.5);
}

TEST(Intercept, MatchesTheReferenceOnRandomRays) {
    // Every facet of a sphere as a candidate, in a shuffled order, from
    // points inside, outside and on the surface.
    const std::vector<Facet> facets = test_meshes::icosphere(2, 1.5, 0.2, -0.1, 0.3);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<int> order((size_t)facets.size());
    for (size_t f = 0; f < order.size(); ++f) order[f] = (int)f;
    int hits = 0;
    Particle last = particle(0, 0, 0, 1, 0, 0);
    for (int n = 0; n < 4000; ++n) {
        std::shuffle(order.begin(), order.end(), rng);
        Particle p = particle(3 * u(rng), 3 * u(rng), 3 * u(rng), 1000 * u(rng), 1000 * u(rng),
                              1000 * u(rng));
        if (n % 4 == 1) p.x = last.x, p.y = last.y, p.z = last.z;  // from a facet
        if (n % 4 == 2) {  // through a vertex
            const Facet& f = facets[(size_t)(rng() % facets.size())];
            p.vx = f.vertex2[0] - p.x, p.vy = f.vertex2[1] - p.y, p.vz = f.vertex2[2] - p.z;
        }
        const int cut = n % 4 == 3 ? (int)(rng() % order.size()) : (int)order.size();
        if (intercept(facets, &p, order, cut) >= 0) {
            ++hits;
            last = p;
        }
    }
    EXPECT_GT(hits, 1000);
}

}  // namespace
