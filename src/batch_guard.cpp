// The team of worker threads that runs a batch: fork safety and a start of
// the runtime's threads that cannot end the process (see batch_guard.h).
#include "batch_guard.h"

#include <errno.h>
#include <omp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "memory_budget.h"

namespace {

// The process that loaded the library; any other pid that runs this code is
// a fork of it (or of a fork of it), whose copy of the runtime's pool has no
// threads behind it.
const pid_t g_load_pid = getpid();

// The process that last printed the fork notice: one notice per process.
pid_t g_fork_noticed_pid = 0;

// Least stack a worker needs: a sample's own frames are small, but the C
// library's file reads below them take tens of KiB. Threads with less
// (OMP_STACKSIZE=16K) would overflow it and end the process.
constexpr size_t kMinWorkerStack = 256 * 1024;  // bytes
pid_t g_stack_noticed_pid = 0;

// Threads of the runtime's pool, the calling thread included, after the last
// region this library ran: GNU libgomp keeps exactly the last team's threads
// and creates only those a larger team needs on top.
int g_pool_threads = 1;

// A gate the threads of a team (or of a start check) wait at until the
// caller knows whether all of them could be started.
class StartGate {
  public:
    // Blocks until open() or abandon(); true if the work may go on.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return state_ != kWaiting; });
        return state_ == kOpen;
    }
    void open() { set(kOpen); }
    void abandon() { set(kAbandoned); }

  private:
    enum State { kWaiting, kOpen, kAbandoned };
    void set(State s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = s;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = kWaiting;
};

void* wait_at_gate(void* gate) {
    static_cast<StartGate*>(gate)->wait();
    return nullptr;
}

void write_refusal(char* message, size_t size, int wanted, int refused, const char* reason) {
    std::snprintf(message, size,
                  "cannot start %d threads for the batch: the system refused thread %d (%s); "
                  "a limit on processes or memory is reached, run with fewer threads\n",
                  wanted, refused, reason);
}

// Parses "size[B|K|M|G]" (kilobytes when there is no unit) as the runtime
// does; 0 when unset or not of that form.
size_t parse_stack_size(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    unsigned long long shift = 10;
    switch (*end) {
        case 'b': case 'B': shift = 0; ++end; break;
        case 'k': case 'K': shift = 10; ++end; break;
        case 'm': case 'M': shift = 20; ++end; break;
        case 'g': case 'G': shift = 30; ++end; break;
        default: break;
    }
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || value == 0 || value > (~0ULL >> shift)) return 0;
    return (size_t)(value << shift);
}

// Starts `count` threads, all alive at once, and stops them: 0, or the
// number (from 1) of the thread the system refused, with its error code.
int start_and_stop_threads(int count, size_t stack_bytes, int* error) {
    *error = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        *error = EAGAIN;
        return 1;
    }
    // A size the system does not take leaves the default, as in the runtime.
    if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
    StartGate gate;
    std::vector<pthread_t> started;
    int refused = 0;
    try {
        started.reserve((size_t)count);
        for (int k = 0; k < count; ++k) {
            pthread_t thread;
            const int e = pthread_create(&thread, &attr, wait_at_gate, &gate);
            if (e != 0) {
                *error = e;
                refused = k + 1;
                break;
            }
            started.push_back(thread);
        }
    } catch (const std::bad_alloc&) {
        *error = ENOMEM;
        refused = (int)started.size() + 1;
    }
    gate.abandon();
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return refused;
}

// The batch of a forked process: n threads of its own, thread k running the
// workers k, k + n, ...; the calling thread is thread 0.
int run_on_own_threads(int n, int T, TeamWorker worker, TeamLeadDone lead_done, void* data,
                       char* message, size_t size) {
    StartGate gate;
    const auto body = [&](int k) {
        if (!gate.wait()) return;
        // Each sample's share of memory is that of a team of n.
        zarn_memory::own_team_threads = n;
        for (int w = k; w < T; w += n) worker(data, w, T);
        zarn_memory::own_team_threads = 0;
    };
    std::vector<std::thread> team;
    int refused = 0;
    std::string reason;
    try {
        team.reserve((size_t)n);
        for (int k = 1; k < n; ++k) {
            refused = k + 1;
            team.emplace_back(body, k);
        }
        refused = 0;
    } catch (const std::system_error& e) {
        reason = e.code().message();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (refused == 0) {
        gate.open();
        body(0);
        if (lead_done != nullptr) lead_done(data);
    } else {
        gate.abandon();
    }
    for (std::thread& t : team) t.join();
    if (refused == 0) return 0;
    write_refusal(message, size, n, refused, reason.c_str());
    return 1;
}

}  // namespace

