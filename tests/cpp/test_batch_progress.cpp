// Progress of a batch as the host's thread sees it: every worker counts its
// finished rows, the host's thread is told of each row once with its value,
// the count ends at the number of rows whatever the thread count, and a
// reporter that asks to stop ends the batch with its own status.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "batch.h"
#include "host_stub.h"
#include "test_meshes.h"
#include "test_support.h"

namespace {

const double kFractions[6] = {1, 0, 0, 0, 0, 0};

struct Record {
    std::vector<int> done;
    std::vector<int> rows;
    std::vector<double> values;
    int stop_after = -1;  // stop once this many rows were reported
};

int record_report(void* data, int rows_done, int /*rows*/, const int* finished, int n,
                  const double* Cd_out) {
    Record* r = static_cast<Record*>(data);
    r->done.push_back(rows_done);
    for (int k = 0; k < n; ++k) {
        r->rows.push_back(finished[k]);
        r->values.push_back(Cd_out[finished[k]]);
    }
    return (r->stop_after >= 0 && (int)r->rows.size() >= r->stop_after) ? 1 : 0;
}

struct Batch {
    int status;
    std::vector<double> cd;
};

Batch run(const std::string& path, int m, int threads, Record* record) {
    std::vector<double> X(7 * (size_t)m, 0.0);
    std::vector<int> row_index((size_t)m);
    for (int i = 0; i < m; ++i) {
        X[0 * (size_t)m + i] = 7500.0;
        X[1 * (size_t)m + i] = 300.0;
        X[2 * (size_t)m + i] = 1000.0;
        X[3 * (size_t)m + i] = 0.1 * i;
        row_index[(size_t)i] = i;
    }
    const int seed[2] = {11, 12};
    BatchProgress progress;
    progress.report = record_report;
    progress.data = record;
    host_stub::reset();
    omp_set_num_threads(threads);
    Batch b{0, std::vector<double>((size_t)m, -1.0)};
    char message[256] = {0};
    b.status = run_batch_reporting(m, X.data(), kFractions, path.c_str(), 0, 0, b.cd.data(),
                                   row_index.data(), seed, &progress, message, sizeof message);
    omp_set_num_threads(omp_get_num_procs());
    return b;
}

TEST(BatchProgress, EveryRowIsReportedOnceOnAnyThreadCount) {
    const std::string path = test_support::temp_path("progress_cube.stl");
    test_meshes::write_ascii_stl(path, test_meshes::cube());
    std::vector<double> first;
    for (int threads : {1, 3, 15}) {
        Record r;
        Batch b = run(path, 5, threads, &r);
        ASSERT_EQ(b.status, 0);
        ASSERT_FALSE(r.done.empty());
        EXPECT_EQ(r.done.back(), 5) << threads << " threads";
        EXPECT_TRUE(std::is_sorted(r.done.begin(), r.done.end()));
        std::vector<int> rows = r.rows;
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 4}));
        for (size_t k = 0; k < r.rows.size(); ++k) EXPECT_EQ(r.values[k], b.cd[(size_t)r.rows[k]]);
        // Row seeding: the values do not depend on the thread count.
        if (first.empty()) first = b.cd;
        EXPECT_EQ(b.cd, first);
    }
}

TEST(BatchProgress, AReporterThatAsksToStopEndsTheBatch) {
    const std::string path = test_support::temp_path("progress_cube_stop.stl");
    test_meshes::write_ascii_stl(path, test_meshes::cube());
    Record r;
    r.stop_after = 1;
    Batch b = run(path, 6, 1, &r);
    EXPECT_EQ(b.status, 3);
    // One thread: the batch stops within the row after the first report.
    EXPECT_LE(r.rows.size(), 2u);
    EXPECT_EQ(host_stub::uniform_pos, 0u);
}

}  // namespace
