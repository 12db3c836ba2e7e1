// Births on the convex hull against the closed forms of a drifting
// Maxwellian gas: the inflow through the hull (effusion at rest, the
// molecules striking a sphere, facet sums of a convex body), the shares of
// the drawn facets and species, the velocity moments on a facet facing,
// oblique to, across and away from the flow, and the hit of every birth on
// a convex body. Tolerances of sampled figures are a few standard errors of
// the sample itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "freestream.h"
#include "grid.h"
#include "grid_walk.h"
#include "gsi.h"
#include "hull.h"
#include "hull_births.h"
#include "hull_predicates.h"
#include "rand_draws.h"
#include "test_meshes.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kSqrtPi = 1.7724538509055159;
const double kTwoK = 2.7613e-23;  // J/K, twice the Boltzmann constant
const double kDensity = 7.5e14;   // 1/m^3

const double kFractions[6] = {0.6, 0.05, 0.1, 0.2, 0.04, 0.01};

rk_generator seeded(uint64_t seed) {
    rk_generator g;
    rk_seed(seed, &g);
    return g;
}

double thermal_speed(double Ta, double mass) { return std::sqrt(Ta * kTwoK / mass); }

// One-sided flux per unit area and number density of a drifting Maxwellian
// with speed ratio S along the inward normal: c / (2 sqrt(pi)) (exp(-S^2) +
// sqrt(pi) S (1 + erf S)).
double one_sided_flux(double c, double S) {
    return c / (2.0 * kSqrtPi) * (std::exp(-S * S) + kSqrtPi * S * std::erfc(-S));
}

// exp(x^2) erfc(x), accurate for large x by its continued fraction
// erfcx(x) = (1/sqrt(pi)) / (x + (1/2) / (x + 1 / (x + (3/2) / (x + ...)))).
long double erfcx(long double x) {
    if (x < 2.0L) return std::exp(x * x) * std::erfc(x);
    long double f = x;
    for (int k = 200; k >= 1; --k) f = x + (k / 2.0L) / f;
    return 1.0L / (1.7724538509055160273L * f);
}

// Moments of the normal speed ratio of molecules entering through a plane:
// density proportional to w exp(-(w - S)^2) on w >= 0. With
// I_k = int_0^inf w^k exp(-(w - S)^2) dw: I_0 = sqrt(pi)/2 erfc(-S),
// I_1 = exp(-S^2)/2 + S I_0, I_k = S I_{k-1} + (k-1)/2 I_{k-2}; all scaled
// by exp(S^2) here so that they stay finite.
void normal_moments(double S, double* mean, double* mean_square) {
    const long double s = S;
    const long double J0 = 0.88622692545275801365L * erfcx(-s);
    const long double J1 = 0.5L + s * J0;
    const long double J2 = s * J1 + J0 / 2.0L;
    const long double J3 = s * J2 + J1;
    *mean = (double)(J2 / J1);
    *mean_square = (double)(J3 / J1);
}

TEST(HullBirthsClosedForms, ScaledComplementaryErrorFunction) {
    // The two branches of the helper agree where both are accurate, and
    // the moments have their known limits: S = 0 gives the Rayleigh
    // density 2 w exp(-w^2) (mean sqrt(pi)/2, mean square 1).
    for (double x : {2.0, 2.5, 3.0, 4.0})
        EXPECT_NEAR((double)erfcx(x), std::exp(x * x) * std::erfc(x), 1e-13);
    double m, m2;
    normal_moments(0.0, &m, &m2);
    EXPECT_NEAR(m, kSqrtPi / 2.0, 1e-15);
    EXPECT_NEAR(m2, 1.0, 1e-15);
    // Far into the flow the speed is the drift: mean S + 1/(2S) + ...
    normal_moments(30.0, &m, &m2);
    EXPECT_NEAR(m, 30.0 + 1.0 / 60.0, 1e-4);
    // Far against it the entering molecules are the slow ones: mean about
    // 1 / |S| (the density there is nearly w exp(-2 |S| w)).
    normal_moments(-30.0, &m, &m2);
    EXPECT_NEAR(m, 1.0 / 30.0, 1e-4);
}

