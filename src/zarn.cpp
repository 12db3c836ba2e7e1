#include "zarn.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fatal.h"
#include "host.h"
#include "interaction.h"
#include "memory_budget.h"
#include "rand_draws.h"
#include "rhelp.h"
#include "transport.h"

// ---------------------------------------------------------------------------
// Projected area
//
// The reference area of the drag coefficient is the body's shadow on the
// y'-z' plane of the flow frame. It is counted on a 4096 x 4096 raster of cell
// centres spread over the shadow's bounding rectangle; a 64 x 64 grid of bins,
// each listing the facets whose projected bounding rectangle reaches it, keeps
// the point-in-triangle tests per sample few.
// ---------------------------------------------------------------------------

namespace {

constexpr int kAreaRaster = 4096;  // raster samples per axis
constexpr int kAreaBins = 64;      // bins per axis; each holds 64 x 64 samples
// The running bounds start at a finite +-1e6 (mesh length unit), not at
// infinities: a body lying wholly beyond them gets a raster stretched out to
// the starting bound, measured at a coarser resolution.
constexpr double kAreaStartBound = 1000000.0;
// Initial node capacity. A typical mesh needs far fewer nodes than the
// millions a worst case can reach, so the tables start small and grow.
constexpr std::size_t kAreaInitialNodes = std::size_t(1) << 16;

const char kAreaAllocMessage[] = "cannot allocate the projected-area tables\n";

// A facet's projection: vertex coordinates and edge differences, computed once
// so that each point-in-triangle test is only the three edge functions.
struct ProjectedFacet {
    double Y1, Y2, Y3;
    double Z1, Z2, Z3;
    double dY12, dY23, dY31;  // Y2 - Y1, Y3 - Y2, Y1 - Y3
    double dZ12, dZ23, dZ31;  // Z2 - Z1, Z3 - Z2, Z1 - Z3
};

// One entry of a bin's facet list. Node 0 is never used, so that 0 marks both
// an empty bin and the end of a list.
struct BinNode {
    int next;
    int facet;
};

// The bins' singly linked lists. Each new node becomes its bin's head, so a
// list runs from the facet added last to the one added first.
struct BinLists {
    std::vector<int> head;       // kAreaBins * kAreaBins; entry bz*64 + by
    std::vector<BinNode> nodes;  // nodes[1 .. used]
    int used = 0;

    BinLists()
        : head(std::size_t(kAreaBins) * kAreaBins, 0), nodes(kAreaInitialNodes, BinNode{0, 0}) {}

    void push(int bin, int facet) {
        if (std::size_t(used) + 1 >= nodes.size()) grow();
        const int node = ++used;
        nodes[node].facet = facet;
        nodes[node].next = head[bin];
        head[bin] = node;
    }

