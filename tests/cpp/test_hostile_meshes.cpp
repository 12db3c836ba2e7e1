// Hostile mesh files and the limits of a sample's set-up: inputs found by the
// mesh fuzz target (tests/cpp/fixtures/fuzz/), its seed corpus, paths that
// open but cannot be read, facet counts beyond an int, and meshes whose
// set-up would need more memory than a sample may have. Each must end in a
// clear fatal condition or in the values a valid mesh gets, never in a crash.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../fuzz/mesh_setup.h"
#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "host_stub.h"
#include "test_support.h"
#include "memory_budget.h"
#include "rand_draws.h"
#include "randomkit.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

using test_support::fatal_message;
using test_support::temp_path;
using test_support::write_file;

// A file of `feeds` line feeds and nothing else, written in large blocks.
std::string write_line_feeds(const std::string& name, long long feeds) {
    const std::string path = temp_path(name);
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot write " + path);
    const std::string block(1 << 20, '\n');
    for (long long left = feeds; left > 0;) {
        const size_t n = (size_t)std::min<long long>(left, (long long)block.size());
        std::fwrite(block.data(), 1, n, fp);
        left -= (long long)n;
    }
    std::fclose(fp);
    return path;
}


bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.' || (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0))
            continue;
        out.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

long long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (starts_with(line, key)) return std::atoll(line.c_str() + key.size());
    return -1;
}

// Runs `body` on thread 0 of a team of `threads` threads, so that the sample
// sees the share of memory of one thread among that many.
void on_thread_zero_of_team(int threads, const std::function<void()>& body,
                            std::string* fatal) {
    *fatal = "(none)";
#pragma omp parallel num_threads(threads)
    {
        if (omp_get_thread_num() == 0) *fatal = fatal_message(body);
    }
}

// A team size that leaves one sample at most `bytes` of memory.
int threads_for_budget(std::uint64_t bytes) {
    const std::uint64_t whole = zarn_memory::sample_budget_bytes(1);
    return (int)std::min<std::uint64_t>(whole / bytes + 1, 4096);
}

double sample_cd(const std::string& path) {
    rk_generator g;
    rk_seed(7, &g);
    return testparticle(path.c_str(), kFractions, 0, &g, 7500.0, 0.0, 0.0, 300.0, 1000.0, 0.0,
                        0.0);
}

// Every input the fuzz target ever turned up, and its seeds: the set-up with
// a few particles either finishes or stops with a fatal condition, and the
// sample driver stops with the same condition. Findings of the projected
// area (files named area-*) also run the raster, which costs 16.7 million
// samples a call. Under the address and undefined-behaviour sanitizers this
// is the regression run of every finding.
TEST(HostileMeshes, FuzzFindingsAndSeedsEndCleanly) {
    const std::string root = ZARN_SOURCE_DIR;
    std::vector<std::string> inputs = files_in(root + "/tests/cpp/fixtures/fuzz");
    const std::vector<std::string> seeds = files_in(root + "/fuzz/corpus");
    ASSERT_FALSE(seeds.empty());
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    int fatal = 0, finished = 0;
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const zarn_fuzz::Flow flow =
            zarn_fuzz::flow_of((const std::uint8_t*)bytes.data(), bytes.size());
        zarn_fuzz::Options setup;
        setup.particles = 64;
        setup.area = path.find("/area-") != std::string::npos;
        setup.area_max_facets = INT_MAX;
        const std::string m =
            fatal_message([&] { zarn_fuzz::run_setup(path.c_str(), flow, setup); });
        if (m == "(none)") {
            ++finished;
            continue;
        }
        ++fatal;
        const std::string d = fatal_message([&] { zarn_fuzz::run_driver(path.c_str(), flow); });
        EXPECT_EQ(d, m);
    }
    // Both outcomes occur among the seeds: valid ones finish, broken ones stop.
    EXPECT_GT(fatal, 0);
    EXPECT_GT(finished, 0);
}

