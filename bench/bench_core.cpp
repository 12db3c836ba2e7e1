// Google Benchmark of the core's pieces on the example meshes and the
// 20,480-facet sphere: the set-up steps (reading, box and grid dimensions,
// cell bounds, cell lists), the projected area with either raster kernel, a
// row's shared set-up, the births, the cell walk with its candidate gather,
// and the intercept. One thread; times per call (per particle or flight
// where so named).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "setup.h"
#include "setup_cache.h"
#include "randomkit.h"
#include "area.h"
#include "freestream.h"
#include "grid_walk.h"
#include "batch.h"
#include "sample.h"

namespace {

// The six fractions sum to 1 (0.78 + 0.01 + 0.02 + 0.14 + 0.045 + 0.005). The flow and the fluxes
// are both computed from this one array, so they describe the same gas.
const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
const double kU = 7500.0, kYaw = 0.3, kPitch = -0.2, kTa = 1000.0;

// sphere5.stl is written into the build's bench directory; the other meshes are read from the
// source tree.
std::string mesh_path(const std::string& name) {
    if (name == "sphere5.stl") return std::string(ZARN_BENCH_DIR) + "/" + name;
    return std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + name;
}

// A mesh read and set up once per process, with the free stream of the
// benchmark's flow.
struct Mesh {
    // Set as the last step of mesh(), so true means that every field below is filled; while it is
    // false only path may be used.
    bool ok = false;
    std::string path;
    std::vector<Facet> facets;
    DomainBox box{};
    GridDims dims{};
    CellGrid grid;
    FreeStream fs{};
};

// Google Benchmark may enter a benchmark function several times while it settles the iteration
// count, so the set-up is kept here and stays out of later entries. A mesh that could not be read
// is kept too, with ok false, and is not tried again. The map has no lock, which suits benchmarks
// on one thread.
const Mesh& mesh(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Mesh>> meshes;
    std::unique_ptr<Mesh>& m = meshes[name];
    if (m) return *m;
    m.reset(new Mesh);
    m->path = mesh_path(name);
    // Tested before the set-up, so that a mesh not yet generated leads to a skipped benchmark
    // through ready().
    if (access(m->path.c_str(), R_OK) != 0) return *m;
    const std::shared_ptr<MeshSetup> setup = build_mesh_setup(m->path.c_str(), UINT64_MAX);
    // The parts are copied because the shared set-up is held only by a local pointer, while the
    // Mesh lives until the process ends.
    m->facets = setup->facets;
    m->box = setup->box;
    m->dims = setup->dims;
    m->grid = setup->grid;
    // Zeroed first, then filled in steps: the flow, the face areas from the box found above, and
    // the fluxes last.
    std::memset(&m->fs, 0, sizeof m->fs);
    freestream_flow(&m->fs, kU, kYaw, kPitch, kFractions);
    freestream_face_areas(&m->fs, &m->box);
    freestream_fluxes(&m->fs, kTa, kFractions);
    m->ok = true;
    return *m;
}

// On false the caller must return at once, since the fields of m beyond path are not filled.
bool ready(benchmark::State& state, const Mesh& m) {
    if (m.ok) return true;
    state.SkipWithError(("cannot read " + m.path + " (make bench generates it)").c_str());
    return false;
}

void BM_ReadMesh(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    for (auto _ : state) {
        // The file is opened by two calls, one for the count that sizes the array and one for the
        // facets; both are timed, as is the allocation.
        const int n = read_num_lines(m.path.c_str());
        std::vector<Facet> f((size_t)n, Facet{});
        facet_properties(m.path.c_str(), n, f.data());
        benchmark::DoNotOptimize(f.data());
    }
}

void BM_BoxAndDims(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    const int n = (int)m.facets.size();
    for (auto _ : state) {
        DomainBox b;
        // The box comes first because the grid dimensions are computed from its corners; the time
        // covers both.
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, m.facets.data());
        GridDims d;
        max_facet_dimension(m.facets.data(), n, &d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        benchmark::DoNotOptimize(d);
    }
}

void BM_CreateGrid(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    const DomainBox& b = m.box;
    for (auto _ : state) {
        // A new grid in each pass, so its allocation and release are part of the time.
        CellGrid g;
        create_grid(&g, &m.dims, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        benchmark::DoNotOptimize(g.cells.data());
    }
}

void BM_SortFacets(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    const DomainBox& b = m.box;
    CellGrid g;
    for (auto _ : state) {
        // Each pass needs a grid without the previous pass's cell lists, so it is rebuilt with the
        // clock stopped and only the sorting counts.
        state.PauseTiming();
        create_grid(&g, &m.dims, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        state.ResumeTiming();
        sort_facets(m.facets.data(), &g, (int)m.facets.size(), &m.dims);
        benchmark::DoNotOptimize(g.list_facets.data());
    }
}

void area_bench(benchmark::State& state, const char* name, RasterKernel kernel) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    double yaw, pitch;
    // The angles are worked out once, outside the loop, and are the same for both kernels, so
    // their times can be compared.
    projected_area_angles(m.fs.bulk_velocity[0], m.fs.bulk_velocity[1], m.fs.bulk_velocity[2],
                          &yaw, &pitch);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            projected_area_at((int)m.facets.size(), m.facets.data(), yaw, pitch, kernel));
}
void BM_AreaSpans(benchmark::State& state, const char* name) {
    area_bench(state, name, RasterKernel::spans);
}
void BM_AreaSamples(benchmark::State& state, const char* name) {
    area_bench(state, name, RasterKernel::samples);
}

// A later row of a batch: the file read and compared, the shared set-up
// (grid included) taken.
void BM_SharedSetup(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    // Declared before the handles, so it is destroyed after them.
    MeshCacheScope scope;
    // The cast is needed: 1 << 40 would overflow a 32-bit int. The value is 1,099,511,627,776.
    const std::uint64_t budget = std::uint64_t(1) << 40;
    // Acquired before the loop, so the first build is not timed, and held until the loop is over.
    const MeshSetupHandle first = mesh_setup_acquire(m.path.c_str(), budget);
    for (auto _ : state) {
        MeshSetupHandle h = mesh_setup_acquire(m.path.c_str(), budget);
        benchmark::DoNotOptimize(h.setup->grid.cells.data());
    }
}

// Particles born as a sample bears them.
std::vector<Particle> births(const Mesh& m, int count) {
    // The fixed seed gives the same particles on each call. All draws come from this one
    // generator, so changing their order or number changes each particle that follows.
    rk_generator gen;
    rk_seed(4242, &gen);
    std::vector<Particle> p((size_t)count);
    int face = 0, species = 0;
    const DomainBox& b = m.box;
    for (int j = 0; j < count; ++j) {
        // Must come first: the position needs the face drawn here, and the velocity needs both
        // face and species.
        entry_draw(m.fs.inflow_table, &gen, &face, &species);
        pposition(p.data(), j, face, &gen, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        pvelocity(m.fs.speed_ratio, m.fs.bulk_velocity, m.fs.face_sign, m.fs.thermal_speed, face,
                  p.data(), j, species, &gen);
    }
    return p;
}

void BM_Birth(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    rk_generator gen;
    rk_seed(4242, &gen);
    // One particle is overwritten at index 0 in each pass, so the time holds no growing array.
    Particle p;
    std::memset(&p, 0, sizeof p);
    int face = 0, species = 0;
    const DomainBox& b = m.box;
    for (auto _ : state) {
        entry_draw(m.fs.inflow_table, &gen, &face, &species);
        pposition(&p, 0, face, &gen, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        pvelocity(m.fs.speed_ratio, m.fs.bulk_velocity, m.fs.face_sign, m.fs.thermal_speed, face,
                  &p, 0, species, &gen);
        benchmark::DoNotOptimize(p);
    }
    // One birth per pass, so the reported item rate is births per second.
    state.SetItemsProcessed(state.iterations());
}

// First flights of newly born particles: the walk through the grid and the
// gather of the crossed cells' facets, per flight.
void BM_WalkAndGather(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    const std::vector<Particle> p = births(m, 4096);
    // A copy of its own, so that nothing done through the pointer reaches the cached mesh.
    CellGrid grid = m.grid;
    std::vector<int> candidates(m.facets.size() + 1, -1);
    int path[CELLPATH_LEN];
    for (int& c : path) c = -1;
    int written = 0, count = 0;
    size_t j = 0;
    for (auto _ : state) {
        // compile_facet_list is given no path length, so stale cells must not remain behind a
        // shorter path. Clearing only what the last walk wrote is enough: after a walk of 5 cells,
        // entries 0 to 4 go back to -1 and the rest still hold it.
        for (int k = 0; k < written; ++k) path[k] = -1;
        written = cell_walk(&p[j], &grid, &m.dims, path);
        compile_facet_list(&grid, path, candidates.data(), &count);
        benchmark::DoNotOptimize(count);
        // Wraps from 4095 to 0, so the flights repeat however many passes are run.
        j = (j + 1) % p.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// The intercept of those first flights against their gathered candidates.
void BM_Intercept(benchmark::State& state, const char* name) {
    const Mesh& m = mesh(name);
    if (!ready(state, m)) return;
    const int flights = 1024;
    const std::vector<Particle> p = births(m, flights);
    CellGrid grid = m.grid;
    // One list per flight, gathered before the loop, so that only the intercept is timed.
    std::vector<std::vector<int>> cand((size_t)flights);
    int path[CELLPATH_LEN];
    std::vector<int> scratch(m.facets.size() + 1, -1);
    for (int j = 0; j < flights; ++j) {
        // The whole path is reset here, as no count of written cells is kept; this part is not
        // timed.
        for (int& c : path) c = -1;
        int count = 0;
        cell_track(p.data(), j, &grid, &m.dims, path);
        compile_facet_list(&grid, path, scratch.data(), &count);
        // Only the first count entries belong to this flight; scratch is reused by the next one.
        cand[(size_t)j].assign(scratch.begin(), scratch.begin() + count);
    }
    size_t j = 0;
    std::vector<Particle> moved = p;
    for (auto _ : state) {
        int hit = -1;
        // The intercept gets a writable particle, so it is restored from p before each call.
        // Otherwise a flight met again after 1024 passes could start from a changed state. The
        // copy is inside the timed loop.
        moved[j] = p[j];
        pf_intercept(&hit, m.facets.data(), moved.data(), (int)j, (int)m.facets.size(),
                     cand[j].data(), (int)cand[j].size());
        benchmark::DoNotOptimize(hit);
        j = (j + 1) % (size_t)flights;
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers a function once per mesh, under names such as BM_ReadMesh/cube. The last line has no
// semicolon, so the use supplies it.
#define ZARN_MESH_BENCH(fn, unit)                                 \
    BENCHMARK_CAPTURE(fn, cube, "cube.stl")->Unit(unit);          \
    BENCHMARK_CAPTURE(fn, satellite, "satellite.stl")->Unit(unit); \
    BENCHMARK_CAPTURE(fn, sphere, "sphere.stl")->Unit(unit);      \
    BENCHMARK_CAPTURE(fn, sphere5, "sphere5.stl")->Unit(unit)

ZARN_MESH_BENCH(BM_ReadMesh, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_BoxAndDims, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_CreateGrid, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_SortFacets, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_AreaSpans, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_AreaSamples, benchmark::kMillisecond);
ZARN_MESH_BENCH(BM_SharedSetup, benchmark::kMillisecond);
// Nanoseconds from here on, as a pass handles one particle or flight and not a whole mesh.
ZARN_MESH_BENCH(BM_Birth, benchmark::kNanosecond);
ZARN_MESH_BENCH(BM_WalkAndGather, benchmark::kNanosecond);
ZARN_MESH_BENCH(BM_Intercept, benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
