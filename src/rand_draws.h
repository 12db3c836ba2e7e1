// Per-thread generators of a batch and the uniform deviate `runi`.
#ifndef ZARN_RAND_DRAWS_H
#define ZARN_RAND_DRAWS_H

#include "randomkit.h"

#ifdef __cplusplus
extern "C" {
#endif

// Generators of the running batch: states[t] belongs to worker t.
extern int NS;
extern rk_generator** states;

void newRNGstates(void);
void deleteRNGstates(void);

// Seeds a generator from a key of 32-bit words with the standard MT19937
// array initialisation (Matsumoto and Nishimura, 2002): distinct keys give
// distinct, well-separated streams. Used to give every row of a batch a
// stream of its own, keyed by the batch seed and the row's index.
void rk_seed_by_array(const uint32_t* key, int key_length, rk_generator* state);

// One 32-bit draw divided by 2^32 - 1: a deviate on the closed interval [0, 1].
double runi(rk_generator* state);

#ifdef __cplusplus
}
#endif

// runi for the hot loops; runi is defined through it. The divisor 2^32 - 1
// (not 2^32) makes both ends reachable: the draw 0 gives exactly 0.0 and the
// draw 4294967295 exactly 1.0.
static inline double runi_inline(rk_generator* state) {
    return (double)rk_random_inline(state) / 4294967295.0;
}

#endif