// The six species at Ta with the given bulk velocity, on a surface that
// lives as long as the test.
HullBirths births_on(const HullSurface& surface, const double* U, double Ta,
                     const double* fractions = kFractions) {
    return build_hull_births(&surface, U, Ta, ZARN_SPECIES_MASS, fractions, 6, kDensity);
}

// An axis-aligned box whose faces are each split into n x n squares of two
// triangles: the hull triangulates the faces its own way.
std::vector<Facet> split_box(double L, int n) {
    // The corners of the squares on each face, joined into triangles with
    // the face's outward normal.
    std::vector<Facet> out;
    typedef test_meshes::Vec3 V;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            auto at = [&](int i, int j) {
                double p[3];
                p[axis] = side * L;
                p[u] = i * L / n;
                p[v] = j * L / n;
                return V{p[0], p[1], p[2]};
            };
            V normal = {0, 0, 0};
            (axis == 0 ? normal.x : axis == 1 ? normal.y : normal.z) = side ? 1.0 : -1.0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    V a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                    // u x v = axis: counter-clockwise from outside on the high side.
                    if (!side) std::swap(b, d);
                    out.push_back(test_meshes::make_facet(normal, a, b, c));
                    out.push_back(test_meshes::make_facet(normal, a, c, d));
                }
        }
    return out;
}

void flow(double U, double yaw, double pitch, double* out) {
    out[0] = U * std::cos(yaw) * std::cos(pitch);
    out[1] = U * std::sin(yaw) * std::cos(pitch);
    out[2] = U * std::sin(pitch);
}

TEST(HullBirthsInflow, GasAtRestEffusesThroughTheWholeHull) {
    const std::vector<Facet> mesh = test_meshes::satellite();
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    const double U[3] = {0.0, 0.0, 0.0};
    const HullBirths t = births_on(surface, U, 800.0);
    ASSERT_TRUE(t.usable) << t.message;
    double want = 0.0;
    for (int s = 0; s < 6; ++s)
        want += kFractions[s] * kDensity * thermal_speed(800.0, ZARN_SPECIES_MASS[s]) /
                (2.0 * kSqrtPi);
    want *= hull.area;
    EXPECT_NEAR(t.total_flux, want, 1e-12 * want);
    EXPECT_NEAR(t.total_flux_per_density, want / kDensity, 1e-12 * want / kDensity);
}

// On a convex body the hull is the body: the inflow through the hull is the
// closed-form sum over the body's faces, however either is triangulated.
TEST(HullBirthsInflow, ConvexBodyEqualsTheSumOverItsFaces) {
    const std::vector<Facet> mesh = split_box(2.0, 4);
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    ASSERT_TRUE(hull.solid);
    EXPECT_EQ(hull.num_vertices, 8);  // the split points lie in the faces
    for (double yaw : {0.0, 0.5, 2.0})
        for (double pitch : {0.0, 0.3, -1.1})
            for (double speed : {0.0, 300.0, 7500.0}) {
                double U[3];
                flow(speed, yaw, pitch, U);
                const HullBirths t = births_on(surface, U, 1000.0);
                ASSERT_TRUE(t.usable);
                double want = 0.0;
                for (int axis = 0; axis < 3; ++axis)
                    for (double inward : {1.0, -1.0})
                        for (int s = 0; s < 6; ++s) {
                            const double c = thermal_speed(1000.0, ZARN_SPECIES_MASS[s]);
                            want += kFractions[s] * kDensity * 4.0 *
                                    one_sided_flux(c, inward * U[axis] / c);
                        }
                EXPECT_NEAR(t.total_flux, want, 1e-12 * want)
                    << yaw << " " << pitch << " " << speed;
            }
}

