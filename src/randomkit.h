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

#ifdef __cplusplus
}
#endif

#endif
