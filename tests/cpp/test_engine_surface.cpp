// Surface maps of the second engine against the flat-plate closed forms.
//
// On a convex body every facet sees the undisturbed free stream and no
// re-emitted molecule comes back, so each facet's pressure, shear and
// energy flux are those of a one-sided flat plate in a drifting Maxwellian
// gas at the facet's incidence (Schaaf and Chambre): incident fluxes of
// number, normal and tangential momentum and kinetic energy, plus, for
// diffuse re-emission at the wall temperature Ts, the normal momentum
// flux of a half-range Maxwellian at Ts (sqrt(pi)/2 c_w a molecule) and its
// energy flux (2 k Ts a molecule); specular reflection doubles the incident
// normal momentum and gives no shear and no energy. In a cavity molecules
// re-emitted by one face reach another, so the cavity's floor gets more
// than the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "constants.h"
#include "engine.h"
#include "engine_surface.h"
#include "test_meshes.h"

namespace {

using test_meshes::Vec3;
const double kSqrtPi = std::sqrt(M_PI);
constexpr int kOxygen = 0;

struct Flow {
    double U, Ts, Ta, yaw, pitch;
    double epsilon;  // fraction of specular reflection
};

// The closed-form values of one facet with outward unit normal n.
struct PlateValues {
    double cp, cf[3], ch, flux;
};

PlateValues flat_plate(const double* n, const Flow& flow) {
    double u[3], s_axis[3], l_axis[3];
    engine_wind_axes(flow.yaw, flow.pitch, u, s_axis, l_axis);
    const double m = kEngineSpeciesMass[kOxygen];
    const double c = std::sqrt(ZARN_TWO_KB * flow.Ta / m);  // most probable speed
    const double c_wall = std::sqrt(ZARN_TWO_KB * flow.Ts / m);
    const double S = flow.U / c;
    const double gamma = -(u[0] * n[0] + u[1] * n[1] + u[2] * n[2]);
    const double s = S * gamma;
    const double e = flow.epsilon;
    const double ex = std::exp(-s * s), er = 1.0 + std::erf(s);
    const double F = ex + kSqrtPi * s * er;  // number flux over n c / (2 sqrt(pi))
    const double p_in = (s / kSqrtPi * ex + (0.5 + s * s) * er) / (S * S);
    const double shear = F / (S * kSqrtPi);
    const double p_diffuse = F * (c_wall / c) / (2.0 * S * S);
    PlateValues v;
    v.cp = p_in + e * p_in + (1.0 - e) * p_diffuse;
    for (int d = 0; d < 3; ++d) v.cf[d] = (1.0 - e) * shear * (u[d] + gamma * n[d]);
    const double nd = ZARN_NUMBER_DENSITY;
    const double number = nd * c * F / (2.0 * kSqrtPi);  // 1/m^2/s
    v.flux = number;
    // Incident kinetic energy flux: 1/2 m n (<v_n^3> + (U_t^2 + c^2) <v_n>)
    // over the half-range of inward normal velocities.
    const double vn3 = c * c * c / kSqrtPi *
                       ((s * s + 1.0) * ex / 2.0 + (s * s * s + 1.5 * s) * kSqrtPi / 2.0 * er);
    const double vn1 = c * F / (2.0 * kSqrtPi);
    const double Ut2 = flow.U * flow.U * (1.0 - gamma * gamma);
    const double E_in = 0.5 * m * nd * (vn3 + (Ut2 + c * c) * vn1);
    const double E_out = number * m * c_wall * c_wall;
    v.ch = (1.0 - e) * (E_in - E_out) / (0.5 * nd * m * flow.U * flow.U * flow.U);
    return v;
}

void unit_normal(const Facet& f, double* n) {
    const double len = std::sqrt(f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] +
                                 f.normal[2] * f.normal[2]);
    for (int d = 0; d < 3; ++d) n[d] = f.normal[d] / len;
}

struct SurfaceRun {
    std::vector<EngineResult> results;
    std::vector<double> values;
    int status = -1;
};

