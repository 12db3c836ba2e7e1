// Facet frame and scattering kernels. Exact facts use generators whose next
// draws are crafted (rk_crafted_draws.h); distributions are checked against
// their closed forms with a tolerance of 5 Monte Carlo standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "constants.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "gsi.h"
#include "rand_draws.h"
#include "randomkit.h"
#include "rk_crafted_draws.h"
#include "test_meshes.h"
#include "freestream.h"
#include "grid_walk.h"

using rk_crafted::same_state;
using rk_crafted::with_draws;

namespace {

const double kPi = 3.14159265358979323846;
// Most probable speed of N2 at 300 K, m/s.
const double kVth = std::sqrt(ZARN_TWO_KB * 300.0 / 4.65173e-26);
// Mean of a Rayleigh variate of scale vth/sqrt(2): the mean normal speed of
// fully accommodated re-emission, vth sqrt(pi)/2.
const double kMeanNormalSpeed = kVth * std::sqrt(kPi) / 2.0;
// Its standard deviation: E[w^2] = vth^2, so sd = vth sqrt(1 - pi/4).
const double kSdNormalSpeed = kVth * std::sqrt(1.0 - kPi / 4.0);

rk_generator seeded(uint64_t seed) {
    rk_generator g;
    std::memset(&g, 0, sizeof g);
    rk_seed(seed, &g);
    return g;
}

rk_generator advanced(rk_generator g, int draws) {
    for (int k = 0; k < draws; k++) rk_random(&g);
    return g;
}

Facet make_facet(std::vector<double> n, std::vector<double> a, std::vector<double> b,
                 std::vector<double> c) {
    Facet f;
    std::memset(&f, 0, sizeof f);
    for (int k = 0; k < 3; k++) {
        f.normal[k] = n[k];
        f.vertex1[k] = a[k];
        f.vertex2[k] = b[k];
        f.vertex3[k] = c[k];
    }
    return f;
}

// Facet in the z = 0 plane, normal +z, first tangent +x, second tangent +y:
// a velocity (vx, vy, vz) is (vz, vx, vy) in its frame, and every transform is
// exact.
const Facet kFlat = make_facet({0, 0, 1}, {0, 0, 0}, {2, 0, 0}, {0, 1, 0});

Particle particle_with(double vx, double vy, double vz) {
    Particle p = {0.0, 0.0, 0.0, vx, vy, vz};
    return p;
}

double norm3(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

// Integer-valued fixture: every product and sum is exact, so the result pins
// the frame down. The normal has length 2 and is used as stored.
TEST(Gsi, FrameFromStoredNormalAndFirstEdge) {
    const Facet f = make_facet({0, 0, 2}, {1, 1, 0}, {3, 1, 0}, {1, 2, 0});
    Particle p = particle_with(1, 2, 3);
    rk_generator g = seeded(1);
    double out[3];
    // Frame: t1 = (1, 0, 0), t2 = n x t1 = (0, 2, 0); incoming (6, 1, 4);
    // specular (-6, 1, 4) back to the mesh axes is -6 n + t1 + 4 t2.
    gsi(&p, 0, &f, 0, out, ZARN_MODEL_MAXWELL, kVth, 1.0, 0.0, 0.0, 0.0, &g);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 8.0);
    EXPECT_EQ(out[2], -12.0);
}

TEST(Gsi, SpecularIsTheMirrorImageOnATiltedFacet) {
    const double s = 1.0 / std::sqrt(2.0);
    const Facet f = make_facet({s, -s, 0}, {0, 0, 0}, {1, 1, 0}, {0, 0, 1});
    const Particle ps[] = {particle_with(-500, 120, 30), particle_with(800, -800, -10),
                           particle_with(0, 0, 7)};
    for (const Particle& p : ps) {
        rk_generator g = seeded(2);
        double out[3];
        gsi(&p, 0, &f, 0, out, ZARN_MODEL_MAXWELL, kVth, 1.0, 0.0, 0.0, 0.0, &g);
        const double* v = &p.vx;
        double vn = v[0] * f.normal[0] + v[1] * f.normal[1] + v[2] * f.normal[2];
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(out[k], v[k] - 2.0 * vn * f.normal[k], 1e-12 * norm3(v)) << k;
    }
}

// Each model gets its parameters from the right arguments: gsi on the flat
// facet equals the kernel run directly on a copy of the generator.
TEST(Gsi, DispatchesEachModelWithItsParameters) {
    const double eps = 0.3, alpha = 0.6, alpha_n = 0.2, sigma_t = 0.7;
    Particle p = particle_with(300.0, -150.0, -900.0);
    const double in[3] = {-900.0, 300.0, -150.0};
    for (int model : {ZARN_MODEL_MAXWELL, ZARN_MODEL_DRIA, ZARN_MODEL_CLL}) {
        rk_generator g = seeded(77);
        for (int hit = 0; hit < 50; hit++) {
            rk_generator copy = g;
            double w[3], out[3];
            if (model == ZARN_MODEL_MAXWELL) maxwell(in, w, &copy, kVth, eps);
            if (model == ZARN_MODEL_DRIA) dria(in, w, 1, &copy, kVth, alpha, alpha_n, sigma_t);
            if (model == ZARN_MODEL_CLL) cll(in, w, 2, &copy, kVth, alpha_n, sigma_t, alpha);
            gsi(&p, 0, &kFlat, 0, out, model, kVth, eps, alpha, alpha_n, sigma_t, &g);
            ASSERT_EQ(out[0], w[1]) << model;
            ASSERT_EQ(out[1], w[2]) << model;
            ASSERT_EQ(out[2], w[0]) << model;
            ASSERT_TRUE(same_state(g, copy)) << model;
        }
    }
}

// Swapping vertex1 and vertex2 reverses both tangents. Maxwell's diffuse part
// and DRIA draw their tangential directions in the frame, so with the same
// draws their tangential result flips; CLL turns its draw with the incoming
// tangential direction, so it is the same in either frame.
TEST(Gsi, FirstTangentFollowsTheVertexOrder) {
    const Facet a = make_facet({0, 0, 1}, {0, 0, 0}, {1, 2, 0}, {-2, 1, 0});
    const Facet b = make_facet({0, 0, 1}, {1, 2, 0}, {0, 0, 0}, {-2, 1, 0});
    Particle p = particle_with(100.0, 200.0, -700.0);
    struct Case {
        int model;
        double flip;
    };
    const Case cases[] = {{ZARN_MODEL_MAXWELL, -1.0}, {ZARN_MODEL_DRIA, -1.0}, {ZARN_MODEL_CLL, 1.0}};
    for (const Case& c : cases) {
        rk_generator ga = seeded(5), gb = seeded(5);
        double oa[3], ob[3];
        gsi(&p, 0, &a, 0, oa, c.model, kVth, 0.0, 0.5, 0.5, 0.5, &ga);
        gsi(&p, 0, &b, 0, ob, c.model, kVth, 0.0, 0.5, 0.5, 0.5, &gb);
        const double tol = 1e-11 * kVth;
        EXPECT_NEAR(oa[2], ob[2], tol) << c.model;
        EXPECT_NEAR(oa[0], c.flip * ob[0], tol) << c.model;
        EXPECT_NEAR(oa[1], c.flip * ob[1], tol) << c.model;
        EXPECT_GT(std::fabs(oa[0]) + std::fabs(oa[1]), 1.0) << c.model;
    }
}

// Draws per hit: Maxwell specular 1 and diffuse 4, DRIA 6, CLL 4; an unknown
// model code draws nothing and gives exactly zero, whatever `out` held.
TEST(Gsi, DrawsPerHitAndUnknownModels) {
    struct Case {
        int model;
        double epsilon;
        int draws;
    };
    const Case cases[] = {{ZARN_MODEL_MAXWELL, 1.0, 1}, {ZARN_MODEL_MAXWELL, 0.0, 4},
                          {ZARN_MODEL_DRIA, 0.0, 6},    {ZARN_MODEL_CLL, 0.0, 4},
                          {3, 0.0, 0},                  {-1, 0.0, 0}};
    Particle p = particle_with(-1200.0, 40.0, -300.0);
    for (const Case& c : cases) {
        rk_generator g = seeded(9);
        for (int hit = 0; hit < 100; hit++) {
            rk_generator expected = advanced(g, c.draws);
            double out[3] = {7.0, -7.0, 7.0};
            gsi(&p, 0, &kFlat, 0, out, c.model, kVth, c.epsilon, 0.5, 0.5, 0.5, &g);
            ASSERT_TRUE(same_state(g, expected)) << "model " << c.model << " hit " << hit;
            if (c.draws == 0) {
                ASSERT_EQ(out[0], 0.0);
                ASSERT_EQ(out[1], 0.0);
                ASSERT_EQ(out[2], 0.0);
            }
        }
    }
}

// The particle loop builds each facet's frame once (facet_frame) and
// re-emits with gsi_framed: the same re-emitted velocity, bit for bit, and
// the same draws as gsi, on the facets of real meshes at several scales and
// on facets whose frame is degenerate, for every model and for velocities
// from zero to beyond the double range.
TEST(Gsi, PrecomputedFrameEqualsGsiBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Facet> facets;
    for (const std::vector<Facet>& mesh :
         {test_meshes::icosphere(3), test_meshes::satellite(),
          test_meshes::transformed(test_meshes::icosphere(2), 1e-3, 1e3, -1e3, 0.5),
          test_meshes::transformed(test_meshes::satellite(), 1e150, -3e150, 0, 1e149)})
        facets.insert(facets.end(), mesh.begin(), mesh.end());
    const std::vector<Facet> odd = {
        // First edge of length 0: the tangents are not a number.
        make_facet({0, 0, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 0}),
        // A normal that is neither unit nor at right angles to the facet.
        make_facet({3, -4, 12}, {0, 0, 0}, {1e-300, 0, 0}, {0, 1, 0}),
        // No normal at all; an edge whose squared length is beyond the range.
        make_facet({0, 0, 0}, {-1e200, 0, 0}, {1e200, 1e200, 0}, {0, 0, 1}),
        // A vertex that is not a number.
        make_facet({0, 1, 0}, {0, 0, 0}, {nan, 0, 1}, {1, 0, 0}),
    };
    facets.insert(facets.end(), odd.begin(), odd.end());
    const int models[] = {ZARN_MODEL_MAXWELL, ZARN_MODEL_DRIA, ZARN_MODEL_CLL, 7};
    const double params[][2] = {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}, {0.3, 0.9}};
    const double fixed_velocities[][3] = {
        {0, 0, 0}, {-7500, 120, -33}, {1e300, -1e300, 1e300}, {inf, 0, -1}, {nan, 1, 2}};
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> speed(0.0, 3000.0);
    rk_generator g = seeded(99);
    long compared = 0;
    for (int f = 0; f < (int)facets.size(); ++f) {
        FacetFrame frame;
        facet_frame(&facets[(size_t)f], &frame);
        for (int k = 0; k < 8; ++k) {
            double v[3];
            if (k < 5)
                std::memcpy(v, fixed_velocities[k], sizeof v);
            else
                for (double& c : v) c = speed(rng);
            const Particle p = particle_with(v[0], v[1], v[2]);
            const int model = models[(f + k) % 4];
            const double* q = params[(f / 4 + k) % 4];
            const double vth = k == 6 ? 0.0 : kVth;  // a wall speed of 0 too
            double want[3], got[3];
            rk_generator g_want = g, g_got = g;
            gsi(&p, 0, facets.data(), f, want, model, vth, q[1], q[1], q[0], q[1], &g_want);
            gsi_framed(&p.vx, facets[(size_t)f].normal, &frame, got, model, vth, q[1], q[1], q[0],
                       q[1], &g_got);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
                << "facet " << f << " velocity " << k << " model " << model;
            ASSERT_TRUE(same_state(g_want, g_got)) << "facet " << f << " model " << model;
            g = g_want;
            ++compared;
        }
    }
    EXPECT_GT(compared, 8000);
}

