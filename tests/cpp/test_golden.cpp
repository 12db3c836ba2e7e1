// Whole samples for fixed seeds, recorded from the first complete build of
// the core. Speed-ups must reproduce every value bit for bit; a change that
// moves one of them changes what the library computes.
#include <gtest/gtest.h>

#include <string>

#include "randomkit.h"
#include "area.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "sample.h"

namespace {

struct GoldenSample {
    const char* mesh;
    int model;
    unsigned seed;
    double U, yaw, pitch, Ts, Ta, param1, param2;
    double cd;
};

// Three models, flows from the front, the side and behind, a mixture, on a
// convex body with thousands of facets, a concave one (re-hits between body
// and panels) and the cube at a low speed ratio.
const GoldenSample kGolden[] = {
    {"sphere.stl", 0, 7u, 7500, 0, 0, 300, 1000, 0, 0, 2.1152565141866959},
    {"sphere.stl", 1, 8u, 7400, 0.40000000000000002, -0.29999999999999999, 350, 900,
     0.84999999999999998, 0.84999999999999998, 2.3853080864627838},
    {"sphere.stl", 2, 9u, 7600, -2.5, 0.90000000000000002, 300, 1100, 0.69999999999999996, 1.3,
     2.2890113105228944},
    {"satellite.stl", 0, 10u, 7500, 3.1415899999999999, 0.10000000000000001, 300, 1000,
     0.29999999999999999, 0.29999999999999999, 2.3198274135858203},
    {"satellite.stl", 2, 11u, 7300, 1.2, -1, 250, 950, 1, 1, 4.9960879269666458},
    {"cube.stl", 1, 12u, 1500, 0.69999999999999996, 0.20000000000000001, 500, 1000, 0.5, 0.5,
     3.6467409493238998},
};

class Golden : public ::testing::TestWithParam<GoldenSample> {};

TEST_P(Golden, SampleIsReproducedBitForBit) {
    const GoldenSample& c = GetParam();
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    const std::string path = std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + c.mesh;
    rk_generator g;
    rk_seed(c.seed, &g);
    double cd = testparticle(path.c_str(), fractions, c.model, &g, c.U, c.yaw, c.pitch, c.Ts,
                             c.Ta, c.param1, c.param2);
    EXPECT_EQ(cd, c.cd) << c.mesh << " model " << c.model;
}

INSTANTIATE_TEST_SUITE_P(Samples, Golden, ::testing::ValuesIn(kGolden));

}  // namespace