SurfaceRun run_rows(const EngineSetup& setup, const std::vector<Flow>& flows, const std::vector<int>& ids,
             long particles, int threads, double precision = 0.0,
                   int births = kEngineBirthsBox) {
    static const double oxygen[kEngineSpecies] = {1, 0, 0, 0, 0, 0, 0};
    std::vector<EngineRow> rows;
    for (size_t i = 0; i < flows.size(); ++i) {
        const Flow& f = flows[i];
        rows.push_back({f.U, f.Ts, f.Ta, f.yaw, f.pitch, f.epsilon, f.epsilon, oxygen, ids[i]});
    }
    EngineRequest req;
    req.model = 0;
    req.particles = particles;
    req.precision = precision;
    req.births = births;
    req.seed[0] = 20261221u, req.seed[1] = 13u;
    SurfaceRun r;
    r.results.resize(rows.size());
    std::string message;
    r.status = run_engine_surface(setup, req, (int)rows.size(), rows.data(), r.results.data(),
                                  threads, &message, &r.values);
    EXPECT_EQ(r.status, 0) << message;
    return r;
}

EngineSetup setup_of(const std::vector<Facet>& facets) {
    EngineSetup s;
    build_engine_setup(&s, facets);
    return s;
}

// A quad a b c d as two triangles whose winding faces `n`.
void add_quad(std::vector<Facet>* out, const Vec3& n, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    const Vec3 w = test_meshes::winding_normal(a, b, c);
    if (w.x * n.x + w.y * n.y + w.z * n.z < 0.0) std::swap(b, d);
    out->push_back(test_meshes::make_facet(n, a, b, c));
    out->push_back(test_meshes::make_facet(n, a, c, d));
}

// A block [-1, 1]^2 x [0, 1] with a square well [-0.5, 0.5]^2 x [0.5, 1]
// open at the top: a closed body with outward normals. Facets 0-1 are the
// well's floor, 2-9 its walls, 10-17 the top ring around its mouth.
std::vector<Facet> well_block() {
    std::vector<Facet> f;
    const double h = 0.5;
    add_quad(&f, {0, 0, 1}, {-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h});
    add_quad(&f, {1, 0, 0}, {-h, -h, h}, {-h, h, h}, {-h, h, 1}, {-h, -h, 1});
    add_quad(&f, {-1, 0, 0}, {h, -h, h}, {h, h, h}, {h, h, 1}, {h, -h, 1});
    add_quad(&f, {0, 1, 0}, {-h, -h, h}, {h, -h, h}, {h, -h, 1}, {-h, -h, 1});
    add_quad(&f, {0, -1, 0}, {-h, h, h}, {h, h, h}, {h, h, 1}, {-h, h, 1});
    add_quad(&f, {0, 0, 1}, {-1, -1, 1}, {1, -1, 1}, {h, -h, 1}, {-h, -h, 1});
    add_quad(&f, {0, 0, 1}, {1, -1, 1}, {1, 1, 1}, {h, h, 1}, {h, -h, 1});
    add_quad(&f, {0, 0, 1}, {1, 1, 1}, {-1, 1, 1}, {-h, h, 1}, {h, h, 1});
    add_quad(&f, {0, 0, 1}, {-1, 1, 1}, {-1, -1, 1}, {-h, -h, 1}, {-h, h, 1});
    add_quad(&f, {0, 0, -1}, {-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0});
    add_quad(&f, {-1, 0, 0}, {-1, -1, 0}, {-1, 1, 0}, {-1, 1, 1}, {-1, -1, 1});
    add_quad(&f, {1, 0, 0}, {1, -1, 0}, {1, 1, 0}, {1, 1, 1}, {1, -1, 1});
    add_quad(&f, {0, -1, 0}, {-1, -1, 0}, {1, -1, 0}, {1, -1, 1}, {-1, -1, 1});
    add_quad(&f, {0, 1, 0}, {-1, 1, 0}, {1, 1, 0}, {1, 1, 1}, {-1, 1, 1});
    return f;
}

