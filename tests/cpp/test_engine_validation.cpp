// The second engine against closed-form free-molecular results.
//
// On a convex body (and on a flat plate, whose two sides see the gas
// separately) no molecule that leaves the surface meets it again, so the
// force on the body is the sum over facets of the one-sided flat-plate
// momentum fluxes of a drifting Maxwellian gas (Schaaf and Chambre; Sentman):
// incident pressure and shear, plus the pressure of diffuse re-emission at
// the wall temperature, or the incident normal flux again for specular
// reflection. The pressure is uniform over a facet, so its force acts at the
// centroid, which gives the moments. Summed over the facets of the mesh this
// is the exact expectation for the faceted body; the engine's estimates must
// agree within a few of their own standard errors, and the standard errors
// must be honest: over many seeds their mean matches the spread of the
// estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "constants.h"
#include "engine.h"
#include "test_meshes.h"

namespace {

const double kSqrtPi = std::sqrt(M_PI);

struct Flow {
    double U, Ts, Ta, yaw, pitch;
    double epsilon;  // Maxwell: fraction of specular reflection
    int species;     // one species of the engine's seven, or -1: kMixture
};

// A mixture of all seven species (mole fractions).
const double kMixture[kEngineSpecies] = {0.55, 0.02, 0.05, 0.25, 0.08, 0.01, 0.04};

// Expected force (per dynamic pressure, mesh units^2) and moment about `ref`
// (per dynamic pressure, mesh units^3) of a convex faceted body.
void closed_form_species(const std::vector<Facet>& facets, const Flow& flow, int species,
                         const double* ref, double* force, double* moment) {
    double u[3], s_axis[3], l_axis[3];
    engine_wind_axes(flow.yaw, flow.pitch, u, s_axis, l_axis);
    const double mass = kEngineSpeciesMass[species];
    const double S = flow.U / std::sqrt(ZARN_TWO_KB * flow.Ta / mass);
    const double wall = std::sqrt(flow.Ts / flow.Ta);
    for (int d = 0; d < 3; ++d) force[d] = moment[d] = 0.0;
    for (const Facet& f : facets) {
        const double len = std::sqrt(f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] +
                                     f.normal[2] * f.normal[2]);
        const double n[3] = {f.normal[0] / len, f.normal[1] / len, f.normal[2] / len};
        const double gamma = -(u[0] * n[0] + u[1] * n[1] + u[2] * n[2]);
        const double s = S * gamma;
        const double flux = std::exp(-s * s) + kSqrtPi * s * (1.0 + std::erf(s));
        const double p_in =
            (s / kSqrtPi * std::exp(-s * s) + (0.5 + s * s) * (1.0 + std::erf(s))) / (S * S);
        const double shear = flux / (S * kSqrtPi);
        const double p_diffuse = flux * wall / (2.0 * S * S);
        const double e = flow.epsilon;
        const double normal_push = p_in + e * p_in + (1.0 - e) * p_diffuse;
        double F[3];
        for (int d = 0; d < 3; ++d)
            F[d] = f.area * (-normal_push * n[d] + (1.0 - e) * shear * (u[d] + gamma * n[d]));
        double c[3], arm[3], M[3];
        for (int d = 0; d < 3; ++d) {
            c[d] = (f.vertex1[d] + f.vertex2[d] + f.vertex3[d]) / 3.0;
            arm[d] = c[d] - ref[d];
        }
        M[0] = arm[1] * F[2] - arm[2] * F[1];
        M[1] = arm[2] * F[0] - arm[0] * F[2];
        M[2] = arm[0] * F[1] - arm[1] * F[0];
        for (int d = 0; d < 3; ++d) force[d] += F[d], moment[d] += M[d];
    }
}

// Of a mixture, each species' momentum flux in proportion to its share of
// the mass density (the coefficients are per the mixture's 1/2 rho U^2).
void closed_form(const std::vector<Facet>& facets, const Flow& flow, const double* ref,
                 double* force, double* moment) {
    for (int d = 0; d < 3; ++d) force[d] = moment[d] = 0.0;
    if (flow.species >= 0) {
        closed_form_species(facets, flow, flow.species, ref, force, moment);
        return;
    }
    double rho = 0.0;
    for (int s = 0; s < kEngineSpecies; ++s) rho += kMixture[s] * kEngineSpeciesMass[s];
    for (int s = 0; s < kEngineSpecies; ++s) {
        double F[3], M[3];
        closed_form_species(facets, flow, s, ref, F, M);
        const double w = kMixture[s] * kEngineSpeciesMass[s] / rho;
        for (int d = 0; d < 3; ++d) force[d] += w * F[d], moment[d] += w * M[d];
    }
}

