// Timing of the flights' hierarchy on its own: the rays that the flights of
// real samples ask it about (births, and re-emissions from the hit points by
// the interaction model) are recorded once, then `nearest_facets` is run over
// all of them again and again and the fastest pass is reported, for births
// and re-emissions apart. The build of the flight tables is timed too.
//
// The hierarchy's shape (nodes, children a node, bytes of nodes and facet
// tests) is printed with it. It also prints a checksum of every answer (the
// least t's bits, the facets at it as a sorted set, the overflow flag), so
// that two builds of the library can be compared on the same million-odd
// rays: equal checksums on every mesh and model mean the same answers.
//
//   traverse_bench [--model=N] [--particles=K] [REPEATS] MESH...
//
// Build from the repository root against a CMake build of the core:
//   g++ -std=c++17 -O2 -ffp-contract=off -fopenmp -Isrc -Itests/cpp \
//     tools/traverse_bench.cpp BUILD/libzarn_core.a BUILD/libzarn_host_stub.a \
//     -o traverse_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __linux__
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "flight.h"
#include "setup.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "gsi.h"
#include "randomkit.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "sample.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
const double kU = 7500, kYaw = 0.3, kPitch = -0.2, kTs = 300, kTa = 1000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor cycles, instructions and mispredicted branches of this thread in
// user mode (Linux): counts, less sensitive than the clock to the shared
// machine's changes of frequency (but estimates, scaled up, when the counters
// have to take turns); -1 where they cannot be read.
struct Counters {
    int fd[3] = {-1, -1, -1};
    Counters() {
#ifdef __linux__
        const unsigned long long config[3] = {PERF_COUNT_HW_CPU_CYCLES,
                                               PERF_COUNT_HW_INSTRUCTIONS,
                                               PERF_COUNT_HW_BRANCH_MISSES};
        for (int k = 0; k < 3; ++k) {
            perf_event_attr attr;
            std::memset(&attr, 0, sizeof attr);
            attr.size = sizeof attr;
            attr.type = PERF_TYPE_HARDWARE;
            attr.config = config[k];
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            // With more counters asked for than the processor has, they take
            // turns: the times enabled and running scale a count up.
            attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
            fd[k] = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
        }
#endif
    }
    void read(double* out) const {
        for (int k = 0; k < 3; ++k) {
            out[k] = -1.0;
#ifdef __linux__
            unsigned long long v[3];  // count, time enabled, time running
            if (fd[k] >= 0 && ::read(fd[k], v, sizeof v) == (ssize_t)sizeof v && v[2] > 0)
                out[k] = (double)v[0] * ((double)v[1] / (double)v[2]);
#endif
        }
    }
};

struct Ray {
    double P[3], V[3];
};

// FNV-1a over the bytes of a value.
void mix(uint64_t* h, const void* data, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        *h ^= b[i];
        *h *= 1099511628211ull;
    }
}

