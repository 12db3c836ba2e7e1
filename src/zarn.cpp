#include "zarn.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accel.h"
#include "fatal.h"
#include "host.h"
#include "interaction.h"
#include "memory_budget.h"
#include "mesh_cache.h"
#include "rand_draws.h"
#include "raster.h"
#include "rhelp.h"
#include "transport.h"

// ---------------------------------------------------------------------------
// Projected area
//
// The reference area of the drag coefficient is the body's shadow on the
// y'-z' plane of the flow frame. It is counted on a 4096 x 4096 raster of cell
// centres spread over the shadow's bounding rectangle; a 64 x 64 grid of bins,
// each listing the facets whose projected bounding rectangle reaches it, keeps
// the point-in-triangle tests per sample few. The counting itself is in
// raster.cpp.
// ---------------------------------------------------------------------------

namespace {

// The running bounds start at a finite +-1e6 (mesh length unit), not at
// infinities: a body lying wholly beyond them gets a raster stretched out to
// the starting bound, measured at a coarser resolution.
constexpr double kAreaStartBound = 1000000.0;

double count_projected_area(int num_facets, const Facet* facets, double yaw, double pitch,
                            RasterKernel kernel) {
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

    // Facet plane data and bin rectangles, in table order.
    for (int f = 0; f < n; ++f) {
        ProjectedFacet& p = proj[std::size_t(f)];
        p.dY12 = p.Y2 - p.Y1;
        p.dY23 = p.Y3 - p.Y2;
        p.dY31 = p.Y1 - p.Y3;
        p.dZ12 = p.Z2 - p.Z1;
        p.dZ23 = p.Z3 - p.Z2;
        p.dZ31 = p.Z1 - p.Z3;
        p.by_lo = p.bz_lo = 0;
        p.by_hi = p.bz_hi = -1;

        const double by1 = raster_bin(p.Y1, y_min, y_scale);
        const double by2 = raster_bin(p.Y2, y_min, y_scale);
        const double by3 = raster_bin(p.Y3, y_min, y_scale);
        const double bz1 = raster_bin(p.Z1, z_min, z_scale);
        const double bz2 = raster_bin(p.Z2, z_min, z_scale);
        const double bz3 = raster_bin(p.Z3, z_min, z_scale);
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
        // below are exact. A facet with either range empty gets no bin.
        if (!(y_lo <= y_hi) || !(z_lo <= z_hi)) continue;
        p.by_lo = int(y_lo), p.by_hi = int(y_hi);
        p.bz_lo = int(z_lo), p.bz_hi = int(z_hi);
    }

    // Raster sample coordinates (cell centres).
    std::vector<double> ys(kAreaRaster), zs(kAreaRaster);
    for (int i = 0; i < kAreaRaster; ++i) ys[std::size_t(i)] = (i + 0.5) * y_step + y_min;
    for (int k = 0; k < kAreaRaster; ++k) zs[std::size_t(k)] = (k + 0.5) * z_step + z_min;

    const RasterFrame frame = {y_min, z_min, y_scale, z_scale, y_step, z_step, ys.data(), zs.data()};
    const long long total = raster_count(kernel, frame, proj.data(), n);
    return double(total) * (y_step * z_step);
}

}  // namespace

void projected_area_angles(double Ux, double Uy, double Uz, double* yaw, double* pitch) {
    // With no horizontal component the yaw is 0 by convention, so that
    // atan2(0, 0) is never taken. A zero velocity has no direction; its
    // shadow is taken along x (its drag coefficient is non-finite anyway).
    *yaw = 0.0;
    *pitch = 0.0;
    if (!(Ux == 0.0 && Uy == 0.0 && Uz == 0.0)) {
        if (!(Ux == 0.0 && Uy == 0.0)) *yaw = std::atan2(Uy, Ux);
        const double speed = std::sqrt((Uy * Uy + Ux * Ux) + Uz * Uz);
        *pitch = std::asin(Uz / speed);
    }
}

double projected_area_at(int num_facets, const Facet* facets, double yaw, double pitch,
                         RasterKernel kernel) {
    try {
        return count_projected_area(num_facets, facets, yaw, pitch, kernel);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal(kAreaAllocMessage);
    } catch (const std::length_error&) {
        throw ZarnFatal(kAreaAllocMessage);
    }
}

extern "C" double projected_area(int num_facets, const Facet* facets, double Ux, double Uy,
                                 double Uz) {
    double yaw, pitch;
    projected_area_angles(Ux, Uy, Uz, &yaw, &pitch);
    return projected_area_at(num_facets, facets, yaw, pitch, RasterKernel::spans);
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
    std::vector<int> candidates;
};