const double* value_of(const SurfaceRun& r, int row, int facets, int facet) {
    return &r.values[((size_t)row * facets + facet) * kSurfaceValues];
}

// Every facet's Cp, Cf and Ch within 4.5 of its own standard errors of the
// flat-plate closed form (about 600 comparisons in this file: a chance
// below 1e-2 that any fails for correct tallies; fixed seeds), and the
// squared z-scores of Cp averaging about 1 (honest error bars).
struct ConvexCase {
    const char* name;
    std::vector<Facet> facets;
    Flow flow;
    int births;
};

TEST(EngineSurface, ConvexFacetsMatchTheFlatPlate) {
    const ConvexCase cases[] = {
        {"cube yawed and pitched, diffuse", test_meshes::box(-0.5, -0.5, -0.5, 0.5, 0.5, 0.5),
         {3000, 300, 1000, 0.4, 0.3, 0.0}, kEngineBirthsBox},
        {"sphere of 80 facets, diffuse", test_meshes::icosphere(1, 0.5),
         {3000, 300, 1000, 0.2, -0.5, 0.0}, kEngineBirthsBox},
        {"sphere of 80 facets, diffuse, births on the hull", test_meshes::icosphere(1, 0.5),
         {3000, 300, 1000, 0.2, -0.5, 0.0}, kEngineBirthsHull},
        {"sphere of 80 facets, half specular", test_meshes::icosphere(1, 0.5),
         {7500, 500, 800, 1.0, 0.2, 0.5}, kEngineBirthsBox},
        {"sphere of 80 facets, specular", test_meshes::icosphere(1, 0.5),
         {7500, 300, 1000, 0.0, 0.0, 1.0}, kEngineBirthsBox},
    };
    for (const ConvexCase& c : cases) {
        const EngineSetup setup = setup_of(c.facets);
        const int nf = setup.num_facets;
        const SurfaceRun r = run_rows(setup, {c.flow}, {3}, 2000000, 8, 0.0, c.births);
        EXPECT_EQ(r.results[0].births, c.births) << c.name;
        double z2[3] = {0.0, 0.0, 0.0};
        int counted = 0;
        for (int f = 0; f < nf; ++f) {
            const double* v = value_of(r, 0, nf, f);
            double n[3];
            unit_normal(setup.facets[(size_t)f], n);
            const PlateValues e = flat_plate(n, c.flow);
            const double tiny = 1e-4;  // leeward facets: next to no molecules
            EXPECT_NEAR(v[kSurfCp], e.cp, 4.5 * v[kSurfCpSe] + tiny) << c.name << " facet " << f;
            EXPECT_NEAR(v[kSurfCh], e.ch, 4.5 * v[kSurfChSe] + tiny) << c.name << " facet " << f;
            const double nU = ZARN_NUMBER_DENSITY * c.flow.U;  // flux of a face-on cold gas
            EXPECT_NEAR(v[kSurfFlux] / nU, e.flux / nU, 4.5 * v[kSurfFluxSe] / nU + tiny)
                << c.name << " facet " << f;
            const double cf = std::sqrt(e.cf[0] * e.cf[0] + e.cf[1] * e.cf[1] + e.cf[2] * e.cf[2]);
            if (c.flow.epsilon == 1.0) {
                // Specular: the tangential momentum is kept to rounding.
                EXPECT_LT(v[kSurfCf], 1e-9 * (1.0 + v[kSurfCp])) << c.name << " facet " << f;
                EXPECT_LT(std::fabs(v[kSurfCh]), 1e-9) << c.name << " facet " << f;
            } else if (v[kSurfHits] >= 1000 && cf > 10.0 * v[kSurfCfSe]) {
                EXPECT_NEAR(v[kSurfCf], cf, 4.5 * v[kSurfCfSe]) << c.name << " facet " << f;
                const double along =
                    (v[kSurfCfX] * e.cf[0] + v[kSurfCfY] * e.cf[1] + v[kSurfCfZ] * e.cf[2]) /
                    (v[kSurfCf] * cf);
                EXPECT_GT(along, 0.99) << c.name << " facet " << f;  // the shear's direction
            }
            if (v[kSurfHits] >= 1000) {
                const double z[3] = {(v[kSurfCp] - e.cp) / v[kSurfCpSe],
                                     (v[kSurfFlux] - e.flux) / v[kSurfFluxSe],
                                     (v[kSurfCh] - e.ch) / v[kSurfChSe]};
                for (int k = 0; k < 3; ++k) z2[k] += z[k] * z[k];
                ++counted;
            }
        }
        ASSERT_GE(counted, 6) << c.name;
        // Mean of `counted` squared normal deviates: 1 within about 3
        // standard deviations of sqrt(2 / counted). (Ch is 0 to rounding
        // under specular reflection.)
        const char* names[3] = {"Cp", "flux", "Ch"};
        std::printf("%-36s facets %3d, over %2d: mean z^2", c.name, nf, counted);
        for (int k = 0; k < 3; ++k) {
            const double mean_z2 = z2[k] / counted;
            if (k < 2 || c.flow.epsilon < 1.0) {
                EXPECT_NEAR(mean_z2, 1.0, 3.0 * std::sqrt(2.0 / counted) + 0.05)
                    << c.name << " " << names[k];
            }
            std::printf(" %s %.3f", names[k], mean_z2);
        }
        std::printf("\n");
    }
}

