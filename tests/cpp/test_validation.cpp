// Validation of whole samples against closed-form free-molecular results.
//
// For a convex body no molecule that leaves the surface can strike it again,
// so the expected drag is the sum over facets of the one-sided flat-plate
// momentum fluxes of a drifting Maxwellian gas (incident pressure and shear,
// plus the pressure of diffuse re-emission at the wall temperature, or twice
// the incident normal flux for specular reflection). Summed over the facets
// of the mesh that gives the exact expectation for the faceted body; the
// classical sphere and flat-plate formulas give it for the ideal body. Each
// check states its tolerance as a multiple of the Monte Carlo standard error,
// estimated from independent samples, plus the faceting error where the
// ideal body is the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "test_support.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace {

const double kSqrtPi = std::sqrt(M_PI);

// Independent samples per case. The standard error of their mean is estimated
// from their spread with 7 degrees of freedom, for which |t| > 5 has a
// probability of 0.16%: five standard errors is the tolerance throughout.
constexpr int kSamples = 8;

std::string mesh_path(const char* name) {
    return std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + name;
}

// Speed ratio of the flow for one species.
double speed_ratio(double U, double Ta, double mass) {
    return U / std::sqrt(ZARN_TWO_KB * Ta / mass);
}

// One-sided flat-plate coefficients (normalised by 1/2 rho U^2) for a plate
// whose inward normal makes the angle theta with the flow, s = S cos(theta).
struct Plate {
    double pressure_incident;  // normal momentum flux of the arriving gas
    double shear_incident;     // tangential momentum flux, per sin(theta)
    double pressure_diffuse;   // re-emission at the wall, per sqrt(Tw/T)
};

Plate plate(double S, double s) {
    Plate p;
    double flux = std::exp(-s * s) + kSqrtPi * s * (1.0 + std::erf(s));
    p.pressure_incident =
        (s / kSqrtPi * std::exp(-s * s) + (0.5 + s * s) * (1.0 + std::erf(s))) / (S * S);
    p.shear_incident = flux / (S * kSqrtPi);
    p.pressure_diffuse = flux / (2.0 * S * S);
    return p;
}

// Exact expected drag coefficient of a convex faceted body, flow along +x,
// referred to `area`. specular: epsilon = 1; otherwise fully diffuse.
double faceted_cd(const std::vector<Facet>& facets, double S, double wall_ratio,
                  bool specular, double area) {
    double drag = 0.0;
    for (const Facet& f : facets) {
        double n_len = std::sqrt(f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] +
                                 f.normal[2] * f.normal[2]);
        double cos_t = -f.normal[0] / n_len;  // flow direction +x against outward normal
        double sin_t = std::sqrt(std::max(0.0, 1.0 - cos_t * cos_t));
        Plate p = plate(S, S * cos_t);
        double c;
        if (specular)
            c = 2.0 * p.pressure_incident * cos_t;
        else
            c = (p.pressure_incident + p.pressure_diffuse * wall_ratio) * cos_t +
                p.shear_incident * sin_t * sin_t;
        drag += c * f.area;
    }
    return drag / area;
}

// Classical sphere, referred to its cross-section.
double sphere_cd(double S, double wall_ratio, bool specular) {
    double S2 = S * S, S4 = S2 * S2;
    double cd = (2.0 * S2 + 1.0) / (kSqrtPi * S * S2) * std::exp(-S2) +
                (4.0 * S4 + 4.0 * S2 - 1.0) / (2.0 * S4) * std::erf(S);
    if (!specular) cd += 2.0 * kSqrtPi / (3.0 * S) * wall_ratio;
    return cd;
}

using test_support::read_mesh;

struct McResult {
    double mean, standard_error;
};

// Independent samples from distinct seeds: their mean and its standard error.
McResult run_samples(const std::string& mesh, const double* fractions, double eps, double U,
                     double Ts, double Ta, int count) {
    std::vector<double> cd((size_t)count);
#pragma omp parallel for schedule(dynamic)
    for (int k = 0; k < count; k++) {
        rk_generator g;
        rk_seed(1000u + (unsigned)k, &g);
        cd[(size_t)k] = testparticle(mesh.c_str(), fractions, 0, &g, U, 0.0, 0.0, Ts, Ta, eps, eps);
    }
    double mean = 0.0;
    for (double v : cd) mean += v;
    mean /= count;
    double var = 0.0;
    for (double v : cd) var += (v - mean) * (v - mean);
    var /= (count - 1);
    return {mean, std::sqrt(var / count)};
}

struct Case {
    const char* mesh;
    double U, Ts, Ta;
    bool specular;
};

class SphereValidation : public ::testing::TestWithParam<Case> {};