// A path that opens but cannot be read is a mesh file that does not exist,
// not an empty mesh with a drag coefficient of 0.
TEST(HostileMeshes, DirectoryIsAMissingMeshFile) {
    const std::string dir = temp_path("dir.stl");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(fatal_message([&] { read_num_lines(dir.c_str()); }), ZARN_MSG_NO_MESH);
    EXPECT_EQ(fatal_message([&] { sample_cd(dir); }), ZARN_MSG_NO_MESH);
    Facet f;
    EXPECT_EQ(fatal_message([&] { facet_properties(dir.c_str(), 1, &f); }), ZARN_MSG_NO_MESH);
    EXPECT_EQ(fatal_message([&] { facet_properties(dir.c_str(), 0, &f); }), ZARN_MSG_NO_MESH);
    rmdir(dir.c_str());
    // A file that cannot be opened at all says the same.
    EXPECT_EQ(fatal_message([&] { sample_cd(dir); }), ZARN_MSG_NO_MESH);
}

// The count is kept in 64 bits; one that does not fit an int is a fatal
// condition that names the file and the count, never a wrapped int.
TEST(HostileMeshes, FacetCountBeyondAnIntIsFatal) {
    struct Case {
        long long feeds;
        int count;  // -1: fatal
    };
    const long long max_feeds = 7LL * INT_MAX + 2;  // INT_MAX facets
    const Case cases[] = {
        {-1, 0}, {0, 0}, {8, 0}, {9, 1}, {15, 1}, {16, 2},
        {max_feeds, INT_MAX}, {max_feeds + 6, INT_MAX}, {max_feeds + 7, -1},
        {7LL * (1LL << 31) + 2, -1}, {7LL * (1LL << 32) + 2 + 7 * 5, -1}, {LLONG_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feeds);
        if (c.count >= 0) {
            EXPECT_EQ(facet_count_from_line_feeds(c.feeds, "m.stl"), c.count);
        } else {
            const std::string m =
                fatal_message([&] { facet_count_from_line_feeds(c.feeds, "m.stl"); });
            EXPECT_TRUE(starts_with(m, "Mesh file m.stl is too large: its " +
                                           std::to_string(c.feeds) + " line feeds make " +
                                           std::to_string((c.feeds - 2) / 7) + " facets"))
                << m;
        }
    }
}

// The least peak of a set-up grows with facets and cells; a count that the
// share of memory cannot hold is refused with what it would need.
TEST(HostileMeshes, SetupBudgetNamesWhatIsTooLarge) {
    using namespace zarn_memory;
    EXPECT_LT(setup_bytes(0, 8), setup_bytes(1, 8));
    EXPECT_LT(setup_bytes(1000, 8), setup_bytes(1000, 1000000));
    // A facet costs at least its record and its three stage-1 entries.
    EXPECT_GE(setup_bytes(1e6, 8) - setup_bytes(0, 8), 1e6 * (sizeof(Facet) + 12));
    EXPECT_EQ(sample_budget_bytes(4), machine_bytes() / 4 * 3 / 4);
    EXPECT_EQ(sample_budget_bytes(0), sample_budget_bytes(1));
    EXPECT_NO_THROW(check_setup("a.stl", 5120, 1000000, std::uint64_t(1) << 30));
    const std::string m = fatal_message(
        [] { check_setup("big.stl", INT_MAX, 8, std::uint64_t(1) << 30); });
    EXPECT_TRUE(starts_with(m, "The mesh in big.stl (2147483647 facets, 8 cells) would need "
                               "at least "))
        << m;
    EXPECT_NE(m.find("more than the 1024.0 MiB available to one sample\n"), std::string::npos)
        << m;
}

