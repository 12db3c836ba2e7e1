// The batch entry points the host calls through .C: rows of conditions over
// threads, each row one sample.
#ifndef ZARN_BATCH_H
#define ZARN_BATCH_H

#include <cstddef>

extern "C" {

// Entry point called by R through .C.
void zarn_R(int* m, double* X, double* fractions, char** mesh_file, int* model, int* verbose,
            double* Cd_out);

// The same with a generator of its own for every row, seeded from the two
// words of `seed` and the row's global index row_index[i]: a row's value does
// not depend on the thread count or on how a batch is split.
void zarn_rows_R(int* m, double* X, double* fractions, char** mesh_file, int* model,
                 int* verbose, double* Cd_out, int* row_index, int* seed);

}  // extern "C"

// Progress of a batch as the host sees it. `report` is called on the host's
// thread only (the one that called the batch), between particles of its own
// sample or while it waits for the other workers, whenever the number of
// finished rows has changed, and once more at the end of a batch that
// succeeded. `finished` lists the rows (0-based) finished since the last
// report, whose values stand in Cd_out. A non-zero return stops the batch.
struct BatchProgress {
    int (*report)(void* data, int rows_done, int rows, const int* finished, int n_finished,
                  const double* Cd_out) = nullptr;
    void* data = nullptr;
};

struct GivenMesh;

// A batch of either seeding (row_index null: one generator per thread drawn
// from the host's generator, as zarn_R does; otherwise the generators of
// zarn_rows_R) with as many workers as the runtime's maximum thread count,
// on no more threads than rows, reporting progress. With `given`, the rows
// take their mesh from that table (setup_cache.h) instead of reading
// mesh_file, and the messages name it by the table's name.
// Returns 0 on success, 1 on a fatal condition, 2 on a user interrupt and 3
// when the reporter stopped it, with the message in `message`. Nothing is
// raised to the host, so the caller can finish its own unwinding first.
int run_batch_reporting(int m, const double* X, const double* fractions, const char* mesh_file,
                        int model, int verbose, double* Cd_out, const int* row_index,
                        const int* seed, const BatchProgress* progress, char* message,
                        size_t message_size, GivenMesh* given = nullptr);

#endif
