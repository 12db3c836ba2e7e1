// The set-up shared between the samples of a batch: reused only for a file
// whose bytes are unchanged, equal in every value to a set-up built alone,
// never shared when it fails, bounded, released with its scope, and built
// once when many threads ask for it at the same time.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fatal.h"
#include "host_stub.h"
#include "setup_cache.h"
#include "randomkit.h"
#include "rand_draws.h"
#include "test_meshes.h"
#include "area.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "sample.h"

namespace {

const std::uint64_t kBudget = std::uint64_t(1) << 34;
const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zarn_mesh_cache_" +
           std::to_string((long)getpid()) + "_" + name;
}

std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    return path;
}

std::string write_mesh(const std::string& name, const std::vector<Facet>& facets) {
    return write_text(name, test_meshes::ascii_stl(facets));
}

std::string fatal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZarnFatal& e) {
        return e.what();
    }
    return "(none)";
}

// The cell bounds and lists of two grids, bit for bit.
void expect_same_grid(const CellGrid& a, const CellGrid& b) {
    ASSERT_EQ(a.cells.size(), b.cells.size());
    EXPECT_EQ(std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(GridCell)), 0);
    EXPECT_EQ(a.list_start, b.list_start);
    EXPECT_EQ(a.list_facets, b.list_facets);
}

// Every value of two set-ups, the flights' hierarchy included, bit for bit.
void expect_same_setup(const MeshSetup& a, const MeshSetup& b) {
    ASSERT_EQ(a.num_facets, b.num_facets);
    ASSERT_EQ(a.facets.size(), b.facets.size());
    EXPECT_EQ(std::memcmp(a.facets.data(), b.facets.data(), a.facets.size() * sizeof(Facet)), 0);
    EXPECT_EQ(std::memcmp(&a.box, &b.box, sizeof a.box), 0);
    EXPECT_EQ(a.dims.nx, b.dims.nx);
    EXPECT_EQ(a.dims.ny, b.dims.ny);
    EXPECT_EQ(a.dims.nz, b.dims.nz);
    expect_same_grid(a.grid, b.grid);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(FacetFrame)),
              0);
    EXPECT_EQ(a.scene.enabled, b.scene.enabled);
    ASSERT_EQ(a.scene.nodes.size(), b.scene.nodes.size());
    EXPECT_EQ(std::memcmp(a.scene.nodes.data(), b.scene.nodes.data(),
                          a.scene.nodes.size() * sizeof(BvhNode8)),
              0);
    ASSERT_EQ(a.scene.tests.size(), b.scene.tests.size());
    EXPECT_EQ(std::memcmp(a.scene.tests.data(), b.scene.tests.data(),
                          a.scene.tests.size() * sizeof(FacetTest)),
              0);
    EXPECT_EQ(a.scene.test_facets, b.scene.test_facets);
    EXPECT_EQ(a.scene.always_facets, b.scene.always_facets);
    EXPECT_EQ(a.scene.cell_start, b.scene.cell_start);
    EXPECT_EQ(a.scene.cells, b.scene.cells);
    EXPECT_EQ(a.scene.cell_box, b.scene.cell_box);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(a.scene.axis_bounds[d], b.scene.axis_bounds[d]);
        EXPECT_EQ(a.scene.axis_cells[d], b.scene.axis_cells[d]);
        EXPECT_EQ(a.scene.axis_width[d], b.scene.axis_width[d]);
    }
    EXPECT_EQ(a.scene.path_margin, b.scene.path_margin);
}

// The set-up as the driver built it for every sample on its own.
MeshSetupHandle built_alone(const std::string& path) {
    return mesh_setup_acquire(path.c_str(), kBudget);
}

TEST(MeshCache, OutsideAScopeEverySampleBuildsItsOwn) {
    const std::string path = write_mesh("own.stl", test_meshes::satellite());
    MeshSetupHandle a = mesh_setup_acquire(path.c_str(), kBudget);
    MeshSetupHandle b = mesh_setup_acquire(path.c_str(), kBudget);
    EXPECT_NE(a.setup, b.setup);
    EXPECT_EQ(a.entry, nullptr);
    EXPECT_EQ(mesh_cache_entries(), 0);
    expect_same_setup(*a.setup, *b.setup);
    std::remove(path.c_str());
}