// Molecules striking a sphere of radius R per second: n pi R^2 c
// (exp(-S^2)/sqrt(pi) + (S + 1/(2S)) erf S), S = U / c. The faceted sphere
// is inscribed; its inflow falls short by about its area deficit.
TEST(HullBirthsInflow, SphereAgainstTheStrikingRate) {
    const double R = 1.5;
    const std::vector<Facet> mesh = test_meshes::icosphere(4, R, 0.2, 0.1, -0.3);
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    const double deficit = 1.0 - hull.area / (4.0 * kPi * R * R);
    ASSERT_GT(deficit, 0.0);
    const double fractions[6] = {1, 0, 0, 0, 0, 0};
    const double c = thermal_speed(900.0, ZARN_SPECIES_MASS[0]);
    for (double S : {0.1, 1.0, 10.0}) {
        double U[3];
        flow(S * c, 0.7, 0.4, U);
        const HullBirths t = births_on(surface, U, 900.0, fractions);
        const double want = kDensity * kPi * R * R * c *
                            (std::exp(-S * S) / kSqrtPi + (S + 1.0 / (2.0 * S)) * std::erf(S));
        EXPECT_LT(t.total_flux, want) << S;
        EXPECT_GT(t.total_flux, want * (1.0 - 2.0 * deficit)) << S;
    }
}

TEST(HullBirthsInflow, NothingToDrawIsReported) {
    const std::vector<Facet> mesh = test_meshes::cube();
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    const double U[3] = {7000.0, 0.0, 0.0};
    const double none[6] = {0, 0, 0, 0, 0, 0};
    const HullBirths empty = births_on(surface, U, 1000.0, none);
    EXPECT_FALSE(empty.usable);
    EXPECT_NE(empty.message.find("no molecules"), std::string::npos) << empty.message;
    const HullBirths cold = births_on(surface, U, 0.0);
    EXPECT_FALSE(cold.usable);
    // A flat mesh: the hull's reason is passed on.
    const std::vector<Facet> panel(mesh.begin(), mesh.begin() + 2);
    const ConvexHull flat = build_mesh_hull(panel.data(), (int)panel.size());
    const HullSurface flat_surface = build_hull_surface(flat);
    EXPECT_FALSE(flat_surface.solid);
    const HullBirths none_on_flat = births_on(flat_surface, U, 1000.0);
    EXPECT_FALSE(none_on_flat.usable);
    EXPECT_NE(none_on_flat.message.find("one plane"), std::string::npos)
        << none_on_flat.message;
}