// The table of models: the codes, names and parameters the R layer uses,
// and testparticle's two parameters reaching each kernel as a sample always
// passed them (Maxwell's epsilon and DRIA's alpha from param2, CLL's
// alpha_n and sigma_t from param1 and param2), with the same draws.
TEST(GsiModels, CodesNamesAndTheSampleParametersOfEachKernel) {
    struct Case {
        int code;
        const char* name;
        int num_params;
        const char* first;
        const char* second;
    };
    const Case cases[] = {{ZARN_MODEL_MAXWELL, "maxwell", 1, "epsilon", nullptr},
                          {ZARN_MODEL_DRIA, "dria", 1, "alpha", nullptr},
                          {ZARN_MODEL_CLL, "cll", 2, "alpha_n", "sigma_t"}};
    const double p1 = 0.3, p2 = 0.8;
    const Facet facet = make_facet({0.2, -0.3, 0.9}, {0, 0, 0}, {1, 0.1, 0}, {0, 1, 0.2});
    FacetFrame frame;
    facet_frame(&facet, &frame);
    const double V[3] = {-7400.0, 310.0, -55.0};
    for (const Case& c : cases) {
        const GsiModel* m = find_gsi_model(c.code);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, c.name);
        ASSERT_EQ(m->num_params, c.num_params);
        EXPECT_STREQ(m->param_names[0], c.first);
        if (c.second != nullptr) {
            EXPECT_STREQ(m->param_names[1], c.second);
        }
        double params[2];
        sample_gsi_params(m, p1, p2, params);
        for (int draw = 0; draw < 50; ++draw) {
            rk_generator g_table = advanced(seeded(5), draw), g_kernel = g_table;
            double got[3], w[3] = {0, 0, 0}, want[3];
            gsi_model_framed(m, V, facet.normal, &frame, got, kVth, params, &g_table);
            const double in[3] = {dot(V, facet.normal), dot(V, frame.t1), dot(V, frame.t2)};
            if (c.code == ZARN_MODEL_MAXWELL) maxwell(in, w, &g_kernel, kVth, p2);
            if (c.code == ZARN_MODEL_DRIA) dria(in, w, c.code, &g_kernel, kVth, p2, p1, p2);
            if (c.code == ZARN_MODEL_CLL) cll(in, w, c.code, &g_kernel, kVth, p1, p2, p2);
            for (int k = 0; k < 3; k++)
                want[k] = w[0] * facet.normal[k] + w[1] * frame.t1[k] + w[2] * frame.t2[k];
            ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << c.name << " draw " << draw;
            ASSERT_TRUE(same_state(g_table, g_kernel)) << c.name;
        }
    }
    // A code no model has: no draw, and the particle is left at rest.
    EXPECT_EQ(find_gsi_model(3), nullptr);
    EXPECT_EQ(find_gsi_model(-1), nullptr);
    double params[2] = {1.0, 1.0};
    sample_gsi_params(nullptr, p1, p2, params);
    EXPECT_EQ(params[0], 0.0);
    EXPECT_EQ(params[1], 0.0);
    rk_generator g = seeded(5), g0 = g;
    double out[3] = {1, 1, 1};
    gsi_model_framed(nullptr, V, facet.normal, &frame, out, kVth, params, &g);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_TRUE(same_state(g, g0));
}