TEST(MeshCache, UnchangedFileIsSharedAndEqualsASetUpBuiltAlone) {
    const std::string path = write_mesh("shared.stl", test_meshes::icosphere(2));
    MeshSetupHandle alone = built_alone(path);
    std::weak_ptr<const MeshSetup> kept;
    {
        MeshCacheScope scope;
        MeshSetupHandle a = mesh_setup_acquire(path.c_str(), kBudget);
        MeshSetupHandle b = mesh_setup_acquire(path.c_str(), kBudget);
        EXPECT_EQ(a.setup, b.setup);
        EXPECT_EQ(mesh_cache_entries(), 1);
        // One grid, with the lists and frames of a set-up built alone, for
        // every sample of the batch, also one that comes later.
        expect_same_setup(*b.setup, *alone.setup);
        MeshSetupHandle c = mesh_setup_acquire(path.c_str(), kBudget);
        EXPECT_EQ(&c.setup->grid, &a.setup->grid);
        EXPECT_EQ(c.setup->grid.list_facets.data(), a.setup->grid.list_facets.data());
        kept = a.setup;
    }
    // The scope's end releases the set-up once no sample holds it.
    EXPECT_EQ(mesh_cache_entries(), 0);
    EXPECT_TRUE(kept.expired());
    std::remove(path.c_str());
}

// The key is the content: a rewrite with other bytes of the same length and
// the same modification time is a new set-up; writing the old bytes back
// finds the old one again.
TEST(MeshCache, ChangedBytesAreANewSetUp) {
    std::vector<Facet> first = test_meshes::cube();
    std::vector<Facet> second = test_meshes::transformed(first, 1.0, 0.0, 0.0, 0.0);
    second[3].vertex2[0] = 0.5;  // "0.5" for "1": same file length, other body
    const std::string text1 = test_meshes::ascii_stl(first);
    std::string text2 = test_meshes::ascii_stl(second);
    ASSERT_NE(text1, text2);
    const std::string path = write_text("rewritten.stl", text1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    MeshCacheScope scope;
    const MeshSetupHandle a = mesh_setup_acquire(path.c_str(), kBudget);
    write_text("rewritten.stl", text2);
    struct utimbuf times = {st.st_atime, st.st_mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    const MeshSetupHandle b = mesh_setup_acquire(path.c_str(), kBudget);
    EXPECT_NE(a.setup, b.setup);
    EXPECT_EQ(b.setup->facets[3].vertex2[0], 0.5);
    EXPECT_EQ(a.setup->facets[3].vertex2[0], first[3].vertex2[0]);
    expect_same_setup(*b.setup, *built_alone(path).setup);
    write_text("rewritten.stl", text1);
    EXPECT_EQ(mesh_setup_acquire(path.c_str(), kBudget).setup, a.setup);
    // A longer file that starts with the same bytes is not the same file.
    write_text("rewritten.stl", text1 + "\n");
    EXPECT_NE(mesh_setup_acquire(path.c_str(), kBudget).setup, a.setup);
    EXPECT_LE(mesh_cache_entries(), 2);
    std::remove(path.c_str());
}

// Failures are met by every sample, at the step where it would meet them
// alone, and leave nothing shared.
TEST(MeshCache, FailuresAreNeverShared) {
    MeshCacheScope scope;
    const std::string good = write_mesh("good.stl", test_meshes::cube());
    mesh_setup_acquire(good.c_str(), kBudget);
    const std::string missing = temp_path("missing.stl");
    const std::string malformed = write_text(
        "malformed.stl", "solid b\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\n"
                         "vertex 0 1 0\nendloop\nendfacet\nendsolid\n");
    // 1700 copies of a small facet in one cell take 5100 entries there: the
    // cell's list overflows. One large facet gives the box its extent.
    std::vector<Facet> crowded(1700, test_meshes::make_facet({0, 0, 1}, {0.1, 0.1, 0.1},
                                                             {0.2, 0.1, 0.1}, {0.1, 0.2, 0.2}));
    crowded.push_back(test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 0.5}, {0, 1, 1}));
    const std::string overfull = write_mesh("overfull.stl", crowded);
    const struct {
        std::string path, message;
    } cases[] = {
        {missing, ZARN_MSG_NO_MESH},
        {malformed, "Mesh file " + malformed + " is malformed: line 5 has fewer fields than a "
                                               "facet line needs\n"},
        {overfull, ZARN_MSG_MAXFACETS},
    };
    for (const auto& c : cases) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(fatal_of([&] { mesh_setup_acquire(c.path.c_str(), kBudget); }), c.message)
                << c.path;
        EXPECT_EQ(mesh_cache_entries(), 1) << c.path;
    }
    // A set-up too large for a sample's share stops every sample, also when
    // another sample with more memory has shared it.
    const MeshSetupHandle shared = mesh_setup_acquire(good.c_str(), kBudget);
    EXPECT_NE(fatal_of([&] { mesh_setup_acquire(good.c_str(), 1024); }).find("would need at least"),
              std::string::npos);
    // A file removed after it was shared is missing for the next sample.
    std::remove(good.c_str());
    EXPECT_EQ(fatal_of([&] { mesh_setup_acquire(good.c_str(), kBudget); }), ZARN_MSG_NO_MESH);
    std::remove(malformed.c_str());
    std::remove(overfull.c_str());
}