// A file whose line count promises millions of facets stops before the
// facet table is allocated: the process's peak memory does not move.
TEST(HostileMeshes, MillionsOfPromisedFacetsStopBeforeAllocating) {
    const std::uint64_t share = std::uint64_t(32) << 20;
    const int threads = threads_for_budget(share);
    const std::uint64_t budget = zarn_memory::sample_budget_bytes(threads);
    // Twice the facets that the share could hold.
    const long long facets = 2 * (long long)(budget / sizeof(Facet)) + 1;
    const std::string path = write_line_feeds("promised.stl", 7 * facets + 2);
    std::string m;
    // The team's threads are started (and kept by the runtime) before the
    // peak is taken, so that only the sample's own memory can move it.
    on_thread_zero_of_team(threads, [] {}, &m);
    const long long peak_before = status_kib("VmHWM");
    on_thread_zero_of_team(threads, [&] { sample_cd(path); }, &m);
    const long long peak_after = status_kib("VmHWM");
    EXPECT_TRUE(starts_with(m, "The mesh in " + path + " (" + std::to_string(facets) +
                                   " facets, 8 cells) would need at least "))
        << m;
    // The facet table alone would have been twice the share.
    EXPECT_LT(peak_after - peak_before, (long long)(budget >> 10) / 2) << "KiB";
    std::remove(path.c_str());
}

// Facets that each reach every one of the 64 x 64 area bins fill the node
// tables at 4,096 nodes a facet; the tables stop growing at the share of
// memory instead of taking all of it.
TEST(HostileMeshes, AreaNodeTablesStopAtTheBudget) {
    const std::uint64_t share = std::uint64_t(16) << 20;
    const int threads = threads_for_budget(share);
    const std::uint64_t budget = zarn_memory::sample_budget_bytes(threads);
    // Node records are two ints; twice as many nodes as the share holds.
    const int n = (int)(2 * budget / 8 / 4096) + 1;
    // Two triangles that share the diagonal of the square [-1, 1]^2 seen
    // along x, alternating, so that a raster sample meets a covering facet
    // at the head of its bin's list or the next node.
    std::vector<Facet> big((size_t)n, Facet{});
    for (int f = 0; f < n; ++f) {
        const double corner = (f % 2 == 0) ? -1.0 : 1.0;  // (1,-1) or (-1,1)
        Facet& t = big[(size_t)f];
        t.vertex1[1] = -1.0, t.vertex1[2] = -1.0;
        t.vertex2[1] = -corner, t.vertex2[2] = corner;
        t.vertex3[1] = 1.0, t.vertex3[2] = 1.0;
    }
    std::string m;
    on_thread_zero_of_team(threads, [&] { projected_area(n, big.data(), 1.0, 0.0, 0.0); }, &m);
    EXPECT_TRUE(starts_with(m, "The projected-area tables of the mesh would need at least ")) << m;
    // With the whole machine's share the same mesh is measured: the square
    // of side 2, less the 4,096 samples on the diagonal, which lie on an edge
    // of both triangles: (4096^2 - 4096) cells of (2/4096)^2.
    const double area = projected_area(n, big.data(), 1.0, 0.0, 0.0);
    EXPECT_EQ(area, 4.0 - 1.0 / 1024.0);
}

