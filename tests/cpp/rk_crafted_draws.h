// Test helper: generator states whose next draws are chosen by the test, made
// by inverting the MT19937 tempering on the state words.
#ifndef ZARN_TEST_RK_CRAFTED_DRAWS_H
#define ZARN_TEST_RK_CRAFTED_DRAWS_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "randomkit.h"

namespace rk_crafted {

// The four tempering steps, as the reference generator applies them.
inline uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// Each step y ^= (y >> s) or y ^= (y << s) & mask is undone by repeating
// x = y ^ (x >> s) (or its masked left form): every pass fixes s more bits.
inline uint32_t untemper(uint32_t y) {
    uint32_t x = y;
    for (int k = 0; k < 2; k++) x = y ^ (x >> 18);
    y = x;
    for (int k = 0; k < 3; k++) x = y ^ ((x << 15) & 0xefc60000u);
    y = x;
    for (int k = 0; k < 5; k++) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    for (int k = 0; k < 3; k++) x = y ^ (x >> 11);
    return x;
}

// A generator whose next draws are exactly `draws` (at most 624), followed by
// words of an ordinary seeded state; no regeneration happens before them.
inline rk_generator with_draws(const std::vector<uint32_t>& draws, uint64_t seed = 5489) {
    rk_generator g;
    std::memset(&g, 0, sizeof g);
    rk_seed(seed, &g);
    for (size_t k = 0; k < draws.size(); k++) g.words[k] = untemper(draws[k]);
    g.position = 0;
    return g;
}

// Whole generator states compare equal (the normal cache counts only while
// it is flagged as holding a value).
inline bool same_state(const rk_generator& a, const rk_generator& b) {
    if (std::memcmp(a.words, b.words, sizeof a.words) != 0) return false;
    if (a.position != b.position || a.has_cached_normal != b.has_cached_normal) return false;
    return !a.has_cached_normal || std::memcmp(&a.cached_normal, &b.cached_normal,
                                               sizeof(double)) == 0;
}

}  // namespace rk_crafted

#endif
