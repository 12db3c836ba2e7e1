// The second engine on a large, CAD-like mesh: a set-up built on several
// threads is the one built on one, bit for bit, and the satellite with a
// dense antenna (many separate closed struts, open sheets, two coincident
// sheets facing apart) gets the sides and the gas it physically has.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dish_satellite.h"
#include "engine.h"
#include "test_meshes.h"

namespace {

// About 29,000 facets: above the size from which the hierarchy is built on
// several threads.
test_meshes::DishSatelliteSizes small_dish() {
    test_meshes::DishSatelliteSizes n;
    n.bus_tiles = 10;
    n.array_tiles_x = 12;
    n.array_tiles_y = 30;
    n.dish_rings = 40;
    n.dish_sectors = 120;
    n.ribs = 16;
    n.rib_segments = 30;
    n.hoops = 2;
    return n;
}

template <class T, class A>
bool same_bytes(const std::vector<T, A>& a, const std::vector<T, A>& b) {
    return a.size() == b.size() && (a.empty() || !std::memcmp(a.data(), b.data(), a.size() * sizeof(T)));
}

EngineSetup setup_on(const std::vector<Facet>& facets, int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    EngineSetup s;
    build_engine_setup(&s, facets);
    omp_set_num_threads(before);
    return s;
}

TEST(EngineLargeMesh, SetUpOnSeveralThreadsIsTheSetUpOnOne) {
    // The satellite, then the same with facets the hierarchy cannot bound or
    // never hits (a non-finite vertex, a facet of no area, slivers tested on
    // every flight) and a facet repeated (equal boxes and centres: ties in
    // every split).
    std::vector<Facet> odd = test_meshes::dish_satellite(small_dish());
    Facet bad = odd[5];
    bad.vertex2[1] = std::numeric_limits<double>::quiet_NaN();
    Facet flat = odd[9];
    std::memcpy(flat.vertex3, flat.vertex1, sizeof flat.vertex1);
    Facet sliver = odd[7];
    for (int d = 0; d < 3; ++d)
        sliver.vertex3[d] = 0.5 * sliver.vertex1[d] + 0.5 * sliver.vertex2[d];
    sliver.vertex3[2] += 1e-9;
    odd.insert(odd.begin() + 1000, {bad, flat, odd[2000], odd[2000], sliver});
    odd.insert(odd.end() - 3, sliver);
    const std::vector<std::vector<Facet>> meshes = {test_meshes::dish_satellite(small_dish()), odd,
                                                    test_meshes::icosphere(6)};
    for (const std::vector<Facet>& mesh : meshes) {
        ASSERT_GT(mesh.size(), 20000u);
        const EngineSetup one = setup_on(mesh, 1);
        ASSERT_TRUE(one.scene.enabled);
        if (&mesh == &meshes[1]) {
            EXPECT_EQ(one.scene.always_facets, (std::vector<int>{1004, (int)odd.size() - 4}));
        }

        for (int threads : {2, 5, 15}) {
            SCOPED_TRACE(std::to_string(mesh.size()) + " facets on " + std::to_string(threads) +
                         " threads");
            const EngineSetup many = setup_on(mesh, threads);
            EXPECT_TRUE(same_bytes(one.scene.nodes, many.scene.nodes));
            EXPECT_EQ(one.scene.node_width, many.scene.node_width);
            EXPECT_TRUE(same_bytes(one.scene.tests, many.scene.tests));
            EXPECT_EQ(one.scene.test_facets, many.scene.test_facets);
            EXPECT_EQ(one.scene.always_facets, many.scene.always_facets);
            EXPECT_EQ(one.side, many.side);
            EXPECT_EQ(one.closed, many.closed);
            EXPECT_EQ(std::memcmp(one.ball.centre, many.ball.centre, sizeof one.ball.centre), 0);
            EXPECT_EQ(std::memcmp(&one.ball.radius2, &many.ball.radius2, sizeof(double)), 0);
            EXPECT_EQ(one.ball.useful, many.ball.useful);
            EXPECT_TRUE(same_bytes(one.lift, many.lift));
            EXPECT_TRUE(same_bytes(one.frames, many.frames));
        }
    }
}

TEST(EngineLargeMesh, ShadowCountsAddUpOverAnyNumberOfBands) {
    // A call splits the raster into as many bands of rows as its threads
    // can use; the area is the same bits for every split, including bands
    // of one row and bands that hold no row at all.
    const std::vector<Facet> mesh = test_meshes::dish_satellite(small_dish());
    const int R = 128;
    const double angles[2][2] = {{0.3, -0.2}, {-1.2, 0.9}};  // yaw, pitch
    for (const double* angle : angles) {
        const double whole = engine_shadow_area(mesh.data(), (int)mesh.size(), angle[0], angle[1], R);
        ASSERT_GT(whole, 1.0);
        for (int bands : {2, 3, 16, R, R + 5}) {
            long long covered = 0;
            double sample_area = 0.0;
            for (int b = 0; b < bands; ++b) {
                double a = 0.0;
                covered += engine_shadow_band(mesh.data(), (int)mesh.size(), angle[0], angle[1], R,
                                              b, bands, &a);
                if (b == 0) sample_area = a;
            }
            EXPECT_EQ((double)covered * sample_area, whole) << bands << " bands";
        }
    }
}

TEST(EngineLargeMesh, ShadowOfAMeshOfManyFacetsIsTheSameSamples) {
    // A mesh of many facets is marked in the order of its table into one
    // bitmap, a smaller one strip by strip in the order of its rows. Facets
    // with a vertex that is not a number cover nothing and leave the
    // bounding rectangle alone, so the small satellite padded with enough of
    // them to take the other way must cover the very same samples, whole
    // and in bands (including bands that split its facets).
    const std::vector<Facet> mesh = test_meshes::dish_satellite(small_dish());
    ASSERT_LT(mesh.size(), 100000u);
    std::vector<Facet> padded = mesh;
    Facet nothing = mesh[0];
    nothing.vertex2[1] = std::numeric_limits<double>::quiet_NaN();
    padded.insert(padded.begin() + (long)(mesh.size() / 2), 150000, nothing);
    // Either way, the facets of its closed parts that face away may be
    // passed over (the padding makes the whole mesh not closed).
    std::vector<signed char> sides;
    bool closed = true;
    engine_facet_sides(padded.data(), (int)padded.size(), &sides, 0, &closed);
    EXPECT_FALSE(closed);
    int sided = 0;
    for (signed char x : sides) sided += x != 0;
    EXPECT_GT(sided, 1000);
    EngineShadowClosure closure;
    closure.side = sides.data();
    const double angles[3][2] = {{0.3, -0.2}, {-1.2, 0.9}, {0.0, 0.0}};  // yaw, pitch
    for (const double* angle : angles)
        for (int bands : {1, 7}) {
            long long a = 0, b = 0, c = 0;
            double area_a = 0.0, area_b = 0.0, area_c = 0.0;
            for (int band = 0; band < bands; ++band) {
                a += engine_shadow_band(mesh.data(), (int)mesh.size(), angle[0], angle[1],
                                        kEngineAreaRaster, band, bands, &area_a);
                b += engine_shadow_band(padded.data(), (int)padded.size(), angle[0], angle[1],
                                        kEngineAreaRaster, band, bands, &area_b);
                c += engine_shadow_band(padded.data(), (int)padded.size(), angle[0], angle[1],
                                        kEngineAreaRaster, band, bands, &area_c, &closure);
            }
            EXPECT_GT(a, 1000000);
            EXPECT_EQ(a, b) << "yaw " << angle[0] << ", " << bands << " bands";
            EXPECT_EQ(a, c) << "yaw " << angle[0] << ", " << bands << " bands, closed parts";
            EXPECT_EQ(area_a, area_b);
            EXPECT_EQ(area_a, area_c);
        }
}

TEST(EngineLargeMesh, DishSatelliteHasItsSidesAndFeelsTheGas) {
    const test_meshes::DishSatelliteSizes n = small_dish();
    const std::vector<Facet> mesh = test_meshes::dish_satellite(n);
    const EngineSetup s = setup_on(mesh, 4);
    // Two-sided: the dish and the arrays (one sheet, and two coincident
    // sheets facing apart); every other facet belongs to a closed part (bus,
    // booms, mast, ribs, hoops, feed, arms) and re-emits outward.
    const long dish = n.dish_sectors + 2L * (n.dish_rings - 1) * n.dish_sectors;
    const long arrays = 6L * n.array_tiles_x * n.array_tiles_y;
    long two_sided = 0;
    for (signed char c : s.side) two_sided += c == 0;
    EXPECT_EQ(two_sided, dish + arrays);

    // Wind from the front and above, so that the gas reaches the dish's
    // concave face, the lattice behind it and both faces of the arrays.
    const double air[kEngineSpecies] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005, 0.0};
    const EngineRow row = {7500, 300, 1000, 0.3, -0.2, 0.0, 0.0, air, 1};
    EngineRequest req;
    req.particles = 200000;
    req.seed[0] = 99;
    EngineResult r;
    std::string message;
    ASSERT_EQ(run_engine(s, req, 1, &row, &r, 4, &message), 0) << message;
    // No molecule caught inside a strut or between the coincident sheets.
    EXPECT_EQ(r.trapped, 0);
    EXPECT_GT(r.hit_fraction, 0.05);
    EXPECT_GT(r.hits_per_particle, r.hit_fraction);  // the dish sends gas onto the feed and struts
    // Diffuse walls at orbital speed, referred to the shadow: a drag
    // coefficient of a few.
    EXPECT_GT(r.coef[kCD], 1.5);
    EXPECT_LT(r.coef[kCD], 4.0);
}

}  // namespace
