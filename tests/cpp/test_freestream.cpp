// Free stream and particle birth: the set-up tables, the entry draw,
// pposition and pvelocity. Draw counts are checked by comparing generator
// states; physics against the closed forms of a drifting Maxwellian gas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rand_draws.h"
#include "test_meshes.h"
#include "grid_walk_oracles.h"
#include "freestream.h"
#include "grid_walk.h"

namespace {

using oracle::deviate;
using oracle::scripted;

const double kPi = 3.14159265358979323846;
const double kSqrtPiD = 1.7724538509055159;
const uint32_t kAllOnes = 0xFFFFFFFFu;  // runi gives exactly 1.0

rk_generator seeded(uint64_t seed) {
    rk_generator g;
    rk_seed(seed, &g);
    return g;
}

void advance(rk_generator* g, int draws) {
    for (int n = 0; n < draws; ++n) runi(g);
}

::testing::AssertionResult same_state(const rk_generator& a, const rk_generator& b) {
    if (a.position == b.position && std::memcmp(a.words, b.words, sizeof a.words) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "generator states differ (positions " << a.position << " and " << b.position << ")";
}

const double kAllO[6] = {1, 0, 0, 0, 0, 0};
const double kMixture[6] = {0.3, 0.05, 0.4, 0.2, 0.04, 0.01};

FreeStream make_stream(double U, double yaw, double pitch, double Ta, const double* fr,
                       const DomainBox& box) {
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, U, yaw, pitch, fr);
    freestream_face_areas(&fs, &box);
    freestream_fluxes(&fs, Ta, fr);
    return fs;
}

const DomainBox kBox = {-1.0, -2.0, -3.0, 1.0, 4.0, 7.0};  // extents 2, 6, 10

// ---------------------------------------------------------------------------
// Free-stream set-up
// ---------------------------------------------------------------------------

TEST(FreeStream, FlowDirectionFaceTablesAndMasses) {
    struct Case {
        double U, yaw, pitch;
    };
    const Case cases[] = {{7500, 0, 0}, {1000, 0.3, -0.2}, {250, kPi / 2, 0}, {10, 1.1, kPi / 2}};
    for (const Case& c : cases) {
        FreeStream fs;
        std::memset(&fs, 0, sizeof fs);
        freestream_flow(&fs, c.U, c.yaw, c.pitch, kMixture);
        const double Ux = c.U * std::cos(c.yaw) * std::cos(c.pitch);
        const double Uy = c.U * std::sin(c.yaw) * std::cos(c.pitch);
        const double Uz = c.U * std::sin(c.pitch);
        EXPECT_EQ(fs.bulk_velocity[0], Ux);
        EXPECT_EQ(fs.bulk_velocity[1], Uy);
        EXPECT_EQ(fs.bulk_velocity[2], Uz);
        const double fnv[6] = {Ux, -Ux, Uy, -Uy, Uz, -Uz};
        const int sign[6] = {1, -1, 1, -1, 1, -1};
        for (int f = 0; f < 6; ++f) {
            EXPECT_EQ(fs.face_normal_velocity[f], fnv[f]);
            EXPECT_EQ(fs.face_sign[f], sign[f]);
        }
    }
    // Yaw 0, pitch 0: the flow is (U, 0, 0) exactly.
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, 7500, 0, 0, kAllO);
    EXPECT_EQ(fs.bulk_velocity[0], 7500.0);
    EXPECT_EQ(fs.bulk_velocity[1], 0.0);
    EXPECT_EQ(fs.bulk_velocity[2], 0.0);
    const double masses[6] = {2.65676e-26, 5.31352e-26, 2.32586e-26,
                              4.65173e-26, 6.65327e-27, 1.67372e-27};
    for (int s = 0; s < 6; ++s) EXPECT_EQ(fs.species_mass[s], masses[s]);
    EXPECT_EQ(fs.mean_mass, 2.65676e-26);  // pure atomic oxygen

    // Fractions are not normalised: the mean mass scales with them.
    double twice[6];
    for (int s = 0; s < 6; ++s) twice[s] = 2 * kMixture[s];
    FreeStream a, b;
    freestream_flow(&a, 100, 0, 0, kMixture);
    freestream_flow(&b, 100, 0, 0, twice);
    EXPECT_EQ(b.mean_mass, 2 * a.mean_mass);  // doubling is exact
    double expect = 0;
    for (int s = 0; s < 6; ++s) expect += masses[s] * kMixture[s];
    EXPECT_NEAR(a.mean_mass, expect, 1e-15 * expect);
}