// Frees the gather's visit marks of the sample's thread when the sample
// ends, however it ends: they are sized by the sample's mesh.
struct GatherScratchRelease {
    GatherScratchRelease() = default;
    ~GatherScratchRelease() { release_thread_gather_scratch(); }
    GatherScratchRelease(const GatherScratchRelease&) = delete;
    GatherScratchRelease& operator=(const GatherScratchRelease&) = delete;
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
    GridDims dims = {0, 0, 0};
    DomainBox box = {0, 0, 0, 0, 0, 0};

    // The mesh, box, grid with its cell lists and the facets' frames: the
    // file is opened and read by every sample; within a batch the rest is
    // shared when the bytes are those of a set-up already built
    // (mesh_cache.h). Nothing is allocated for a mesh whose set-up cannot fit
    // in this sample's share of memory.
    const std::uint64_t budget = zarn_memory::current_sample_budget_bytes();
    MeshSetupHandle mesh = mesh_setup_acquire(mesh_file, budget);
    const int num_facets = mesh.setup->num_facets;
    const Facet* facets = mesh.setup->facets.data();
    box = mesh.setup->box;
    dims = mesh.setup->dims;
    const CellGrid* grid = &mesh.setup->grid;
    const FacetFrame* frames = mesh.setup->frames.data();

    SampleMemory mem;
    Particle particle;
    memset(&particle, 0, sizeof particle);
    GatherScratchRelease gather_release;
    try {
        mem.candidates.assign((size_t)num_facets, -1);
        size_thread_gather_scratch(num_facets);
    } catch (const std::bad_alloc&) {
        fail_allocation();
    }
    freestream_face_areas(&fs, &box);
    double area = mesh_setup_area(mesh, fs.bulk_velocity[0], fs.bulk_velocity[1],
                                  fs.bulk_velocity[2]);
    freestream_fluxes(&fs, Ta, fractions);

    // Flights: the hierarchy over the facets and the per-facet cell lists
    // come with the mesh's set-up; the state holds the cell path.
    const FlightScene& scene = mesh.setup->scene;
    FlightState flight;
    reset_flight_state(&flight);

    int face = 0;
    int species = 0;
    double Px = 0.0, Py = 0.0, Pz = 0.0;
    double reemitted[3];
    int* candidates = mem.candidates.data();

    // Per species, fixed for the sample: the most probable speed at the wall
    // and the real mass per test particle, the same expressions as at a hit,
    // so the same doubles.
    double wall_speed[6], momentum_mass[6];
    for (int s = 0; s < 6; ++s) {
        wall_speed[s] = sqrt((ZARN_TWO_KB * Ts) / fs.species_mass[s]);
        momentum_mass[s] = fs.species_mass[s] * fs.particle_weight;
    }