TEST(MeshCache, AtMostTwoSetUpsAreKept) {
    MeshCacheScope scope;
    std::vector<std::string> paths;
    for (int k = 0; k < 4; ++k) {
        paths.push_back(write_mesh("bounded" + std::to_string(k) + ".stl",
                                   test_meshes::transformed(test_meshes::cube(), 1.0 + k, 0, 0, 0)));
        mesh_setup_acquire(paths.back().c_str(), kBudget);
        EXPECT_LE(mesh_cache_entries(), 2);
    }
    for (const std::string& p : paths) std::remove(p.c_str());
}

// Many threads asking at once get one set-up, built once.
TEST(MeshCache, ConcurrentSamplesShareOneBuild) {
    const std::string path = write_mesh("concurrent.stl", test_meshes::icosphere(3));
    MeshCacheScope scope;
    const int T = 8;
    std::vector<std::shared_ptr<const MeshSetup>> got(T);
    std::vector<double> area(T);
#pragma omp parallel num_threads(T)
    {
        const int t = omp_get_thread_num();
        const MeshSetupHandle h = mesh_setup_acquire(path.c_str(), kBudget);
        got[(size_t)t] = h.setup;
        area[(size_t)t] = mesh_setup_area(h, 7500.0, 1200.0, -300.0);
    }
    for (int t = 0; t < omp_get_num_procs() && t < T; ++t) {
        if (!got[(size_t)t]) continue;  // a thread the runtime did not start
        EXPECT_EQ(got[(size_t)t], got[0]);
        EXPECT_EQ(area[(size_t)t], area[0]);
    }
    const std::shared_ptr<const MeshSetup> alone = built_alone(path).setup;
    EXPECT_EQ(area[0], projected_area(alone->num_facets, alone->facets.data(), 7500.0, 1200.0,
                                      -300.0));
    std::remove(path.c_str());
}

// Samples that start a batch side by side wait for the first one's read of
// the file; when that read or its set-up fails, every one of them still
// meets the failure at its own step, and none waits for ever.
TEST(MeshCache, ConcurrentFirstSamplesOfAFailingMesh) {
    const std::string missing = temp_path("concurrent_missing.stl");
    const std::string malformed = write_text(
        "concurrent_malformed.stl",
        "solid b\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\n"
        "vertex 0 1 0\nendloop\nendfacet\nendsolid\n");
    const struct {
        std::string path, message;
    } cases[] = {
        {missing, ZARN_MSG_NO_MESH},
        {malformed, "Mesh file " + malformed +
                        " is malformed: line 5 has fewer fields than a facet line needs\n"},
    };
    for (const auto& c : cases) {
        MeshCacheScope scope;
        const int T = 6;
        std::vector<std::string> got(T, "(not run)");
#pragma omp parallel num_threads(T)
        {
            const int t = omp_get_thread_num();
            got[(size_t)t] = fatal_of([&] { mesh_setup_acquire(c.path.c_str(), kBudget); });
        }
        for (int t = 0; t < T; ++t) {
            if (got[(size_t)t] == "(not run)") continue;  // a thread the runtime did not start
            EXPECT_EQ(got[(size_t)t], c.message) << t;
        }
        EXPECT_EQ(mesh_cache_entries(), 0);
        // A good file after the failures is shared as usual.
        const std::string good = write_mesh("concurrent_after.stl", test_meshes::cube());
        const MeshSetupHandle a = mesh_setup_acquire(good.c_str(), kBudget);
        EXPECT_EQ(mesh_setup_acquire(good.c_str(), kBudget).setup, a.setup);
        std::remove(good.c_str());
    }
    std::remove(malformed.c_str());
}

// The shared area is that of projected_area for the velocity; velocities of
// another speed but the same two angles share it.
TEST(MeshCache, SharedAreaIsTheProjectedArea) {
    const std::vector<Facet> sat = test_meshes::satellite();
    const std::string path = write_mesh("area.stl", sat);
    MeshCacheScope scope;
    const MeshSetupHandle h = mesh_setup_acquire(path.c_str(), kBudget);
    const double yaw = 0.35, pitch = -0.2;
    for (double U : {7500.0, 7500.0, 3000.0, 1.0}) {
        const double Ux = U * (std::cos(yaw) * std::cos(pitch)),
                     Uy = U * (std::sin(yaw) * std::cos(pitch)), Uz = U * std::sin(pitch);
        EXPECT_EQ(mesh_setup_area(h, Ux, Uy, Uz), projected_area((int)sat.size(), sat.data(), Ux, Uy, Uz))
            << U;
    }
    EXPECT_EQ(mesh_setup_area(h, 0.0, 0.0, 1.0), projected_area((int)sat.size(), sat.data(), 0, 0, 1));
    std::remove(path.c_str());
}