TEST(FreeStream, FaceAreasAreProductsOfBoxExtents) {
    FreeStream fs;
    freestream_face_areas(&fs, &kBox);
    const double expect[6] = {60, 60, 20, 20, 12, 12};
    for (int f = 0; f < 6; ++f) EXPECT_EQ(fs.face_area[f], expect[f]);
}

TEST(FreeStream, ZeroSpeedFluxesAndFacesInProportionToArea) {
    const double Ta = 900;
    const FreeStream fs = make_stream(0, 0.4, 0.2, Ta, kMixture, kBox);
    double area_sum = 0;
    for (int f = 0; f < 6; ++f) area_sum += fs.face_area[f];
    for (int s = 0; s < 6; ++s)
        EXPECT_NEAR(fs.thermal_speed[s], std::sqrt(2 * 1.38065e-23 * Ta / fs.species_mass[s]),
                    1e-12 * fs.thermal_speed[s]);
    for (int f = 0; f < 6; ++f)
        for (int s = 0; s < 6; ++s) {
            EXPECT_EQ(fs.speed_ratio[6 * f + s], 0.0);
            // Effusion: n x c A / (2 sqrt(pi)).
            const double expect = 7.5e14 * kMixture[s] * fs.thermal_speed[s] * fs.face_area[f] /
                                  (2 * std::sqrt(kPi));
            EXPECT_NEAR(fs.inflow_flux[6 * f + s], expect, 1e-14 * expect);
        }
    // Each face's share of the table is its share of the box's surface.
    for (int f = 0; f < 6; ++f) {
        const double before = f == 0 ? 0.0 : fs.inflow_table[6 * f - 1];
        EXPECT_NEAR(fs.inflow_table[6 * f + 5] - before, fs.face_area[f] / area_sum, 1e-14);
    }
    // And the entry draw picks faces in that proportion.
    rk_generator g = seeded(2024);
    const int N = 200000;
    int counts[6] = {0};
    int face = 0, species = 0;
    for (int n = 0; n < N; ++n) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        counts[face]++;
    }
    for (int f = 0; f < 6; ++f) {
        const double p = fs.face_area[f] / area_sum;
        EXPECT_NEAR(counts[f], N * p, 4.5 * std::sqrt(N * p * (1 - p))) << "face " << f;
    }
    // With no drift every face draws its normal component without
    // acceptance-rejection: three draws per velocity.
    for (int f = 0; f < 6; ++f) {
        rk_generator a = seeded(7 + f), b = a;
        Particle p[1];
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, f, p, 0, 3,
                  &a);
        advance(&b, 3);
        EXPECT_TRUE(same_state(a, b)) << "face " << f;
    }
}

TEST(FreeStream, NetFluxThroughOpposedFacesIsTheDriftFlux) {
    // flux(S) - flux(-S) = n x c S A = n x U_normal A: the Maxwellian's
    // thermal parts cancel between the two faces of an axis.
    const FreeStream fs = make_stream(6000, 0.5, -0.3, 1200, kMixture, kBox);
    for (int axis = 0; axis < 3; ++axis)
        for (int s = 0; s < 6; ++s) {
            const int lo = 2 * axis, hi = 2 * axis + 1;
            const double net = fs.inflow_flux[6 * lo + s] - fs.inflow_flux[6 * hi + s];
            const double expect = 7.5e14 * kMixture[s] * fs.bulk_velocity[axis] * fs.face_area[lo];
            const double scale =
                std::max(fs.inflow_flux[6 * lo + s], fs.inflow_flux[6 * hi + s]);
            EXPECT_NEAR(net, expect, 1e-12 * scale) << axis << " " << s;
            EXPECT_EQ(fs.speed_ratio[6 * lo + s], fs.bulk_velocity[axis] / fs.thermal_speed[s]);
            EXPECT_EQ(fs.speed_ratio[6 * hi + s], -fs.speed_ratio[6 * lo + s]);
        }
    // Sums, the particle weight, and a cumulative table reaching 1.
    double total = 0;
    for (int f = 0; f < 6; ++f) {
        double face = 0;
        for (int s = 0; s < 6; ++s) face += fs.inflow_flux[6 * f + s];
        EXPECT_EQ(fs.face_flux[f], face);
        total += face;
    }
    EXPECT_EQ(fs.total_flux, total);
    EXPECT_EQ(fs.particle_weight, total / 1000000);
    for (int k = 1; k < 36; ++k) EXPECT_GE(fs.inflow_table[k], fs.inflow_table[k - 1]);
    EXPECT_NEAR(fs.inflow_table[35], 1.0, 1e-14);
}

