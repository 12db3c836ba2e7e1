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

// A fan of six facets about a raised vertex (a convex cone) whose first
// facet spans 20 degrees there: the neighbour from 170 to 210 degrees lies
// beyond neither wall through the facet's two edges at the vertex but is
// separated from it by the line of its own edge; with `fold` a seventh
// facet hangs from the first facet's outer edge back under it, where no
// wall can serve it. Rays leave the first facet, most of them near the
// vertex, outwards, as re-emissions lifted off by 1e-12 .. 1e-6 of the
// scale, and must meet what the intercept over every facet meets.
std::vector<Facet> fan(bool fold) {
    const double angles[7] = {0, 20, 100, 170, 210, 290, 360};
    const Vec3 apex{0.0, 0.0, 0.05};
    std::vector<Facet> out;
    for (int k = 0; k < 6; ++k) {
        const double a = angles[k] * M_PI / 180.0, b = angles[k + 1] * M_PI / 180.0;
        const Vec3 p{std::cos(a), std::sin(a), 0.0}, q{std::cos(b), std::sin(b), 0.0};
        out.push_back(test_meshes::make_facet(test_meshes::winding_normal(apex, p, q), apex, p, q));
    }
    if (fold) {
        const Vec3 p{1.0, 0.0, 0.0}, q{std::cos(M_PI / 9), std::sin(M_PI / 9), 0.0};
        const Vec3 under{0.4, 0.07, 0.0};
        out.push_back(test_meshes::make_facet(test_meshes::winding_normal(p, under, q), p, under, q));
    }
    return out;
}

TEST(ExitCertificates, WallsServeNeighboursOutsideTheFacetAndNoOthers) {
    struct Case {
        bool fold;
        int planes;  // of the first facet's certificate
    };
    for (const Case c : {Case{false, 3}, Case{true, 4}}) {
        const std::vector<Facet> mesh = fan(c.fold);
        EngineSetup s;
        build_engine_setup(&s, mesh);
        certify_engine_exits(&s);
        ASSERT_FALSE(s.exits.records.empty()) << "fold " << c.fold;
        EXPECT_EQ(s.exits.records[0].count, c.planes) << "fold " << c.fold;
        const Facet& F = mesh[0];
        const double nl = std::sqrt(dot(F.normal, F.normal));
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        long certified = 0;
        for (int ray = 0; ray < 20000 && !HasFailure(); ++ray) {
            // Barycentric weights towards the apex (vertex1), down to 1e-9
            // of the facet away from it.
            const double near_apex = std::pow(10.0, -9.0 * u(rng));
            double x = near_apex * u(rng), y = near_apex * u(rng);
            if (ray % 3 == 0) x = u(rng), y = (1.0 - x) * u(rng);
            const double lift = std::pow(10.0, -12.0 + 6.0 * u(rng));
            double P[3], V[3];
            for (int d = 0; d < 3; ++d) {
                P[d] = F.vertex1[d] + x * (F.vertex2[d] - F.vertex1[d]) +
                       y * (F.vertex3[d] - F.vertex1[d]) + lift * F.normal[d] / nl;
                V[d] = (F.normal[d] / nl * std::pow(10.0, -4.0 * u(rng)) +
                        2.0 * (u(rng) - 0.5)) *
                       1000.0;
            }
            zarn_flight::Nearest r;
            certified += zarn_flight::leave_record(s.exits, &s.scene, 0, P, V, &r);
            const Particle start = {P[0], P[1], P[2], V[0], V[1], V[2]};
            Particle want = start, got = start;
            int expected = -1;
            pf_intercept(&expected, s.facets.data(), &want, 0, s.num_facets,
                         s.all_facets.data(), s.num_facets);
            ASSERT_EQ(engine_flight(s, &got, 0), expected) << "fold " << c.fold << " ray " << ray;
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "ray " << ray;
        }
        EXPECT_GT(certified, 5000) << "fold " << c.fold;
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
        const double up_front = engine_certify_particles_per_facet(setup.num_facets);
        plan_engine_exits(&setup, 1e4 * up_front * setup.num_facets);
        EXPECT_EQ(!setup.scene.exit_floor.empty(), c.built) << c.name;
        // Fewer: built when particles first leave the facets, only where
        // facets get them; fewer still: none.
        EngineSetup few;
        build_engine_setup(&few, c.facets);
        plan_engine_exits(&few, 0.5 * (kEngineLazyParticlesPerFacet + up_front) * few.num_facets);
        EXPECT_TRUE(few.scene.exit_floor.empty()) << c.name;
        EXPECT_EQ(few.exits.state != nullptr, c.built) << c.name;
        EngineSetup fewer;
        build_engine_setup(&fewer, c.facets);
        plan_engine_exits(&fewer, 0.5 * kEngineLazyParticlesPerFacet * fewer.num_facets);
        EXPECT_TRUE(fewer.exits.records.empty()) << c.name;
    }
}

