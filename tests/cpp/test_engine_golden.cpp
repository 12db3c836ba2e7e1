// Whole rows of the second engine for fixed seed words and row numbers,
// recorded from its first validated build (coefficients, standard errors
// and reference area, as exact doubles). Speed-ups and new outputs must
// reproduce every value bit for bit; a change that moves one of them
// changes what the engine computes. Set ZARN_RECORD_GOLDEN=1 to print the
// table anew (only when a change of the engine's results is intended).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine.h"
#include "gsi.h"

namespace {

struct EngineGolden {
    const char* mesh;
    int model;
    double param1, param2;
    int births;
    double yaw, pitch;
    // CD CL CS CX CY CZ Cl Cm Cn, their standard errors, A_ref
    double values[2 * kEngineCoefficients + 1];
};

// Three models, box and hull births, flows from the front and oblique, on
// the cube, the concave satellite (re-hits between body and panels) and a
// sphere of thousands of facets; 30,000 particles: three whole blocks and a
// short one.
const EngineGolden kGolden[] = {
#include "engine_golden_values.inc"
};

EngineResult run_golden(const EngineGolden& c) {
    const std::string path = std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + c.mesh;
    const double fractions[kEngineSpecies] = {0.78, 0.01, 0.02, 0.13, 0.045, 0.005, 0.01};
    const EngineRow row = {7500, 300, 1000, c.yaw, c.pitch, c.param1, c.param2, fractions, 11};
    EngineRequest req;
    req.model = c.model;
    req.particles = 30000;
    req.births = c.births;
    req.seed[0] = 2026, req.seed[1] = 1221;
    req.ref_point[0] = 0.1, req.ref_point[1] = -0.2, req.ref_point[2] = 0.05;
    req.ref_length = 1.3;
    EngineResult out;
    std::string message;
    EXPECT_EQ(run_engine_file(path.c_str(), req, 1, &row, &out, 4, &message), 0) << message;
    return out;
}

class EngineGoldenRows : public ::testing::TestWithParam<EngineGolden> {};

TEST_P(EngineGoldenRows, RowIsReproducedBitForBit) {
    const EngineGolden& c = GetParam();
    const EngineResult r = run_golden(c);
    if (std::getenv("ZARN_RECORD_GOLDEN") != nullptr) {
        std::printf("    {\"%s\", %d, %a, %a, %d, %a, %a, {", c.mesh, c.model, c.param1, c.param2,
                    c.births, c.yaw, c.pitch);
        for (int k = 0; k < kEngineCoefficients; ++k) std::printf("%a, ", r.coef[k]);
        for (int k = 0; k < kEngineCoefficients; ++k) std::printf("%a, ", r.se[k]);
        std::printf("%a}},\n", r.area);
        return;
    }
    for (int k = 0; k < kEngineCoefficients; ++k) {
        EXPECT_EQ(r.coef[k], c.values[k]) << c.mesh << " coefficient " << k;
        EXPECT_EQ(r.se[k], c.values[kEngineCoefficients + k]) << c.mesh << " error " << k;
    }
    EXPECT_EQ(r.area, c.values[2 * kEngineCoefficients]) << c.mesh << " area";
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineGoldenRows, ::testing::ValuesIn(kGolden));

}  // namespace