// A batch of few rows builds its shared set-up on all of its threads and a
// row's area on those the rows leave idle: the frames and the hierarchy's
// nodes, tests and order are those of a set-up built on one thread, and the
// area is the same double. The mesh is large enough for the hierarchy's
// threaded build and holds facets it cannot bound, a facet of no area, a
// repeated facet and a sliver.
TEST(MeshCache, SetUpOnTheBatchsThreadsIsTheSetUpOnOne) {
    std::vector<Facet> mesh = test_meshes::icosphere(5, 1.0, 0.2, -0.1, 0.3);
    Facet bad = mesh[5], flat = mesh[9], sliver = mesh[7];
    bad.vertex2[1] = std::nan("");
    std::memcpy(flat.vertex3, flat.vertex1, sizeof flat.vertex1);
    for (int d = 0; d < 3; ++d) sliver.vertex3[d] = 0.5 * sliver.vertex1[d] + 0.5 * sliver.vertex2[d];
    sliver.vertex3[2] += 1e-9;
    mesh.insert(mesh.begin() + 1000, {bad, flat, mesh[2000], mesh[2000], sliver});
    ASSERT_GT(mesh.size(), 16384u);
    const std::string path = write_mesh("threads.stl", mesh);
    const MeshSetupHandle alone = built_alone(path);
    ASSERT_TRUE(alone.setup->scene.enabled);
    const double v[3] = {7000.0, 1500.0, -900.0};
    const double area = projected_area(alone.setup->num_facets, alone.setup->facets.data(), v[0],
                                       v[1], v[2]);
    for (int threads : {2, 7}) {
        for (long rows : {1L, 3L}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(rows) + " rows");
            MeshCacheScope scope(rows, threads);
            const MeshSetupHandle h = mesh_setup_acquire(path.c_str(), kBudget);
            ASSERT_NE(h.entry, nullptr);
            expect_same_setup(*h.setup, *alone.setup);
            EXPECT_EQ(mesh_setup_area(h, v[0], v[1], v[2]), area);
        }
        const std::shared_ptr<MeshSetup> direct = build_mesh_setup(path.c_str(), kBudget, false, threads);
        expect_same_setup(*direct, *alone.setup);
    }
    std::remove(path.c_str());
}

// Whole samples: the rows of a one-thread batch, which share the set-up and,
// for equal angles, the area, give what the same generator gives to samples
// run one after the other outside any batch.
TEST(MeshCache, BatchRowsEqualSamplesRunAlone) {
    const std::string path =
        std::string(ZARN_SOURCE_DIR) + "/inst/extdata/satellite.stl";
    const double rows[3][7] = {
        // U, Ts, Ta, yaw, pitch, param1, param2
        {7500, 300, 1000, 0.3, -0.2, 0.5, 0.5},
        {7200, 350, 900, 1.1, 0.4, 0.5, 0.5},
        {6000, 300, 1000, 0.3, -0.2, 0.5, 0.5},  // same direction as row 0
    };
    const int m = 3;
    std::vector<double> X(7 * m);
    for (int i = 0; i < m; ++i)
        for (int c = 0; c < 7; ++c) X[(size_t)c * m + i] = rows[i][c];
    host_stub::reset();
    host_stub::uniforms = {0.4321};
    omp_set_num_threads(1);
    std::vector<double> cd(m, -1.0);
    int mm = m, model = 1, verbose = 0;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    char* files[1] = {name.data()};
    double fractions[6];
    std::memcpy(fractions, kFractions, sizeof fractions);
    zarn_R(&mm, X.data(), fractions, files, &model, &verbose, cd.data());
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(mesh_cache_entries(), 0);

    rk_generator g;
    rk_seed((unsigned long)(0.4321 * 10000.0), &g);
    for (int i = 0; i < m; ++i) {
        const double* r = rows[i];
        const double alone = testparticle(path.c_str(), kFractions, model, &g, r[0], r[3], r[4],
                                          r[1], r[2], r[5], r[6]);
        EXPECT_EQ(cd[(size_t)i], alone) << "row " << i;
    }
}

}  // namespace