TEST(Maxwell, SpecularReversesTheNormalAndKeepsTangentialsExactly) {
    const double ins[][3] = {{-812.5, 33.25, -0.1}, {640.0, 0.0, 0.0}, {-1e-3, -1e4, 1e4}};
    for (const auto& in : ins) {
        rk_generator g = seeded(4);
        double out[3];
        maxwell(in, out, &g, kVth, 1.0);
        EXPECT_EQ(out[0], -in[0]);
        EXPECT_EQ(out[1], in[1]);
        EXPECT_EQ(out[2], in[2]);
        EXPECT_EQ(g.position, 1);
    }
}

// U1 <= epsilon is specular, so a draw equal to epsilon reflects specularly;
// epsilon = 0 is specular only for the draw 0.
TEST(Maxwell, SpecularWhenTheFirstDrawIsAtMostEpsilon) {
    const uint32_t d = 0x40000000u;
    const double u = (double)d / 4294967295.0;
    struct Case {
        uint32_t draw;
        double epsilon;
        int draws;
    };
    const Case cases[] = {{d, u, 1}, {d + 1, u, 4}, {0u, 0.0, 1}, {1u, 0.0, 4}};
    const double in[3] = {-500.0, 10.0, 20.0};
    for (const Case& c : cases) {
        rk_generator g = with_draws({c.draw, 5u << 28, 7u << 28, 9u << 28});
        double out[3];
        maxwell(in, out, &g, kVth, c.epsilon);
        EXPECT_EQ(g.position, c.draws) << c.draw;
    }
}

