// Whole-sample benchmark: where the time of one sample goes, how much memory a
// running sample holds, and how a batch scales over the cores.
//
//   sample_bench [options] [MESH ...]
//     --reps N        repetitions of each timed piece; the fastest counts (3)
//     --sample-reps N repetitions of a whole sample (1)
//     --parallel PATH mesh of the parallel-efficiency batches (the last mesh)
//     --max-threads T largest team of the parallel batches (all cores)
//     --no-parallel   skip the parallel batches
//     --no-memory     skip the peak-memory children
//     --no-targets    skip the table of sample / floor ratios per model
//     --models LIST   models of that table, digits of 0 Maxwell, 1 DRIA,
//                     2 CLL (012)
//   Without meshes: inst/extdata/{cube,satellite,sphere}.stl and, when it has
//   been generated, the 20,480-facet sphere in the build's bench directory.
//
// For each mesh, on one thread:
//   set-up      mesh (read_num_lines + facet_properties), box (domain_boundary
//               + max_facet_dimension), grid (create_grid), lists (sort_facets)
//   area        projected_area at the benchmark's flow direction
//   sample      one testparticle call; its particle loop is the sample less
//               the set-up and area measured above (the same calls it makes)
//   batch       one-thread batches through zarn_R: a sample's time when the
//               batch shares the mesh's set-up between its rows
//   floor       the same 1,000,000 births (entry draw, pposition, pvelocity)
//               with no geometry: the least a sample can cost
//   memory      peak resident memory (VmHWM) of one running sample, in a fresh
//               process, above the process's own baseline
// and, on the parallel mesh, the efficiency of a batch of 4T rows on T
// threads against 4 rows on one thread.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "host_stub.h"
#include "randomkit.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

#if __has_include("setup_cache.h")
#include "setup_cache.h"
#include "proc_status.h"
#define ZARN_BENCH_HAVE_CACHE 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

// The benchmark's flow: orbital speed, a general direction (both angles
// non-zero, so the area is measured in a rotated frame), diffuse Maxwell walls.
struct Flow {
    double U = 7500.0, yaw = 0.3, pitch = -0.2, Ts = 300.0, Ta = 1000.0;
    double p1 = 0.0, p2 = 0.0;
    int model = 0;
};

struct Options {
    int reps = 3;
    int sample_reps = 1;
    int max_threads = 0;
    bool parallel = true;
    bool memory = true;
    bool targets = true;
    std::vector<int> models = {0, 1, 2};
    std::string parallel_mesh;
    std::vector<std::string> meshes;
};

bool file_exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

std::string base_name(const std::string& p) {
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// ---------------------------------------------------------------------------
// Set-up pieces, each timed on its own (fastest of `reps`).

struct SetupTimes {
    int facets = 0;
    GridDims dims = {0, 0, 0};
    double mesh = 1e300, box = 1e300, grid = 1e300, lists = 1e300, area = 1e300;
    double cached = -1.0;  // set-up of a row whose mesh is already shared
    double setup() const { return mesh + box + grid + lists; }
};

SetupTimes time_setup(const std::string& path, const Flow& flow, int reps) {
    SetupTimes t;
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, flow.U, flow.yaw, flow.pitch, kFractions);
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        const int n = read_num_lines(path.c_str());
        std::vector<Facet> facets((size_t)n, Facet{});
        facet_properties(path.c_str(), n, facets.data());
        t.mesh = std::min(t.mesh, since(t0));

        t0 = Clock::now();
        DomainBox b;
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, facets.data());
        GridDims d;
        max_facet_dimension(facets.data(), n, &d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        t.box = std::min(t.box, since(t0));

        t0 = Clock::now();
        CellGrid grid;
        create_grid(&grid, &d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
        t.grid = std::min(t.grid, since(t0));

        t0 = Clock::now();
        sort_facets(facets.data(), &grid, n, &d);
        t.lists = std::min(t.lists, since(t0));

        t0 = Clock::now();
        volatile double a = projected_area(n, facets.data(), fs.bulk_velocity[0],
                                           fs.bulk_velocity[1], fs.bulk_velocity[2]);
        (void)a;
        t.area = std::min(t.area, since(t0));
        t.facets = n;
        t.dims = d;
    }
#ifdef ZARN_BENCH_HAVE_CACHE
    // A row of a batch whose mesh is shared: the file is read and compared
    // and the shared set-up, grid included, is taken.
    {
        MeshCacheScope scope;
        const std::uint64_t budget = std::uint64_t(1) << 40;
        const MeshSetupHandle warm = mesh_setup_acquire(path.c_str(), budget);
        for (int r = 0; r < reps; ++r) {
            const auto t0 = Clock::now();
            MeshSetupHandle h = mesh_setup_acquire(path.c_str(), budget);
            const double s = since(t0);
            t.cached = t.cached < 0 ? s : std::min(t.cached, s);
        }
    }
#endif
    return t;
}