int process_is_forked(void) { return getpid() != g_load_pid; }

size_t runtime_stack_bytes(void) {
    const size_t omp = parse_stack_size(getenv("OMP_STACKSIZE"));
    return omp != 0 ? omp : parse_stack_size(getenv("GOMP_STACKSIZE"));
}

int try_start_threads(int count, size_t stack_bytes, char* message, size_t message_size) {
    int error = 0;
    const int refused = start_and_stop_threads(count, stack_bytes, &error);
    if (refused == 0) return 0;
    write_refusal(message, message_size, count, refused, strerror(error));
    return 1;
}

int run_worker_team(int T, TeamWorker worker, void* data, char* message, size_t message_size) {
    return run_worker_team_on(T, 0, worker, nullptr, data, message, message_size);
}

int run_worker_team_on(int T, int threads, TeamWorker worker, TeamLeadDone lead_done, void* data,
                       char* message, size_t message_size) {
    int n = threads > 0 && threads < T ? threads : T;
    const int limit = omp_get_thread_limit();
    if (limit > 0 && n > limit) n = limit;
    if (n < 1) n = 1;

    if (process_is_forked()) {
        if (n > 1 && g_fork_noticed_pid != getpid()) {
            g_fork_noticed_pid = getpid();
            MYprintf(MYstderr,
                     "zarn: in a forked process (parallel::mclapply, a multicore future) the "
                     "OpenMP runtime cannot start threads; the batches of this process run on "
                     "%d threads managed by zarn, with the same values\n",
                     n);
        }
        return run_on_own_threads(n, T, worker, lead_done, data, message, message_size);
    }

    // Stacks too small for a sample: this process's batches run on threads
    // started here with the system's default stack instead.
    const size_t stack = runtime_stack_bytes();
    if (n > 1 && stack != 0 && stack < kMinWorkerStack) {
        if (g_stack_noticed_pid != getpid()) {
            g_stack_noticed_pid = getpid();
            MYprintf(MYstderr,
                     "zarn: the OpenMP runtime's threads get %lu bytes of stack (OMP_STACKSIZE), "
                     "fewer than a sample needs (%lu); the batches of this process run on %d "
                     "threads managed by zarn, with the same values\n",
                     (unsigned long)stack, (unsigned long)kMinWorkerStack, n);
        }
        return run_on_own_threads(n, T, worker, lead_done, data, message, message_size);
    }

    // Only the threads the pool lacks are created by the runtime; they must
    // all exist at once beside the pool's, so they are checked together.
    const int missing = n - g_pool_threads;
    if (missing > 0) {
        int error = 0;
        const int refused = start_and_stop_threads(missing, runtime_stack_bytes(), &error);
        if (refused != 0) {
            write_refusal(message, message_size, n, g_pool_threads + refused, strerror(error));
            return 1;
        }
    }

    // n threads are asked for, for the T workers. Should the runtime give
    // fewer (a thread limit, dynamic adjustment, a nested region), each thread
    // takes over the generators of the missing workers in turn, so that every
    // row is still computed with generator i mod T and the results do not
    // change.
    int team = 1;
#pragma omp parallel num_threads(n)
    {
        const int got = omp_get_num_threads();
        const int k = omp_get_thread_num();
        if (k == 0) team = got;
        for (int w = k; w < T; w += got) worker(data, w, T);
        if (k == 0 && lead_done != nullptr) lead_done(data);
    }
    if (omp_get_level() == 0) g_pool_threads = team;
    return 0;
}
