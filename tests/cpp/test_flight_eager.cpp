// The second engine's own search of a large hierarchy: the leaves a node
// enters tested at once, each test decided by one branch, and births that
// pass the body's ball by. It must give the facets the library's descent
// gives at the same least t, and the engine's flight must give the hit (and
// the point) of the intercept over every facet, on the rays where a bound
// is most easily wrong: aimed at vertices and edges, grazing the body
// along the ball's rim, starting on a facet, along an axis, with components
// below the least speed or of extreme size, and met by many facets at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "flight_bvh_eager.h"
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

// A sphere of 5,120 facets with a two-sided panel through it (two
// coincident facets of opposite normals), 20 copies of one triangle inside
// it (more facets at one t than the ties keep), a degenerate facet and a
// sliver that no safe box holds (tested on every flight).
std::vector<Facet> crowded_sphere() {
    std::vector<Facet> f = test_meshes::icosphere(4);
    const Vec3 a = {-0.6, 0.1, -0.6}, b = {0.6, 0.1, -0.6}, c = {0.0, 0.1, 0.7};
    f.push_back(make_facet({0, 1, 0}, a, c, b));
    f.push_back(make_facet({0, -1, 0}, a, b, c));
    const Facet tri =
        make_facet({0, 0, 1}, {-0.3, -0.3, -0.2}, {0.3, -0.3, -0.2}, {0, 0.3, -0.2});
    for (int k = 0; k < 20; ++k) f.push_back(tri);
    f.push_back(make_facet({0, 0, 1}, {0, 0, 0.3}, {0.1, 0.1, 0.3}, {0.2, 0.2, 0.3}));
    f.push_back(make_facet({0, 0, 1}, {0, 0, -0.5}, {0.4, 0, -0.5}, {0.2, 1e-7, -0.5}));
    return f;
}

// The engine's search against the library's descent on the same scene, and
// the engine's flight (as a birth, and as a flight leaving facet `from`)
// against the intercept over every facet in mesh order. Returns whether the
// ray met a facet.
bool expect_same_flight(const EngineSetup& s, const double* P, const double* V, int from,
                        int ray) {
    if (ray_is_eligible(&s.scene, P, V)) {
        zarn_flight::Nearest tree;
        zarn_flight::find_nearest(&s.scene, P, V, &tree);
        const Found b = sorted(tree);
        // Without the ball and, where it is used, with it.
        for (const zarn_flight::LeafBall* ball :
             {(const zarn_flight::LeafBall*)nullptr, &s.ball}) {
            zarn_flight::Nearest eager;
            zarn_flight::find_nearest_eager(&s.scene, s.ball.useful ? ball : nullptr, P, V,
                                            &eager);
            const Found a = sorted(eager);
            EXPECT_EQ(std::memcmp(&a.best, &b.best, sizeof a.best), 0) << "ray " << ray;
            EXPECT_EQ(a.overflow, b.overflow) << "ray " << ray;
            // Beyond the ties kept, which of them are kept depends on the
            // order of the tests; the flight then takes the intercept over
            // every facet.
            if (!a.overflow) {
                EXPECT_EQ(a.ties, b.ties) << "ray " << ray;
            }
        }
    }

    const Particle start = {P[0], P[1], P[2], V[0], V[1], V[2]};
    Particle q = start;
    int expected = -1;
    pf_intercept(&expected, s.facets.data(), &q, 0, s.num_facets, s.all_facets.data(),
                 s.num_facets);
    for (int f : {-1, from}) {
        Particle p = start;
        EXPECT_EQ(engine_flight(s, &p, f), expected) << "ray " << ray << " from " << f;
        EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "ray " << ray << " from " << f;
    }
    return expected >= 0;
}

