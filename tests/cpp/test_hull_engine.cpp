// Hull births with the second engine's flights (the nearest facet of the
// whole mesh through its hierarchy) and its seven-species free stream: every
// birth on a convex body hits it on its first flight, and on the satellite
// the rate of molecules striking the body is the one births on the engine's
// domain box give.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine.h"
#include "freestream.h"
#include "hull.h"
#include "hull_births.h"
#include "rand_draws.h"
#include "test_meshes.h"

namespace {

const double kFractions7[kEngineSpecies] = {0.55, 0.05, 0.1, 0.2, 0.05, 0.01, 0.04};

struct Body {
    const char* name;
    std::vector<Facet> mesh;
    bool convex;
};

TEST(HullBirthsWithTheEngine, FirstFlightsAndStrikingRate) {
    const Body bodies[] = {{"sphere", test_meshes::icosphere(4, 0.8, 0.1, -0.2, 0.3), true},
                           {"cube", test_meshes::cube(), true},
                           {"satellite", test_meshes::satellite(), false}};
    for (const Body& b : bodies) {
        EngineSetup setup;
        build_engine_setup(&setup, b.mesh);
        EngineRow row;
        row.U = 7500.0, row.Ts = 300.0, row.Ta = 900.0, row.yaw = 0.6, row.pitch = -0.25;
        row.param1 = row.param2 = 1.0;
        row.fractions = kFractions7;
        row.row_id = 0;
        EngineStream fs;
        engine_stream(&fs, row, setup.box);

        const ConvexHull hull = build_mesh_hull(setup.facets.data(), setup.num_facets);
        const HullSurface surface = build_hull_surface(hull);
        const HullBirths t =
            build_hull_births(&surface, fs.bulk_velocity, row.Ta, kEngineSpeciesMass,
                              kFractions7, kEngineSpecies, ZARN_NUMBER_DENSITY);
        ASSERT_TRUE(t.usable) << b.name << ": " << t.message;
        // The hull lies inside the box: less comes in through it.
        EXPECT_LT(t.total_flux, fs.total_flux) << b.name;

        const int N = 40000;
        rk_generator g;
        rk_seed(11, &g);
        long box_hits = 0, hull_hits = 0;
        int face = 0;
        for (int n = 0; n < N; ++n) {
            Particle p;
            int species;
            // The engine's box birth: the least pair whose share exceeds
            // the draw, seven species a face.
            const double u = runi(&g);
            species = 0;
            for (int k = 0; k < 6 * kEngineSpecies; ++k)
                if (u < fs.inflow_table[k]) {
                    face = k / kEngineSpecies, species = k % kEngineSpecies;
                    break;
                }
            pposition(&p, 0, face, &g, setup.box.x_lo, setup.box.y_lo, setup.box.z_lo,
                      setup.box.x_hi, setup.box.y_hi, setup.box.z_hi);
            pvelocity(fs.speed_ratio + face, fs.bulk_velocity, fs.face_sign, fs.thermal_speed,
                      face, &p, 0, species, &g);
            box_hits += engine_flight(setup, &p) >= 0;
            draw_hull_birth(&t, &g, &p, &species, nullptr);
            hull_hits += engine_flight(setup, &p) >= 0;
        }
        if (b.convex) {
            EXPECT_EQ(hull_hits, N) << b.name;
        }
        const double pb = (double)box_hits / N, ph = (double)hull_hits / N;
        const double se = std::sqrt(fs.total_flux * fs.total_flux * pb * (1 - pb) / N +
                                    t.total_flux * t.total_flux * ph * (1 - ph) / N);
        EXPECT_NEAR(t.total_flux * ph, fs.total_flux * pb, 5.0 * se) << b.name;
    }
}

}  // namespace