// Facets and species drawn in proportion to their inflow (the closed form
// per facet, and a chi-square of the draws over the pairs) at speed ratios
// 0.1, 1 and 10, each birth starting outside the hull on a line of flight
// into it through a point of its facet, and the same seed giving the same
// births.
TEST(HullBirthsDraws, SharesAndStartPoints) {
    const std::vector<Facet> mesh = test_meshes::satellite();
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    const double c_O = thermal_speed(1000.0, ZARN_SPECIES_MASS[0]);
    for (double ratio : {0.1, 1.0, 10.0}) {
        SCOPED_TRACE("speed ratio of O " + std::to_string(ratio));
        double U[3];
        flow(ratio * c_O, 0.4, 0.25, U);
        const HullBirths t = births_on(surface, U, 1000.0);
        ASSERT_TRUE(t.usable);
        const int pairs = (int)t.cumulative.size();
        // Each pair's inflow is the closed form for its facet's orientation
        // (the satellite's hull has facets facing, across and away from the flow).
        for (int k = 0; k < pairs; ++k) {
            const HullFacet& F = hull.facets[(size_t)(k / 6)];
            const int s = k % 6;
            const double c = thermal_speed(1000.0, ZARN_SPECIES_MASS[s]);
            const double S =
                -(U[0] * F.normal[0] + U[1] * F.normal[1] + U[2] * F.normal[2]) / c;
            const double want = kFractions[s] * kDensity * F.area * one_sided_flux(c, S);
            EXPECT_NEAR(hull_pair_inflow(&t, k), want, 1e-12 * t.total_flux) << "pair " << k;
        }
        std::vector<long> count((size_t)pairs, 0);
        rk_generator g = seeded(2024), h = seeded(2024);
        const int N = 200000;
        for (int n = 0; n < N; ++n) {
            Particle p, q;
            int s, f, s2;
            draw_hull_birth(&t, &g, &p, &s, &f);
            draw_hull_birth(&t, &h, &q, &s2, nullptr);
            ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0);
            ASSERT_EQ(s, s2);
            ++count[(size_t)(6 * f + s)];
            if (n % 50 == 0) {
                const HullFacet& F = hull.facets[(size_t)f];
                const double start[3] = {p.x, p.y, p.z}, v[3] = {p.vx, p.vy, p.vz};
                ASSERT_EQ(orient3d_sign(F.vertex[0], F.vertex[1], F.vertex[2], start), -1);
                const double vn =
                    -(v[0] * F.normal[0] + v[1] * F.normal[1] + v[2] * F.normal[2]);
                ASSERT_GT(vn, 0.0);
                // Where the line crosses the facet's plane: inside the triangle.
                const double height = (start[0] - F.vertex[0][0]) * F.normal[0] +
                                      (start[1] - F.vertex[0][1]) * F.normal[1] +
                                      (start[2] - F.vertex[0][2]) * F.normal[2];
                EXPECT_GE(height, 0.9 * surface.standoff);
                const double time = height / vn;
                double x[3];
                for (int c = 0; c < 3; ++c) x[c] = start[c] + time * v[c];
                double e1[3], e2[3], w[3];
                for (int c = 0; c < 3; ++c) {
                    e1[c] = F.vertex[1][c] - F.vertex[0][c];
                    e2[c] = F.vertex[2][c] - F.vertex[0][c];
                    w[c] = x[c] - F.vertex[0][c];
                }
                const double a11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
                const double a12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
                const double a22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
                const double b1 = w[0] * e1[0] + w[1] * e1[1] + w[2] * e1[2];
                const double b2 = w[0] * e2[0] + w[1] * e2[1] + w[2] * e2[2];
                const double det = a11 * a22 - a12 * a12;
                const double r = (a22 * b1 - a12 * b2) / det, q2 = (a11 * b2 - a12 * b1) / det;
                EXPECT_GE(r, -1e-9);
                EXPECT_GE(q2, -1e-9);
                EXPECT_LE(r + q2, 1.0 + 1e-9);
            }
        }
        double chi2 = 0.0;
        int df = -1;
        double rest_expected = 0.0;
        long rest_count = 0;
        for (int k = 0; k < pairs; ++k) {
            const double expected = N * hull_pair_inflow(&t, k) / t.total_flux;
            if (expected == 0.0) {
                EXPECT_EQ(count[(size_t)k], 0) << "a pair without inflow was drawn";
                continue;
            }
            if (expected < 10.0) {
                rest_expected += expected, rest_count += count[(size_t)k];
                continue;
            }
            chi2 += (count[(size_t)k] - expected) * (count[(size_t)k] - expected) / expected;
            ++df;
        }
        if (rest_expected > 0.0) {
            chi2 += (rest_count - rest_expected) * (rest_count - rest_expected) / rest_expected;
            ++df;
        }
        ASSERT_GT(df, 20);
        // Five standard deviations of the chi-square distribution above its mean.
        EXPECT_LT(chi2, df + 5.0 * std::sqrt(2.0 * df)) << "df " << df;
    }
}