    for (int j = 0; j < ZARN_NUM_PARTICLES; j++) {
        if ((j & 4095) == 0) check_control(control);

        entry_draw(fs.inflow_table, state, &face, &species);
        pposition(&particle, 0, face, state, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi,
                  box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face,
                  &particle, 0, species, state);

        for (long flights = 1;; ++flights) {
            // The hit of the cell walk, candidate gather and intercept, or -1;
            // on a hit the particle has been moved onto the facet.
            hit = fly_particle_from(&scene, &flight, facets, num_facets, &particle, 0, grid,
                                    &dims, candidates, hit);
            if (hit < 0) break;
            // A closed body whose normals point inwards re-emits a particle
            // into itself at every hit, so it never leaves: such a mesh must
            // stop the batch (and stay interruptible) instead of hanging it.
            // No particle of a body with outward normals comes near the cap.
            if ((flights & 65535) == 0) check_control(control);
            if (flights == kMaxFlightsPerParticle) throw ZarnFatal(trapped_message(mesh_file));

            // Re-emission at the wall with the most probable speed of the
            // particle's species (gsi on the facet's frame built once).
            const double c_w = wall_speed[species];
            gsi_framed(&particle.vx, facets[hit].normal, &frames[hit], reemitted, model, c_w,
                       param2, param2, param1, param2, state);

            // Momentum given to the body: incident minus re-emitted, per real
            // molecule the test particle stands for.
            const double mass = momentum_mass[species];
            double dP = (particle.vx - reemitted[0]) * mass;
            particle.vx = reemitted[0];
            Px = Px + dP;
            dP = (particle.vy - reemitted[1]) * mass;
            particle.vy = reemitted[1];
            Py = Py + dP;
            dP = (particle.vz - reemitted[2]) * mass;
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
    // Rows finished so far, counted by every worker; read by the host's
    // thread to report progress.
    std::atomic<int> rows_done{0};
    const BatchProgress* progress = nullptr;
    int rows_reported = 0;
    // With a reporter: rows finished since its last report, in order of
    // finishing, and the list it is handed.
    std::mutex finished_mutex;
    std::vector<int> finished;
    std::vector<int> handed;
    bool stopped_by_host = false;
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

// --- progress reports ------------------------------------------------------

// On the host's thread: the interrupt check, then a report if rows finished
// since the last one. A reporter that asks to stop (the host is unwinding
// out of its callback) cancels the batch like an interrupt does.
void poll_host_progress(void* data) {
    BatchShared* b = static_cast<BatchShared*>(data);
    poll_host_interrupt(b);
    if (b->cancel.load(std::memory_order_relaxed) != 0) return;
    const int done = b->rows_done.load(std::memory_order_relaxed);
    if (done == b->rows_reported || b->progress->report == nullptr) return;
    b->rows_reported = done;
    b->handed.clear();
    {
        std::lock_guard<std::mutex> lock(b->finished_mutex);
        b->handed.swap(b->finished);
    }
    // The lock orders each listed row's value before this read.
    if (b->progress->report(b->progress->data, done, b->m, b->handed.data(),
                            (int)b->handed.size(), b->Cd_out) != 0) {
        {
            std::lock_guard<std::mutex> lock(b->error_mutex);
            b->stopped_by_host = true;
        }
        record_failure(b, "stopped by the host\n");
    }
}

// The host's thread, once its own rows are done, keeps polling until the
// other workers finish, so that reports and interrupts do not wait for the
// end of the parallel region.
void wait_polling(BatchShared* b) {
    while (b->cancel.load(std::memory_order_relaxed) == 0 &&
           b->rows_done.load(std::memory_order_relaxed) < b->m) {
        poll_host_progress(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
        control.poll = (b->progress != nullptr) ? poll_host_progress : poll_host_interrupt;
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
        if (b->progress != nullptr) {
            std::lock_guard<std::mutex> lock(b->finished_mutex);
            b->finished.push_back(i);
        }
        b->rows_done.fetch_add(1, std::memory_order_relaxed);
        if (w == 0 && b->verbose != 0) MYprintf(MYstdout, "i = %d (of %d)\n", i + 1, m);
    }
}

// Runs the parallel region. Returns 0 on success, 1 on a fatal condition and
// 2 on a user interrupt, with the message copied into `message`. All C++
// objects of the batch live in this function's frame and are gone when it
// returns, so the caller may raise a host error (which longjmps).
int run_batch(int m, const double* X, const double* fractions, const char* mesh_file,
              int model, int verbose, double* Cd_out, const int* row_index,
              const int* row_seed, int T, char* message, size_t message_size,
              const BatchProgress* progress = nullptr, int region_threads = 0) {
    BatchShared b;
    b.progress = progress;
    if (progress != nullptr) {
        try {
            b.finished.reserve((size_t)m);
            b.handed.reserve((size_t)m);
        } catch (const std::bad_alloc&) {
            snprintf(message, message_size, "%s", "cannot allocate the row list of the batch\n");
            return 1;
        }
    }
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
    // The rows share the set-up of an unchanged mesh file while the batch runs.
    MeshCacheScope mesh_cache_scope(m);

    // Exactly T workers, on T threads unless the caller asks for fewer (see
    // run_batch_reporting). Should the runtime give fewer threads (a thread
    // limit, dynamic adjustment, a nested region), each thread takes over the
    // generators of the missing workers in turn, so that every row is still
    // computed with generator i mod T and the results do not change.
    const int team = region_threads > 0 ? region_threads : T;
#pragma omp parallel num_threads(team)
    {
        const int threads = omp_get_num_threads();
        for (int w = omp_get_thread_num(); w < T; w += threads) run_worker_rows(&b, w, T);
        if (progress != nullptr && omp_get_thread_num() == 0) wait_polling(&b);
    }
    if (progress != nullptr && b.error.empty()) poll_host_progress(&b);

    if (b.error.empty()) return 0;
    snprintf(message, message_size, "%s", b.error.c_str());
    if (b.stopped_by_host) return 3;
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

int run_batch_reporting(int m, const double* X, const double* fractions, const char* mesh_file,
                        int model, int verbose, double* Cd_out, const int* row_index,
                        const int* seed, const BatchProgress* progress, char* message,
                        size_t message_size) {
    if (m <= 0) return 0;
    if (row_index != nullptr)
        return run_batch(m, X, fractions, mesh_file, model, verbose, Cd_out, row_index, seed,
                         omp_get_max_threads(), message, message_size, progress,
                         std::min(omp_get_max_threads(), m));
    host_get_rng_state();
    newRNGstates();
    host_put_rng_state();
    if (states == NULL) {
        snprintf(message, message_size, "%s", "cannot allocate the random generators of the batch\n");
        return 1;
    }
    // Workers beyond the rows have no row: no thread is started for them,
    // while their generators are still seeded, so the host's generator moves
    // on as in zarn_R.
    const int status = run_batch(m, X, fractions, mesh_file, model, verbose, Cd_out, nullptr,
                                 nullptr, NS, message, message_size, progress, std::min(NS, m));
    deleteRNGstates();
    return status;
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