TEST(FreeStream, TablesFollowTheWrittenOperationOrder) {
    // Bit for bit: a sample's draws depend on the table, so every rounding
    // must be the one of the written order.
    const FreeStream fs = make_stream(7300, 0.25, -0.15, 950, kMixture, kBox);
    for (int f = 0; f < 6; ++f)
        for (int s = 0; s < 6; ++s) {
            const double c = std::sqrt((950 * 2.7613e-23) / fs.species_mass[s]);
            EXPECT_EQ(fs.thermal_speed[s], c);
            const double S = fs.face_normal_velocity[f] / c;
            EXPECT_EQ(fs.speed_ratio[6 * f + s], S);
            const double G = c * (kMixture[s] * 7.5e14) * fs.face_area[f];
            const double flux =
                ((1 + std::erf(S)) * (S * 1.7724538509055159) + std::exp(-(S * S))) * G /
                3.5449077018110318;
            EXPECT_EQ(fs.inflow_flux[6 * f + s], flux) << f << " " << s;
        }
    EXPECT_EQ(fs.inflow_table[0], fs.inflow_flux[0] / fs.total_flux);
    for (int k = 1; k < 36; ++k)
        EXPECT_EQ(fs.inflow_table[k], fs.inflow_table[k - 1] + fs.inflow_flux[k] / fs.total_flux);
}

TEST(FreeStream, ScalingFractionsScalesFluxesNotTheTable) {
    double scaled[6];
    for (int s = 0; s < 6; ++s) scaled[s] = 3.7 * kMixture[s];
    const FreeStream a = make_stream(7800, 0.1, 0.05, 1000, kMixture, kBox);
    const FreeStream b = make_stream(7800, 0.1, 0.05, 1000, scaled, kBox);
    EXPECT_NEAR(b.total_flux, 3.7 * a.total_flux, 1e-14 * b.total_flux);
    EXPECT_NEAR(b.particle_weight, 3.7 * a.particle_weight, 1e-14 * b.particle_weight);
    EXPECT_NEAR(b.mean_mass, 3.7 * a.mean_mass, 1e-14 * b.mean_mass);
    for (int k = 0; k < 36; ++k) EXPECT_NEAR(b.inflow_table[k], a.inflow_table[k], 1e-15);
}

TEST(FreeStream, ZeroFractionSpeciesIsNeverChosen) {
    const double fr[6] = {0, 0.5, 0, 0.3, 0.2, 0};  // O, N and H absent
    const FreeStream fs = make_stream(7000, 0.2, 0.1, 1000, fr, kBox);
    for (int f = 0; f < 6; ++f)
        for (int s : {0, 2, 5}) {
            EXPECT_EQ(fs.inflow_flux[6 * f + s], 0.0);
            const int k = 6 * f + s;
            EXPECT_EQ(fs.inflow_table[k], k == 0 ? 0.0 : fs.inflow_table[k - 1]);
        }
    rk_generator g = seeded(99);
    int face = 0, species = 0;
    for (int n = 0; n < 100000; ++n) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        ASSERT_TRUE(species == 1 || species == 3 || species == 4) << species;
    }
}

TEST(FreeStream, AllFractionsZeroGiveNoNumbersAndSpeciesZero) {
    const double none[6] = {0, 0, 0, 0, 0, 0};
    const FreeStream fs = make_stream(7000, 0, 0, 1000, none, kBox);
    EXPECT_EQ(fs.total_flux, 0.0);
    EXPECT_EQ(fs.particle_weight, 0.0);
    EXPECT_EQ(fs.mean_mass, 0.0);
    for (int k = 0; k < 36; ++k) EXPECT_TRUE(std::isnan(fs.inflow_table[k])) << k;
    rk_generator g = seeded(5);
    int face = 0, species = 4;
    entry_draw(fs.inflow_table, &g, &face, &species);
    EXPECT_EQ(face, 0);  // the first particle's face
    EXPECT_EQ(species, 0);
    face = 3;
    entry_draw(fs.inflow_table, &g, &face, &species);
    EXPECT_EQ(face, 3);  // kept from the previous particle
    EXPECT_EQ(species, 0);
}