// At rest every birth takes six draws: pair, two for the point, the angle,
// the normal speed without drift and the radius.
TEST(HullBirthsDraws, DrawsPerBirthWithoutDrift) {
    const std::vector<Facet> mesh = test_meshes::cube();
    const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
    const HullSurface surface = build_hull_surface(hull);
    const double U[3] = {0.0, 0.0, 0.0};
    const HullBirths t = births_on(surface, U, 300.0);
    rk_generator g = seeded(5), h = seeded(5);
    for (int n = 0; n < 1000; ++n) {
        Particle p;
        int s;
        draw_hull_birth(&t, &g, &p, &s, nullptr);
        for (int d = 0; d < 6; ++d) runi(&h);
        ASSERT_EQ(g.position, h.position);
        ASSERT_EQ(std::memcmp(g.words, h.words, sizeof g.words), 0);
    }
}

// The engine's contract on a convex body: a flight from the start point
// meets the body at a positive time, on the face the birth facet lies in;
// also for a millimetre body 1e8 units from the origin, where one unit in
// the last place of a coordinate is a 1.5e-5 part of the body.
TEST(HullBirthsDraws, EveryBirthOnAConvexBodyHitsIt) {
    const std::vector<Facet> near = split_box(1.0, 3);
    const std::vector<Facet> far = test_meshes::transformed(near, 1e-3, 1e8, -2e8, 5e7);
    for (const std::vector<Facet>* m : {&near, &far}) {
        const std::vector<Facet>& mesh = *m;
        const ConvexHull hull = build_mesh_hull(mesh.data(), (int)mesh.size());
        const HullSurface surface = build_hull_surface(hull);
        ASSERT_TRUE(surface.solid);
        double U[3];
        flow(7500.0, 0.3, -0.2, U);
        const HullBirths t = births_on(surface, U, 1000.0);
        std::vector<int> all(mesh.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = (int)i;
        rk_generator g = seeded(77);
        for (int n = 0; n < 20000; ++n) {
            Particle p;
            int s, f, hit;
            draw_hull_birth(&t, &g, &p, &s, &f);
            pf_intercept(&hit, mesh.data(), &p, 0, (int)mesh.size(), all.data(),
                         (int)all.size());
            ASSERT_GE(hit, 0) << "birth " << n << " missed the body";
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(mesh[(size_t)hit].normal[c], hull.facets[(size_t)f].normal[c]);
        }
    }
}

// Molecules strike the body at one rate whatever surface they are born on:
// the inflow times the fraction of first flights that hit is the same for
// births on the domain box and on the hull, for a convex body (where every
// hull birth hits) and for the satellite, whose panels leave most of the
// hull's inside empty.
TEST(HullBirthsDraws, StrikingRateAgreesWithBirthsOnTheBox) {
    struct Case {
        const char* name;
        std::vector<Facet> mesh;
    };
    const Case cases[] = {{"cube", test_meshes::cube()},
                          {"satellite", test_meshes::satellite()}};
    for (const Case& k : cases) {
        const std::vector<Facet>& mesh = k.mesh;
        const int nf = (int)mesh.size();
        std::vector<int> all((size_t)nf);
        for (int i = 0; i < nf; ++i) all[(size_t)i] = i;
        FreeStream fs;
        freestream_flow(&fs, 7500.0, 0.35, 0.15, kFractions);
        DomainBox b;
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, nf, mesh.data());
        freestream_face_areas(&fs, &b);
        freestream_fluxes(&fs, 1000.0, kFractions);
        const ConvexHull hull = build_mesh_hull(mesh.data(), nf);
        const HullSurface surface = build_hull_surface(hull);
        const HullBirths t = births_on(surface, fs.bulk_velocity, 1000.0);
        ASSERT_TRUE(t.usable);

        const int N = 200000;
        rk_generator g = seeded(31);
        long box_hits = 0, hull_hits = 0;
        int face = 0;
        for (int n = 0; n < N; ++n) {
            Particle p[1];
            int s, hit;
            entry_draw(fs.inflow_table, &g, &face, &s);
            pposition(p, 0, face, &g, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
            pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, p,
                      0, s, &g);
            pf_intercept(&hit, mesh.data(), p, 0, nf, all.data(), nf);
            box_hits += hit >= 0;
            draw_hull_birth(&t, &g, p, &s, nullptr);
            pf_intercept(&hit, mesh.data(), p, 0, nf, all.data(), nf);
            hull_hits += hit >= 0;
        }
        const double pb = (double)box_hits / N, ph = (double)hull_hits / N;
        const double rate_box = fs.total_flux * pb, rate_hull = t.total_flux * ph;
        const double se = std::sqrt(fs.total_flux * fs.total_flux * pb * (1 - pb) / N +
                                    t.total_flux * t.total_flux * ph * (1 - ph) / N);
        EXPECT_NEAR(rate_hull, rate_box, 5.0 * se) << k.name;
        EXPECT_GT(ph, pb) << k.name;
        if (std::string(k.name) == "cube") {
            EXPECT_EQ(hull_hits, N);
        }
    }
}