TEST(Maxwell, DiffuseFromCraftedDraws) {
    // U2 = 1 gives a re-emission in the facet plane, wn = 0.
    rk_generator g = with_draws({0xffffffffu, 0xffffffffu, 0x40000000u, 0x80000000u});
    const double in[3] = {-500.0, 10.0, 20.0};
    double out[3];
    maxwell(in, out, &g, kVth, 0.5);
    EXPECT_EQ(out[0], 0.0);
    // U3 about 1/4: the tangential kick points along t2, of size vth sqrt(ln 2).
    double r = kVth * std::sqrt(std::log(4294967295.0 / 2147483648.0));
    EXPECT_NEAR(out[1], 0.0, 1e-6 * kVth);
    EXPECT_NEAR(out[2], r, 1e-6 * kVth);
}

// A draw of exactly 0 inside -ln U is taken as the smallest positive draw
// 1/(2^32 - 1): the result is finite and equal, bit for bit, to that of the
// draw 1; the number of draws does not change.
TEST(Kernels, ZeroDrawInsideTheLogarithmIsTheSmallestPositiveDraw) {
    const double in[3] = {-900.0, 250.0, -60.0};
    struct Case {
        const char* name;
        std::vector<uint32_t> with_zero, with_one;
        int draws;
    };
    const Case cases[] = {
        {"maxwell", {0xffffffffu, 0u, 0x12345678u, 0u}, {0xffffffffu, 1u, 0x12345678u, 1u}, 4},
        {"cll", {0u, 0x2468ace0u, 0u, 0x13579bdfu}, {1u, 0x2468ace0u, 1u, 0x13579bdfu}, 4},
        {"dria",
         {0u, 0x2468ace0u, 0u, 0x13579bdfu, 0x11111111u, 0x99999999u},
         {1u, 0x2468ace0u, 1u, 0x13579bdfu, 0x11111111u, 0x99999999u},
         6},
    };
    for (const Case& c : cases) {
        for (double coeff : {0.0, 0.4, 1.0}) {
            rk_generator g0 = with_draws(c.with_zero), g1 = with_draws(c.with_one);
            double o0[3], o1[3];
            std::string name = c.name;
            if (name == "maxwell") {
                maxwell(in, o0, &g0, kVth, 0.5);
                maxwell(in, o1, &g1, kVth, 0.5);
            } else if (name == "cll") {
                cll(in, o0, 2, &g0, kVth, coeff, coeff, 0.0);
                cll(in, o1, 2, &g1, kVth, coeff, coeff, 0.0);
            } else {
                dria(in, o0, 1, &g0, kVth, coeff, 0.0, 0.0);
                dria(in, o1, 1, &g1, kVth, coeff, 0.0, 0.0);
            }
            EXPECT_EQ(g0.position, c.draws) << c.name;
            for (int k = 0; k < 3; k++) {
                EXPECT_TRUE(std::isfinite(o0[k])) << c.name << " " << coeff << " " << k;
                EXPECT_EQ(std::memcmp(&o0[k], &o1[k], sizeof(double)), 0)
                    << c.name << " " << coeff << " " << k;
            }
        }
    }
    // The largest normal speed Maxwell can draw: vth sqrt(ln(2^32 - 1)).
    rk_generator g = with_draws({0xffffffffu, 0u, 0u, 0u});
    double out[3];
    maxwell(in, out, &g, kVth, 0.5);
    EXPECT_NEAR(out[0], kVth * std::sqrt(std::log(4294967295.0)), 1e-9 * kVth);
}