    // Doubles the capacity; node numbers are ints, so the tables stop at
    // INT_MAX nodes. Existing nodes keep their numbers and links.
    void grow() {
        const std::size_t limit = std::size_t(INT_MAX) + 1;
        if (nodes.size() >= limit) throw ZarnFatal(kAreaAllocMessage);
        const std::size_t want = std::min(nodes.size() * 2, limit);
        // Facets that together reach billions of bins would otherwise take
        // the machine's memory before the node numbers run out.
        zarn_memory::check_bytes("The projected-area tables of the mesh",
                                 double(want) * sizeof(BinNode),
                                 zarn_memory::current_sample_budget_bytes());
        nodes.resize(want, BinNode{0, 0});
    }
};

// The bin of a coordinate, truncated toward zero, kept as a double so that a
// non-finite or far out-of-range value is never converted to int.
inline double bin_of(double v, double lo, double scale) { return std::trunc((v - lo) * scale); }

double count_projected_area(int num_facets, const Facet* facets, double Ux, double Uy,
                            double Uz) {
    // Flow angles. With no horizontal component the yaw is 0 by convention,
    // so that atan2(0, 0) is never taken. A zero velocity has no direction;
    // its shadow is taken along x (its drag coefficient is non-finite anyway).
    double yaw = 0.0;
    double pitch = 0.0;
    if (!(Ux == 0.0 && Uy == 0.0 && Uz == 0.0)) {
        if (!(Ux == 0.0 && Uy == 0.0)) yaw = std::atan2(Uy, Ux);
        const double speed = std::sqrt((Uy * Uy + Ux * Ux) + Uz * Uz);
        pitch = std::asin(Uz / speed);
    }

    const int n = num_facets > 0 ? num_facets : 0;
    std::vector<ProjectedFacet> proj(std::size_t(n), ProjectedFacet{});

    // Rotation: turn about y by the pitch, then about z by the yaw. Only the
    // y' and z' rows are needed, the shadow being seen along x'. With both
    // angles exactly 0 the vertices are taken as they are, bit for bit.
    const bool rotate = !(yaw == 0.0 && pitch == 0.0);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double r_yx = sy * cp, r_yy = cy, r_yz = sy * sp;
    const double r_zx = -sp, r_zy = 0.0, r_zz = cp;

    double y_min = kAreaStartBound, y_max = -kAreaStartBound;
    double z_min = kAreaStartBound, z_max = -kAreaStartBound;

    for (int f = 0; f < n; ++f) {
        const double* vertex[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
        double Y[3], Z[3];
        for (int v = 0; v < 3; ++v) {
            const double x = vertex[v][0], y = vertex[v][1], z = vertex[v][2];
            if (rotate) {
                // Summed from 0 in the order of the x, y and z terms; the zero
                // coefficient of y in z' is kept so that a non-finite y still
                // propagates.
                double yr = 0.0;
                yr += r_yx * x;
                yr += r_yy * y;
                yr += r_yz * z;
                double zr = 0.0;
                zr += r_zx * x;
                zr += r_zy * y;
                zr += r_zz * z;
                Y[v] = yr;
                Z[v] = zr;
            } else {
                Y[v] = y;
                Z[v] = z;
            }
            if (Y[v] < y_min) y_min = Y[v];
            if (Y[v] > y_max) y_max = Y[v];
            if (Z[v] < z_min) z_min = Z[v];
            if (Z[v] > z_max) z_max = Z[v];
        }
        ProjectedFacet& p = proj[std::size_t(f)];
        p.Y1 = Y[0];
        p.Y2 = Y[1];
        p.Y3 = Y[2];
        p.Z1 = Z[0];
        p.Z2 = Z[1];
        p.Z3 = Z[2];
    }

    const double dy = y_max - y_min;
    const double dz = z_max - z_min;
    // An edge-on body (or none) has no extent: its area is 0 whatever the
    // count, and the bin scale 64/0 would make every bin undefined.
    if (!(dy > 0.0) || !(dz > 0.0)) return 0.0;

    const double y_step = dy / kAreaRaster;
    const double z_step = dz / kAreaRaster;
    const double y_scale = kAreaBins / dy;
    const double z_scale = kAreaBins / dz;

    // Facet lists, built in table order so that each list runs from the
    // highest facet index down.
    BinLists bins;
    for (int f = 0; f < n; ++f) {
        ProjectedFacet& p = proj[std::size_t(f)];
        p.dY12 = p.Y2 - p.Y1;
        p.dY23 = p.Y3 - p.Y2;
        p.dY31 = p.Y1 - p.Y3;
        p.dZ12 = p.Z2 - p.Z1;
        p.dZ23 = p.Z3 - p.Z2;
        p.dZ31 = p.Z1 - p.Z3;

        const double by1 = bin_of(p.Y1, y_min, y_scale);
        const double by2 = bin_of(p.Y2, y_min, y_scale);
        const double by3 = bin_of(p.Y3, y_min, y_scale);
        const double bz1 = bin_of(p.Z1, z_min, z_scale);
        const double bz2 = bin_of(p.Z2, z_min, z_scale);
        const double bz3 = bin_of(p.Z3, z_min, z_scale);
        // A vertex with an undefined bin has a non-finite coordinate; every
        // sample then meets a NaN edge function and the facet covers nothing.
        if (!std::isfinite(by1) || !std::isfinite(by2) || !std::isfinite(by3) ||
            !std::isfinite(bz1) || !std::isfinite(bz2) || !std::isfinite(bz3))
            continue;
        const double y_lo = std::max(0.0, std::min(std::min(by1, by2), by3));
        const double y_hi = std::min(double(kAreaBins - 1), std::max(std::max(by1, by2), by3));
        const double z_lo = std::max(0.0, std::min(std::min(bz1, bz2), bz3));
        const double z_hi = std::min(double(kAreaBins - 1), std::max(std::max(bz1, bz2), bz3));
        // Both ends of a non-empty range lie in 0..63, so the conversions
        // below are exact.
        if (!(y_lo <= y_hi) || !(z_lo <= z_hi)) continue;
        const int iy_lo = int(y_lo), iy_hi = int(y_hi);
        const int iz_lo = int(z_lo), iz_hi = int(z_hi);
        for (int by = iy_lo; by <= iy_hi; ++by)
            for (int bz = iz_lo; bz <= iz_hi; ++bz) bins.push(bz * kAreaBins + by, f);
    }

    // Raster sample coordinates (cell centres) and, for each z' sample, the
    // offset bz*64 of its bins' row in the bin heads.
    std::vector<double> ys(kAreaRaster), zs(kAreaRaster);
    std::vector<int> z_bin_offset(kAreaRaster);
    for (int i = 0; i < kAreaRaster; ++i) ys[std::size_t(i)] = (i + 0.5) * y_step + y_min;
    for (int k = 0; k < kAreaRaster; ++k) {
        zs[std::size_t(k)] = (k + 0.5) * z_step + z_min;
        const double b = bin_of(zs[std::size_t(k)], z_min, z_scale);
        // For positive finite extents every sample falls in 0..63; a sample
        // outside (extreme rounding) belongs to no bin and counts nothing.
        z_bin_offset[std::size_t(k)] = (b >= 0.0 && b <= kAreaBins - 1) ? int(b) * kAreaBins : -1;
    }

    const int* head = bins.head.data();
    const BinNode* node_table = bins.nodes.data();
    const ProjectedFacet* pf = proj.data();
    long long total = 0;
    for (int i = 0; i < kAreaRaster; ++i) {
        const double y = ys[std::size_t(i)];
        const double b = bin_of(y, y_min, y_scale);
        if (!(b >= 0.0 && b <= kAreaBins - 1)) continue;
        const int by = int(b);
        int row = 0;
        for (int k = 0; k < kAreaRaster; ++k) {
            const int bz_row = z_bin_offset[std::size_t(k)];
            if (bz_row < 0) continue;
            const double z = zs[std::size_t(k)];
            for (int node = head[bz_row + by]; node != 0; node = node_table[node].next) {
                const ProjectedFacet& p = pf[node_table[node].facet];
                // Strict tests: a sample on an edge (an edge function of 0)
                // is not inside this facet; either orientation of the
                // projected triangle is accepted, only sign agreement counts.
                const double e1 = (z - p.Z1) * p.dY12 - (y - p.Y1) * p.dZ12;
                const double e2 = (z - p.Z2) * p.dY23 - (y - p.Y2) * p.dZ23;
                if (e1 * e2 > 0) {
                    const double e3 = (z - p.Z3) * p.dY31 - (y - p.Y3) * p.dZ31;
                    if (e1 * e3 > 0) {
                        // Covered: the near and far sides of a closed body
                        // must not count it twice.
                        ++row;
                        break;
                    }
                }
            }
        }
        total += row;
    }

    return double(total) * (y_step * z_step);
}

}  // namespace

extern "C" double projected_area(int num_facets, const Facet* facets, double Ux, double Uy,
                                 double Uz) {
    try {
        return count_projected_area(num_facets, facets, Ux, Uy, Uz);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal(kAreaAllocMessage);
    } catch (const std::length_error&) {
        throw ZarnFatal(kAreaAllocMessage);
    }
}

// ---------------------------------------------------------------------------
// The sample driver.

namespace {

// Working memory of one sample. Everything is held by RAII containers, so a
// fatal condition thrown anywhere in the sample releases it on the way out.
// Only one particle is alive at a time: its record is the whole particle
// table the transport operations see (index 0), so a running sample does not
// hold 1,000,000 records it never reads again.
struct SampleMemory {
    std::vector<Facet> facets;
    std::vector<int> candidates;
    CellGrid grid;
};

[[noreturn]] void fail_allocation() {
    throw ZarnFatal("cannot allocate the working memory of a sample (mesh too large?)\n");
}

// Flights of one test particle after which its mesh is taken to trap it.
constexpr long kMaxFlightsPerParticle = 1L << 22;

std::string trapped_message(const char* mesh_file) {
    return std::string("A test particle hit the body in ") + mesh_file + " " +
           std::to_string(kMaxFlightsPerParticle) +
           " times without leaving it: the mesh traps particles (do its normals point "
           "inwards?)\n";
}

void check_control(const SampleControl* control) {
    if (control == nullptr) return;
    if (control->poll != nullptr) control->poll(control->poll_data);
    if (control->cancel != nullptr && control->cancel->load(std::memory_order_relaxed) != 0)
        throw SampleCancelled();
}

}  // namespace

extern "C" double compute_Cd(double U, double yaw, double pitch, double Px, double Py,
                             double Pz, double area, double n, double mean_mass) {
    // Dynamic pressure 1/2 rho U^2 (rho = n * mean mass) times the reference area.
    double D = n * (U * (0.5 * U) * area) * mean_mass;
    double cy = cos(yaw), sy = sin(yaw), cp = cos(pitch), sp = sin(pitch);
    // Momentum along the flow keeps its sign; the cross-flow parts count by size.
    return (Px / D) * cy * cp + (fabs(Py * sy * cp) + fabs(Pz * sp)) / D;
}

double testparticle_controlled(const char* mesh_file, const double* fractions, int model,
                               rk_generator* state, double U, double yaw, double pitch,
                               double Ts, double Ta, double param1, double param2,
                               const SampleControl* control) {
    FreeStream fs;
    memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, U, yaw, pitch, fractions);