// Momentum given to the body per second by one test particle's whole
// history (births weighted by the surface's total inflow), flights found by
// testing every facet: the estimate of the force is the mean over particles
// and its error the standard deviation over the square root of their count.
struct ForceEstimate {
    double mean[3] = {0, 0, 0};
    double se[3] = {0, 0, 0};
    double variance[3] = {0, 0, 0};  // per particle
    double drag_variance = 0.0;      // per particle, of the part along the flow
};

template <class Birth>
ForceEstimate force_from(const std::vector<Facet>& mesh, double total_flux, Birth birth,
                         int model, double p1, double p2, double Ts, const double* flow_dir,
                         rk_generator* g, int N) {
    const int nf = (int)mesh.size();
    std::vector<int> all((size_t)nf);
    std::vector<FacetFrame> frames((size_t)nf);
    for (int i = 0; i < nf; ++i) {
        all[(size_t)i] = i;
        facet_frame(&mesh[(size_t)i], &frames[(size_t)i]);
    }
    double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0}, drag = 0, drag2 = 0;
    for (int n = 0; n < N; ++n) {
        Particle p;
        int s;
        birth(&p, &s);
        const double mass = ZARN_SPECIES_MASS[s];
        const double cw = thermal_speed(Ts, mass);
        double x[3] = {0, 0, 0};
        for (int flights = 0; flights < 1000; ++flights) {
            int hit;
            pf_intercept(&hit, mesh.data(), &p, 0, nf, all.data(), nf);
            if (hit < 0) break;
            double out[3];
            gsi_framed(&p.vx, mesh[(size_t)hit].normal, &frames[(size_t)hit], out, model, cw,
                       p1, p1, p1, p2, g);
            x[0] += (p.vx - out[0]) * mass * total_flux;
            x[1] += (p.vy - out[1]) * mass * total_flux;
            x[2] += (p.vz - out[2]) * mass * total_flux;
            p.vx = out[0], p.vy = out[1], p.vz = out[2];
        }
        for (int c = 0; c < 3; ++c) sum[c] += x[c], sum2[c] += x[c] * x[c];
        const double d = x[0] * flow_dir[0] + x[1] * flow_dir[1] + x[2] * flow_dir[2];
        drag += d, drag2 += d * d;
    }
    ForceEstimate e;
    for (int c = 0; c < 3; ++c) {
        e.mean[c] = sum[c] / N;
        e.variance[c] = sum2[c] / N - e.mean[c] * e.mean[c];
        e.se[c] = std::sqrt(e.variance[c] / N);
    }
    e.drag_variance = drag2 / N - (drag / N) * (drag / N);
    return e;
}