TEST_P(SphereValidation, MatchesFacetedAndIdealSphere) {
    const Case c = GetParam();
    const double oxygen[6] = {1, 0, 0, 0, 0, 0};
    const std::string path = mesh_path(c.mesh);
    std::vector<Facet> facets = read_mesh(path);
    double area = projected_area((int)facets.size(), facets.data(), c.U, 0.0, 0.0);
    double S = speed_ratio(c.U, c.Ta, ZARN_SPECIES_MASS[0]);
    double wall = std::sqrt(c.Ts / c.Ta);

    McResult mc = run_samples(path, oxygen, c.specular ? 1.0 : 0.0, c.U, c.Ts, c.Ta, kSamples);
    double faceted = faceted_cd(facets, S, wall, c.specular, area);
    double ideal = sphere_cd(S, wall, c.specular);
    double faceting_error = std::fabs(faceted - ideal);

    // Tolerance: five standard errors of the mean of the samples (plus a
    // floor of 1e-4 relative for the case of an improbably small spread).
    double tol_mc = 5.0 * mc.standard_error + 1e-4 * faceted;
    EXPECT_NEAR(mc.mean, faceted, tol_mc) << "S = " << S;
    // Against the ideal sphere the faceting error is added.
    EXPECT_NEAR(mc.mean, ideal, tol_mc + faceting_error) << "S = " << S;
    // The faceting of a 5,120-facet sphere moves the coefficient by well under 1%.
    EXPECT_LT(faceting_error, 0.01 * ideal);
    RecordProperty("cd_mc", std::to_string(mc.mean));
    RecordProperty("cd_faceted", std::to_string(faceted));
    RecordProperty("cd_sphere", std::to_string(ideal));
    std::printf("sphere S=%.3f %s: MC %.6f +- %.6f, faceted %.6f, sphere %.6f\n", S,
                c.specular ? "specular" : "diffuse", mc.mean, mc.standard_error, faceted, ideal);
}

INSTANTIATE_TEST_SUITE_P(
    Sphere, SphereValidation,
    ::testing::Values(Case{"sphere.stl", 7500.0, 300.0, 1000.0, false},
                      Case{"sphere.stl", 7500.0, 300.0, 1000.0, true},
                      Case{"sphere.stl", 1500.0, 500.0, 1000.0, false}));

// A cube with the flow normal to one face: front and rear plate pressures and
// the shear on the four side faces.
TEST(CubeValidation, FaceOnFlatPlateSum) {
    const double oxygen[6] = {1, 0, 0, 0, 0, 0};
    const std::string path = mesh_path("cube.stl");
    std::vector<Facet> facets = read_mesh(path);
    for (bool specular : {false, true}) {
        const double U = 7500.0, Ts = 300.0, Ta = 1000.0;
        double S = speed_ratio(U, Ta, ZARN_SPECIES_MASS[0]);
        double wall = std::sqrt(Ts / Ta);
        double area = projected_area((int)facets.size(), facets.data(), U, 0.0, 0.0);
        Plate front = plate(S, S), rear = plate(S, -S), side = plate(S, 0.0);
        double face = 1.0;  // face area of the unit cube
        double sum;
        if (specular)
            sum = 2.0 * (front.pressure_incident - rear.pressure_incident) * face;
        else
            sum = (front.pressure_incident + front.pressure_diffuse * wall -
                   rear.pressure_incident - rear.pressure_diffuse * wall) * face +
                  4.0 * side.shear_incident * face;
        // The raster area of the face-on cube is the face less the samples on
        // the diagonal shared by its two triangles; the code refers to it.
        double closed = sum / area;
        McResult mc = run_samples(path, oxygen, specular ? 1.0 : 0.0, U, Ts, Ta, kSamples);
        EXPECT_NEAR(mc.mean, closed, 5.0 * mc.standard_error + 1e-4 * closed)
            << (specular ? "specular" : "diffuse");
        std::printf("cube S=%.3f %s: MC %.6f +- %.6f, plate sum %.6f (area %.9f)\n", S,
                    specular ? "specular" : "diffuse", mc.mean, mc.standard_error, closed, area);
    }
}

// A gas mixture: the coefficient is the mass-density-weighted mean of the
// single-species coefficients, each given by its own speed ratio.
TEST(MixtureValidation, DensityWeightedMeanOfSpecies) {
    const std::string path = mesh_path("sphere.stl");
    std::vector<Facet> facets = read_mesh(path);
    const double U = 7500.0, Ts = 300.0, Ta = 900.0;
    const double fractions[6] = {0.6, 0.02, 0.01, 0.27, 0.09, 0.01};
    double area = projected_area((int)facets.size(), facets.data(), U, 0.0, 0.0);
    double wall = std::sqrt(Ts / Ta);
    double rho = 0.0, weighted = 0.0;
    for (int s = 0; s < 6; s++) {
        double S = speed_ratio(U, Ta, ZARN_SPECIES_MASS[s]);
        double w = fractions[s] * ZARN_SPECIES_MASS[s];
        rho += w;
        weighted += w * faceted_cd(facets, S, wall, false, area);
    }
    double expected = weighted / rho;
    McResult mc = run_samples(path, fractions, 0.0, U, Ts, Ta, kSamples);
    EXPECT_NEAR(mc.mean, expected, 5.0 * mc.standard_error + 1e-4 * expected);
    std::printf("mixture: MC %.6f +- %.6f, weighted faceted %.6f\n", mc.mean, mc.standard_error,
                expected);
}

}  // namespace