    int hit = -1;
    int count = 0;
    GridDims dims = {0, 0, 0};
    DomainBox box = {0, 0, 0, 0, 0, 0};

    int num_facets = read_num_lines(mesh_file);
    // Nothing is allocated for a mesh whose set-up cannot fit in this
    // sample's share of memory; the least grid has 8 cells.
    const std::uint64_t budget = zarn_memory::current_sample_budget_bytes();
    zarn_memory::check_setup(mesh_file, num_facets, 8, budget);

    SampleMemory mem;
    Particle particle;
    memset(&particle, 0, sizeof particle);
    try {
        mem.facets.assign((size_t)num_facets, Facet{});
        mem.candidates.assign((size_t)num_facets, -1);
    } catch (const std::bad_alloc&) {
        fail_allocation();
    }
    Facet* facets = mem.facets.data();

    facet_properties(mesh_file, num_facets, facets);
    domain_boundary(&box.x_lo, &box.y_lo, &box.z_lo, &box.x_hi, &box.y_hi, &box.z_hi,
                    num_facets, facets);
    freestream_face_areas(&fs, &box);
    max_facet_dimension(facets, num_facets, &dims, box.x_lo, box.y_lo, box.z_lo, box.x_hi,
                        box.y_hi, box.z_hi);
    zarn_memory::check_setup(mesh_file, num_facets, (long long)dims.nx * dims.ny * dims.nz,
                             budget);
    try {
        create_grid(&mem.grid, &dims, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                    box.z_hi);
        sort_facets(facets, &mem.grid, num_facets, &dims);
    } catch (const std::bad_alloc&) {
        fail_allocation();
    }
    double area = projected_area(num_facets, facets, fs.bulk_velocity[0], fs.bulk_velocity[1],
                                 fs.bulk_velocity[2]);
    freestream_fluxes(&fs, Ta, fractions);

