// The batch: rows over threads, cancellation, errors, and the entry points
// the host calls.
#include "batch.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch_guard.h"
#include "fatal.h"
#include "gsi.h"
#include "host.h"
#include "rand_draws.h"
#include "console.h"
#include "sample.h"
#include "setup_cache.h"

namespace {

struct BatchShared {
    int m;
    const double* X;
    const double* fractions;
    const char* mesh_file;
    int model;
    int verbose;
    double* Cd_out;
    const double* second_param;  // the model's last column: 6 under CLL, 5 otherwise
    // Row seeding: every row gets a generator of its own, keyed by the batch
    // seed and the row's global index, so that its value depends on neither
    // the thread count nor how a batch is split. Null for batch seeding.
    const int* row_index = nullptr;
    const int* row_seed = nullptr;
    // The mesh handed over in memory (its name is mesh_file), or null: every
    // sample reads mesh_file.
    GivenMesh* given = nullptr;

    std::atomic<int> cancel{0};
    // Rows finished so far, counted by every worker; read by the host's
    // thread to report progress.
    std::atomic<int> rows_done{0};
    const BatchProgress* progress = nullptr;
    int rows_reported = 0;
    bool stopped_by_host = false;
    // With a reporter: rows finished since its last report, in order of
    // finishing, and the list it is handed.
    std::mutex finished_mutex;
    std::vector<int> finished;
    std::vector<int> handed;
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
    GivenMeshUse given(b->given);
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
            record_failure(b, ZARN_MSG_SAMPLE_ALLOC);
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

void run_team_worker(void* data, int w, int T) {
    run_worker_rows(static_cast<BatchShared*>(data), w, T);
}

void lead_wait_polling(void* data) { wait_polling(static_cast<BatchShared*>(data)); }

// Runs the rows on the batch's team of threads. Returns 0 on success, 1 on
// a fatal condition (or a team that could not be started) and 2 on a user
// interrupt, with the message copied into `message`. All C++ objects of the
// batch live in this function's frame and are gone when it returns, so the
// caller may raise a host error (which longjmps).
int run_batch(int m, const double* X, const double* fractions, const char* mesh_file,
              int model, int verbose, double* Cd_out, const int* row_index,
              const int* row_seed, int T, char* message, size_t message_size,
              const BatchProgress* progress = nullptr, int region_threads = 0,
              GivenMesh* given = nullptr) {
    BatchShared b;
    b.given = given;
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
    // Column 5 holds a model's first parameter and its last column the
    // second parameter of the sample (see GsiModel in gsi.h).
    const GsiModel* gsi_model = find_gsi_model(model);
    const int last_column = gsi_model != nullptr ? 4 + gsi_model->num_params : 5;
    b.second_param = X + last_column * (size_t)m;
    // The rows share the set-up of an unchanged mesh file while the batch
    // runs; its build and the areas may use the threads the rows leave idle.
    MeshCacheScope mesh_cache_scope(m, std::max(T, setup_threads()));

    // Exactly T workers, on T threads unless the caller asks for fewer (see
    // run_batch_reporting); the host's thread keeps polling for progress
    // once its own rows are done.
    if (run_worker_team_on(T, region_threads, run_team_worker,
                           progress != nullptr ? lead_wait_polling : nullptr, &b, message,
                           message_size) != 0)
        return 1;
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
                        size_t message_size, GivenMesh* given) {
    if (m <= 0) return 0;
    if (given != nullptr) mesh_file = given->name.c_str();
    if (row_index != nullptr)
        return run_batch(m, X, fractions, mesh_file, model, verbose, Cd_out, row_index, seed,
                         omp_get_max_threads(), message, message_size, progress,
                         std::min(omp_get_max_threads(), m), given);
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
                                 nullptr, NS, message, message_size, progress, std::min(NS, m),
                                 given);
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