// One pass over the rays: seconds, and the counts (cycles, instructions,
// mispredicted branches) in counts[0..2].
double pass(const FlightScene& scene, const std::vector<Ray>& rays, uint64_t* hash,
            const Counters& counter, double* counts) {
    double t_best;
    int ties[64];
    bool overflow;
    uint64_t h = 1469598103934665603ull;
    double c0[3];
    counter.read(c0);
    const auto t0 = std::chrono::steady_clock::now();
    for (const Ray& r : rays) {
        const int n = nearest_facets(&scene, r.P, r.V, &t_best, ties, 64, &overflow);
        if (hash != nullptr) {
            const int k = std::min(n, 64);
            std::sort(ties, ties + k);
            mix(&h, &n, sizeof n);
            if (n > 0) mix(&h, &t_best, sizeof t_best);
            mix(&h, ties, sizeof(int) * (size_t)k);
            const int o = overflow;
            mix(&h, &o, sizeof o);
        }
    }
    const double s = seconds_since(t0);
    counter.read(counts);
    for (int k = 0; k < 3; ++k) counts[k] -= c0[k];
    if (hash != nullptr) *hash = h;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1, repeats = 5, model = 1, particles = 200000;
    for (; first < argc; ++first) {
        if (std::strncmp(argv[first], "--model=", 8) == 0)
            model = std::atoi(argv[first] + 8);
        else if (std::strncmp(argv[first], "--particles=", 12) == 0)
            particles = std::atoi(argv[first] + 12);
        else
            break;
    }
    if (first < argc && std::atoi(argv[first]) > 0) repeats = std::atoi(argv[first++]);
    if (first >= argc) {
        std::fprintf(stderr,
                     "usage: traverse_bench [--model=N] [--particles=K] [REPEATS] MESH...\n");
        return 2;
    }
    for (int a = first; a < argc; ++a) {
        const char* mesh = argv[a];
        FreeStream fs;
        std::memset(&fs, 0, sizeof fs);
        freestream_flow(&fs, kU, kYaw, kPitch, kFractions);
        // The set-up; its scene is built again below, timed.
        std::shared_ptr<MeshSetup> setup = build_mesh_setup(mesh, UINT64_MAX);
        const int n = setup->num_facets;
        const std::vector<Facet>& facets = setup->facets;
        const DomainBox box = setup->box;
        const GridDims dims = setup->dims;
        const CellGrid& grid = setup->grid;
        freestream_face_areas(&fs, &box);
        freestream_fluxes(&fs, kTa, kFractions);

        double build_s = 1e300;
        FlightScene scene;
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            build_flight_scene(&scene, facets.data(), n, &grid, &dims);
            build_s = std::min(build_s, seconds_since(t0));
        }
        if (!scene.enabled) {
            std::printf("%s: no flight scene\n", mesh);
            continue;
        }

        // The rays of `particles` particle histories.
        std::vector<Ray> births, reemitted;
        FlightState state;
        reset_flight_state(&state);
        std::vector<int> candidates((size_t)n, -1);
        rk_generator g;
        rk_seed(4242u, &g);
        Particle p;
        std::memset(&p, 0, sizeof p);
        int face = 0, species = 0;
        double out[3];
        for (int j = 0; j < particles; ++j) {
            entry_draw(fs.inflow_table, &g, &face, &species);
            pposition(&p, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                      box.z_hi);
            pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, &p,
                      0, species, &g);
            for (int k = 0; k < 1000; ++k) {
                const Ray ray = {{p.x, p.y, p.z}, {p.vx, p.vy, p.vz}};
                const bool eligible = ray_is_eligible(&scene, ray.P, ray.V);
                if (eligible) (k == 0 ? births : reemitted).push_back(ray);
                const int hit = fly_particle(&scene, &state, facets.data(), n, &p, 0, &grid,
                                             &dims, candidates.data());
                if (hit < 0) break;
                const double c_w = std::sqrt((ZARN_TWO_KB * kTs) / fs.species_mass[species]);
                gsi(&p, 0, facets.data(), hit, out, model, c_w, 0.9, 0.9, 0.9, 0.9, &g);
                p.vx = out[0], p.vy = out[1], p.vz = out[2];
            }
        }

        const Counters counter;
        uint64_t hb = 0, hr = 0;
        double tb = 1e300, tr = 1e300, c[3];
        double cb[3] = {1e300, 1e300, 1e300}, cr[3] = {1e300, 1e300, 1e300};
        pass(scene, births, &hb, counter, c);
        pass(scene, reemitted, &hr, counter, c);
        for (int r = 0; r < repeats; ++r) {
            tb = std::min(tb, pass(scene, births, nullptr, counter, c));
            for (int k = 0; k < 3; ++k) cb[k] = std::min(cb[k], c[k]);
            tr = std::min(tr, pass(scene, reemitted, nullptr, counter, c));
            for (int k = 0; k < 3; ++k) cr[k] = std::min(cr[k], c[k]);
        }
        const double nb = (double)std::max<size_t>(1, births.size());
        const double nr = (double)std::max<size_t>(1, reemitted.size());
        std::printf(
            "%-28s facets %6d nodes %6zu (%d children, %zu KiB; tests %zu KiB)  build %7.3f ms\n"
            "    per ray: births (%zu) %6.1f ns %6.0f cycles %6.0f instructions %5.2f mispredicted"
            "   re-emissions (%zu) %6.1f ns %6.0f cycles %6.0f instructions %5.2f mispredicted\n"
            "    checksums %016llx %016llx\n",
            mesh, n, scene.nodes.size(), scene.node_width,
            scene.nodes.size() * sizeof(scene.nodes[0]) / 1024,
            scene.tests.size() * sizeof(scene.tests[0]) / 1024, build_s * 1e3, births.size(), tb * 1e9 / nb, cb[0] / nb,
            cb[1] / nb, cb[2] / nb, reemitted.size(), tr * 1e9 / nr, cr[0] / nr, cr[1] / nr,
            cr[2] / nr, (unsigned long long)hb, (unsigned long long)hr);
    }
    return 0;
}