// The build up front runs mostly on one thread while its saving is shared
// by the threads the rows keep busy: the particles that pay for it scale
// with those threads.
TEST(ExitCertificates, ThreadsOfTheRowsRaiseWhatAWholeBuildNeeds) {
    const std::vector<Facet> sphere = test_meshes::icosphere(4);
    EngineSetup probe;
    build_engine_setup(&probe, sphere);
    const double n = probe.num_facets;
    const double whole = engine_certify_particles_per_facet(probe.num_facets) * n;
    struct Case {
        double particles;
        int threads;
        const char* expect;  // "all", "lazy" or "none"
    };
    const Case cases[] = {
        {1.01 * whole, 1, "all"},
        {1.01 * whole, 4, "lazy"},
        {4.04 * whole, 4, "all"},
        {3.90 * whole, 4, "lazy"},
        {0.5 * kEngineLazyParticlesPerFacet * n, 8, "none"},
    };
    for (const Case& c : cases) {
        EngineSetup setup;
        build_engine_setup(&setup, sphere);
        plan_engine_exits(&setup, c.particles, c.threads);
        const char* seen = !setup.scene.exit_floor.empty() ? "all"
                           : setup.exits.state != nullptr  ? "lazy"
                                                           : "none";
        EXPECT_STREQ(seen, c.expect) << c.particles << " particles on " << c.threads << " threads";
    }
}

// A set-up kept between calls plans its certificates again at every call:
// a record built as particles first leave its facet is the record packed
// from a whole build, byte for byte (certificates of more than four planes
// excepted: those facets ask the hierarchy), whether its group is built
// before or after its neighbours'; and a later call that runs enough
// particles turns the table into the one built up front.
TEST(ExitCertificates, LazyRecordsAreTheWholeBuildsAndALaterPlanCompletesThem) {
    struct Case {
        std::string name;
        std::vector<Facet> facets;
    };
    std::vector<Case> cases;
    cases.push_back({"icosphere(4)", test_meshes::icosphere(4)});
    cases.push_back({"dimpled icosphere(4)", test_meshes::dimpled_sphere(4)});
    {
        std::vector<Facet> two = test_meshes::icosphere(3);
        const std::vector<Facet> b = test_meshes::icosphere(3, 1.0, 2.05, 0.3, 0.0);
        two.insert(two.end(), b.begin(), b.end());
        cases.push_back({"two spheres 0.05 apart", two});
    }
    for (const Case& c : cases) {
        EngineSetup whole;
        build_engine_setup(&whole, c.facets);
        certify_engine_exits(&whole);
        ASSERT_FALSE(whole.exits.records.empty()) << c.name;
        EngineSetup kept;
        build_engine_setup(&kept, c.facets);
        const int n = kept.num_facets;
        const double lazily = 0.5 * (kEngineLazyParticlesPerFacet +
                                     engine_certify_particles_per_facet(n)) * n;
        certify_engine_exits_lazily(&kept, 1e12);
        ASSERT_TRUE(kept.exits.state != nullptr) << c.name;
        // Groups built from the last facet back, then every facet read.
        for (int f = n - 1; f >= 0; f -= 97)
            ASSERT_TRUE(zarn_flight::exit_record_ready(kept.exits, f));
        int packed_only = 0;
        for (int f = 0; f < n; ++f) {
            ASSERT_TRUE(zarn_flight::exit_record_ready(kept.exits, f));
            const zarn_flight::ExitRecord& got = kept.exits.records[(size_t)f];
            const zarn_flight::ExitRecord& want = whole.exits.records[(size_t)f];
            if (want.count > 4) {
                EXPECT_EQ(got.count, -1) << c.name << " facet " << f;
                ++packed_only;
                continue;
            }
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c.name << " facet " << f;
        }
        EXPECT_LT(packed_only, n / 10) << c.name;
        // The same kept set-up planned for fewer particles keeps its table;
        // for many, it is built up front.
        plan_engine_exits(&kept, lazily);
        EXPECT_TRUE(kept.exits.state != nullptr) << c.name;
        plan_engine_exits(&kept, 1e4 * engine_certify_particles_per_facet(n) * n);
        EXPECT_TRUE(kept.exits.state == nullptr) << c.name;
        ASSERT_EQ(kept.exits.records.size(), whole.exits.records.size()) << c.name;
        EXPECT_EQ(std::memcmp(kept.exits.records.data(), whole.exits.records.data(),
                              whole.exits.records.size() * sizeof(zarn_flight::ExitRecord)),
                  0)
            << c.name;
        EXPECT_EQ(kept.exits.more, whole.exits.more) << c.name;
    }
}

}  // namespace