// Failing samples leave nothing behind: memory stays flat over repeated
// failures of each kind, and a valid sample afterwards gives the value it
// gives first.
TEST(HostileMeshes, RepeatedFailuresLeaveNoMemoryAndNoState) {
    const std::string root = ZARN_SOURCE_DIR;
    const std::string cube = root + "/inst/extdata/cube.stl";
    const double first = sample_cd(cube);
    const std::string truncated = write_file(
        "truncated.stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                         "\n\n\n\n\n\n\n\n");
    const std::string missing = temp_path("missing.stl");
    const auto fail_all = [&] {
        EXPECT_NE(fatal_message([&] { sample_cd(truncated); }), "(none)");
        EXPECT_EQ(fatal_message([&] { sample_cd(missing); }), ZARN_MSG_NO_MESH);
    };
    for (int k = 0; k < 5; ++k) fail_all();  // warm-up: allocator pools, file buffers
    const long long rss_before = status_kib("VmRSS");
    for (int k = 0; k < 50; ++k) fail_all();
    const long long rss_after = status_kib("VmRSS");
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine (the reader's 64 KiB
    // buffer on every attempt), so the resident size grows without a leak;
    // its leak checker stands in for this test there.
    (void)rss_before, (void)rss_after;
#else
    EXPECT_LT(rss_after - rss_before, 2048) << "KiB";
#endif
    EXPECT_EQ(sample_cd(cube), first);
    std::remove(truncated.c_str());
}


// The unit cube with every normal turned inwards: a particle that hits it is
// re-emitted into the body and bounces inside for ever.
std::string write_inward_cube() {
    std::ifstream in(std::string(ZARN_SOURCE_DIR) + "/inst/extdata/cube.stl");
    std::string text, line;
    while (std::getline(in, line)) {
        const std::string key = "facet normal ";
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            double n[3];
            std::sscanf(line.c_str() + at + key.size(), "%lf %lf %lf", &n[0], &n[1], &n[2]);
            char buf[128];
            std::snprintf(buf, sizeof buf, "facet normal %g %g %g", -n[0] + 0.0, -n[1] + 0.0,
                          -n[2] + 0.0);
            line = line.substr(0, at) + buf;
        }
        text += line + "\n";
    }
    return write_file("inward_cube.stl", text);
}

struct PollCount {
    std::atomic<int>* cancel;
    int calls = 0;
};

// A trapped particle stops the batch with a message that says why, and the
// sample stays cancellable while the particle bounces.
TEST(HostileMeshes, ParticleTrappedByInwardNormalsStopsTheSample) {
    const std::string path = write_inward_cube();
    const std::string m = fatal_message([&] { sample_cd(path); });
    EXPECT_EQ(m, "A test particle hit the body in " + path +
                     " 4194304 times without leaving it: the mesh traps particles (do its "
                     "normals point inwards?)\n");

    // The first poll comes before the first particle; the second can only
    // come from inside the trapped particle's flights, and it cancels.
    std::atomic<int> cancel{0};
    PollCount count{&cancel};
    SampleControl control;
    control.cancel = &cancel;
    control.poll = [](void* data) {
        PollCount* c = static_cast<PollCount*>(data);
        if (++c->calls == 2) c->cancel->store(1);
    };
    control.poll_data = &count;
    rk_generator g;
    rk_seed(7, &g);
    bool cancelled = false;
    try {
        testparticle_controlled(path.c_str(), kFractions, 0, &g, 7500.0, 0.0, 0.0, 300.0, 1000.0,
                                0.0, 0.0, &control);
    } catch (const SampleCancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(count.calls, 2);
    std::remove(path.c_str());
}


// Whole batches through the entry point on several threads, with the host
// stub standing in for R. These are also the batches that the thread
// sanitizer watches (make sanitize): concurrent samples, the failure of one
// worker stopping the others, and a user interrupt.
struct Batch {
    int m;
    std::vector<double> X;
    std::vector<double> cd;
    explicit Batch(int rows) : m(rows), X(7 * (size_t)rows), cd((size_t)rows, -1.0) {
        for (int i = 0; i < rows; ++i) {
            X[0 * (size_t)rows + i] = 7500.0;  // U
            X[1 * (size_t)rows + i] = 300.0;   // Ts
            X[2 * (size_t)rows + i] = 1000.0;  // Ta
            X[3 * (size_t)rows + i] = 0.1 * i; // yaw
            X[4 * (size_t)rows + i] = 0.0;     // pitch
            X[5 * (size_t)rows + i] = 0.5;     // epsilon
            X[6 * (size_t)rows + i] = 0.5;
        }
    }
    // Runs zarn_R on `threads` threads; returns the host error or "(none)".
    std::string run(const std::string& mesh, int threads) {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        std::vector<char> path(mesh.begin(), mesh.end());
        path.push_back('\0');
        char* files[1] = {path.data()};
        int model = 0, verbose = 0;
        std::string error = "(none)";
        try {
            zarn_R(&m, X.data(), const_cast<double*>(kFractions), files, &model, &verbose,
                   cd.data());
        } catch (const HostError& e) {
            error = e.what();
        }
        omp_set_num_threads(saved);
        return error;
    }
};

std::string cube_path() { return std::string(ZARN_SOURCE_DIR) + "/inst/extdata/cube.stl"; }

// Four samples at once: each row's value is the one its generator gives,
// seeded from the host's draw for that worker.
TEST(ThreadedBatch, RowsOnFourThreadsAreTheirGeneratorsSamples) {
    host_stub::reset();
    host_stub::uniforms = {0.0001, 0.25, 0.5, 0.75};  // seeds 1, 2500, 5000, 7500
    Batch b(4);
    ASSERT_EQ(b.run(cube_path(), 4), "(none)");
    EXPECT_EQ(NS, 0);
    EXPECT_EQ(states, nullptr);
    // Row 3 on its own generator, outside any batch.
    rk_generator g;
    rk_seed(7500, &g);
    const double row3 = testparticle(cube_path().c_str(), kFractions, 0, &g, 7500.0, 0.3, 0.0,
                                     300.0, 1000.0, 0.5, 0.5);
    EXPECT_EQ(b.cd[3], row3);
    for (double cd : b.cd) EXPECT_TRUE(std::isfinite(cd) && cd > 1.0) << cd;
}

// A mesh that fails on every worker: one message, no row written, the
// generators freed. A row that no worker ran keeps its value.
TEST(ThreadedBatch, FailingMeshStopsEveryWorkerWithOneMessage) {
    const std::string bad = write_file(
        "bad_batch.stl", "solid b\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\n"
                         "vertex 0 1 0\nendloop\nendfacet\nendsolid\n");
    const std::string dir = temp_path("batch_dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string cases[][2] = {
        {bad, "Mesh file " + bad + " is malformed: line 5 has fewer fields than a facet line "
              "needs\n"},
        {dir, ZARN_MSG_NO_MESH},
    };
    for (const auto& c : cases) {
        host_stub::reset();
        Batch b(8);
        EXPECT_EQ(b.run(c[0], 4), c[1]);
        EXPECT_EQ(NS, 0);
        for (double cd : b.cd) EXPECT_EQ(cd, -1.0);
    }
    rmdir(dir.c_str());
    std::remove(bad.c_str());
}

// A user interrupt seen by worker 0 cancels the samples of the others at
// their next check; the batch ends as an interrupt with nothing written.
TEST(ThreadedBatch, InterruptCancelsTheOtherWorkers) {
    host_stub::reset();
    host_stub::interrupt_pending = 1;
    Batch b(4);
    EXPECT_EQ(b.run(cube_path(), 4), "interrupt");
    EXPECT_EQ(NS, 0);
    for (double cd : b.cd) EXPECT_EQ(cd, -1.0);
    host_stub::reset();
}

// A facet with a vertex that is not a number has no inside: a path through
// its plane, which the triangle test would otherwise let through, misses it.
TEST(HostileMeshes, FacetWithANotANumberVertexIsNeverHit) {
    const double nan = std::nan("");
    Facet f[2] = {};
    const double n[3] = {1.0, 0.0, 0.0};
    const double v[3][3] = {{0.0, -1.0, -1.0}, {0.0, 1.0, -1.0}, {0.0, 0.0, 1.0}};
    for (Facet& t : f) {
        std::memcpy(t.normal, n, sizeof n);
        std::memcpy(t.vertex1, v[0], sizeof v[0]);
        std::memcpy(t.vertex2, v[1], sizeof v[1]);
        std::memcpy(t.vertex3, v[2], sizeof v[2]);
    }
    f[1].vertex3[1] = nan;
    const int candidates[2] = {1, 0};
    // Through the inside of facet 0, and far outside both triangles.
    const struct {
        double y, z;
        int hit;
    } rays[] = {{0.0, 0.0, 0}, {50.0, 50.0, -1}};
    for (const auto& r : rays) {
        Particle p = {-1.0, r.y, r.z, 1.0, 0.0, 0.0};
        int hit = -2;
        pf_intercept(&hit, f, &p, 0, 2, candidates, 2);
        EXPECT_EQ(hit, r.hit);
    }
}

}  // namespace