    int cell_path[CELLPATH_LEN];
    for (int k = 0; k < CELLPATH_LEN; k++) cell_path[k] = -1;
    int path_written = 0;

    int face = 0;
    int species = 0;
    double Px = 0.0, Py = 0.0, Pz = 0.0;
    double reemitted[3];
    int* candidates = mem.candidates.data();

    for (int j = 0; j < ZARN_NUM_PARTICLES; j++) {
        if ((j & 4095) == 0) check_control(control);

        entry_draw(fs.inflow_table, state, &face, &species);
        pposition(&particle, 0, face, state, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                  box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face,
                  &particle, 0, species, state);

        for (long flights = 1;; ++flights) {
            // The path must read -1 past what this walk writes; only the
            // entries of the previous walk can hold anything else.
            for (int k = 0; k < path_written; k++) cell_path[k] = -1;
            path_written = cell_walk(&particle, &mem.grid, &dims, cell_path);
            compile_facet_list(&mem.grid, cell_path, candidates, &count);
            pf_intercept(&hit, facets, &particle, 0, num_facets, candidates, count);
            if (hit < 0) break;
            // A closed body whose normals point inwards re-emits a particle
            // into itself at every hit, so it never leaves: such a mesh must
            // stop the batch (and stay interruptible) instead of hanging it.
            // No particle of a body with outward normals comes near the cap.
            if ((flights & 65535) == 0) check_control(control);
            if (flights == kMaxFlightsPerParticle) throw ZarnFatal(trapped_message(mesh_file));

            // Most probable speed of the particle's species at the wall.
            double c_w = sqrt((ZARN_TWO_KB * Ts) / fs.species_mass[species]);
            gsi(&particle, 0, facets, hit, reemitted, model, c_w, param2, param2, param1,
                param2, state);

            // Momentum given to the body: incident minus re-emitted, per real
            // molecule the test particle stands for.
            double dP = (particle.vx - reemitted[0]) * (fs.species_mass[species] * fs.particle_weight);
            particle.vx = reemitted[0];
            Px = Px + dP;
            dP = (particle.vy - reemitted[1]) * (fs.species_mass[species] * fs.particle_weight);
            particle.vy = reemitted[1];
            Py = Py + dP;
            dP = (particle.vz - reemitted[2]) * (fs.species_mass[species] * fs.particle_weight);
            particle.vz = reemitted[2];
            Pz = Pz + dP;
        }
    }

