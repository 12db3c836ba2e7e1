// Whole samples of a batch large enough for the shared set-up to carry the
// flights' exit certificates (8 rows or more on a mesh of 512 facets or
// more): row by row, the drag coefficients equal those the same generator
// gives to samples run one after the other on their own, whose set-up has
// no certificates.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_stub.h"
#include "setup_cache.h"
#include "randomkit.h"
#include "test_meshes.h"
#include "test_support.h"
#include "area.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "sample.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

std::vector<double> run_batch(const std::string& path, int model,
                              const std::vector<std::vector<double>>& rows, double seed_u) {
    const int m = (int)rows.size();
    std::vector<double> X(7 * (size_t)m);
    for (int i = 0; i < m; ++i)
        for (int c = 0; c < 7; ++c) X[(size_t)c * m + i] = rows[(size_t)i][(size_t)c];
    host_stub::reset();
    host_stub::uniforms = {seed_u};
    omp_set_num_threads(1);
    std::vector<double> cd((size_t)m, -1.0);
    int mm = m, verbose = 0;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    char* files[1] = {name.data()};
    double fractions[6];
    std::memcpy(fractions, kFractions, sizeof fractions);
    zarn_R(&mm, X.data(), fractions, files, &model, &verbose, cd.data());
    omp_set_num_threads(omp_get_num_procs());
    return cd;
}

TEST(BatchRows, ManyRowsOnALargeMeshEqualSamplesRunAlone) {
    const std::string path = test_support::temp_path("icosphere3.stl");
    test_meshes::write_ascii_stl(path, test_meshes::icosphere(3));
    {
        // A scope of this many rows builds the certificates.
        MeshCacheScope scope(8);
        const MeshSetupHandle h = mesh_setup_acquire(path.c_str(), std::uint64_t(1) << 40);
        ASSERT_FALSE(h.setup->scene.exit_floor.empty());
    }
    struct Case {
        int model;
        double p1, p2;
    };
    // Maxwell with a specular fraction, and CLL (partial accommodation of
    // both parts, which leaves many particles grazing).
    const Case cases[] = {{0, 0.3, 0.0}, {2, 0.9, 0.8}};
    for (const Case& k : cases) {
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 8; ++i)  // U, Ts, Ta, yaw, pitch, param1, param2
            rows.push_back({7000.0 + 100 * i, 300, 1000, 0.1 * i, -0.05 * i, k.p1, k.p2});
        const double seed_u = 0.2718;
        const std::vector<double> cd = run_batch(path, k.model, rows, seed_u);
        EXPECT_EQ(mesh_cache_entries(), 0);
        rk_generator g;
        rk_seed((unsigned long)(seed_u * 10000.0), &g);
        for (int i = 0; i < 8; ++i) {
            const std::vector<double>& r = rows[(size_t)i];
            // The batch's second parameter is column 7 under CLL and column 6
            // otherwise.
            const double second = k.model == 2 ? r[6] : r[5];
            const double alone = testparticle(path.c_str(), kFractions, k.model, &g, r[0], r[3],
                                              r[4], r[1], r[2], r[5], second);
            EXPECT_EQ(cd[(size_t)i], alone) << "model " << k.model << ", row " << i;
        }
    }
    std::remove(path.c_str());
}

}  // namespace