// The facets' forces add up to the row's, and the row's values are those
// of a call without tallies, bit for bit.
TEST(EngineSurface, FacetForcesSumToTheRowAndTalliesOnlyObserve) {
    const EngineSetup setup = setup_of(well_block());
    const int nf = setup.num_facets;
    const std::vector<Flow> flows = {{7500, 300, 1000, 0.3, -0.6, 0.0},
                                     {4000, 600, 900, 2.0, 0.4, 0.3}};
    const SurfaceRun r = run_rows(setup, flows, {5, 6}, 300000, 6);
    const SurfaceRun hull = run_rows(setup, flows, {5, 6}, 300000, 6, 0.0, kEngineBirthsHull);
    for (const SurfaceRun* run : {&r, &hull})
    for (int i = 0; i < 2; ++i) {
        const SurfaceRun& r = *run;
        const EngineResult& res = r.results[(size_t)i];
        double sum[4] = {0, 0, 0, 0}, size[4] = {0, 0, 0, 0};
        double hits = 0.0;
        for (int f = 0; f < nf; ++f) {
            const double* v = value_of(r, i, nf, f);
            for (int k = 0; k < 4; ++k) {
                sum[k] += v[kSurfCD + k];
                size[k] += std::fabs(v[kSurfCD + k]);
            }
            hits += v[kSurfHits];
        }
        const double expect[4] = {res.coef[kCD], res.coef[kCX], res.coef[kCY], res.coef[kCZ]};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(sum[k], expect[k], 1e-13 * size[k]) << k;
        EXPECT_EQ(hits, res.hits_per_particle * res.particles);
    }
    // The same rows without tallies.
    static const double oxygen[kEngineSpecies] = {1, 0, 0, 0, 0, 0, 0};
    EngineRequest req;
    req.particles = 300000;
    req.seed[0] = 20261221u, req.seed[1] = 13u;
    std::vector<EngineRow> rows;
    for (size_t i = 0; i < flows.size(); ++i) {
        const Flow& f = flows[i];
        rows.push_back({f.U, f.Ts, f.Ta, f.yaw, f.pitch, f.epsilon, f.epsilon, oxygen, (int)i + 5});
    }
    std::vector<EngineResult> plain(2);
    std::string message;
    ASSERT_EQ(run_engine(setup, req, 2, rows.data(), plain.data(), 3, &message), 0) << message;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, std::memcmp(plain[i].coef, r.results[i].coef, sizeof plain[i].coef));
        EXPECT_EQ(0, std::memcmp(plain[i].se, r.results[i].se, sizeof plain[i].se));
        EXPECT_EQ(plain[i].particles, r.results[i].particles);
    }
}