// Full accommodation: normal speed Rayleigh of scale vth/sqrt(2), tangential
// components independent normals of variance vth^2/2, about half the time
// specular when epsilon = 1/2.
TEST(Maxwell, DiffuseAndMixedDistributions) {
    const int N = 200000;
    const double in[3] = {-1500.0, 700.0, -300.0};
    rk_generator g = seeded(2718);
    double sn = 0, s1 = 0, s2 = 0, st2 = 0;
    for (int k = 0; k < N; k++) {
        double out[3];
        maxwell(in, out, &g, kVth, 0.0);
        ASSERT_GE(out[0], 0.0);
        sn += out[0];
        s1 += out[1];
        s2 += out[2];
        st2 += out[1] * out[1] + out[2] * out[2];
    }
    const double se_t = kVth * std::sqrt(0.5 / N);
    EXPECT_NEAR(sn / N, kMeanNormalSpeed, 5 * kSdNormalSpeed / std::sqrt((double)N));
    EXPECT_NEAR(s1 / N, 0.0, 5 * se_t);
    EXPECT_NEAR(s2 / N, 0.0, 5 * se_t);
    // wt1^2 + wt2^2 = vth^2 E with E exponential of mean 1 (variance 1).
    EXPECT_NEAR(st2 / N, kVth * kVth, 5 * kVth * kVth / std::sqrt((double)N));

    int specular = 0;
    for (int k = 0; k < N; k++) {
        double out[3];
        maxwell(in, out, &g, kVth, 0.5);
        specular += (out[0] == -in[0] && out[1] == in[1] && out[2] == in[2]);
    }
    EXPECT_NEAR((double)specular / N, 0.5, 5 * std::sqrt(0.25 / N));
}