// ---------------------------------------------------------------------------
// Entry draw
// ---------------------------------------------------------------------------

TEST(EntryDraw, TakesOneDraw) {
    const FreeStream fs = make_stream(7500, 0.3, 0.1, 1000, kMixture, kBox);
    rk_generator a = seeded(31), b = a;
    int face = 0, species = 0;
    entry_draw(fs.inflow_table, &a, &face, &species);
    advance(&b, 1);
    EXPECT_TRUE(same_state(a, b));
}

TEST(EntryDraw, SmallestEntryStrictlyAboveTheDraw) {
    // A hand-made cumulative table: entries 0..4 below 0.5, entry 5 equal
    // to the deviate of 2^31, entry 6 above it, then the rest up to 1.
    const uint32_t half = 0x80000000u;
    double table[36];
    for (int k = 0; k < 5; ++k) table[k] = 0.1 * k;  // 0, 0.1, ..., 0.4
    table[5] = deviate(half);
    table[6] = 0.75;
    for (int k = 7; k < 36; ++k) table[k] = 1.0;

    struct Case {
        uint32_t out;
        int face_in, face, species;
    };
    const Case cases[] = {
        {0u, 2, 0, 1},          // u = 0: entry 0 (= 0) is not above it; a zero-flux pair
        {half, 2, 1, 0},        // u equal to entry 5: passed over, entry 6 (face 1, species 0)
        {half - 1, 2, 0, 5},    // just below entry 5
        {kAllOnes, 4, 4, 0},    // u = 1.0 with a last entry of 1.0: species 0, face kept
    };
    for (const Case& c : cases) {
        rk_generator g = scripted({c.out});
        int face = c.face_in, species = -1;
        entry_draw(table, &g, &face, &species);
        EXPECT_EQ(face, c.face) << c.out;
        EXPECT_EQ(species, c.species) << c.out;
        EXPECT_EQ(g.position, 1);
    }
    // A last entry one rounding step below 1 leaves u = 1.0 unassigned too.
    const FreeStream fs = make_stream(7500, 0.3, 0.1, 1000, kMixture, kBox);
    rk_generator g = scripted({kAllOnes});
    int face = 5, species = 3;
    double below[36];
    std::memcpy(below, fs.inflow_table, sizeof below);
    below[35] = std::nextafter(1.0, 0.0);
    entry_draw(below, &g, &face, &species);
    EXPECT_EQ(face, 5);
    EXPECT_EQ(species, 0);
}

// ---------------------------------------------------------------------------
// pposition
// ---------------------------------------------------------------------------