// The expected force does not depend on where particles are born: births on
// the hull and on the domain box agree within their joint standard error on
// a convex body, an open box and the satellite, for the three models, and
// the hull's error per particle is the smaller.
TEST(HullBirthsForce, AgreesWithBirthsOnTheBox) {
    struct Case {
        const char* name;
        std::vector<Facet> mesh;
        double yaw, pitch;
    };
    // An open box: the unit cube without its x = 0 face, the cavity facing
    // the flow.
    std::vector<Facet> open_box;
    for (const Facet& f : test_meshes::cube())
        if (f.normal[0] != -1.0) open_box.push_back(f);
    const Case bodies[] = {{"cube", test_meshes::cube(), 0.5, 0.3},
                           {"satellite", test_meshes::satellite(), 0.2, -0.4},
                           {"open box", open_box, 0.3, 0.2}};
    struct Model {
        int code;
        double p1, p2;
    };
    // Diffuse with full accommodation, Maxwell half specular, CLL.
    const Model models[] = {{ZARN_MODEL_DRIA, 1.0, 1.0},
                            {ZARN_MODEL_MAXWELL, 0.5, 0.5},
                            {ZARN_MODEL_CLL, 0.8, 0.6}};
    const int N = 60000;
    for (const Case& k : bodies)
        for (const Model& m : models) {
            const int nf = (int)k.mesh.size();
            FreeStream fs;
            freestream_flow(&fs, 7500.0, k.yaw, k.pitch, kFractions);
            DomainBox b;
            domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, nf,
                            k.mesh.data());
            freestream_face_areas(&fs, &b);
            freestream_fluxes(&fs, 1000.0, kFractions);
            const ConvexHull hull = build_mesh_hull(k.mesh.data(), nf);
            const HullSurface surface = build_hull_surface(hull);
            const HullBirths t = births_on(surface, fs.bulk_velocity, 1000.0);
            rk_generator g = seeded(4242);
            int face = 0;
            auto box_birth = [&](Particle* p, int* s) {
                entry_draw(fs.inflow_table, &g, &face, s);
                pposition(p, 0, face, &g, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
                pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed,
                          face, p, 0, *s, &g);
            };
            auto hull_birth = [&](Particle* p, int* s) {
                draw_hull_birth(&t, &g, p, s, nullptr);
            };
            const double u[3] = {std::cos(k.yaw) * std::cos(k.pitch),
                                 std::sin(k.yaw) * std::cos(k.pitch), std::sin(k.pitch)};
            const ForceEstimate box = force_from(k.mesh, fs.total_flux, box_birth, m.code, m.p1,
                                                 m.p2, 300.0, u, &g, N);
            const ForceEstimate onhull = force_from(k.mesh, t.total_flux, hull_birth, m.code,
                                                    m.p1, m.p2, 300.0, u, &g, N);
            for (int c = 0; c < 3; ++c) {
                const double joint =
                    std::sqrt(box.se[c] * box.se[c] + onhull.se[c] * onhull.se[c]);
                EXPECT_NEAR(onhull.mean[c], box.mean[c], 5.0 * joint)
                    << k.name << " model " << m.code << " axis " << c;
            }
            // Along the flow: fewer wasted births, a smaller error.
            EXPECT_LT(onhull.drag_variance, box.drag_variance) << k.name << " model " << m.code;
        }
}