// The nine coefficients the closed form gives, in the engine's order.
void expected_coefficients(const std::vector<Facet>& facets, const Flow& flow,
                           const EngineRequest& req, double* out) {
    double F[3], M[3];
    closed_form(facets, flow, req.ref_point, F, M);
    double u[3], s[3], l[3];
    engine_wind_axes(flow.yaw, flow.pitch, u, s, l);
    const double A = req.ref_area, L = req.ref_length;
    auto along = [&](const double* a) { return (F[0] * a[0] + F[1] * a[1] + F[2] * a[2]) / A; };
    out[kCD] = along(u), out[kCL] = along(l), out[kCS] = along(s);
    for (int d = 0; d < 3; ++d) {
        out[kCX + d] = F[d] / A;
        out[kCl + d] = M[d] / (A * L);
    }
}

EngineResult run_one(const EngineSetup& setup, const Flow& flow, const EngineRequest& req) {
    double fractions[kEngineSpecies] = {0, 0, 0, 0, 0, 0, 0};
    if (flow.species >= 0)
        fractions[flow.species] = 1.0;
    else
        for (int s = 0; s < kEngineSpecies; ++s) fractions[s] = kMixture[s];
    const EngineRow row = {flow.U, flow.Ts, flow.Ta, flow.yaw, flow.pitch,
                           flow.epsilon, flow.epsilon, fractions, 1};
    EngineResult out;
    std::string message;
    EXPECT_EQ(run_engine(setup, req, 1, &row, &out, 8, &message), 0) << message;
    return out;
}

EngineSetup setup_of(const std::vector<Facet>& facets) {
    EngineSetup s;
    build_engine_setup(&s, facets);
    return s;
}

// A square plate of side 1 centred at the origin whose plane makes the angle
// `incidence` with a flow along +x: edge-on at 0, face-on at 90 degrees. Its
// normal (-sin, 0, cos) faces upstream. Two triangles, or one (area 1/2).
std::vector<Facet> plate(double incidence, bool one_facet) {
    const double c = std::cos(incidence), s = std::sin(incidence);
    const test_meshes::Vec3 n = {-s, 0.0, c};
    auto corner = [&](double a, double b) {  // a along (cos, 0, sin), b along y
        return test_meshes::Vec3{0.5 * a * c, 0.5 * b, 0.5 * a * s};
    };
    const test_meshes::Vec3 p00 = corner(-1, -1), p10 = corner(1, -1), p11 = corner(1, 1),
                            p01 = corner(-1, 1);
    if (one_facet) return {test_meshes::make_facet(n, p00, p10, p11)};
    return {test_meshes::make_facet(n, p00, p10, p11), test_meshes::make_facet(n, p00, p11, p01)};
}

// Of the nine coefficients: each within `k` standard errors of the closed
// form. k = 4.5 over the ~150 comparisons of this file: a chance below 1e-3
// that any fails for a correct engine (fixed seeds: a pass stays a pass).
void expect_agreement(const EngineResult& r, const double* expected, const char* what) {
    const char* names[kEngineCoefficients] = {"CD", "CL", "CS", "CX", "CY",
                                              "CZ", "Cl", "Cm", "Cn"};
    for (int c = 0; c < kEngineCoefficients; ++c) {
        const double tol = 4.5 * r.se[c] + 1e-9 * (1.0 + std::fabs(expected[c]));
        EXPECT_NEAR(r.coef[c], expected[c], tol) << what << " " << names[c];
    }
    std::printf("%-34s CD %.5f (%.5f) +- %.5f  CL %.5f (%.5f)  Cm %.5f (%.5f)\n", what,
                r.coef[kCD], expected[kCD], r.se[kCD], r.coef[kCL], expected[kCL], r.coef[kCm],
                expected[kCm]);
}

struct BodyCase {
    const char* name;
    std::vector<Facet> (*body)();
    Flow flow;
    bool panel = false;  // an open surface: both sides of every facet see the gas
};

