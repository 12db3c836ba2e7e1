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

void rk_seed_by_array(const uint32_t* key, int key_length, rk_generator* state) {
    const int N = RK_STATE_LEN;
    uint64_t* mt = state->words;
    rk_seed(19650218UL, state);
    int i = 1, j = 0;
    for (int k = (N > key_length ? N : key_length); k > 0; k--) {
        mt[i] = ((mt[i] ^ (((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525UL) & 0xffffffffUL)) +
                 key[j] + (uint64_t)j) & 0xffffffffUL;
        i++;
        j++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= key_length) j = 0;
    }
    for (int k = N - 1; k > 0; k--) {
        mt[i] = ((mt[i] ^ (((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941UL) & 0xffffffffUL)) -
                 (uint64_t)i) & 0xffffffffUL;
        i++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    // The most significant bit of word 0 alone guarantees a non-zero state.
    mt[0] = 0x80000000UL;
    state->position = N;
    state->has_cached_normal = 0;
}

double runi(rk_generator* state) { return runi_inline(state); }

}  // extern "C"