// Velocity moments on one facet against the half-range drifting Maxwellian:
// mean and mean square of the normal speed ratio, and the tangential means
// (the bulk velocity's tangential part) and variances (c^2 / 2), with no
// correlation between the normal and tangential parts.
TEST(HullBirthsDraws, VelocityMomentsOnAFacet) {
    // A tetrahedron with no face along an axis.
    const double corners[12] = {0.1, 0.2, 0.05, 1.3, 0.4, -0.2, 0.3, 1.1, 0.35, 0.45, 0.5, 1.2};
    const ConvexHull hull = build_convex_hull(corners, 4);
    const HullSurface surface = build_hull_surface(hull);
    ASSERT_TRUE(hull.solid);
    const HullFacet& F = hull.facets[0];
    const double n[3] = {-F.normal[0], -F.normal[1], -F.normal[2]};  // inward
    // Test tangents of our own: any orthonormal pair across n.
    double t1[3] = {1.0 - n[0] * n[0], -n[0] * n[1], -n[0] * n[2]};
    const double l1 = std::sqrt(t1[0] * t1[0] + t1[1] * t1[1] + t1[2] * t1[2]);
    for (double& x : t1) x /= l1;
    const double t2[3] = {n[1] * t1[2] - n[2] * t1[1], n[2] * t1[0] - n[0] * t1[2],
                          n[0] * t1[1] - n[1] * t1[0]};

    const double Ta = 1000.0;
    const int species = 1;  // O2
    const double c = thermal_speed(Ta, ZARN_SPECIES_MASS[species]);
    struct Case {
        const char* orientation;
        double angle;  // between the bulk velocity and the inward normal, rad
    };
    const Case cases[] = {
        {"facing", 0.0}, {"oblique", kPi / 3.0}, {"across", kPi / 2.0}, {"away", kPi}};
    const int N = 200000;
    for (const Case& k : cases)
        for (double ratio : {0.1, 1.0, 10.0}) {
            // Bulk velocity at the angle from n, turned towards t1 and t2.
            const double sa = std::sin(k.angle), ca = std::cos(k.angle);
            double U[3];
            for (int i = 0; i < 3; ++i)
                U[i] = ratio * c * (ca * n[i] + sa * (0.6 * t1[i] + 0.8 * t2[i]));
            const HullBirths t = births_on(surface, U, Ta);
            ASSERT_TRUE(t.usable);
            const double S = ratio * (k.angle == kPi / 2.0 ? 0.0 : ca);
            double want_w, want_w2;
            normal_moments(S, &want_w, &want_w2);
            const double ut1 = ratio * c * sa * 0.6, ut2 = ratio * c * sa * 0.8;

            rk_generator g = seeded(1000 + (uint64_t)(ratio * 10) + (uint64_t)(k.angle * 100));
            double sw = 0, sw2 = 0, sw4 = 0, s1 = 0, s11 = 0, s2 = 0, s22 = 0, s1w = 0;
            for (int m = 0; m < N; ++m) {
                double v[3];
                draw_facet_velocity(&t, 0, species, &g, v);
                const double w = (v[0] * n[0] + v[1] * n[1] + v[2] * n[2]) / c;
                const double x1 = (v[0] * t1[0] + v[1] * t1[1] + v[2] * t1[2]) - ut1;
                const double x2 = (v[0] * t2[0] + v[1] * t2[1] + v[2] * t2[2]) - ut2;
                ASSERT_GE(w, 0.0);
                sw += w, sw2 += w * w, sw4 += w * w * w * w;
                s1 += x1, s11 += x1 * x1, s2 += x2, s22 += x2 * x2, s1w += x1 * w;
            }
            const double mw = sw / N, mw2 = sw2 / N;
            const double se_w = std::sqrt((mw2 - mw * mw) / N);
            const double se_w2 = std::sqrt((sw4 / N - mw2 * mw2) / N);
            const double var_t = c * c / 2.0;
            const double se_mean_t = std::sqrt(var_t / N);
            // The variance of a normal sample of size N: 2 sigma^4 / N.
            const double se_var_t = var_t * std::sqrt(2.0 / N);
            const std::string label =
                std::string(k.orientation) + " S/ratio " + std::to_string(ratio);
            EXPECT_NEAR(mw, want_w, 5.0 * se_w) << label;
            EXPECT_NEAR(mw2, want_w2, 5.0 * se_w2) << label;
            EXPECT_NEAR(s1 / N, 0.0, 5.0 * se_mean_t) << label;
            EXPECT_NEAR(s2 / N, 0.0, 5.0 * se_mean_t) << label;
            EXPECT_NEAR(s11 / N, var_t, 5.0 * se_var_t) << label;
            EXPECT_NEAR(s22 / N, var_t, 5.0 * se_var_t) << label;
            EXPECT_NEAR(s1w / N - (s1 / N) * mw, 0.0,
                        5.0 * std::sqrt(var_t * (mw2 - mw * mw) / N))
                << label;
        }
}

}  // namespace
