// The quantized copy of the engine's eight-wide hierarchy: every decoded
// box holds the float box it replaces, and the search finds the descent's
// least t and set of facets at it on rays aimed at edges and vertices,
// grazing, starting on facets, along axes and through piles of copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "flight_bvh_traverse.h"
#include "flight_compact.h"
#include "test_meshes.h"

namespace {

using test_meshes::make_facet;

EngineSetup setup_of(std::vector<Facet> facets) {
    EngineSetup s;
    build_engine_setup(&s, std::move(facets));
    return s;
}

struct Found {
    double best;
    bool overflow;
    std::vector<int> ties;
};
Found sorted(const zarn_flight::Nearest& r) {
    Found f{r.best, r.overflow, std::vector<int>(r.ties, r.ties + r.count)};
    std::sort(f.ties.begin(), f.ties.end());
    return f;
}

void expect_same(const EngineSetup& s, const double* P, const double* V, int ray) {
    zarn_flight::Nearest c, tree;
    zarn_flight::find_nearest_compact(&s.scene, s.compact, P, V, &c);
    zarn_flight::find_nearest(&s.scene, P, V, &tree);
    const Found a = sorted(c), b = sorted(tree);
    ASSERT_EQ(std::memcmp(&a.best, &b.best, sizeof a.best), 0) << "ray " << ray;
    ASSERT_EQ(a.overflow, b.overflow) << "ray " << ray;
    ASSERT_EQ(a.ties, b.ties) << "ray " << ray;
    Particle p = {P[0], P[1], P[2], V[0], V[1], V[2]}, q = p;
    int expected = -1;
    pf_intercept(&expected, s.facets.data(), &q, 0, s.num_facets, s.all_facets.data(),
                 s.num_facets);
    ASSERT_EQ(engine_flight(s, &p), expected) << "ray " << ray;
    ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "ray " << ray;
}

// A level-4 sphere (2,560 facets), a zero-thickness panel through it, and
// 20 copies of one triangle (more than the ties kept).
std::vector<Facet> mesh() {
    std::vector<Facet> f = test_meshes::icosphere(4);
    const Facet tri = make_facet({0, 0, 1}, {0.1, 0.2, 0.25}, {0.9, 0.3, 0.25}, {0.4, 0.8, 0.25});
    f.push_back(make_facet({0, 1, 0}, {-1.2, 0.1, -1.2}, {-1.2, 0.1, 1.2}, {1.2, 0.1, 0.0}));
    f.push_back(make_facet({0, -1, 0}, {-1.2, 0.1, -1.2}, {1.2, 0.1, 0.0}, {-1.2, 0.1, 1.2}));
    for (int k = 0; k < 20; ++k) f.push_back(tri);
    return f;
}

TEST(CompactFlight, DecodedBoxesHoldTheFloatBoxes) {
    const EngineSetup s = setup_of(mesh());
    ASSERT_EQ(s.scene.node_width, 8);
    ASSERT_EQ(s.compact.size(), s.scene.nodes.size());
    for (size_t i = 0; i < s.compact.size(); ++i) {
        const zarn_flight::CompactNode& c = s.compact[i];
        const BvhNode8& n = s.scene.nodes[i];
        for (int k = 0; k < kBvhWidth; ++k) {
            const bool used = (c.used >> k) & 1u;
            ASSERT_EQ(used, n.bounds[0][0][k] <= n.bounds[0][1][k]) << i << " " << k;
            if (!used) continue;
            ASSERT_EQ(c.child[k], n.child[k]);
            for (int d = 0; d < 3; ++d) {
                EXPECT_LE(zarn_flight::compact_bound(c.origin[d], c.step[d], c.q[d][0][k]),
                          n.bounds[d][0][k]);
                EXPECT_GE(zarn_flight::compact_bound(c.origin[d], c.step[d], c.q[d][1][k]),
                          n.bounds[d][1][k]);
            }
        }
    }
}

TEST(CompactFlight, HardRaysFindWhatTheDescentFinds) {
    const std::vector<Facet> f = mesh();
    const EngineSetup s = setup_of(f);
    ASSERT_FALSE(s.compact.empty());
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> U(-1.5, 1.5);
    for (int ray = 0; ray < 20000; ++ray) {
        const Facet& F = f[(size_t)(rng() % f.size())];
        const double* v[3] = {F.vertex1, F.vertex2, F.vertex3};
        double T[3], P[3], V[3];
        const double lambda = std::ldexp((double)(rng() % 65), -6);
        for (int d = 0; d < 3; ++d)
            T[d] = ray % 3 == 0 ? v[ray % 2][d] : v[1][d] + lambda * (v[2][d] - v[1][d]);
        switch ((ray / 3) % 4) {
            case 0:  // from outside at a vertex or an edge point
                for (double& c : P) c = std::ldexp(std::floor(U(rng) * 32), -4);
                for (int d = 0; d < 3; ++d) V[d] = (T[d] - P[d]) * 1024;
                break;
            case 1:  // starting on the facet
                std::memcpy(P, T, sizeof P);
                for (double& c : V) c = U(rng) * 1000;
                break;
            case 2:  // grazing along an edge, in the facet's plane
                for (int d = 0; d < 3; ++d) V[d] = (F.vertex2[d] - F.vertex1[d]) * 700;
                for (int d = 0; d < 3; ++d) P[d] = T[d] - 2 * V[d] / 700;
                break;
            default:  // along an axis, the others zero or below the least speed
                std::memcpy(P, T, sizeof P);
                P[ray % 3] = -1.5;
                V[0] = V[1] = V[2] = (ray % 8 < 4) ? 0.0 : -1e-35;
                V[ray % 3] = 800.0;
                break;
        }
        expect_same(s, P, V, ray);
    }
}

}  // namespace
