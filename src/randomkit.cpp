// MT19937 Mersenne Twister (Matsumoto and Nishimura, 1998) and the exported
// operations built on its 32-bit draws.
#include "randomkit.h"

#include <math.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "randomkit_device.h"

namespace {

// MT19937 parameters: degree of recurrence, middle distance, twist matrix and
// the split of a word into its top bit and its low 31 bits.
constexpr int kN = RK_STATE_LEN;
constexpr int kM = 397;
constexpr uint64_t kMatrixA = 0x9908b0dfUL;
constexpr uint64_t kUpperMask = 0x80000000UL;
constexpr uint64_t kLowerMask = 0x7fffffffUL;

inline uint64_t twist_word(uint64_t upper, uint64_t lower, uint64_t far) {
    uint64_t y = (upper & kUpperMask) | (lower & kLowerMask);
    // -(y & 1) is all ones when the low bit is set: multiply by the twist
    // matrix without a branch.
    return far ^ (y >> 1) ^ ((~(y & 1) + 1) & kMatrixA);
}

}  // namespace

extern "C" {

const char* const rk_strerror[2] = {"no error", "random device unvavailable"};

void rk_regenerate(rk_generator* state) {
    uint64_t* mt = state->words;
    int i = 0;
    // Words 0..226 pair with words of the old generation, 227..622 with words
    // already regenerated, and word 623 wraps round to word 0.
    for (; i < kN - kM; i++) mt[i] = twist_word(mt[i], mt[i + 1], mt[i + kM]);
    for (; i < kN - 1; i++) mt[i] = twist_word(mt[i], mt[i + 1], mt[i + (kM - kN)]);
    mt[kN - 1] = twist_word(mt[kN - 1], mt[0], mt[kM - 1]);
    state->position = 0;
}

void rk_seed(uint64_t seed, rk_generator* state) {
    // Only the low 32 bits take part: the reference generator is 32-bit.
    seed &= 0xffffffffUL;
    for (int i = 0; i < kN; i++) {
        state->words[i] = seed;
        seed = (1812433253UL * (seed ^ (seed >> 30)) + (uint64_t)(i + 1)) & 0xffffffffUL;
    }
    state->position = kN;
    state->has_cached_normal = 0;
}

uint64_t rk_random(rk_generator* state) { return rk_random_inline(state); }

uint64_t rk_ulong(rk_generator* state) {
    uint64_t hi = rk_random_inline(state) << 32;
    return hi | rk_random_inline(state);
}

int64_t rk_long(rk_generator* state) { return (int64_t)(rk_ulong(state) >> 1); }

uint64_t rk_interval(uint64_t max, rk_generator* state) {
    if (max == 0) return 0;
    // Smallest 2^k - 1 not below max: rejection then accepts more than half
    // of the attempts, and every value in [0, max] is equally likely.
    uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t value;
    // Always 64-bit attempts (two draws each), also for a small max.
    while ((value = (rk_ulong(state) & mask)) > max) {
    }
    return value;
}

double rk_double(rk_generator* state) {
    // 27 bits from the first draw and 26 from the second: a 53-bit integer
    // scaled by 2^-53, so every result is an exact double in [0, 1).
    uint64_t a = rk_random_inline(state) >> 5;
    uint64_t b = rk_random_inline(state) >> 6;
    return ((double)a * 67108864.0 + (double)b) * 1.1102230246251565e-16;
}

void rk_fill(void* buffer, uint64_t size, rk_generator* state) {
    unsigned char* out = (unsigned char*)buffer;
    // Lowest byte first, so the bytes do not depend on the machine's order.
    for (; size >= 4; size -= 4) {
        uint64_t r = rk_random_inline(state);
        *out++ = (unsigned char)(r & 0xff);
        *out++ = (unsigned char)((r >> 8) & 0xff);
        *out++ = (unsigned char)((r >> 16) & 0xff);
        *out++ = (unsigned char)((r >> 24) & 0xff);
    }
    if (size == 0) return;
    // One more draw for the last 1 to 3 bytes; its upper bytes are dropped.
    uint64_t r = rk_random_inline(state);
    for (; size > 0; size--, r >>= 8) *out++ = (unsigned char)(r & 0xff);
}

int32_t rk_devfill(void* buffer, uint64_t size, int strong) {
    return zarn_rk::devfill_from(strong ? "/dev/random" : "/dev/urandom", buffer, size);
}

int32_t rk_randomseed(rk_generator* state) {
    return zarn_rk::randomseed_from("/dev/urandom", state);
}

int32_t rk_altfill(void* buffer, uint64_t size, int strong, rk_generator* state) {
    return zarn_rk::altfill_from(strong ? "/dev/random" : "/dev/urandom", buffer, size, state);
}

double rk_gauss(rk_generator* state) {
    if (state->has_cached_normal) {
        state->has_cached_normal = 0;
        return state->cached_normal;
    }
    double x1, x2, r2;
    // Polar Box-Muller: a point uniform in the unit disc, without its centre
    // (log 0) and without the rim and beyond (r2 >= 1 has no valid radius).
    do {
        x1 = 2.0 * rk_double(state) - 1.0;
        x2 = 2.0 * rk_double(state) - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    double f = sqrt(-2.0 * log(r2) / r2);
    // Both coordinates are independent normal deviates; keep one for later.
    state->cached_normal = f * x1;
    state->has_cached_normal = 1;
    return f * x2;
}

}  // extern "C"

namespace zarn_rk {

int32_t devfill_from(const char* path, void* buffer, uint64_t size) {
    FILE* device = fopen(path, "rb");
    if (device == NULL) return RK_ENODEV;
    // One block of the whole size: a short read, and a request of 0 bytes
    // (no block at all), count as a failure.
    size_t blocks = fread(buffer, (size_t)size, 1, device);
    fclose(device);
    return blocks == 1 ? RK_NOERR : RK_ENODEV;
}

int32_t randomseed_from(const char* path, rk_generator* state) {
    if (devfill_from(path, state->words, sizeof(state->words)) == RK_NOERR) {
        // Each word is read as 8 bytes; the twist needs words below 2^32.
        for (int i = 0; i < RK_STATE_LEN; i++) state->words[i] &= 0xffffffffUL;
        // A set top bit of word 0 is enough to rule out the all-zero state,
        // from which the twist never escapes.
        state->words[0] |= 0x80000000UL;
        state->position = RK_STATE_LEN;
        state->has_cached_normal = 0;
        return RK_NOERR;
    }
    struct timeval tv;
    gettimeofday(&tv, NULL);
    uint64_t seconds = (uint64_t)tv.tv_sec;
    uint64_t microseconds = (uint64_t)tv.tv_usec;
    uint64_t pid = (uint64_t)getpid();
    uint64_t ticks = (uint64_t)clock();
    rk_seed(clock_seed(seconds, microseconds, pid, ticks), state);
    return RK_ENODEV;
}

int32_t altfill_from(const char* path, void* buffer, uint64_t size, rk_generator* state) {
    int32_t status = devfill_from(path, buffer, size);
    if (status != RK_NOERR) rk_fill(buffer, size, state);
    return status;
}

uint64_t seed_mix(uint64_t x) {
    // Shift-add-xor avalanche in the style of Thomas Wang's integer hashes,
    // on all 64 bits (arithmetic modulo 2^64).
    x = x + ~(x << 15);
    x = x ^ (x >> 10);
    x = x + (x << 3);
    x = x ^ (x >> 6);
    x = x + ~(x << 11);
    x = x ^ (x >> 16);
    return x;
}

uint64_t clock_seed(uint64_t seconds, uint64_t microseconds, uint64_t pid, uint64_t ticks) {
    // Only the combination is cut to 32 bits, so the upper bits of every
    // mixed reading still reach the seed through the right shifts.
    return (seed_mix(seconds) ^ seed_mix(microseconds) ^ seed_mix(pid) ^ seed_mix(ticks)) &
           0xffffffffUL;
}

}  // namespace zarn_rk