// alpha_n = sigma_t = 0 (and sigma_t = 2, which also gives alpha_t = 0): no
// accommodation, the incoming velocity comes back mirrored, whatever the
// draws, and re-emitted to the normal's side.
TEST(Cll, NoAccommodationIsSpecularUpToRounding) {
    const double ins[][3] = {{-300.0, 120.0, -45.0},   {250.0, 0.0, 0.0},
                             {-1e3, -2e3, 3e2},       {0.0, 50.0, 50.0},
                             {-700.0, 0.0, -1e-3}};
    for (double sigma_t : {0.0, 2.0}) {
        rk_generator g = seeded(11);
        for (const auto& in : ins) {
            for (int rep = 0; rep < 20; rep++) {
                double out[3];
                cll(in, out, 2, &g, kVth, 0.0, sigma_t, 0.9);
                double tol = 1e-12 * norm3(in);
                ASSERT_NEAR(out[0], std::fabs(in[0]), tol) << sigma_t;
                ASSERT_NEAR(out[1], in[1], tol) << sigma_t;
                ASSERT_NEAR(out[2], in[2], tol) << sigma_t;
            }
        }
    }
}

// alpha_n = sigma_t = 1: with the same draws, very different incoming
// velocities give the same normal speed vth sqrt(-ln U1) and a tangential kick
// of the same size vth sqrt(-ln U3) at angle theta_t + phi.
TEST(Cll, FullAccommodationFromCraftedDraws) {
    const std::vector<uint32_t> draws = {0x30000000u, 0x70000000u, 0x50000000u, 0x20000000u};
    const double u1 = 0x30000000u / 4294967295.0, u3 = 0x50000000u / 4294967295.0,
                 u4 = 0x20000000u / 4294967295.0;
    const double ins[][3] = {{-2000.0, 0.0, 0.0}, {-10.0, 500.0, 500.0}, {300.0, -40.0, 900.0}};
    double first_wn = 0;
    for (int i = 0; i < 3; i++) {
        const double* in = ins[i];
        rk_generator g = with_draws(draws);
        double out[3];
        cll(in, out, 2, &g, kVth, 1.0, 1.0, 0.0);
        if (i == 0) first_wn = out[0];
        EXPECT_EQ(out[0], first_wn) << i;
        EXPECT_NEAR(out[0], kVth * std::sqrt(-std::log(u1)), 1e-12 * kVth) << i;
        double phi = std::atan2(in[2], in[1]);
        double rt = std::sqrt(-std::log(u3));
        EXPECT_NEAR(out[1], kVth * rt * std::cos(2 * kPi * u4 + phi), 1e-12 * kVth) << i;
        EXPECT_NEAR(out[2], kVth * rt * std::sin(2 * kPi * u4 + phi), 1e-12 * kVth) << i;
    }
}

TEST(Cll, FullAccommodationForgetsTheIncomingVelocity) {
    const int N = 200000;
    const double ins[][3] = {{-3000.0, 0.0, 0.0}, {-50.0, 1500.0, -1500.0}};
    for (const auto& in : ins) {
        rk_generator g = seeded(31);
        double sn = 0, s1 = 0, s2 = 0;
        for (int k = 0; k < N; k++) {
            double out[3];
            cll(in, out, 2, &g, kVth, 1.0, 1.0, 0.0);
            sn += out[0];
            s1 += out[1];
            s2 += out[2];
        }
        const double se_t = kVth * std::sqrt(0.5 / N);
        EXPECT_NEAR(sn / N, kMeanNormalSpeed, 5 * kSdNormalSpeed / std::sqrt((double)N));
        EXPECT_NEAR(s1 / N, 0.0, 5 * se_t);
        EXPECT_NEAR(s2 / N, 0.0, 5 * se_t);
    }
}