// Rays at the hard points of the first `targets` facets of `mesh` on its
// set-up: from outside, from the target itself, grazing along an edge,
// along an axis, and tangent to a sphere of radius `rim` about `centre`
// through the target (on the sphere's own vertices that grazes the body).
int check_hard_rays(const EngineSetup& s, const std::vector<Facet>& mesh, int targets,
                    const double* centre, double rim, int rays, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    int hits = 0;
    for (int ray = 0; ray < rays; ++ray) {
        const int target = (int)(rng() % (unsigned)targets);
        const Facet& F = mesh[(size_t)target];
        double T[3], P[3], V[3];
        hard_point(F, ray % 4, std::ldexp((double)(rng() % 65), -6), T);
        int from = -1;
        switch ((ray / 4) % 6) {
            case 0:  // from a dyadic point well outside, at the target
                for (int d = 0; d < 3; ++d)
                    P[d] = centre[d] + rim * std::ldexp(std::floor(U(rng) * 64), -4);
                for (int d = 0; d < 3; ++d) V[d] = (T[d] - P[d]) * 1024;
                break;
            case 1:  // starting on the target, any direction, as from its facet
                std::memcpy(P, T, sizeof P);
                for (double& c : V) c = U(rng) * 1000;
                from = target;
                break;
            case 2:  // grazing: along one of the target's edges
                for (int d = 0; d < 3; ++d) V[d] = (F.vertex2[d] - F.vertex1[d]) * 700;
                for (int d = 0; d < 3; ++d) P[d] = T[d] - 2 * V[d] / 700;
                break;
            case 3:  // along an axis, the other components zero or below the least speed
                std::memcpy(P, T, sizeof P);
                P[ray % 3] = centre[ray % 3] - 2 * rim;
                V[0] = V[1] = V[2] = (ray % 8 < 4) ? 0.0 : -1e-35;
                V[ray % 3] = 800.0;
                break;
            case 4: {  // tangent to the rim sphere where the target's direction meets it
                double X[3], len2 = 0.0;
                for (int d = 0; d < 3; ++d) X[d] = T[d] - centre[d], len2 += X[d] * X[d];
                const double k = rim / std::sqrt(len2);
                double W[3] = {U(rng), U(rng), U(rng)}, wx = 0.0;
                for (int d = 0; d < 3; ++d) wx += W[d] * X[d];
                for (int d = 0; d < 3; ++d) W[d] -= wx / len2 * X[d];  // across X
                for (int d = 0; d < 3; ++d) {
                    V[d] = W[d] * 900;
                    P[d] = centre[d] + k * X[d] - 3 * rim * W[d];
                }
                break;
            }
            default:  // from anywhere around, through the target
                for (int d = 0; d < 3; ++d) P[d] = centre[d] + 1.5 * rim * U(rng);
                for (int d = 0; d < 3; ++d) V[d] = (T[d] - P[d]) * 900;
                break;
        }
        hits += expect_same_flight(s, P, V, from, ray);
        if (::testing::Test::HasFailure()) return hits;
    }
    return hits;
}

TEST(EagerFlight, HardRaysOnASphereFindWhatTheWholeMeshSearchFinds) {
    const std::vector<Facet> mesh = crowded_sphere();
    const EngineSetup s = setup_of(mesh);
    ASSERT_EQ(s.scene.node_width, 8);
    ASSERT_EQ(s.scene.flat_stride, 0);
    ASSERT_FALSE(s.scene.always.empty());  // the sliver
    ASSERT_TRUE(s.ball.useful);
    const double centre[3] = {0, 0, 0};
    // On the sphere's vertices (radius 1) and on the rim of the ball itself.
    const int hits = check_hard_rays(s, mesh, 5120, centre, 1.0, 16000, 5);
    EXPECT_GT(hits, 5000);
    check_hard_rays(s, mesh, 5120, centre, std::sqrt(s.ball.radius2), 6000, 6);
    // Straight at the pile and the panel: ties beyond what is kept.
    for (int ray = 0; ray < 2000 && !HasFailure(); ++ray) {
        const double x = 0.002 * (ray % 40) - 0.04, y = 0.002 * (ray / 40) - 0.05;
        const double P[3] = {x, y, ray % 2 ? -3.0 : 3.0};
        const double V[3] = {0.1 * x, 0.1 * y, ray % 2 ? 900.0 : -900.0};
        expect_same_flight(s, P, V, -1, ray);
    }
}

