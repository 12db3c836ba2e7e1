// The check that lets a call reuse a kept set-up: it must accept exactly
// the tables on which the call would have taken, by facets_as_read, the very
// table the set-up holds, and refuse every other, down to one bit of one
// value, in any piece, on any number of threads.
#include <gtest/gtest.h>

#include <omp.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "batch.h"
#include "host_stub.h"
#include "kept_setup.h"
#include "mesh.h"
#include "mesh_snapshot.h"
#include "test_meshes.h"

namespace {

std::vector<double> columns_of(const std::vector<Facet>& facets) {
    const std::size_t n = facets.size();
    std::vector<double> c(13 * n);
    for (std::size_t f = 0; f < n; ++f)
        for (int k = 0; k < 13; ++k) c[k * n + f] = (&facets[f].normal[0])[k];
    return c;
}

}  // namespace

TEST(KeptSetup, CheckAcceptsOnlyTheTableTheCallWouldTake) {
    // Large enough to be compared in pieces; a coordinate of exactly zero
    // for the sign test.
    std::vector<Facet> sphere =
        test_meshes::transformed(test_meshes::icosphere(5), 1e-3, 4e3, -7.5, 1e-9);
    sphere[7].vertex1[2] = 0.0;
    const std::size_t n = sphere.size();
    ASSERT_GE(n, 20000u);
    const std::vector<double> cols = columns_of(sphere);
    const std::vector<Facet> kept = facets_as_read(cols.data(), n, "m", 1);
    struct Change {
        const char* what;
        std::size_t facet;
        int column;
        double value;  // NaN: one unit in the last place up
    };
    const double up = std::numeric_limits<double>::quiet_NaN();
    const Change changes[] = {
        {"first facet's normal", 0, 0, up},
        {"middle facet's vertex 2 y", n / 2, 7, up},
        {"last facet's vertex 3 z", n - 1, 11, up},
        {"zero turned to minus zero", 7, 5, -0.0},
        {"a vertex of a piece's first facet", n / 64, 3, up},
    };
    for (int threads : {1, 3, 8}) {
        EXPECT_TRUE(same_facets_as_read(kept, cols.data(), n, "m", threads)) << threads;
        // The comparison of the values alone, once the kept areas are known
        // to be the reader's, gives the same verdicts throughout.
        EXPECT_EQ(same_facets_directly(kept, cols.data(), n, threads, true), 1) << threads;
        // R's area column is not the reader's: the call takes the reader's.
        std::vector<double> areas = cols;
        areas[12 * n + 5] *= 2.0;
        EXPECT_TRUE(same_facets_as_read(kept, areas.data(), n, "m", threads)) << threads;
        for (const Change& c : changes) {
            std::vector<double> changed = cols;
            double& v = changed[(std::size_t)c.column * n + c.facet];
            v = std::isnan(c.value) ? std::nextafter(v, std::numeric_limits<double>::infinity())
                                    : c.value;
            EXPECT_FALSE(same_facets_as_read(kept, changed.data(), n, "m", threads))
                << c.what << ", " << threads << " threads";
            EXPECT_EQ(same_facets_directly(kept, changed.data(), n, threads, true), 0)
                << c.what << ", " << threads << " threads, values alone";
        }
        // Another count.
        EXPECT_FALSE(same_facets_as_read(kept, cols.data(), n - 1, "m", threads));
        EXPECT_EQ(same_facets_directly(kept, cols.data(), n - 1, threads, true), 0);
    }
}

TEST(KeptSetup, CheckFollowsTheReadersCopyWhereTheTakeDoes) {
    // A value that is not a number, and rounding upwards: the call takes the
    // reader's copy of the table, and so does the check.
    std::vector<Facet> sphere = test_meshes::icosphere(5);
    sphere[19000].vertex2[1] = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = sphere.size();
    const std::vector<double> cols = columns_of(sphere);
    const std::vector<Facet> taken = facets_as_read(cols.data(), n, "m", 1);
    std::vector<Facet> other = taken;
    other[3].vertex1[0] = std::nextafter(other[3].vertex1[0], 10.0);
    for (int threads : {1, 4}) {
        EXPECT_TRUE(same_facets_as_read(taken, cols.data(), n, "m", threads));
        EXPECT_FALSE(same_facets_as_read(other, cols.data(), n, "m", threads));
        // Without the copy the check cannot tell, whether the areas are
        // known or not.
        for (bool known : {false, true})
            EXPECT_EQ(same_facets_directly(taken, cols.data(), n, threads, known), -1) << known;
    }
    const std::vector<Facet> plain = test_meshes::icosphere(3);
    const std::vector<double> pc = columns_of(plain);
    const std::vector<Facet> near = facets_as_read(pc.data(), plain.size(), "m", 1);
    const int mode = std::fegetround();
    std::fesetround(FE_UPWARD);
    const std::vector<Facet> upward = facets_as_read(pc.data(), plain.size(), "m", 1);
    const bool same_up = same_facets_as_read(upward, pc.data(), plain.size(), "m", 1);
    std::fesetround(mode);
    EXPECT_TRUE(same_up);
    EXPECT_TRUE(same_facets_as_read(near, pc.data(), plain.size(), "m", 2));
}

