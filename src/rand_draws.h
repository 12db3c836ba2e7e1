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

// One 32-bit draw divided by 2^32 - 1: a deviate on the closed interval [0, 1].
double runi(rk_generator* state);

#ifdef __cplusplus
}
#endif

#endif