TEST(PPosition, ThreeDrawsAndTheFaceCoordinateOverwritten) {
    const DomainBox b = {-0.3, 1.5, -12.0, 2.7, 4.25, 30.0};
    const uint32_t o1 = 123456789u, o2 = 3000000000u, o3 = 77u;
    const double u1 = deviate(o1), u2 = deviate(o2), u3 = deviate(o3);
    const double x = (b.x_hi - b.x_lo) * u1 + b.x_lo;
    const double y = (b.y_hi - b.y_lo) * u2 + b.y_lo;
    const double z = (b.z_hi - b.z_lo) * u3 + b.z_lo;
    const double expect[6][3] = {{b.x_lo, y, z}, {b.x_hi, y, z}, {x, b.y_lo, z},
                                 {x, b.y_hi, z}, {x, y, b.z_lo}, {x, y, b.z_hi}};
    for (int f = 0; f < 6; ++f) {
        rk_generator g = scripted({o1, o2, o3});
        Particle p[3];
        std::memset(p, 0x7f, sizeof p);
        pposition(p, 1, f, &g, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        EXPECT_EQ(g.position, 3) << "face " << f;  // all three drawn for every face
        EXPECT_EQ(p[1].x, expect[f][0]) << "face " << f;
        EXPECT_EQ(p[1].y, expect[f][1]) << "face " << f;
        EXPECT_EQ(p[1].z, expect[f][2]) << "face " << f;

        rk_generator a = seeded(40 + f), c = a;
        pposition(p, 2, f, &a, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        advance(&c, 3);
        EXPECT_TRUE(same_state(a, c)) << "face " << f;
    }
}

// ---------------------------------------------------------------------------
// pvelocity
// ---------------------------------------------------------------------------

struct VelocityInputs {
    double speed_ratio[36] = {0};
    double bulk[3] = {0, 0, 0};
    int sign[6] = {1, -1, 1, -1, 1, -1};
    double c[6] = {1000, 700, 1100, 750, 2000, 4000};
};

TEST(PVelocity, DrawCountsByBranch) {
    // No drift across the face (|bulk normal| <= 1e-6): theta, w, rho.
    // Drift: theta, one draw per candidate below 0 and two per tested one, rho.
    struct Case {
        int face;
        double bulk_normal;
        int draws;
    };
    const Case no_drift[] = {{0, 0.0, 3}, {1, 1e-6, 3}, {2, -1e-6, 3}, {5, 0.0, 3}};
    for (const Case& c : no_drift) {
        VelocityInputs in;
        in.bulk[c.face / 2] = c.bulk_normal;
        rk_generator a = seeded(11), b = a;
        Particle p[1];
        pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, c.face, p, 0, 0, &a);
        advance(&b, c.draws);
        EXPECT_TRUE(same_state(a, b)) << "face " << c.face;
    }

    // Drift, scripted: S = 0.5, range [-2.5, 3.5] (h = 3, width 6).
    //  candidate 1: u = 0      -> w = -2.5 < 0, rejected without a second draw;
    //  candidate 2: u = 1      -> w = 3.5, ratio well below 1, u' = 1.0 rejects;
    //  candidate 3: u = 0.5'   -> w = 0.5 + (6u - 3), u' = 0 accepts.
    const uint32_t o3 = 2500000000u;
    const double S = 0.5;
    VelocityInputs in;
    const int face = 3, species = 2;
    in.speed_ratio[6 * face + species] = S;
    in.bulk[0] = 17.0;
    in.bulk[1] = -S * in.c[species];  // drift across the y faces
    in.bulk[2] = -4.0;
    rk_generator g =
        scripted({1000000000u, 0u, kAllOnes, kAllOnes, o3, 0u, 3000000000u});
    Particle p[2];
    pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, face, p, 1, species, &g);
    EXPECT_EQ(g.position, 7);
    const double w = S + (6.0 * deviate(o3) - 3.0);
    EXPECT_EQ(p[1].vy, w * -1 * in.c[species]);
    const double theta = 6.283185307179586 * deviate(1000000000u);
    const double rho = std::sqrt(-std::log(deviate(3000000000u)));
    EXPECT_EQ(p[1].vx, in.c[species] * rho * std::cos(theta) + in.bulk[0]);
    EXPECT_EQ(p[1].vz, rho * in.c[species] * std::sin(theta) + in.bulk[2]);

    // Just above the no-drift threshold the acceptance-rejection runs.
    in.bulk[1] = 1.0000001e-6;
    rk_generator h = scripted({1u, 0u, 5u, 6u});  // w < 0 once, then 1000 limit unused
    pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, face, p, 0, species, &h);
    EXPECT_GE(h.position, 5);
}

TEST(PVelocity, AxesAndSignsOfEachFace) {
    // Normal axis x for faces 0/1 (tangents y, z), y for 2/3 (x, z), z for
    // 4/5 (y, x); the normal component points along the inward normal.
    const int normal[6] = {0, 0, 1, 1, 2, 2};
    const int t1[6] = {1, 1, 0, 0, 1, 1};
    const int t2[6] = {2, 2, 2, 2, 0, 0};
    for (int f = 0; f < 6; ++f) {
        VelocityInputs in;
        in.bulk[0] = 11, in.bulk[1] = 22, in.bulk[2] = 33;
        in.bulk[normal[f]] = 0;  // no drift: w = sqrt(-ln u)
        const uint32_t ot = 700000000u, ow = 1234567890u, orho = 987654321u;
        rk_generator g = scripted({ot, ow, orho});
        Particle p[1];
        pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, f, p, 0, 4, &g);
        const double v[3] = {p[0].vx, p[0].vy, p[0].vz};
        const double c = in.c[4];
        const double w = std::sqrt(-std::log(deviate(ow)));
        const double rho = std::sqrt(-std::log(deviate(orho)));
        const double theta = 6.283185307179586 * deviate(ot);
        EXPECT_EQ(v[normal[f]], w * in.sign[f] * c) << "face " << f;
        EXPECT_EQ(v[t1[f]], c * rho * std::cos(theta) + in.bulk[t1[f]]) << "face " << f;
        EXPECT_EQ(v[t2[f]], rho * c * std::sin(theta) + in.bulk[t2[f]]) << "face " << f;
    }
}

