// The exit certificates' neighbour search: passing over the hierarchy's
// nodes by their slabs must find exactly the neighbours the boxes alone
// find, and the facets shared among threads must give what one thread
// gives, so that every certificate (and so every flight it decides) is the
// same, on curved, flat, concave, nearly touching and scattered meshes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "flight_exit.h"
#include "setup.h"
#include "test_meshes.h"

namespace {

using test_meshes::Vec3;

// A cube of side (hi - lo) whose every face is split into n x n squares of
// two triangles: coplanar neighbours everywhere.
std::vector<Facet> tiled_box(double lo, double hi, int n) {
    std::vector<Facet> out;
    const double h = (hi - lo) / n;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    auto point = [&](double u, double v) {
                        Vec3 p;
                        double c[3];
                        c[axis] = side ? hi : lo;
                        c[(axis + 1) % 3] = lo + u * h;
                        c[(axis + 2) % 3] = lo + v * h;
                        p.x = c[0], p.y = c[1], p.z = c[2];
                        return p;
                    };
                    Vec3 a = point(i, j), b = point(i + 1, j), c = point(i + 1, j + 1),
                         d = point(i, j + 1);
                    if (!side) std::swap(b, d);
                    out.push_back(test_meshes::make_facet(test_meshes::winding_normal(a, b, c),
                                                          a, b, c));
                    out.push_back(test_meshes::make_facet(test_meshes::winding_normal(a, c, d),
                                                          a, c, d));
                }
    return out;
}

// Small triangles scattered in a cube with random orientations and
// normals: neighbours in front of planes, certificates refused.
std::vector<Facet> scattered(int n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Facet> out;
    for (int k = 0; k < n; ++k) {
        const Vec3 c{u(rng), u(rng), u(rng)};
        const Vec3 a{c.x + 0.05 * u(rng), c.y + 0.05 * u(rng), c.z + 0.05 * u(rng)};
        const Vec3 b{c.x + 0.05 * u(rng), c.y + 0.05 * u(rng), c.z + 0.05 * u(rng)};
        const Vec3 d{c.x + 0.05 * u(rng), c.y + 0.05 * u(rng), c.z + 0.05 * u(rng)};
        out.push_back(test_meshes::make_facet(test_meshes::winding_normal(a, b, d), a, b, d));
    }
    return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

TEST(ExitCertificates, SlabsFindTheSameNeighboursAsBoxesAlone) {
    struct Case {
        std::string name;
        std::vector<Facet> facets;
        bool expect_certified;
    };
    std::vector<Case> cases;
    cases.push_back({"icosphere(3)", test_meshes::icosphere(3), true});
    cases.push_back({"icosphere(5)", test_meshes::icosphere(5), true});
    cases.push_back({"icosphere(4) far from the origin",
                     test_meshes::icosphere(4, 0.01, 30.0, -20.0, 5.0), true});
    // Every facet of a face is a neighbour of the others: too many to certify.
    cases.push_back({"tiled box", tiled_box(0.25, 1.5, 12), false});
    {
        std::vector<Facet> two = test_meshes::icosphere(3);
        const std::vector<Facet> b = test_meshes::icosphere(3, 1.0, 2.05, 0.3, 0.0);
        two.insert(two.end(), b.begin(), b.end());
        cases.push_back({"two spheres 0.05 apart", two, true});
    }
    cases.push_back({"dimpled icosphere(4)", test_meshes::dimpled_sphere(4), true});
    cases.push_back({"scattered triangles", scattered(3000), false});
    for (const Case& c : cases) {
        MeshSetup s;
        s.num_facets = (int)c.facets.size();
        s.facets = c.facets;
        complete_mesh_setup(&s, c.name.c_str(), std::uint64_t(1) << 34, false);
        ASSERT_TRUE(s.scene.enabled) << c.name;
        // Boxes alone on one thread; slabs on four (the facets' certificates
        // are built in chunks shared among the threads).
        FlightScene boxes = s.scene, slabs = s.scene;
        const int threads = omp_get_max_threads();
        omp_set_num_threads(1);
        zarn_flight::build_exit_certificates(&boxes, s.facets.data(), s.num_facets,
                                             s.scene.scale, false);
        omp_set_num_threads(4);
        zarn_flight::build_exit_certificates(&slabs, s.facets.data(), s.num_facets,
                                             s.scene.scale, true);
        omp_set_num_threads(threads);
        long certified = 0;
        for (double f : slabs.exit_floor) certified += f == f;
        if (c.expect_certified)
            EXPECT_GT(certified, 0) << c.name;
        else
            EXPECT_LT(certified, (long)s.num_facets) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_start, slabs.exit_start)) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_planes, slabs.exit_planes)) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_test, slabs.exit_test)) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_floor, slabs.exit_floor)) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_rise, slabs.exit_rise)) << c.name;
        EXPECT_TRUE(same_bits(boxes.exit_clear, slabs.exit_clear)) << c.name;
    }
}

}  // namespace