std::vector<Facet> cube_centred() {
    return test_meshes::box(-0.5, -0.5, -0.5, 0.5, 0.5, 0.5);
}
std::vector<Facet> long_box() { return test_meshes::box(-1.0, -0.3, -0.2, 1.0, 0.3, 0.2); }
std::vector<Facet> sphere() { return test_meshes::icosphere(3, 0.5); }
std::vector<Facet> plate_30() { return plate(30.0 * M_PI / 180.0, false); }
std::vector<Facet> plate_0() { return plate(0.0, false); }
std::vector<Facet> plate_60_back() {
    // The normal faces away from the flow: the gas meets the back.
    std::vector<Facet> p = plate(60.0 * M_PI / 180.0, false);
    for (Facet& f : p)
        for (double& c : f.normal) c = -c;
    return p;
}
// A cone along +x: apex at x = 0.8, base of radius 0.4 at x = -0.4, 32
// lateral facets and a fan of 32 on the base; outward normals.
std::vector<Facet> cone() {
    const int k = 32;
    const test_meshes::Vec3 apex = {0.8, 0.0, 0.0}, centre = {-0.4, 0.0, 0.0};
    std::vector<Facet> out;
    for (int q = 0; q < k; ++q) {
        const double a0 = 2.0 * M_PI * q / k, a1 = 2.0 * M_PI * (q + 1) / k;
        const test_meshes::Vec3 p0 = {-0.4, 0.4 * std::cos(a0), 0.4 * std::sin(a0)};
        const test_meshes::Vec3 p1 = {-0.4, 0.4 * std::cos(a1), 0.4 * std::sin(a1)};
        out.push_back(test_meshes::make_facet(test_meshes::winding_normal(apex, p0, p1), apex, p0, p1));
        out.push_back(
            test_meshes::make_facet(test_meshes::winding_normal(centre, p1, p0), centre, p1, p0));
    }
    return out;
}
std::vector<Facet> plate_90() { return plate(0.5 * M_PI, false); }
std::vector<Facet> triangle_45() { return plate(0.25 * M_PI, true); }

// Flows: O at orbital speed, diffuse (epsilon 0) at Ts; specular; a mixture;
// argon; yaw and pitch together.
const BodyCase kCases[] = {
    {"cube face-on diffuse", cube_centred, {7500, 300, 1000, 0.0, 0.0, 0.0, 0}},
    {"cube face-on specular", cube_centred, {7500, 300, 1000, 0.0, 0.0, 1.0, 0}},
    {"cube yawed 30 pitched 20 diffuse", cube_centred, {7500, 300, 1000, 0.5236, 0.3491, 0.0, 0}},
    {"cube yawed mixed", cube_centred, {7000, 500, 900, 0.7, -0.4, 0.5, 0}},
    {"box yawed argon", long_box, {7500, 300, 1000, 0.3, 0.2, 0.0, 6}},
    {"box pitched, seven-species mixture", long_box, {7500, 300, 1000, 0.2, 0.5, 0.2, -1}},
    {"cone at 20 deg incidence", cone, {7500, 300, 1000, 0.0, 0.35, 0.0, 0}},
    {"cone yawed, mixture, specular", cone, {6000, 400, 800, 0.6, 0.1, 1.0, -1}},
    {"sphere diffuse", sphere, {7500, 300, 1000, 0.0, 0.0, 0.0, 0}},
    {"sphere specular slow N2", sphere, {1500, 500, 1000, 0.2, 0.1, 1.0, 3}},
    {"plate 0 deg (edge to the flow)", plate_0, {7500, 300, 1000, 0.0, 0.0, 0.0, 0}, true},
    {"plate 30 deg diffuse", plate_30, {7500, 300, 1000, 0.0, 0.0, 0.0, 0}, true},
    {"plate 30 deg specular", plate_30, {7500, 300, 1000, 0.0, 0.0, 1.0, 0}, true},
    {"plate 60 deg met on its back", plate_60_back, {7500, 300, 1000, 0.0, 0.0, 0.0, 0}, true},
    {"plate 90 deg (face-on) mixed", plate_90, {7500, 300, 1000, 0.1, 0.0, 0.3, 0}, true},
    {"one-facet plate 45 deg yawed", triangle_45, {7500, 300, 1000, 0.4, 0.0, 0.0, 0}, true},
};

