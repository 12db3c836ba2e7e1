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

namespace {

// The engine's option: births on the hull give the coefficients of births
// on the box within their joint standard errors, with smaller errors, and a
// flat mesh falls back to the box.
TEST(HullBirthsWithTheEngine, OptionAgreesWithBoxBirths) {
    const Body bodies[] = {{"sphere", test_meshes::icosphere(3), true},
                           {"satellite", test_meshes::satellite(), false}};
    EngineRow rows[2];
    for (int i = 0; i < 2; ++i) {
        rows[i].U = 7500.0, rows[i].Ts = 300.0, rows[i].Ta = 1000.0;
        rows[i].yaw = 0.3 * i, rows[i].pitch = 0.1;
        rows[i].param1 = rows[i].param2 = 1.0;
        rows[i].fractions = kFractions7;
        rows[i].row_id = i;
    }
    for (const Body& b : bodies) {
        EngineSetup setup;
        build_engine_setup(&setup, b.mesh);
        EngineRequest req;
        req.model = 1;  // diffuse re-emission
        req.particles = 60000;
        req.seed[0] = 5, req.seed[1] = 6;
        EngineResult box[2], hull[2];
        std::string message;
        ASSERT_EQ(run_engine(setup, req, 2, rows, box, 2, &message), 0) << message;
        req.births = kEngineBirthsHull;
        ASSERT_EQ(run_engine(setup, req, 2, rows, hull, 2, &message), 0) << message;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(box[i].births, kEngineBirthsBox);
            EXPECT_EQ(hull[i].births, kEngineBirthsHull);
            for (int c = 0; c < kEngineCoefficients; ++c) {
                const double joint =
                    std::sqrt(box[i].se[c] * box[i].se[c] + hull[i].se[c] * hull[i].se[c]);
                EXPECT_NEAR(hull[i].coef[c], box[i].coef[c], 5.0 * joint + 1e-12)
                    << b.name << " row " << i << " coefficient " << c;
            }
            EXPECT_LT(hull[i].se[kCD], box[i].se[kCD]) << b.name;
            EXPECT_GT(hull[i].hit_fraction, box[i].hit_fraction) << b.name;
            if (b.convex) {
                EXPECT_EQ(hull[i].hit_fraction, 1.0);
            }
        }
    }
    // A flat panel: no hull with a volume, births on the box.
    const std::vector<Facet> cube = test_meshes::cube();
    const std::vector<Facet> panel(cube.begin(), cube.begin() + 2);
    EngineSetup setup;
    build_engine_setup(&setup, panel);
    EngineRequest req;
    req.model = 1, req.particles = 1000, req.births = kEngineBirthsHull;
    EngineResult res[2];
    std::string message;
    ASSERT_EQ(run_engine(setup, req, 2, rows, res, 1, &message), 0) << message;
    EXPECT_EQ(res[0].births, kEngineBirthsBox);
}

}  // namespace