// ---------------------------------------------------------------------------
// Birth floor: the births of one sample, with the sample's free stream and
// box, and nothing else.

// The free stream and box of a sample of this mesh.
struct Births {
    FreeStream fs;
    DomainBox box;
};

Births births_of(const std::string& path, const Flow& flow) {
    Births b;
    std::memset(&b.fs, 0, sizeof b.fs);
    freestream_flow(&b.fs, flow.U, flow.yaw, flow.pitch, kFractions);
    const int n = read_num_lines(path.c_str());
    std::vector<Facet> facets((size_t)n, Facet{});
    facet_properties(path.c_str(), n, facets.data());
    DomainBox& box = b.box;
    domain_boundary(&box.x_lo, &box.y_lo, &box.z_lo, &box.x_hi, &box.y_hi, &box.z_hi, n,
                    facets.data());
    freestream_face_areas(&b.fs, &box);
    freestream_fluxes(&b.fs, flow.Ta, kFractions);
    return b;
}

// 1,000,000 births; their time.
double births_time(const Births& b, unsigned seed, double* checksum) {
    rk_generator g;
    rk_seed(seed, &g);
    Particle p;
    std::memset(&p, 0, sizeof p);
    int face = 0, species = 0;
    double sum = 0.0;
    const FreeStream& fs = b.fs;
    const DomainBox& box = b.box;
    const auto t0 = Clock::now();
    for (int j = 0; j < ZARN_NUM_PARTICLES; ++j) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        pposition(&p, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, &p, 0,
                  species, &g);
        sum += p.x + p.vx;  // keeps the births from being optimised away
    }
    const double s = since(t0);
    *checksum += sum;
    return s;
}

double birth_floor(const std::string& path, const Flow& flow, unsigned seed, double* checksum) {
    return births_time(births_of(path, flow), seed, checksum);
}

// Four birth floors on each of T threads at once; the wall time.
double parallel_floors(const std::string& path, const Flow& flow, int threads, double* checksum) {
    const Births b = births_of(path, flow);
    double sum = 0.0;
    const auto t0 = Clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : sum)
    {
        for (int r = 0; r < 4; ++r) births_time(b, 77u + 10u * omp_get_thread_num() + r, &sum);
    }
    const double s = since(t0);
    *checksum += sum;
    return s;
}

double one_sample(const std::string& path, const Flow& f, unsigned seed, double* cd) {
    rk_generator g;
    rk_seed(seed, &g);
    const auto t0 = Clock::now();
    *cd = testparticle(path.c_str(), kFractions, f.model, &g, f.U, f.yaw, f.pitch, f.Ts, f.Ta,
                       f.p1, f.p2);
    return since(t0);
}

// ---------------------------------------------------------------------------
// Batches through the entry point, on a team of `threads`. `vary_angles`
// gives every row its own yaw, so that no two rows share a projected area.

double run_batch(const std::string& path, const Flow& f, int threads, int rows,
                 bool vary_angles, std::vector<double>* cd_out = nullptr) {
    omp_set_num_threads(threads);
    host_stub::reset();
    for (int t = 0; t < threads; ++t) host_stub::uniforms.push_back((t + 1.0) / (threads + 1.0));
    std::vector<double> X(7 * (size_t)rows);
    for (int i = 0; i < rows; ++i) {
        X[0 * (size_t)rows + i] = f.U;
        X[1 * (size_t)rows + i] = f.Ts;
        X[2 * (size_t)rows + i] = f.Ta;
        X[3 * (size_t)rows + i] = vary_angles ? f.yaw + 0.01 * i : f.yaw;
        X[4 * (size_t)rows + i] = f.pitch;
        X[5 * (size_t)rows + i] = f.p1;
        X[6 * (size_t)rows + i] = f.p2;
    }
    std::vector<double> cd((size_t)rows, -1.0);
    int m = rows, model = f.model, verbose = 0;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    char* files[1] = {name.data()};
    double fractions[6];
    std::memcpy(fractions, kFractions, sizeof fractions);
    const auto t0 = Clock::now();
    zarn_R(&m, X.data(), fractions, files, &model, &verbose, cd.data());
    const double s = since(t0);
    omp_set_num_threads(1);
    if (cd_out != nullptr) *cd_out = cd;
    return s;
}

