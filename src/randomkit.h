// MT19937 Mersenne Twister state and its exported operations.
#ifndef ZARN_RANDOMKIT_H
#define ZARN_RANDOMKIT_H

#include <stddef.h>
#include <stdint.h>

#define RK_STATE_LEN 624

// Field layout is part of the library's interface: 624 words (each below
// 2^32), the index of the next word, and the cached second normal deviate.
typedef struct rk_generator {
    uint64_t words[RK_STATE_LEN];
    int32_t position;
    int32_t has_cached_normal;
    double cached_normal;
} rk_generator;

// Status codes of the operations that touch the random device.
#define RK_NOERR 0
#define RK_ENODEV 1

#ifdef __cplusplus
extern "C" {
#endif

extern const char* const rk_strerror[2];

void rk_seed(uint64_t seed, rk_generator* state);
uint64_t rk_random(rk_generator* state);
uint64_t rk_ulong(rk_generator* state);
int64_t rk_long(rk_generator* state);
uint64_t rk_interval(uint64_t max, rk_generator* state);
double rk_double(rk_generator* state);
void rk_fill(void* buffer, uint64_t size, rk_generator* state);
int32_t rk_devfill(void* buffer, uint64_t size, int strong);
int32_t rk_randomseed(rk_generator* state);
int32_t rk_altfill(void* buffer, uint64_t size, int strong, rk_generator* state);
double rk_gauss(rk_generator* state);

// Regenerates all 624 words in place (the MT19937 twist) and rewinds the
// position to 0. Called by the draw below once every 624 draws.
void rk_regenerate(rk_generator* state);

#ifdef __cplusplus
}
#endif

// One 32-bit draw, inlined for the particle loop: a word load and the
// tempering, with the out-of-line twist once every 624 draws. rk_random is
// defined through it, so both give the same stream.
static inline uint64_t rk_random_inline(rk_generator* state) {
    if (state->position == RK_STATE_LEN) rk_regenerate(state);
    uint64_t y = state->words[state->position++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680UL;
    y ^= (y << 15) & 0xefc60000UL;
    y ^= (y >> 18);
    return y;
}

#endif