    return compute_Cd(U, yaw, pitch, Px, Py, Pz, area, ZARN_NUMBER_DENSITY, fs.mean_mass);
}

extern "C" double testparticle(const char* mesh_file, const double* fractions, int model,
                               rk_generator* state, double U, double yaw, double pitch,
                               double Ts, double Ta, double param1, double param2) {
    return testparticle_controlled(mesh_file, fractions, model, state, U, yaw, pitch, Ts, Ta,
                                   param1, param2, nullptr);
}

// ---------------------------------------------------------------------------
// The entry point.

namespace {

struct BatchShared {
    int m;
    const double* X;
    const double* fractions;
    const char* mesh_file;
    int model;
    int verbose;
    double* Cd_out;
    const double* second_param;  // column 6 under CLL, column 5 otherwise
    // Row seeding: every row gets a generator of its own, keyed by the batch
    // seed and the row's global index, so that its value depends on neither
    // the thread count nor how a batch is split. Null for batch seeding.
    const int* row_index = nullptr;
    const int* row_seed = nullptr;

    std::atomic<int> cancel{0};
    std::mutex error_mutex;
    std::string error;  // first fatal message of the batch
    bool interrupted = false;
};

void record_failure(BatchShared* b, const std::string& message) {
    std::lock_guard<std::mutex> lock(b->error_mutex);
    if (b->error.empty()) b->error = message;
    b->cancel.store(1, std::memory_order_relaxed);
}

// Called on the host's thread while its own sample runs: a pending user
// interrupt cancels the whole batch. The host's check cannot jump out of here.
void poll_host_interrupt(void* data) {
    BatchShared* b = static_cast<BatchShared*>(data);
    if (b->cancel.load(std::memory_order_relaxed) != 0) return;
    if (host_interrupt_pending()) {
        {
            std::lock_guard<std::mutex> lock(b->error_mutex);
            b->interrupted = true;
        }
        record_failure(b, ZARN_MSG_INTERRUPTED);
    }
}

// Rows of generator (worker) w: w, w + T, w + 2T, ... in order.
void run_worker_rows(BatchShared* b, int w, int T) {
    const int m = b->m;
    rk_generator row_generator;
    rk_generator* g = (b->row_index != nullptr) ? &row_generator : states[w];
    SampleControl control;
    control.cancel = &b->cancel;
    if (w == 0) {
        control.poll = poll_host_interrupt;
        control.poll_data = b;
    }
    for (int i = w; i < m; i += T) {
        if (b->cancel.load(std::memory_order_relaxed) != 0) return;
        if (b->row_index != nullptr) {
            const uint32_t key[4] = {(uint32_t)b->row_seed[0], (uint32_t)b->row_seed[1],
                                     (uint32_t)b->row_index[i], 0x7a61726eu};
            rk_seed_by_array(key, 4, &row_generator);
        }
        try {
            const double* X = b->X;
            b->Cd_out[i] = testparticle_controlled(
                b->mesh_file, b->fractions, b->model, g, X[0 * (size_t)m + i],
                X[3 * (size_t)m + i], X[4 * (size_t)m + i], X[1 * (size_t)m + i],
                X[2 * (size_t)m + i], X[5 * (size_t)m + i], b->second_param[i], &control);
        } catch (const SampleCancelled&) {
            return;
        } catch (const ZarnFatal& e) {
            record_failure(b, e.what());
            return;
        } catch (const std::bad_alloc&) {
            record_failure(b, "cannot allocate the working memory of a sample (mesh too large?)\n");
            return;
        } catch (const std::exception& e) {
            record_failure(b, std::string("internal error: ") + e.what() + "\n");
            return;
        } catch (...) {
            record_failure(b, "internal error\n");
            return;
        }
        if (w == 0 && b->verbose != 0) MYprintf(MYstdout, "i = %d (of %d)\n", i + 1, m);
    }
}

// Runs the parallel region. Returns 0 on success, 1 on a fatal condition and
// 2 on a user interrupt, with the message copied into `message`. All C++
// objects of the batch live in this function's frame and are gone when it
// returns, so the caller may raise a host error (which longjmps).
int run_batch(int m, const double* X, const double* fractions, const char* mesh_file,
              int model, int verbose, double* Cd_out, const int* row_index,
              const int* row_seed, int T, char* message, size_t message_size) {
    BatchShared b;
    b.row_index = row_index;
    b.row_seed = row_seed;
    b.m = m;
    b.X = X;
    b.fractions = fractions;
    b.mesh_file = mesh_file;
    b.model = model;
    b.verbose = verbose;
    b.Cd_out = Cd_out;
    b.second_param = (model == 2) ? X + 6 * (size_t)m : X + 5 * (size_t)m;

    // Exactly T workers are asked for. Should the runtime give fewer threads
    // (a thread limit, dynamic adjustment, a nested region), each thread takes
    // over the generators of the missing workers in turn, so that every row
    // is still computed with generator i mod T and the results do not change.
#pragma omp parallel num_threads(T)
    {
        const int threads = omp_get_num_threads();
        for (int w = omp_get_thread_num(); w < T; w += threads) run_worker_rows(&b, w, T);
    }

    if (b.error.empty()) return 0;
    snprintf(message, message_size, "%s", b.error.c_str());
    return b.interrupted ? 2 : 1;
}

}  // namespace