// The library's set-up of one batch, handed to later batches (as a prepared
// mesh hands it): their rows get the bits of batches that build their own,
// on any number of threads; a failed build leaves nothing to hand on.
TEST(KeptSetup, LibrarySetUpHandedToLaterBatchesGivesTheirValues) {
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    const std::vector<Facet> sphere = test_meshes::icosphere(3);
    const std::vector<double> cols = columns_of(sphere);
    const int m = 3;
    std::vector<double> X(7 * (std::size_t)m);
    std::vector<int> row_index((std::size_t)m);
    for (int i = 0; i < m; ++i) {
        const double row[7] = {7500.0, 300.0, 1000.0, 0.2 * i, -0.1, 0.3, 0.0};
        for (int k = 0; k < 7; ++k) X[(std::size_t)k * m + i] = row[k];
        row_index[(std::size_t)i] = 4 + i;
    }
    const int seed[2] = {5, 6};
    const int threads_before = omp_get_max_threads();
    char message[2048] = "";
    const auto batch = [&](GivenMesh* given, int threads) {
        std::vector<double> out((std::size_t)m);
        omp_set_num_threads(threads);
        host_stub::reset();
        EXPECT_EQ(run_batch_reporting(m, X.data(), fractions, "ignored", 0, 0, out.data(),
                                      row_index.data(), seed, nullptr, message, sizeof message,
                                      given),
                  0)
            << message;
        return out;
    };
    GivenMesh first("sphere", facets_as_read(cols.data(), sphere.size(), "sphere"), m);
    const std::vector<double> built = batch(&first, 2);
    const std::shared_ptr<const MeshSetup> setup = mesh_cache_entry_setup(first.entry);
    ASSERT_TRUE(setup != nullptr);
    EXPECT_TRUE(same_facets_as_read(setup->facets, cols.data(), sphere.size(), "sphere", 1));
    for (int threads : {1, 2, 3}) {
        GivenMesh fresh("sphere", facets_as_read(cols.data(), sphere.size(), "sphere"), m);
        GivenMesh later("sphere", std::vector<Facet>(), m);
        later.count = (int)sphere.size();
        later.entry = first.entry;
        const std::vector<double> own = batch(&fresh, threads);
        const std::vector<double> reused = batch(&later, threads);
        EXPECT_EQ(std::memcmp(own.data(), built.data(), sizeof(double) * m), 0) << threads;
        EXPECT_EQ(std::memcmp(reused.data(), built.data(), sizeof(double) * m), 0) << threads;
        // The later batch built nothing of its own.
        EXPECT_EQ(mesh_cache_entry_setup(later.entry), setup);
    }
    // 1700 copies of a small facet in one cell overflow its list.
    std::vector<Facet> crowded(1700, test_meshes::make_facet({0, 0, 1}, {0.1, 0.1, 0.1},
                                                             {0.2, 0.1, 0.1}, {0.1, 0.2, 0.2}));
    crowded.push_back(test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 0.5}, {0, 1, 1}));
    const std::vector<double> cc = columns_of(crowded);
    GivenMesh failing("crowded", facets_as_read(cc.data(), crowded.size(), "crowded"), m);
    std::vector<double> out((std::size_t)m);
    host_stub::reset();
    EXPECT_EQ(run_batch_reporting(m, X.data(), fractions, "ignored", 0, 0, out.data(),
                                  row_index.data(), seed, nullptr, message, sizeof message,
                                  &failing),
              1);
    EXPECT_TRUE(failing.entry != nullptr);
    EXPECT_TRUE(mesh_cache_entry_setup(failing.entry) == nullptr);
    omp_set_num_threads(threads_before);
}