class EngineClosedForm : public ::testing::TestWithParam<BodyCase> {};

TEST_P(EngineClosedForm, ForcesAndMomentsAboutAnOffsetPoint) {
    const BodyCase& c = GetParam();
    const std::vector<Facet> facets = c.body();
    const EngineSetup setup = setup_of(facets);
    EngineRequest req;
    req.model = ZARN_MODEL_MAXWELL;
    req.particles = 400000;
    req.seed[0] = 2026, req.seed[1] = 12;
    req.ref_point[0] = 0.3, req.ref_point[1] = -0.2, req.ref_point[2] = 0.15;
    req.ref_length = 1.5;
    req.ref_area = 0.7;
    // A panel's two sides are two plates facing opposite ways.
    std::vector<Facet> sides = facets;
    if (c.panel)
        for (Facet f : facets) {
            for (double& x : f.normal) x = -x;
            sides.push_back(f);
        }
    double expected[kEngineCoefficients];
    expected_coefficients(sides, c.flow, req, expected);
    expect_agreement(run_one(setup, c.flow, req), expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(Bodies, EngineClosedForm, ::testing::ValuesIn(kCases));

// Births on the convex hull give the same expected force and moment: through
// any closed convex surface the free stream enters with the flux-weighted
// drifting Maxwellian of each surface element, so only where the molecules
// start changes. On these convex bodies the hull is the body itself.
TEST(EngineClosedForm, HullBirthsOnConvexBodies) {
    for (const BodyCase& c : kCases) {
        if (c.panel) continue;  // a flat hull encloses nothing: box births
        const std::vector<Facet> facets = c.body();
        const EngineSetup setup = setup_of(facets);
        EngineRequest req;
        req.model = ZARN_MODEL_MAXWELL;
        req.particles = 200000;
        req.births = kEngineBirthsHull;
        req.seed[0] = 2026, req.seed[1] = 17;
        req.ref_point[0] = 0.3, req.ref_point[1] = -0.2, req.ref_point[2] = 0.15;
        req.ref_length = 1.5;
        req.ref_area = 0.7;
        double expected[kEngineCoefficients];
        expected_coefficients(facets, c.flow, req, expected);
        const EngineResult r = run_one(setup, c.flow, req);
        EXPECT_EQ(r.births, kEngineBirthsHull) << c.name;
        expect_agreement(r, expected, (std::string("hull births, ") + c.name).c_str());
    }
}

TEST(EngineClosedForm, DriaWithFullAccommodationIsDiffuseReflection) {
    // DRIA and CLL at alpha = 1 forget the incident velocity: the closed
    // form of diffuse re-emission at Ts.
    const std::vector<Facet> facets = cube_centred();
    const EngineSetup setup = setup_of(facets);
    const Flow flow = {7500, 300, 1000, 0.4, 0.3, 0.0, 0};
    for (int model : {ZARN_MODEL_DRIA, ZARN_MODEL_CLL}) {
        EngineRequest req;
        req.model = model;
        req.particles = 300000;
        req.seed[0] = 3;
        req.ref_area = 1.0;
        double fractions[kEngineSpecies] = {1, 0, 0, 0, 0, 0, 0};
        const EngineRow row = {flow.U, flow.Ts, flow.Ta, flow.yaw, flow.pitch, 1.0, 1.0,
                               fractions, 4};
        EngineResult r;
        std::string message;
        ASSERT_EQ(run_engine(setup, req, 1, &row, &r, 8, &message), 0);
        double expected[kEngineCoefficients];
        expected_coefficients(facets, flow, req, expected);
        expect_agreement(r, expected, model == ZARN_MODEL_DRIA ? "cube DRIA alpha 1"
                                                               : "cube CLL alpha_n sigma_t 1");
    }
}

TEST(EngineErrorBars, SpreadOverSeedsMatchesTheReportedStandardErrors) {
    // 40 seeds of 20,000 particles on a yawed cube: the spread of CD and CL
    // over the seeds against the mean reported standard error. The ratio of
    // a sample standard deviation over 40 draws to the true one has a
    // relative spread of 1/sqrt(78) = 0.11, so it lies in [0.66, 1.34] at 3
    // sigma; the z-scores against the closed form have mean within
    // 3/sqrt(40) = 0.47 of 0 and the same spread of their deviation.
    const std::vector<Facet> facets = cube_centred();
    const EngineSetup setup = setup_of(facets);
    const Flow flow = {7500, 300, 1000, 0.5, 0.25, 0.0, 0};
    const int seeds = 40;
    EngineRequest req;
    req.particles = 20000;
    req.ref_area = 1.0;
    double expected[kEngineCoefficients];
    expected_coefficients(facets, flow, req, expected);
    for (int c : {(int)kCD, (int)kCL, (int)kCm}) {
        double mean = 0.0, sq = 0.0, se = 0.0, z_sum = 0.0, z_sq = 0.0;
        for (int k = 0; k < seeds; ++k) {
            req.seed[0] = 500 + k;
            const EngineResult r = run_one(setup, flow, req);
            mean += r.coef[c];
            sq += r.coef[c] * r.coef[c];
            se += r.se[c];
            const double z = (r.coef[c] - expected[c]) / r.se[c];
            z_sum += z, z_sq += z * z;
        }
        mean /= seeds;
        const double spread = std::sqrt((sq - seeds * mean * mean) / (seeds - 1));
        se /= seeds;
        const double ratio = spread / se;
        const double z_mean = z_sum / seeds;
        const double z_sd = std::sqrt((z_sq - seeds * z_mean * z_mean) / (seeds - 1));
        std::printf("coefficient %d: spread %.6f, mean SE %.6f, ratio %.3f; z mean %.3f sd %.3f\n",
                    c, spread, se, ratio, z_mean, z_sd);
        EXPECT_GT(ratio, 0.66);
        EXPECT_LT(ratio, 1.34);
        EXPECT_LT(std::fabs(z_mean), 0.47);
        EXPECT_GT(z_sd, 0.66);
        EXPECT_LT(z_sd, 1.34);
    }
}

// ---------------------------------------------------------------------------
// Reference area

// Cauchy: the shadow of a convex body is half the sum of |n . u| A.
double cauchy_area(const std::vector<Facet>& facets, double yaw, double pitch) {
    double u[3], s[3], l[3];
    engine_wind_axes(yaw, pitch, u, s, l);
    double sum = 0.0;
    for (const Facet& f : facets) {
        const double len = std::sqrt(f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] +
                                     f.normal[2] * f.normal[2]);
        sum += std::fabs(u[0] * f.normal[0] + u[1] * f.normal[1] + u[2] * f.normal[2]) / len *
               f.area;
    }
    return 0.5 * sum;
}

TEST(EngineArea, ConvexBodiesAgainstCauchysFormula) {
    struct AreaCase {
        const char* name;
        std::vector<Facet> facets;
        double yaw, pitch;
    };
    const AreaCase cases[] = {
        {"cube face-on", cube_centred(), 0.0, 0.0},
        {"cube yawed", cube_centred(), 0.5236, 0.0},
        {"cube yawed and pitched", cube_centred(), 0.7, -0.45},
        {"box", long_box(), 1.2, 0.3},
        {"sphere", test_meshes::icosphere(3), 0.3, 0.2},
    };
    for (const AreaCase& c : cases) {
        const double a = engine_shadow_area(c.facets.data(), (int)c.facets.size(), c.yaw, c.pitch);
        const double expected = cauchy_area(c.facets, c.yaw, c.pitch);
        // The raster's error: samples within a step of the silhouette, a
        // small fraction of a step's width along the outline.
        EXPECT_NEAR(a, expected, 2e-5 * expected) << c.name;
    }
    // Face-on, the unit cube fills its own bounding rectangle: exact.
    const std::vector<Facet> cube = test_meshes::cube();
    EXPECT_NEAR(engine_shadow_area(cube.data(), 12, 0.0, 0.0), 1.0, 1e-14);
}

// The square [-1, 1]^2 in a plane through the origin, split into an n x n
// grid of quads of two triangles each, with vertices shared between facets.
std::vector<Facet> split_square(int n, double tilt) {
    const double c = std::cos(tilt), s = std::sin(tilt);
    std::vector<Facet> out;
    auto at = [&](int i, int j) {
        const double a = -1.0 + 2.0 * i / n, b = -1.0 + 2.0 * j / n;
        return test_meshes::Vec3{a * s, b, a * c};
    };
    const test_meshes::Vec3 normal = {-c, 0.0, s};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            out.push_back(test_meshes::make_facet(normal, at(i, j), at(i + 1, j), at(i + 1, j + 1)));
            out.push_back(test_meshes::make_facet(normal, at(i, j), at(i + 1, j + 1), at(i, j + 1)));
        }
    return out;
}