extern "C" void zarn_R(int* m, double* X, double* fractions, char** mesh_file, int* model,
                       int* verbose, double* Cd_out) {
    const int rows = *m;
    host_get_rng_state();
    newRNGstates();
    host_put_rng_state();
    if (states == NULL) host_error("cannot allocate the random generators of the batch\n");

    // Plain storage only: a host error below longjmps past this frame.
    char message[2048];
    message[0] = '\0';
    int status = 0;
    if (rows > 0)
        status = run_batch(rows, X, fractions, mesh_file[0], *model, *verbose, Cd_out, nullptr,
                           nullptr, NS, message, sizeof message);
    deleteRNGstates();
    if (status == 2) host_raise_interrupt();
    if (status != 0) host_error(message);
}

extern "C" void zarn_rows_R(int* m, double* X, double* fractions, char** mesh_file, int* model,
                            int* verbose, double* Cd_out, int* row_index, int* seed) {
    const int rows = *m;
    char message[2048];
    message[0] = '\0';
    int status = 0;
    if (rows > 0)
        status = run_batch(rows, X, fractions, mesh_file[0], *model, *verbose, Cd_out,
                           row_index, seed, omp_get_max_threads(), message, sizeof message);
    if (status == 2) host_raise_interrupt();
    if (status != 0) host_error(message);
}
