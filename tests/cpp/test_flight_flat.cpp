// The flattened hierarchy of a small mesh: every leaf box tested at once.
// It must give the facets the whole-mesh search gives at the same least t
// (and so the engine's hit the intercept over every facet gives) on the
// rays where a box test is most easily wrong: aimed at shared edges and
// corners, grazing a face in its plane, starting on a facet, along an axis,
// with components below the least speed, and met by many facets at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "flight_bvh_traverse.h"
#include "flight_rays.h"
#include "test_meshes.h"

namespace {

using flight_rays::Found;
using flight_rays::hard_point;
using flight_rays::setup_of;
using flight_rays::sorted;
using test_meshes::make_facet;
using test_meshes::Vec3;

// The cube with a zero-thickness panel through it (two coincident facets
// with opposite normals), a degenerate facet, a sliver no safe box holds
// (tested on every flight) and a triangle sharing the cube's corner.
std::vector<Facet> small_mesh() {
    std::vector<Facet> f = test_meshes::cube();
    const Vec3 a = {-0.25, 0.5, -0.25}, b = {1.25, 0.5, -0.25}, c = {0.5, 0.5, 1.25};
    f.push_back(make_facet({0, 1, 0}, a, c, b));
    f.push_back(make_facet({0, -1, 0}, a, b, c));
    f.push_back(make_facet({0, 0, 1}, {0, 0, 2}, {1, 1, 2}, {2, 2, 2}));
    f.push_back(make_facet({0, 0, 1}, {0, 0, -0.5}, {1, 0, -0.5}, {0.5, 1e-13, -0.5}));
    f.push_back(make_facet({1, 1, 1}, {1, 1, 1}, {1.5, 1, 1}, {1, 1.5, 1}));
    return f;
}

// The flat search against the descent on the same scene and the engine's
// flight against the intercept over every facet in mesh order.
void expect_same_flight(const EngineSetup& s, const double* P, const double* V, int ray) {
    zarn_flight::Nearest flat, tree;
    zarn_flight::find_nearest_flat(&s.scene, P, V, &flat);
    zarn_flight::find_nearest(&s.scene, P, V, &tree);
    const Found a = sorted(flat), b = sorted(tree);
    ASSERT_EQ(std::memcmp(&a.best, &b.best, sizeof a.best), 0) << "ray " << ray;
    ASSERT_EQ(a.overflow, b.overflow) << "ray " << ray;
    ASSERT_EQ(a.ties, b.ties) << "ray " << ray;

    Particle p = {P[0], P[1], P[2], V[0], V[1], V[2]};
    Particle q = p;
    int expected = -1;
    pf_intercept(&expected, s.facets.data(), &q, 0, s.num_facets, s.all_facets.data(),
                 s.num_facets);
    ASSERT_EQ(engine_flight(s, &p), expected) << "ray " << ray;
    ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "ray " << ray;
}

TEST(FlatFlight, SmallMeshesAreFlattenedAndLargeOnesKeepTheDescent) {
    const EngineSetup small = setup_of(small_mesh());
    EXPECT_GT(small.scene.flat_stride, 0);
    EXPECT_EQ(small.scene.flat_stride % 4, 0);
    // Every bounded facet in exactly one listed leaf.
    const int stride = small.scene.flat_stride;
    std::vector<int> seen;
    for (int slot = 0; slot < stride; ++slot) {
        // Slots past the leaves have inverted boxes.
        if (small.scene.flat_bounds[(size_t)slot] > small.scene.flat_bounds[(size_t)(stride + slot)])
            continue;
        const int code = ~small.scene.flat_child[(size_t)slot];
        for (int k = 0; k < (code & 7) + 1; ++k)
            seen.push_back(small.scene.test_facets[(size_t)((code >> 3) + k)]);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> bounded(small.scene.test_facets);
    std::sort(bounded.begin(), bounded.end());
    EXPECT_EQ(seen, bounded);
    EXPECT_EQ(setup_of(test_meshes::icosphere(1)).scene.flat_stride, 0);  // 80 facets
}

TEST(FlatFlight, HardRaysFindWhatTheWholeMeshSearchFinds) {
    const std::vector<Facet> mesh = small_mesh();
    const EngineSetup s = setup_of(mesh);
    ASSERT_GT(s.scene.flat_stride, 0);
    ASSERT_FALSE(s.scene.always.empty());  // the sliver
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(-1.0, 2.0);
    int hits = 0;
    for (int ray = 0; ray < 30000; ++ray) {
        const Facet& F = mesh[(size_t)(rng() % 12)];  // the cube's facets
        double T[3], P[3], V[3];
        hard_point(F, ray % 4, std::ldexp((double)(rng() % 65), -6), T);
        switch ((ray / 4) % 5) {
            case 0:  // from a dyadic point outside, at the target
                for (double& c : P) c = std::ldexp(std::floor(U(rng) * 32), -4);
                for (int d = 0; d < 3; ++d) V[d] = (T[d] - P[d]) * 1024;
                break;
            case 1:  // starting on the target, any direction
                std::memcpy(P, T, sizeof P);
                for (double& c : V) c = U(rng) * 1000;
                break;
            case 2:  // grazing: in the facet's plane, along one of its edges
                std::memcpy(P, T, sizeof P);
                for (int d = 0; d < 3; ++d) V[d] = (F.vertex2[d] - F.vertex1[d]) * 700;
                for (int d = 0; d < 3; ++d) P[d] -= 2 * V[d] / 700;
                break;
            case 3:  // along an axis, the other components zero or below the least speed
                std::memcpy(P, T, sizeof P);
                P[ray % 3] = -0.5;
                V[0] = V[1] = V[2] = (ray % 8 < 4) ? 0.0 : -1e-35;
                V[ray % 3] = 800.0;
                break;
            default:  // from a random start through the target
                for (double& c : P) c = U(rng);
                for (int d = 0; d < 3; ++d) V[d] = (T[d] - P[d]) * 900;
                break;
        }
        expect_same_flight(s, P, V, ray);
        Particle p = {P[0], P[1], P[2], V[0], V[1], V[2]};
        hits += engine_flight(s, &p) >= 0;
    }
    EXPECT_GT(hits, 15000);
}

TEST(FlatFlight, ManyFacetsAtTheSameTime) {
    // Copies of one triangle: as many as the ties keep, and more, where
    // the flight takes the intercept over every facet.
    const Facet tri = make_facet({0, 0, 1}, {0.1, 0.2, 0.5}, {0.9, 0.3, 0.5}, {0.4, 0.8, 0.5});
    for (int copies : {2, 16, 17, 30}) {
        const EngineSetup s = setup_of(std::vector<Facet>((size_t)copies, tri));
        ASSERT_GT(s.scene.flat_stride, 0) << copies;
        std::mt19937_64 rng(copies);
        std::uniform_real_distribution<double> U(0.0, 1.0);
        for (int ray = 0; ray < 500; ++ray) {
            const double P[3] = {U(rng), U(rng), ray % 2 ? -1.0 : 2.0};
            const double V[3] = {U(rng) * 100 - 50, U(rng) * 100 - 50, ray % 2 ? 900.0 : -900.0};
            expect_same_flight(s, P, V, ray);
        }
    }
}

}  // namespace