namespace {

// The share of facets that get a certificate, estimated from a sample of
// them: every facet sampled gives the build's own share exactly; every
// 64th gives it within the sample's spread; and a call's rule builds none
// where none would be certified, however many its particles.
TEST(ExitCertificates, ShareFromASampleIsTheBuildsShare) {
    struct Case {
        std::string name;
        std::vector<Facet> facets;
    };
    std::vector<Case> cases;
    cases.push_back({"icosphere(4)", test_meshes::icosphere(4)});
    cases.push_back({"tiled box", tiled_box(0.25, 1.5, 12)});
    cases.push_back({"dimpled icosphere(4)", test_meshes::dimpled_sphere(4)});
    cases.push_back({"scattered triangles", scattered(3000)});
    for (const Case& c : cases) {
        MeshSetup s;
        s.num_facets = (int)c.facets.size();
        s.facets = c.facets;
        complete_mesh_setup(&s, c.name.c_str(), std::uint64_t(1) << 34, false);
        ASSERT_TRUE(s.scene.enabled) << c.name;
        FlightScene built = s.scene;
        zarn_flight::build_exit_certificates(&built, s.facets.data(), s.num_facets,
                                             s.scene.scale);
        long certified = 0;
        for (double f : built.exit_floor) certified += f == f;
        const double share = (double)certified / (double)s.scene.tests.size();
        EXPECT_EQ(zarn_flight::exit_certificate_share(&s.scene, s.facets.data(), s.scene.scale, 1),
                  share)
            << c.name;
        EXPECT_NEAR(
            zarn_flight::exit_certificate_share(&s.scene, s.facets.data(), s.scene.scale, 64),
            share, 0.15)
            << c.name;
    }
}

TEST(ExitCertificates, CallsBuildThemOnlyWhereFacetsGetThem) {
    struct Case {
        std::string name;
        std::vector<Facet> facets;
        bool built;
    };
    const std::vector<Case> cases = {{"icosphere(4)", test_meshes::icosphere(4), true},
                                     {"tiled box", tiled_box(0.25, 1.5, 12), false}};
    for (const Case& c : cases) {
        EngineSetup setup;
        build_engine_setup(&setup, c.facets);
        // Rows enough to repay the build many times over where every facet
        // gets a certificate.
        plan_engine_exits(&setup, 1e4 * kEngineCertifyParticlesPerFacet * setup.num_facets);
        EXPECT_EQ(!setup.scene.exit_floor.empty(), c.built) << c.name;
        // Fewer: built when particles first leave the facets, only where
        // facets get them; fewer still: none.
        EngineSetup few;
        build_engine_setup(&few, c.facets);
        plan_engine_exits(&few, 0.5 * kEngineCertifyParticlesPerFacet * few.num_facets);
        EXPECT_TRUE(few.scene.exit_floor.empty()) << c.name;
        EXPECT_EQ(few.exits.state != nullptr, c.built) << c.name;
        EngineSetup fewer;
        build_engine_setup(&fewer, c.facets);
        plan_engine_exits(&fewer, 0.5 * kEngineLazyParticlesPerFacet * fewer.num_facets);
        EXPECT_TRUE(fewer.exits.records.empty()) << c.name;
    }
}

}  // namespace
