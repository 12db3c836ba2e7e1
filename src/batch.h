// The batch entry points the host calls through .C: rows of conditions over
// threads, each row one sample.
#ifndef ZARN_BATCH_H
#define ZARN_BATCH_H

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

#endif
