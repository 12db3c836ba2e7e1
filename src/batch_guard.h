// The team of worker threads that runs the rows of a batch.
//
// Two failures of the OpenMP runtime would otherwise end or freeze the
// user's R session, and both are kept out of it here:
//  - After fork() only the forking thread exists in the child, but GNU
//    libgomp still counts on the idle threads of its pool there and waits
//    for them for ever at the child's next parallel region (whatever its
//    thread count). A batch in a forked process (parallel::mclapply,
//    future's multicore plan) therefore never enters a parallel region: it
//    runs on threads started here.
//  - libgomp ends the process when the system refuses it a thread (a limit
//    on processes, ulimit -u, or no address space left for the thread's
//    stack, ulimit -v). Before a region that needs more threads than the
//    runtime's pool holds, the missing number is started here, all at once
//    and with the runtime's stack size, and stopped again; a refusal becomes
//    the batch's error while nothing has run.
//  - Worker threads of the runtime get the stack OMP_STACKSIZE asks for; a
//    size too small for a sample (16K) would overflow and end the process,
//    so such a process, too, runs its batches on threads started here.
// The rows a worker runs and the generator it uses depend only on its
// number w and the generator count T, so neither path changes a value.
#ifndef ZARN_BATCH_GUARD_H
#define ZARN_BATCH_GUARD_H

#include <stddef.h>

// Worker w of T: runs the rows of generator w. Catches every failure of its
// own (it records them for the batch).
typedef void (*TeamWorker)(void* data, int w, int T);

// Runs worker(data, w, T) for every w in [0, T) on a team of threads: T
// threads, or as many as the runtime's thread limit allows, thread k running
// w = k, k + n, ... for a team of n. Worker 0 runs on the calling thread.
// Returns 0, or 1 with the reason in `message` when the team could not be
// started; then no worker has run.
int run_worker_team(int T, TeamWorker worker, void* data, char* message, size_t message_size);

// Called on the calling thread once its own workers have run, while the
// other threads may still run theirs (the host's thread keeps polling there).
typedef void (*TeamLeadDone)(void* data);

// run_worker_team on at most `threads` threads (0: T; the T workers and the
// generators they use stay the same), calling lead_done(data), if given, on
// the calling thread after its own workers.
int run_worker_team_on(int T, int threads, TeamWorker worker, TeamLeadDone lead_done, void* data,
                       char* message, size_t message_size);

// A TeamWorker that runs (*static_cast<F*>(data))(w): a lambda as a team's
// body.
template <class F>
void run_team_member(void* data, int w, int /*T*/) {
    (*static_cast<F*>(data))(w);
}

// Non-zero in a process forked from the one that loaded the library.
int process_is_forked(void);

// The stack size the OpenMP runtime gives its threads (OMP_STACKSIZE, else
// GOMP_STACKSIZE, read as the runtime reads them), or 0 for the system's
// default.
size_t runtime_stack_bytes(void);

// Starts `count` threads with stacks of `stack_bytes` (0: the default), all
// alive at once, then stops them. Returns 0, or 1 with a message naming the
// thread the system refused and why.
int try_start_threads(int count, size_t stack_bytes, char* message, size_t message_size);

#endif