// The model code 1 makes CLL use `alpha` for both parts and ignore alpha_n
// and sigma_t; other codes use alpha_n and sigma_t (2 - sigma_t).
TEST(Cll, CoefficientsByModelCode) {
    const double in[3] = {-800.0, 300.0, 100.0};
    rk_generator a = seeded(6), b = seeded(6), c = seeded(6);
    double oa[3], ob[3], oc[3];
    cll(in, oa, 1, &a, kVth, 0.9, 0.1, 0.0);  // alpha = 0: no accommodation
    cll(in, ob, 2, &b, kVth, 0.0, 0.0, 0.9);  // alpha_n = alpha_t = 0
    EXPECT_NEAR(oa[0], ob[0], 1e-9);
    EXPECT_NEAR(oa[1], ob[1], 1e-9);
    EXPECT_NEAR(oa[2], ob[2], 1e-9);
    // sigma_t = 1 - sqrt(1 - alpha_t) gives alpha_t = sigma_t (2 - sigma_t).
    double at = 0.64, sigma_t = 1.0 - std::sqrt(1.0 - at);
    rk_generator d = seeded(6);
    double od[3];
    cll(in, oc, 1, &c, kVth, 0.0, 0.0, 0.64);
    cll(in, od, 2, &d, kVth, 0.64, sigma_t, 0.0);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(oc[k], od[k], 1e-9 * kVth) << k;
}

// U6 = 0 leaves along the normal and U6 = 1 in the facet plane; the speed is
// that of the CLL draw made with the same first four draws.
TEST(Dria, PolarAngleEndsAndSpeedFromCll) {
    const double in[3] = {-900.0, 250.0, -60.0};
    const std::vector<uint32_t> head = {0x31415926u, 0x27182818u, 0x14142135u, 0x17320508u};
    rk_generator c = with_draws(head);
    double w[3];
    cll(in, w, 1, &c, kVth, 0.0, 0.0, 0.7);
    const double s = norm3(w);

    std::vector<uint32_t> normal = head, plane = head;
    normal.insert(normal.end(), {0x40000000u, 0u});
    plane.insert(plane.end(), {0x40000000u, 0xffffffffu});
    rk_generator gn = with_draws(normal), gp = with_draws(plane);
    double on[3], op[3];
    dria(in, on, 1, &gn, kVth, 0.7, 0.0, 0.0);
    dria(in, op, 1, &gp, kVth, 0.7, 0.0, 0.0);
    EXPECT_EQ(on[0], s);
    EXPECT_EQ(on[1], 0.0);
    EXPECT_EQ(on[2], 0.0);
    EXPECT_NEAR(op[0], 0.0, 1e-15 * s);
    EXPECT_NEAR(std::hypot(op[1], op[2]), s, 1e-12 * s);
    EXPECT_EQ(gn.position, 6);
}

// Cosine law: sin^2 of the polar angle is uniform on [0, 1], so its mean is
// 1/2 (standard error sqrt(1/12N)) and each quarter of [0, 1] holds a quarter
// of the draws (standard error sqrt(3/16N)); the azimuth is uniform.
TEST(Dria, LeavesByTheCosineLaw) {
    const int N = 200000;
    const double in[3] = {-1500.0, 800.0, 0.0};
    rk_generator g = seeded(1618);
    double sum = 0, cpsi = 0;
    int bins[4] = {0, 0, 0, 0};
    for (int k = 0; k < N; k++) {
        double out[3];
        dria(in, out, 1, &g, kVth, 0.5, 0.0, 0.0);
        ASSERT_GE(out[0], 0.0);
        double s2 = out[0] * out[0] + out[1] * out[1] + out[2] * out[2];
        double t2 = (out[1] * out[1] + out[2] * out[2]) / s2;
        sum += t2;
        bins[std::min(3, (int)(t2 * 4))]++;
        cpsi += out[1] / std::sqrt(out[1] * out[1] + out[2] * out[2] + 1e-300);
    }
    EXPECT_NEAR(sum / N, 0.5, 5 * std::sqrt(1.0 / (12.0 * N)));
    for (int b = 0; b < 4; b++)
        EXPECT_NEAR((double)bins[b] / N, 0.25, 5 * std::sqrt(3.0 / (16.0 * N))) << b;
    // cos psi of a uniform azimuth: mean 0, variance 1/2.
    EXPECT_NEAR(cpsi / N, 0.0, 5 * std::sqrt(0.5 / N));
}