// ---------------------------------------------------------------------------
// Peak memory, in a fresh process per mesh.

// The child: one sample on its own ("sample") or one row of a one-thread
// batch ("batch", where the set-up is shared), above the baseline peak of a
// process that has started its thread team and read nothing.
int peak_child(const std::string& path, const std::string& mode) {
    omp_set_num_threads(1);
#pragma omp parallel
    { (void)omp_get_thread_num(); }
    const long before = status_kib("VmHWM");
    Flow f;
    double cd = 0.0;
    if (mode == "sample") {
        one_sample(path, f, 1u, &cd);
    } else {
        std::vector<double> out;
        run_batch(path, f, 1, 1, false, &out);
        cd = out[0];
    }
    const long after = status_kib("VmHWM");
    std::printf("%ld %ld %.17g\n", before, after, cd);
    return 0;
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// Peak above baseline in KiB, or -1.
long peak_kib(const std::string& path, const std::string& mode) {
    const std::string cmd = "'" + self_exe() + "' --peak-child '" + path + "' " + mode;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    long before = -1, after = -1;
    double cd = 0.0;
    const int got = std::fscanf(p, "%ld %ld %lg", &before, &after, &cd);
    pclose(p);
    return got == 3 ? after - before : -1;
}

// ---------------------------------------------------------------------------

// One thread, each sample's time as a multiple of the birth floor measured
// next to it (fastest of `reps`), for a sample on its own and for a row of a
// one-thread batch of kRows rows at different yaws (each row counts its own
// projected area; the batch pays its shared set-up once), under each
// gas-surface model.
constexpr int kRows = 8;
void print_targets(const std::vector<std::string>& meshes, const std::vector<int>& models,
                   int reps, double* checksum) {
    std::printf("\nSample time / birth floor, one thread (fastest of %d: samples, floor, and "
                "batches of %d rows / %d)\n",
                reps, kRows, kRows);
    std::printf("%-14s %-22s %8s %9s %7s %9s %7s\n", "mesh", "model", "floor ms", "sample ms",
                "xfloor", "row ms", "xfloor");
    for (const std::string& path : meshes) {
        for (int model : models) {
            Flow f;
            f.model = model;
            const char* name = "Maxwell, diffuse";
            if (model == 1) {
                f.p2 = 0.9;  // accommodation
                name = "DRIA, alpha 0.9";
            } else if (model == 2) {
                f.p1 = 0.9;  // normal energy accommodation
                f.p2 = 0.9;  // tangential momentum accommodation
                name = "CLL, 0.9 / 0.9";
            }
            double floor = 1e300, sample = 1e300, cd = 0.0;
            for (int r = 0; r < reps; ++r) {
                floor = std::min(floor, birth_floor(path, f, 2000u + r, checksum));
                sample = std::min(sample, one_sample(path, f, 2000u + r, &cd));
            }
            double row = 1e300;
            for (int r = 0; r < reps; ++r) {
                row = std::min(row, run_batch(path, f, 1, kRows, true) / kRows);
                floor = std::min(floor, birth_floor(path, f, 3000u + r, checksum));
            }
            *checksum += cd;
            std::printf("%-14s %-22s %8.1f %9.1f %7.2f %9.1f %7.2f\n", base_name(path).c_str(),
                        name, 1e3 * floor, 1e3 * sample, sample / floor, 1e3 * row, row / floor);
            std::fflush(stdout);
        }
    }
}

void print_machine() {
    std::string model = "unknown";
    std::FILE* fp = std::fopen("/proc/cpuinfo", "r");
    if (fp != nullptr) {
        char line[512];
        while (std::fgets(line, sizeof line, fp) != nullptr)
            if (std::strncmp(line, "model name", 10) == 0) {
                const char* c = std::strchr(line, ':');
                if (c != nullptr) {
                    model = c + 2;
                    while (!model.empty() && (model.back() == '\n' || model.back() == ' '))
                        model.pop_back();
                }
                break;
            }
        std::fclose(fp);
    }
    std::printf("machine: %s, %d cores online, OpenMP max threads %d\n", model.c_str(),
                (int)sysconf(_SC_NPROCESSORS_ONLN), omp_get_max_threads());
}

void usage() {
    std::fprintf(stderr,
                 "usage: sample_bench [--reps N] [--sample-reps N] [--parallel MESH] "
                 "[--max-threads T] [--no-parallel] [--no-memory] [--no-targets] "
                 "[--models 012] [MESH ...]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--peak-child") == 0) return peak_child(argv[2], argv[3]);

    Options opt;
    for (int a = 1; a < argc; ++a) {
        const std::string s = argv[a];
        const bool has_value = a + 1 < argc;
        if (s == "--reps" && has_value) opt.reps = std::max(1, std::atoi(argv[++a]));
        else if (s == "--sample-reps" && has_value) opt.sample_reps = std::max(1, std::atoi(argv[++a]));
        else if (s == "--parallel" && has_value) opt.parallel_mesh = argv[++a];
        else if (s == "--max-threads" && has_value) opt.max_threads = std::atoi(argv[++a]);
        else if (s == "--no-parallel") opt.parallel = false;
        else if (s == "--no-memory") opt.memory = false;
        else if (s == "--no-targets") opt.targets = false;
        else if (s == "--models" && has_value) {
            opt.models.clear();
            for (const char* c = argv[++a]; *c != '\0'; ++c)
                if (*c >= '0' && *c <= '2') opt.models.push_back(*c - '0');
        }
        else if (!s.empty() && s[0] == '-') { usage(); return 2; }
        else opt.meshes.push_back(s);
    }
    if (opt.meshes.empty()) {
        const std::string ext = std::string(ZARN_SOURCE_DIR) + "/inst/extdata/";
        for (const char* m : {"cube.stl", "satellite.stl", "sphere.stl"}) opt.meshes.push_back(ext + m);
        const std::string big = std::string(ZARN_BENCH_DIR) + "/sphere5.stl";
        if (file_exists(big)) opt.meshes.push_back(big);
    }
    for (const std::string& m : opt.meshes)
        if (!file_exists(m)) {
            std::fprintf(stderr, "sample_bench: cannot read %s\n", m.c_str());
            return 2;
        }
    const int all_cores = omp_get_max_threads();
    if (opt.max_threads <= 0 || opt.max_threads > all_cores) opt.max_threads = all_cores;
    if (opt.parallel_mesh.empty()) opt.parallel_mesh = opt.meshes.back();

    print_machine();
    const Flow flow;
    std::printf("flow: U %.0f m/s, yaw %.2f, pitch %.2f, Ts %.0f K, Ta %.0f K, model %d\n\n",
                flow.U, flow.yaw, flow.pitch, flow.Ts, flow.Ta, flow.model);
    omp_set_num_threads(1);
    double checksum = 0.0;

    std::printf("One thread, times in ms (fastest of %d for the pieces, of %d for samples)\n",
                opt.reps, opt.sample_reps);
    std::printf("%-14s %7s %10s | %8s %8s %8s %8s %8s | %8s %8s | %9s %9s %9s %6s | %8s %6s %9s\n",
                "mesh", "facets", "grid", "mesh", "box", "grid", "lists", "area", "setup+a",
                "share", "sample", "loop", "batchrow", "share", "floor", "xfloor", "part/s");
    for (const std::string& path : opt.meshes) {
        const SetupTimes t = time_setup(path, flow, opt.reps);
        double sample = 1e300, floor = 1e300, cd = 0.0;
        for (int r = 0; r < opt.sample_reps; ++r) {
            sample = std::min(sample, one_sample(path, flow, 1000u + r, &cd));
            floor = std::min(floor, birth_floor(path, flow, 1000u + r, &checksum));
        }
        // Rows of a one-thread batch on this mesh, each at its own yaw: the
        // second and later rows share the set-up but not the area.
        const int rows = 3;
        const double batch = run_batch(path, flow, 1, rows, true) / rows;
        const double setup_area = t.setup() + t.area;
        const double loop = sample - setup_area;
        // A row of a batch: the shared set-up (when there is a cache) and its
        // own area, against the row's time.
        const double row_setup = (t.cached >= 0 ? t.cached : t.setup()) + t.area;
        char grid[32];
        std::snprintf(grid, sizeof grid, "%dx%dx%d", t.dims.nx, t.dims.ny, t.dims.nz);
        std::printf("%-14s %7d %10s | %8.2f %8.2f %8.2f %8.2f %8.2f | %8.2f %7.1f%% | %9.1f "
                    "%9.1f %9.1f %5.1f%% | %8.1f %6.2f %9.0f\n",
                    base_name(path).c_str(), t.facets, grid, 1e3 * t.mesh, 1e3 * t.box,
                    1e3 * t.grid, 1e3 * t.lists, 1e3 * t.area, 1e3 * setup_area,
                    100.0 * setup_area / sample, 1e3 * sample, 1e3 * loop, 1e3 * batch,
                    100.0 * row_setup / batch, 1e3 * floor, sample / floor,
                    ZARN_NUM_PARTICLES / sample);
        if (t.cached >= 0)
            std::printf("%-14s shared set-up of a later row: %.2f ms\n", "", 1e3 * t.cached);
        std::fflush(stdout);
    }
    std::printf("\n(setup+a: set-up and area of a sample on its own; share: of the sample's "
                "time.\n batchrow: a row of a one-thread batch of 3 rows at different yaws; "
                "share: its set-up\n (shared when the mesh is cached) and area, of the row's "
                "time. xfloor: sample / birth floor.)\n");

    if (opt.targets) print_targets(opt.meshes, opt.models, opt.reps, &checksum);

    if (opt.memory) {
        std::printf("\nPeak resident memory above the process baseline (VmHWM), fresh process "
                    "per mesh\n");
        std::printf("%-14s %12s %14s %14s\n", "mesh", "file KiB", "sample KiB", "batch row KiB");
        for (const std::string& path : opt.meshes) {
            std::FILE* fp = std::fopen(path.c_str(), "rb");
            long size = 0;
            if (fp != nullptr) {
                std::fseek(fp, 0, SEEK_END);
                size = std::ftell(fp);
                std::fclose(fp);
            }
            std::printf("%-14s %12ld %14ld %14ld\n", base_name(path).c_str(), size / 1024,
                        peak_kib(path, "sample"), peak_kib(path, "batch"));
            std::fflush(stdout);
        }
    }

    if (opt.parallel) {
        std::printf("\nParallel efficiency on %s: 4T rows on T threads against 4 rows on one\n",
                    base_name(opt.parallel_mesh).c_str());
        std::printf("%8s %6s %10s %12s %10s %13s\n", "threads", "rows", "wall s", "s per row",
                    "efficiency", "floor eff.");
        std::vector<int> teams;
        for (int T = 1; T < opt.max_threads; T *= 2) teams.push_back(T);
        teams.push_back(opt.max_threads);
        // The one-thread reference is taken before and after the sweep and
        // the faster counts, so that a slow moment of a shared machine does
        // not flatter the larger teams.
        std::vector<double> wall, floors;
        for (int T : teams) {
            wall.push_back(run_batch(opt.parallel_mesh, flow, T, 4 * T, false));
            floors.push_back(parallel_floors(opt.parallel_mesh, flow, T, &checksum));
        }
        const double again = run_batch(opt.parallel_mesh, flow, 1, 4, false);
        const double base = std::min(wall[0], again);
        for (size_t q = 0; q < teams.size(); ++q) {
            const int T = teams[q];
            std::printf("%8d %6d %10.2f %12.3f %9.1f%% %12.1f%%\n", T, 4 * T, wall[q],
                        wall[q] / (4 * T), 100.0 * base / wall[q], 100.0 * floors[0] / floors[q]);
        }
        std::printf("(one thread: %.2f s before the sweep, %.2f s after it. floor: the same\n"
                    " births with no geometry, 4 per thread, on T threads at once: what the\n"
                    " machine itself gives to T threads of pure arithmetic)\n",
                    wall[0], again);
    }
    std::fprintf(stderr, "checksum %g\n", checksum);
    return 0;
}
