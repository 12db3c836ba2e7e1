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
#include <string>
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

TEST(FlatFlight, TheTableOfTwoTestsAtOnceHoldsTheTestsAndLeavesOddOnesEnoughRoom) {
    // Leaves of an odd number of tests, the last of them at the end of the
    // table: the pair that begins there reaches a slot that accepts nothing
    // (no normal), and every other constant is the test's own.
    for (int copies : {1, 3, 17}) {
        std::vector<Facet> mesh = small_mesh();
        mesh.resize(mesh.size() - 1 + (size_t)copies % 2);  // an odd or even table
        const EngineSetup s = setup_of(mesh);
        const FlightScene& sc = s.scene;
        ASSERT_GT(sc.flat_stride, 0);
        const size_t n = sc.tests.size(), pitch = (size_t)sc.flat_pitch;
        ASSERT_GE(pitch, n + 1);
        ASSERT_EQ(pitch % 2, 0u);
        for (size_t q = 0; q < pitch; ++q) {
            const double* c = &sc.flat_tests[q];
            if (q >= n) {
                for (int k = 0; k < zarn_flight::kFlatTestConstants; ++k)
                    EXPECT_EQ(c[(size_t)k * pitch], 0.0) << q;
                continue;
            }
            const FacetTest& T = sc.tests[q];
            const double own[zarn_flight::kFlatTestConstants] = {
                T.a[0],  T.a[1],  T.a[2],  T.n[0],  T.n[1], T.n[2], T.e1[0], T.e1[1],
                T.e1[2], T.e2[0], T.e2[1], T.e2[2], T.uu,   T.uv,   T.vv,    T.D};
            for (int k = 0; k < zarn_flight::kFlatTestConstants; ++k)
                EXPECT_EQ(std::memcmp(&c[(size_t)k * pitch], &own[k], sizeof own[k]), 0) << q;
        }
    }
}

TEST(FlatFlight, RowsAreTheSameBitsAsWithTheDescent) {
    // The engine's rows on a flattened scene take flights of their own
    // (births apart from re-emissions, two facet tests at once): the same
    // bits as the same set-up searched by the descent, with and without
    // exit certificates, for diffuse and specular walls and a panel met
    // from both sides.
    const std::vector<Facet> meshes[] = {test_meshes::cube(), small_mesh()};
    const double fractions[kEngineSpecies] = {0.6, 0.1, 0.05, 0.2, 0.03, 0.02, 0.0};
    const EngineRow rows[] = {
        {7500.0, 300.0, 1000.0, 0.3, -0.2, 0.0, 0.0, fractions, 1},
        {7500.0, 300.0, 1000.0, -2.2, 0.7, 1.0, 0.0, fractions, 2},
        {2000.0, 500.0, 800.0, 1.3, 0.1, 0.4, 0.0, fractions, 3},
    };
    for (const std::vector<Facet>& mesh : meshes)
        for (bool certificates : {false, true}) {
            EngineSetup flat = setup_of(mesh);
            ASSERT_GT(flat.scene.flat_stride, 0);
            if (certificates) certify_engine_exits(&flat);
            // The same set-up again (a set-up is not copied: its lazily
            // built certificates are shared state), searched by the descent.
            EngineSetup descent = setup_of(mesh);
            if (certificates) certify_engine_exits(&descent);
            descent.scene.flat_stride = 0;
            EngineRequest req;
            req.particles = 40000;
            req.seed[0] = 7;
            req.ref_point[1] = 0.4;
            EngineResult a[3], b[3];
            std::string message;
            ASSERT_EQ(run_engine(flat, req, 3, rows, a, 2, &message), 0) << message;
            ASSERT_EQ(run_engine(descent, req, 3, rows, b, 2, &message), 0) << message;
            for (int i = 0; i < 3; ++i) {
                EXPECT_GT(a[i].hit_fraction, 0.1);
                EXPECT_EQ(std::memcmp(a[i].coef, b[i].coef, sizeof a[i].coef), 0) << i;
                EXPECT_EQ(std::memcmp(a[i].se, b[i].se, sizeof a[i].se), 0) << i;
                EXPECT_EQ(a[i].hits_per_particle, b[i].hits_per_particle) << i;
            }
        }
}

}  // namespace
