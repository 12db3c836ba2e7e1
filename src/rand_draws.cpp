// Per-thread generators of a batch, seeded from the host's generator, and the
// uniform deviate through which every random decision of a sample is drawn.
#include "rand_draws.h"

#include <omp.h>
#include <stdlib.h>

#include "host.h"

extern "C" {

int NS = 0;
rk_generator** states = NULL;

void newRNGstates(void) {
    int T = omp_get_max_threads();
    NS = T;
    states = (rk_generator**)calloc((size_t)T, sizeof(rk_generator*));
    if (states == NULL) {
        NS = 0;
        return;
    }
    for (int t = 0; t < T; t++) {
        states[t] = (rk_generator*)malloc(sizeof(rk_generator));
        // A generator that cannot be had leaves the list empty; the entry
        // point sees states == NULL and stops the batch with a message. The
        // seeding draw is still taken, so the host stream moves on by T.
        if (states[t] == NULL) {
            host_unif_rand();
            continue;
        }
        // Seeds are whole numbers in [0, 10000): u * 10000 truncated.
        double u = host_unif_rand();
        uint64_t seed = (uint64_t)(u * 10000.0);
        rk_seed(seed, states[t]);
    }
    for (int t = 0; t < T; t++) {
        if (states[t] == NULL) {
            deleteRNGstates();
            return;
        }
    }
}

void deleteRNGstates(void) {
    if (states != NULL)
        for (int t = 0; t < NS; t++) free(states[t]);
    free(states);
    states = NULL;
    NS = 0;
}

double runi(rk_generator* state) { return (double)rk_random(state) / 4294967295.0; }

}  // extern "C"