// The same rays leaving facets whose exit certificates are packed up front
// or built as particles first leave them (one group of facets at a time,
// so that some are built and some not while the rays run), and rays lifted
// off a facet by the engine's step and by more, leaving it outwards
// (where the certificate decides nearly every one) or grazing it.
TEST(EagerFlight, FlightsLeavingCertifiedFacetsFindWhatTheWholeMeshSearchFinds) {
    const std::vector<Facet> mesh = crowded_sphere();
    const double centre[3] = {0, 0, 0};
    for (int lazily : {0, 1}) {
        EngineSetup s = setup_of(mesh);
        if (lazily)
            certify_engine_exits_lazily(&s, 1e9);
        else
            certify_engine_exits(&s);
        ASSERT_FALSE(s.exits.records.empty()) << "lazily " << lazily;
        ASSERT_EQ(s.exits.state != nullptr, lazily == 1);
        check_hard_rays(s, mesh, 5120, centre, 1.0, 8000, 10 + lazily);
        std::mt19937_64 rng(12);
        std::uniform_real_distribution<double> U(-1.0, 1.0);
        long certified = 0;
        for (int ray = 0; ray < 12000 && !HasFailure(); ++ray) {
            const int target = (int)(rng() % 5120u);
            const Facet& F = mesh[(size_t)target];
            double T[3], P[3], V[3];
            hard_point(F, ray % 4, std::ldexp((double)(rng() % 65), -6), T);
            const double nl = std::sqrt(dot(F.normal, F.normal));
            const double lifts[4] = {1e-9, 1e-12, 1e-6, 1e-3};
            const double grazing[4] = {1.0, 1e-3, 1e-6, 1e-12};
            const double lift = lifts[(ray / 4) % 4], along = grazing[(ray / 16) % 4];
            const double* edge_end = ray % 2 ? F.vertex2 : F.vertex3;
            for (int d = 0; d < 3; ++d) {
                P[d] = T[d] + lift * (F.normal[d] / nl);
                V[d] = (along * F.normal[d] / nl + (edge_end[d] - F.vertex1[d]) * U(rng) +
                        0.2 * U(rng)) *
                       1500.0;
            }
            zarn_flight::Nearest r;
            certified += zarn_flight::exit_record_ready(s.exits, target) &&
                         zarn_flight::leave_record(s.exits, &s.scene, target, P, V, &r);
            expect_same_flight(s, P, V, target, ray);
        }
        EXPECT_GT(certified, 1000) << "lazily " << lazily;
    }
}

TEST(EagerFlight, MagnitudesAndOffsetsOfTheBallTest) {
    // A sphere far from the origin and of another size, so that the ball's
    // margins are small against the scale; velocities from the least speed
    // to the largest the hierarchy accepts.
    const std::vector<Facet> mesh =
        test_meshes::transformed(test_meshes::icosphere(3), 250.0, 4000.0, -1000.0, 300.0);
    const EngineSetup s = setup_of(mesh);
    ASSERT_TRUE(s.ball.useful);
    const double centre[3] = {4000.0, -1000.0, 300.0};
    check_hard_rays(s, mesh, (int)mesh.size(), centre, 250.0, 6000, 7);
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    int rejected = 0;
    for (int ray = 0; ray < 3000 && !HasFailure(); ++ray) {
        double P[3], V[3];
        for (int d = 0; d < 3; ++d) P[d] = centre[d] + 400.0 * U(rng);
        const double size = std::ldexp(1.0, (int)(rng() % 400) - 200);  // 2^-200 .. 2^199
        for (int d = 0; d < 3; ++d) V[d] = (centre[d] + 260.0 * U(rng) - P[d]) * size;
        if (ray % 5 == 0) V[ray % 3] = 0.0;
        expect_same_flight(s, P, V, -1, ray);
        rejected +=
            ray_is_eligible(&s.scene, P, V) && zarn_flight::ray_misses_ball(s.ball, P, V);
    }
    EXPECT_GT(rejected, 300);  // the ball's test did take part
}

TEST(EagerFlight, TheBallIsUsedOnlyWhereItIsTighterThanTheBox) {
    // A sphere stretched tenfold along x: its ball is far larger than its box.
    std::vector<Facet> rod = test_meshes::icosphere(3);
    for (Facet& f : rod) {
        f.vertex1[0] *= 10, f.vertex2[0] *= 10, f.vertex3[0] *= 10;
        const Vec3 a{f.vertex1[0], f.vertex1[1], f.vertex1[2]};
        const Vec3 b{f.vertex2[0], f.vertex2[1], f.vertex2[2]};
        const Vec3 c{f.vertex3[0], f.vertex3[1], f.vertex3[2]};
        f = make_facet(test_meshes::winding_normal(a, b, c), a, b, c);
    }
    const EngineSetup s = setup_of(rod);
    EXPECT_FALSE(s.ball.useful);
    const double centre[3] = {0, 0, 0};
    check_hard_rays(s, rod, (int)rod.size(), centre, 2.0, 3000, 9);
    // Tight about the unit sphere, every vertex inside it.
    const EngineSetup sphere = setup_of(test_meshes::icosphere(3));
    ASSERT_TRUE(sphere.ball.useful);
    for (const Facet& f : sphere.facets)
        for (const double* v : {f.vertex1, f.vertex2, f.vertex3}) {
            double far2 = 0.0;
            for (int d = 0; d < 3; ++d)
                far2 += (v[d] - sphere.ball.centre[d]) * (v[d] - sphere.ball.centre[d]);
            EXPECT_LT(far2, sphere.ball.radius2);
        }
    EXPECT_LT(sphere.ball.radius2, 1.001);  // tight about the unit sphere
}

}  // namespace