TEST(PVelocity, StronglyOpposedFaceWidensTheCandidateRange) {
    // S = -3.5: half-width |S| + 1 = 4.5, candidates in [-8, 1].
    VelocityInputs in;
    const int face = 1, species = 0;
    in.speed_ratio[6 * face + species] = -3.5;
    in.bulk[0] = 3.5 * in.c[species];
    // u = 0 gives w = -8 (rejected); u = 1 gives w = 1, accepted by u' = 0.
    rk_generator g = scripted({5u, 0u, kAllOnes, 0u, 9u});
    Particle p[1];
    pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, face, p, 0, species, &g);
    EXPECT_EQ(g.position, 5);
    EXPECT_EQ(p[0].vx, 1.0 * -1 * in.c[species]);
}

TEST(PVelocity, SpeedRatioMinusThreeRejectsAllAndTakesTheThousandth) {
    // S = -3 exactly keeps the half-width 3: candidates in [-6, 0], all
    // rejected (no u of exactly 1 in this stream), the 1000th taken untested.
    VelocityInputs in;
    const int face = 1, species = 0;
    in.speed_ratio[6 * face + species] = -3.0;
    in.bulk[0] = 3.0 * in.c[species];
    rk_generator g = seeded(123), replay = g;
    Particle p[1];
    pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, face, p, 0, species, &g);

    runi(&replay);  // theta
    double w = 0;
    for (int n = 1; n <= 1000; ++n) {
        const double u = runi(&replay);
        ASSERT_LT(u, 1.0);
        w = -3.0 + (6.0 * u - 3.0);
        ASSERT_LT(w, 0.0);
    }
    runi(&replay);  // rho
    EXPECT_TRUE(same_state(g, replay));  // 1 + 1000 + 1 draws
    EXPECT_EQ(p[0].vx, w * -1 * in.c[species]);
    EXPECT_GT(p[0].vx, 0.0);  // out of the domain through the high-x face

    // Between -3 and -2 the candidates reach only up to S + 3.
    in.speed_ratio[6 * face + species] = -2.5;
    in.bulk[0] = 2.5 * in.c[species];
    for (int n = 0; n < 2000; ++n) {
        pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, face, p, 0, species, &g);
        ASSERT_LE(-p[0].vx / in.c[species], 0.5 + 1e-15);
    }
}