// Every triangle split `levels` times into four by its edges' midpoints
// (shared edges are split alike, so a closed mesh stays closed).
std::vector<Facet> split_by_midpoints(const std::vector<Facet>& facets, int levels) {
    std::vector<Facet> out;
    for (const Facet& f : facets) {
        std::vector<Facet> level = {f};
        for (int k = 0; k < levels; ++k) {
            std::vector<Facet> next;
            for (const Facet& t : level) {
                const test_meshes::Vec3 a = {t.vertex1[0], t.vertex1[1], t.vertex1[2]};
                const test_meshes::Vec3 b = {t.vertex2[0], t.vertex2[1], t.vertex2[2]};
                const test_meshes::Vec3 cc = {t.vertex3[0], t.vertex3[1], t.vertex3[2]};
                auto mid = [](test_meshes::Vec3 p, test_meshes::Vec3 q) {
                    return test_meshes::Vec3{0.5 * (p.x + q.x), 0.5 * (p.y + q.y), 0.5 * (p.z + q.z)};
                };
                const test_meshes::Vec3 ab = mid(a, b), bc = mid(b, cc), ca = mid(cc, a);
                const test_meshes::Vec3 n = {t.normal[0], t.normal[1], t.normal[2]};
                next.push_back(test_meshes::make_facet(n, a, ab, ca));
                next.push_back(test_meshes::make_facet(n, ab, b, bc));
                next.push_back(test_meshes::make_facet(n, ca, bc, cc));
                next.push_back(test_meshes::make_facet(n, ab, bc, ca));
            }
            level = next;
        }
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

TEST(EngineArea, AFaceSplitIntoManyTrianglesCastsTheSameShadow) {
    for (double yaw : {0.0, 0.3, 1.0}) {
        const std::vector<Facet> two = split_square(1, 0.6);
        const std::vector<Facet> many = split_square(32, 0.6);  // 2,048 triangles
        const double a2 = engine_shadow_area(two.data(), (int)two.size(), yaw, 0.2);
        const double am = engine_shadow_area(many.data(), (int)many.size(), yaw, 0.2);
        EXPECT_NEAR(am, a2, 1e-6 * a2) << "yaw " << yaw;
        EXPECT_NEAR(a2, cauchy_area(two, yaw, 0.2) * 2.0, 2e-5 * a2);  // one-sided: no half
    }
    // A box whose faces are split finely, against the box of 12 facets.
    const std::vector<Facet> coarse = long_box();
    const std::vector<Facet> fine = split_by_midpoints(coarse, 4);
    ASSERT_EQ(fine.size(), 12u * 256u);
    for (double yaw : {0.0, 0.4}) {
        const double ac = engine_shadow_area(coarse.data(), (int)coarse.size(), yaw, 0.3);
        const double af = engine_shadow_area(fine.data(), (int)fine.size(), yaw, 0.3);
        EXPECT_NEAR(af, ac, 1e-6 * ac) << "yaw " << yaw;
    }
}

TEST(EngineArea, VerticesOnSampleCentresCountEachSampleOnce) {
    // Seen along x (yaw = pitch = 0) the raster's axes are y and z. Two
    // edge-on facets stretch the bounding rectangle to [0, 64]^2, so that on
    // a 64 x 64 raster the samples sit at the half-integers and vertices at
    // half-integers lie exactly on sample centres: rows of samples pass
    // through vertices and along edges, where the top-left rule alone
    // decides. The rectangle [10.5, 20.5] x [10.5, 30.5] then holds its left
    // or right column of samples and one of its two outer rows, 10 x 20
    // samples of unit area, however it is split into triangles.
    using test_meshes::Vec3;
    const Vec3 nx = {1.0, 0.0, 0.0};
    auto p = [](double y, double z) { return Vec3{0.0, y, z}; };
    const std::vector<Facet> frame = {
        test_meshes::make_facet(nx, p(0, 0), p(64, 64), p(0, 0)),
        test_meshes::make_facet(nx, p(64, 0), p(0, 64), p(64, 0)),
    };
    const Vec3 a = p(10.5, 10.5), b = p(20.5, 10.5), c = p(20.5, 30.5), d = p(10.5, 30.5);
    const Vec3 m = p(15.5, 20.5), e = p(20.5, 20.5), top = p(15.5, 10.5);
    const std::vector<std::vector<Facet>> splits = {
        {test_meshes::make_facet(nx, a, b, c), test_meshes::make_facet(nx, a, c, d)},
        {test_meshes::make_facet(nx, a, b, d), test_meshes::make_facet(nx, b, c, d)},
        // A fan about an inner sample, with a vertex halfway down one side
        // and one halfway along the top.
        {test_meshes::make_facet(nx, a, top, m), test_meshes::make_facet(nx, top, b, m),
         test_meshes::make_facet(nx, b, e, m), test_meshes::make_facet(nx, e, c, m),
         test_meshes::make_facet(nx, c, d, m), test_meshes::make_facet(nx, d, a, m)},
        // The same fan twice, wound the other way (a back face): once.
        {test_meshes::make_facet(nx, a, b, c), test_meshes::make_facet(nx, a, c, d),
         test_meshes::make_facet(nx, a, m, top), test_meshes::make_facet(nx, top, m, b),
         test_meshes::make_facet(nx, b, m, e), test_meshes::make_facet(nx, e, m, c),
         test_meshes::make_facet(nx, c, m, d), test_meshes::make_facet(nx, d, m, a)},
    };
    for (size_t k = 0; k < splits.size(); ++k) {
        std::vector<Facet> mesh = frame;
        mesh.insert(mesh.end(), splits[k].begin(), splits[k].end());
        EXPECT_EQ(engine_shadow_area(mesh.data(), (int)mesh.size(), 0.0, 0.0, 64), 200.0)
            << "split " << k;
        // Bands of one row each, and bands that cut through the rectangle:
        // the same samples.
        for (int bands : {64, 7}) {
            long long covered = 0;
            double sample_area = 0.0;
            for (int band = 0; band < bands; ++band)
                covered += engine_shadow_band(mesh.data(), (int)mesh.size(), 0.0, 0.0, 64, band,
                                              bands, &sample_area);
            EXPECT_EQ(covered, 200) << "split " << k << ", " << bands << " bands";
        }
    }
}

long long covered_samples(const std::vector<Facet>& mesh, double yaw, double pitch, int R,
                          int bands, const EngineShadowClosure* closure) {
    long long covered = 0;
    double sample_area = 0.0;
    for (int band = 0; band < bands; ++band)
        covered += engine_shadow_band(mesh.data(), (int)mesh.size(), yaw, pitch, R, band, bands,
                                      &sample_area, closure);
    return covered;
}

TEST(EngineArea, ClosedSurfacesCoverTheSameSamplesWithTheFacetsFacingOneWay) {
    // The shadow of a closed surface is counted from its facets wound one
    // way in the raster's lattice only: the very same samples as from all
    // facets, on convex and concave bodies, bodies through one another,
    // edges shared by four facets, edge-on faces (the cube face-on and
    // along its diagonal planes), and in bands. A mesh with a facet turned
    // over or a hole is not closed: all of its facets are counted, except
    // the facets of the closed parts of a mesh that has them.
    std::vector<Facet> flipped = test_meshes::icosphere(2);
    for (int d = 0; d < 3; ++d) std::swap(flipped[17].vertex2[d], flipped[17].vertex3[d]);
    std::vector<Facet> holed = test_meshes::icosphere(2);
    holed.erase(holed.begin() + 17);
    auto joined = [](std::vector<Facet> a, const std::vector<Facet>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Facet> cube = test_meshes::cube();
    const std::vector<Facet> plate = {cube[0], cube[1]};
    struct Case {
        const char* name;
        std::vector<Facet> facets;
        bool closed;
        int closed_parts_facets;  // facets with a side of +1 or -1
    };
    const Case cases[] = {
        {"cube", cube, true, 12},
        {"box split into 768 triangles", split_by_midpoints(long_box(), 3), true, 768},
        {"sphere", test_meshes::icosphere(3), true, 1280},
        {"dimpled sphere", test_meshes::dimpled_sphere(3), true, 1280},
        {"satellite", test_meshes::satellite(), true, 36},
        {"two cubes through each other",
         joined(cube, test_meshes::transformed(cube, 1.0, 0.5, 0.4, 0.3)), true, 24},
        {"two cubes sharing an edge",
         joined(cube, test_meshes::transformed(cube, 1.0, 1.0, 1.0, 0.0)), true, 0},
        {"sphere with a facet turned over", flipped, false, 0},
        {"sphere with a hole", holed, false, 0},
        {"sphere and a plate", joined(test_meshes::icosphere(2, 0.5, 3.0), plate), false, 320},
    };
    const double angles[][2] = {{0.0, 0.0},  {0.3, -0.2}, {1.1, 0.7},
                                {-2.0, 1.2}, {M_PI / 4, 0.0}, {M_PI / 4, 0.6155}};
    for (const Case& c : cases) {
        std::vector<signed char> sides;
        bool closed = !c.closed;
        engine_facet_sides(c.facets.data(), (int)c.facets.size(), &sides, 1, &closed);
        EXPECT_EQ(closed, c.closed) << c.name;
        int sided = 0;
        for (signed char x : sides) sided += x != 0;
        EXPECT_EQ(sided, c.closed_parts_facets) << c.name;
        EngineShadowClosure closure;
        closure.whole = closed;
        closure.side = sides.data();
        for (const double* a : angles)
            for (int bands : {1, 5}) {
                const long long all = covered_samples(c.facets, a[0], a[1], 1024, bands, nullptr);
                EXPECT_GT(all, 100000) << c.name;
                EXPECT_EQ(covered_samples(c.facets, a[0], a[1], 1024, bands, &closure), all)
                    << c.name << ", yaw " << a[0] << ", pitch " << a[1] << ", " << bands
                    << " bands";
            }
    }
    // Where the mesh is not closed, counting the facets of one winding would
    // lose the samples seen through the hole or the turned facet.
    for (const std::vector<Facet>* open : {&flipped, &holed}) {
        EngineShadowClosure forced;
        forced.whole = true;
        bool differs = false;
        for (const double* a : angles)
            differs = differs || covered_samples(*open, a[0], a[1], 1024, 1, &forced) !=
                                     covered_samples(*open, a[0], a[1], 1024, 1, nullptr);
        EXPECT_TRUE(differs);
    }
}

TEST(EngineArea, AClosedSurfaceThroughSampleCentresCoversEachSampleOnce) {
    // The rectangle of 10 x 20 samples above, split into a fan about an inner
    // sample, and the same fan wound the other way: a closed surface of no
    // volume (the frame's collapsed facets close up too), edges and vertices
    // on sample centres, where the top-left rule alone decides. From the
    // facets of one winding: the same 200 samples, whole and in bands.
    using test_meshes::Vec3;
    const Vec3 nx = {1.0, 0.0, 0.0};
    auto p = [](double y, double z) { return Vec3{0.0, y, z}; };
    const Vec3 a = p(10.5, 10.5), b = p(20.5, 10.5), c = p(20.5, 30.5), d = p(10.5, 30.5);
    const Vec3 m = p(15.5, 20.5), e = p(20.5, 20.5), top = p(15.5, 10.5);
    const Vec3 fan[6][3] = {{a, top, m}, {top, b, m}, {b, e, m}, {e, c, m}, {c, d, m}, {d, a, m}};
    std::vector<Facet> mesh = {
        test_meshes::make_facet(nx, p(0, 0), p(64, 64), p(0, 0)),
        test_meshes::make_facet(nx, p(64, 0), p(0, 64), p(64, 0)),
    };
    for (const auto& t : fan) {
        mesh.push_back(test_meshes::make_facet(nx, t[0], t[1], t[2]));
        mesh.push_back(test_meshes::make_facet(nx, t[0], t[2], t[1]));
    }
    std::vector<signed char> sides;
    bool closed = false;
    engine_facet_sides(mesh.data(), (int)mesh.size(), &sides, 1, &closed);
    ASSERT_TRUE(closed);
    EngineShadowClosure closure;
    closure.whole = true;
    for (int bands : {1, 7, 64}) {
        EXPECT_EQ(covered_samples(mesh, 0.0, 0.0, 64, bands, nullptr), 200) << bands << " bands";
        EXPECT_EQ(covered_samples(mesh, 0.0, 0.0, 64, bands, &closure), 200) << bands << " bands";
    }
}

}  // namespace