// Flow straight down into the well: its floor, face-on, is hit by the free
// stream and by the molecules re-emitted by its walls and by itself that
// come back, more than 1.2 times the molecules of a face-on plate (their
// momentum is that of the cool wall, small beside the free stream's, while
// the walls shade the floor's edges from part of the free stream, so its
// pressure is that of the plate within a few percent); the top ring around
// the mouth, also face-on but seeing nothing of the well, gets exactly the
// closed form.
TEST(EngineSurface, CavityFloorGetsTheMultipleReflectionExcess) {
    const EngineSetup setup = setup_of(well_block());
    const int nf = setup.num_facets;
    const Flow flow = {7500, 300, 1000, 0.0, -0.5 * M_PI, 0.0};
    const SurfaceRun r = run_rows(setup, {flow}, {1}, 1000000, 8);
    const double up[3] = {0, 0, 1};
    const PlateValues e = flat_plate(up, flow);
    for (int f = 0; f < 2; ++f) {
        const double* v = value_of(r, 0, nf, f);
        EXPECT_GT(v[kSurfFlux] - 1.2 * e.flux, 10.0 * v[kSurfFluxSe]) << "floor facet " << f;
        std::printf("well floor facet %d: flux %.4f x, Cp %.4f +- %.4f (plate %.4f)\n", f,
                    v[kSurfFlux] / e.flux, v[kSurfCp], v[kSurfCpSe], e.cp);
    }
    for (int f = 10; f < 18; ++f) {
        const double* v = value_of(r, 0, nf, f);
        EXPECT_NEAR(v[kSurfCp], e.cp, 4.5 * v[kSurfCpSe]) << "ring facet " << f;
        EXPECT_NEAR(v[kSurfCh], e.ch, 4.5 * v[kSurfChSe]) << "ring facet " << f;
    }
    // The walls, parallel to the flow, are hit by molecules re-emitted from
    // the floor far more than a plate at zero incidence by the gas alone.
    const double side[3] = {1, 0, 0};
    const PlateValues w = flat_plate(side, flow);
    for (int f = 2; f < 10; ++f) EXPECT_GT(value_of(r, 0, nf, f)[kSurfFlux], 2.0 * w.flux) << f;
}

// The same bits on 1, 4 and 15 threads, with and without a precision
// target (which drops blocks that ran past the stop), and for a row run in
// a call of its own.
TEST(EngineSurface, SameBitsWhateverTheThreadsOrTheSplit) {
    const EngineSetup setup = setup_of(well_block());
    const std::vector<Flow> flows = {{7500, 300, 1000, 0.3, -0.6, 0.0},
                                     {4000, 600, 900, 2.0, 0.4, 0.3},
                                     {6000, 300, 700, -0.7, 0.1, 0.0}};
    const std::vector<int> ids = {10, 11, 12};
    for (double precision : {0.0, 0.004}) {
        const SurfaceRun one = run_rows(setup, flows, ids, 200000, 1, precision);
        for (int threads : {4, 15}) {
            const SurfaceRun many = run_rows(setup, flows, ids, 200000, threads, precision);
            ASSERT_EQ(one.values.size(), many.values.size());
            EXPECT_EQ(0, std::memcmp(one.values.data(), many.values.data(),
                                     one.values.size() * sizeof(double)))
                << threads << " threads, precision " << precision;
        }
        if (precision > 0.0) {
            EXPECT_LT(one.results[0].particles, 200000.0);  // the target stopped it
        }
        const SurfaceRun alone = run_rows(setup, {flows[2]}, {12}, 200000, 7, precision);
        const size_t per_row = (size_t)setup.num_facets * kSurfaceValues;
        EXPECT_EQ(0, std::memcmp(alone.values.data(), one.values.data() + 2 * per_row,
                                 per_row * sizeof(double)));
    }
}

}  // namespace