TEST(PVelocity, ZeroDeviateGivesAnInfiniteComponentThatHitsNothing) {
    // u = 0 in a sqrt(-ln u) draw: an infinite speed ratio, passed on. Such
    // a particle crosses no cell face at a finite t and meets every facet
    // plane at t = 0 or not a number, so it hits nothing.
    oracle::Scene scene(test_meshes::cube());
    const DomainBox& b = scene.box;
    std::vector<int> candidates((size_t)scene.nfacets(), -1);
    struct Case {
        int face;
        uint32_t theta, w, rho;
    };
    const Case cases[] = {
        {0, 400000000u, 3000000000u, 0u},  // rho infinite: both tangents infinite
        {2, 0u, 3000000000u, 0u},          // theta = 0: infinity times sin 0, not a number
        {5, 400000000u, 0u, 3000000000u},  // w infinite: the normal component
        {1, 1234u, 0u, 0u},
    };
    for (const Case& c : cases) {
        VelocityInputs in;  // no drift, so w is sqrt(-ln u) too
        Particle p[1];
        rk_generator g = scripted({111u, 222u, 333u, c.theta, c.w, c.rho});
        pposition(p, 0, c.face, &g, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        pvelocity(in.speed_ratio, in.bulk, in.sign, in.c, c.face, p, 0, 1, &g);
        const double v[3] = {p[0].vx, p[0].vy, p[0].vz};
        EXPECT_TRUE(std::isinf(v[0]) || std::isinf(v[1]) || std::isinf(v[2]))
            << "face " << c.face;
        const Particle before = p[0];
        int path[CELLPATH_LEN];
        std::fill(path, path + CELLPATH_LEN, -1);
        cell_track(p, 0, &scene.grid, &scene.dims, path);
        int count = -1, hit = 7;
        compile_facet_list(&scene.grid, path, candidates.data(), &count);
        pf_intercept(&hit, scene.facets.data(), p, 0, scene.nfacets(), candidates.data(), count);
        EXPECT_EQ(hit, -1) << "face " << c.face;
        EXPECT_TRUE(oracle::same_bits(p[0], before));
    }
}

// ---------------------------------------------------------------------------
// Physics: births follow the flux-weighted drifting Maxwellian
// ---------------------------------------------------------------------------

// Mean normal speed ratio of molecules crossing a face with drift S:
// <w> = [S e^-S^2 + (sqrt(pi)/2)(1 + 2 S^2)(1 + erf S)]
//       / [e^-S^2 + sqrt(pi) S (1 + erf S)],
// the ratio of the second to the first moment of w exp(-(w - S)^2) on w >= 0.
// 1 + erf S is written erfc(-S) so that strongly opposed faces keep their
// digits.
double mean_normal_ratio(double S) {
    const long double s = S, e = std::exp(-s * s), E = std::erfc(-s);
    const long double sp = std::sqrt(3.14159265358979323846264338327950288L);
    return (double)((s * e + sp / 2 * (1 + 2 * s * s) * E) / (e + sp * s * E));
}

struct Moments {
    double n = 0, sum = 0, sum2 = 0;
    void add(double x) { n += 1, sum += x, sum2 += x * x; }
    double mean() const { return sum / n; }
    double var() const { return (sum2 - sum * sum / n) / (n - 1); }
    double se() const { return std::sqrt(var() / n); }
};

TEST(PVelocity, BirthsFollowTheFluxWeightedDriftingMaxwellian) {
    // Flows whose speed ratios stay where the candidate ranges hold all but
    // a negligible part of the density (|S| <= 0.3, or |S| >= 5.5). Between,
    // the ranges [S - 3, S + 3] and, below S = -3, [2S - 1, 1] cut off a tail
    // (up to a fifth of the density near S = -2.5) that these sample sizes
    // would resolve.
    struct Case {
        double U, yaw, pitch;
        int species;
    };
    const Case cases[] = {
        {300, 0.5, 0.3, 0},    // weak drift on all six faces
        {6000, 0, 0, 0},       // strong drift on faces 0/1, none on 2..5
        {11000, 0.7, 0.6, 0},  // strong drift on all six faces
    };
    const int N = 100000;
    const double z = 4.5;  // standard errors
    rk_generator g = seeded(20240611);
    for (const Case& c : cases) {
        const FreeStream fs = make_stream(c.U, c.yaw, c.pitch, 1000, kAllO, kBox);
        const double cs = fs.thermal_speed[c.species];
        const int normal[6] = {0, 0, 1, 1, 2, 2};
        const int t1[6] = {1, 1, 0, 0, 1, 1};
        const int t2[6] = {2, 2, 2, 2, 0, 0};
        for (int f = 0; f < 6; ++f) {
            const double S = fs.speed_ratio[6 * f + c.species];
            Moments wn, a, b;
            Particle p[1];
            for (int n = 0; n < N; ++n) {
                pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, f,
                          p, 0, c.species, &g);
                const double v[3] = {p[0].vx, p[0].vy, p[0].vz};
                wn.add(v[normal[f]] * fs.face_sign[f] / cs);
                a.add(v[t1[f]]);
                b.add(v[t2[f]]);
            }
            const double drift = std::fabs(fs.bulk_velocity[normal[f]]) > 1e-6 ? S : 0.0;
            SCOPED_TRACE(::testing::Message() << "U " << c.U << " face " << f << " S " << drift);
            EXPECT_NEAR(wn.mean(), mean_normal_ratio(drift), z * wn.se());
            // Tangential components: normal about the bulk velocity with
            // variance c^2 / 2.
            const double var = cs * cs / 2;
            EXPECT_NEAR(a.mean(), fs.bulk_velocity[t1[f]], z * std::sqrt(var / N));
            EXPECT_NEAR(b.mean(), fs.bulk_velocity[t2[f]], z * std::sqrt(var / N));
            EXPECT_NEAR(a.var(), var, z * var * std::sqrt(2.0 / N));
            EXPECT_NEAR(b.var(), var, z * var * std::sqrt(2.0 / N));
        }
    }
    // The closed form itself: no drift gives sqrt(pi)/2, a strong drift S + 1/(2S)-ish.
    EXPECT_NEAR(mean_normal_ratio(0.0), kSqrtPiD / 2, 1e-15);
    EXPECT_NEAR(mean_normal_ratio(20.0), 20.0 + 1.0 / 40, 1e-4);
}

}  // namespace
