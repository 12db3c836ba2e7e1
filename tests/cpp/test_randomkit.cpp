// MT19937 generator and its exported operations. The reference stream is the
// standard library's std::mt19937; draw counts are checked by comparing whole
// generator states with a copy advanced by the expected number of draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rand_draws.h"
#include "randomkit.h"
#include "randomkit_device.h"
#include "rk_crafted_draws.h"

using rk_crafted::same_state;
using rk_crafted::with_draws;

namespace {

const char* const kMissingDevice = "/nonexistent-zarn-device/urandom";

rk_generator seeded(uint64_t seed) {
    rk_generator g;
    std::memset(&g, 0, sizeof g);
    rk_seed(seed, &g);
    return g;
}

// `g` advanced by n 32-bit draws.
rk_generator advanced(rk_generator g, int n) {
    for (int k = 0; k < n; k++) rk_random(&g);
    return g;
}

bool has_urandom() {
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

TEST(RkCraftedDraws, UntemperInvertsTempering) {
    for (uint32_t y : {0u, 1u, 0x80000000u, 0xffffffffu, 0x12345678u, 0xdeadbeefu})
        EXPECT_EQ(rk_crafted::temper(rk_crafted::untemper(y)), y) << y;
}

// Across two regenerations (draws 625 and 1249 twist the state again).
TEST(RkRandom, MatchesReferenceStreamFor32BitSeeds) {
    for (uint32_t seed : {0u, 1u, 4357u, 5489u, 9999u, 123456789u, 0xffffffffu}) {
        std::mt19937 ref(seed);
        rk_generator g = seeded(seed);
        rk_generator h = seeded(seed);
        for (int k = 0; k < 2000; k++) {
            uint64_t expected = ref();
            ASSERT_EQ(rk_random(&g), expected) << "seed " << seed << " draw " << k;
            ASSERT_EQ(rk_random_inline(&h), expected) << "seed " << seed << " draw " << k;
        }
    }
}

TEST(RkSeed, StateLayoutAfterSeeding) {
    rk_generator g;
    std::memset(&g, 0, sizeof g);
    g.has_cached_normal = 1;
    g.cached_normal = 0.25;
    rk_seed(5489, &g);
    EXPECT_EQ(g.position, RK_STATE_LEN);  // the first draw regenerates
    EXPECT_EQ(g.has_cached_normal, 0);
    EXPECT_EQ(g.cached_normal, 0.25);  // left as it was
    EXPECT_EQ(g.words[0], 5489u);
    EXPECT_EQ(g.words[1], 1301868182u);  // 1812433253 * (5489 ^ 0) + 1 mod 2^32
    for (int i = 0; i < RK_STATE_LEN; i++) ASSERT_LT(g.words[i], UINT64_C(1) << 32);
}

TEST(RkSeed, OnlyTheLow32BitsCount) {
    const uint64_t cases[][2] = {
        {5489, (UINT64_C(1) << 32) + 5489},
        {0, UINT64_C(1) << 32},
        {0xffffffff, UINT64_MAX},
        {77, (UINT64_C(0xabcdef) << 40) + 77},
    };
    for (const auto& c : cases) {
        rk_generator a = seeded(c[0]);
        rk_generator b = seeded(c[1]);
        EXPECT_TRUE(same_state(a, b)) << c[1];
        std::mt19937 ref((uint32_t)c[0]);
        for (int k = 0; k < 700; k++) ASSERT_EQ(rk_random(&b), (uint64_t)ref()) << c[1];
    }
}

TEST(Runi, ClosedIntervalEndsAndOneDrawPerCall) {
    rk_generator g = with_draws({0u, 0xffffffffu, 1u, 0x80000000u});
    rk_generator h = g;
    EXPECT_EQ(runi(&g), 0.0);
    EXPECT_EQ(runi(&g), 1.0);
    EXPECT_EQ(runi(&g), 1.0 / 4294967295.0);
    EXPECT_EQ(runi(&g), 2147483648.0 / 4294967295.0);
    EXPECT_EQ(g.position, 4);
    EXPECT_EQ(runi_inline(&h), 0.0);
    EXPECT_EQ(runi_inline(&h), 1.0);
    EXPECT_EQ(runi_inline(&h), 1.0 / 4294967295.0);
    EXPECT_EQ(runi_inline(&h), 2147483648.0 / 4294967295.0);
    EXPECT_TRUE(same_state(g, h));
}

TEST(RkWideIntegers, UlongIsTwoDrawsHighFirstAndLongDropsTheLowBit) {
    rk_generator g = with_draws({0x89abcdefu, 0x01234567u, 0xffffffffu, 0xffffffffu});
    EXPECT_EQ(rk_ulong(&g), UINT64_C(0x89abcdef01234567));
    EXPECT_EQ(g.position, 2);
    EXPECT_EQ(rk_long(&g), INT64_MAX);  // all 64 bits set, shifted right once
    EXPECT_EQ(g.position, 4);

    rk_generator a = seeded(42), b = seeded(42);
    for (int k = 0; k < 400; k++) {
        uint64_t hi = rk_random(&b);
        uint64_t lo = rk_random(&b);
        ASSERT_EQ(rk_long(&a), (int64_t)(((hi << 32) | lo) >> 1));
    }
}

TEST(RkInterval, MaxZeroDrawsNothing) {
    rk_generator g = seeded(7);
    rk_generator before = g;
    EXPECT_EQ(rk_interval(0, &g), 0u);
    EXPECT_TRUE(same_state(g, before));
}

// Every attempt is one rk_ulong masked to the smallest 2^k - 1 >= max; values
// above max are rejected. The expected value and state come from replaying
// those attempts on a copy.
TEST(RkInterval, MaskedRejectionTwoDrawsPerAttempt) {
    struct Case {
        uint64_t max, mask;
    };
    const Case cases[] = {
        {1, 1},
        {5, 7},
        {8, 15},
        {0xffffffffu, 0xffffffffu},
        {(UINT64_C(1) << 33) + 5, (UINT64_C(1) << 34) - 1},
        {(UINT64_C(1) << 40) + 5, (UINT64_C(1) << 41) - 1},  // needs the 32-bit smear
        {UINT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) {
        rk_generator g = seeded(2024);
        int rejections = 0;
        for (int call = 0; call < 500; call++) {
            rk_generator replay = g;
            uint64_t expected;
            int attempts = 0;
            do {
                expected = rk_ulong(&replay) & c.mask;
                attempts++;
            } while (expected > c.max);
            rejections += attempts - 1;
            rk_generator reference = advanced(g, 2 * attempts);
            uint64_t got = rk_interval(c.max, &g);
            ASSERT_EQ(got, expected) << "max " << c.max;
            ASSERT_LE(got, c.max);
            ASSERT_TRUE(same_state(g, reference)) << "max " << c.max << " call " << call;
        }
        // Small masks must actually exercise the rejection of 6 and 7 (max 5)
        // and of 9..15 (max 8).
        if (c.max == 5 || c.max == 8) {
            EXPECT_GT(rejections, 50) << c.max;
        }
    }
}

TEST(RkInterval, MaxFiveRejectsSixAndSeven) {
    // Attempts: 6, 7, then 5 (low three bits of the second word of each pair).
    rk_generator g = with_draws({0u, 6u, 0xfffffff0u, 0xffffff0fu, 0x12345678u, 0xabcdef05u});
    EXPECT_EQ(rk_interval(5, &g), 5u);
    EXPECT_EQ(g.position, 6);
    // Max 8: mask 15, so 0xd = 13 is rejected and 8 accepted.
    rk_generator h = with_draws({0u, 0xdu, 0u, 8u});
    EXPECT_EQ(rk_interval(8, &h), 8u);
    EXPECT_EQ(h.position, 4);
}

TEST(RkDouble, FiftyThreeBitsFromTwoDraws) {
    rk_generator lo = with_draws({0u, 0u});
    EXPECT_EQ(rk_double(&lo), 0.0);
    rk_generator hi = with_draws({0xffffffffu, 0xffffffffu});
    EXPECT_EQ(rk_double(&hi), 1.0 - std::ldexp(1.0, -53));
    // Top 27 bits of a, top 26 of b; the low bits of both draws are dropped.
    rk_generator mid = with_draws({(1u << 5) | 31u, (1u << 6) | 63u});
    EXPECT_EQ(rk_double(&mid), std::ldexp((double)((UINT64_C(1) << 26) + 1), -53));
    EXPECT_EQ(mid.position, 2);

    rk_generator a = seeded(99), b = seeded(99);
    for (int k = 0; k < 1000; k++) {
        uint64_t x = rk_random(&b) >> 5;
        uint64_t y = rk_random(&b) >> 6;
        double d = rk_double(&a);
        ASSERT_EQ(d, std::ldexp((double)((x << 26) | y), -53));
        ASSERT_LT(d, 1.0);
    }
}

TEST(RkFill, BytesLowestFirstAndOneDrawPerStartedWord) {
    struct Case {
        uint64_t size;
        int draws;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {3, 1}, {4, 1}, {6, 2}, {8, 2}, {9, 3}};
    for (const Case& c : cases) {
        rk_generator g = seeded(31337);
        rk_generator replay = g;
        unsigned char buf[16];
        std::memset(buf, 0xa5, sizeof buf);
        rk_fill(buf, c.size, &g);
        EXPECT_TRUE(same_state(g, advanced(replay, c.draws))) << "size " << c.size;
        for (uint64_t k = 0; k < c.size; k++) {
            if (k % 4 == 0) {
                uint64_t r = rk_random(&replay);
                for (uint64_t b = k; b < k + 4 && b < c.size; b++)
                    ASSERT_EQ(buf[b], (unsigned char)(r >> (8 * (b - k)))) << c.size << " " << b;
            }
        }
        for (uint64_t k = c.size; k < sizeof buf; k++) ASSERT_EQ(buf[k], 0xa5) << "overrun";
    }
}

TEST(RkFill, SixBytesAreDrawOneThenTheLowHalfOfDrawTwo) {
    rk_generator g = with_draws({0x04030201u, 0xddcc0605u});
    unsigned char buf[6];
    rk_fill(buf, 6, &g);
    const unsigned char expected[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(buf, expected, 6), 0);
    EXPECT_EQ(g.position, 2);
}

// Replays the polar method on a copy: pairs of rk_double until one falls
// strictly inside the unit disc and off its centre.
TEST(RkGauss, PairsDrawnCachedAndDiscardedOnReseed) {
    rk_generator g = seeded(8);
    int rejected_pairs = 0;
    for (int call = 0; call < 200; call++) {
        rk_generator replay = g;
        double x1, x2, r2;
        int pairs = 0;
        do {
            x1 = 2.0 * rk_double(&replay) - 1.0;
            x2 = 2.0 * rk_double(&replay) - 1.0;
            r2 = x1 * x1 + x2 * x2;
            pairs++;
        } while (r2 >= 1.0 || r2 == 0.0);
        rejected_pairs += pairs - 1;
        double f = std::sqrt(-2.0 * std::log(r2) / r2);
        rk_generator reference = advanced(g, 4 * pairs);

        double first = rk_gauss(&g);
        ASSERT_EQ(first, f * x2);
        ASSERT_EQ(g.has_cached_normal, 1);
        ASSERT_EQ(0, std::memcmp(g.words, reference.words, sizeof g.words));
        ASSERT_EQ(g.position, reference.position);

        rk_generator before_second = g;
        double second = rk_gauss(&g);
        ASSERT_EQ(second, f * x1);
        ASSERT_EQ(g.has_cached_normal, 0);
        ASSERT_EQ(0, std::memcmp(g.words, before_second.words, sizeof g.words));
        ASSERT_EQ(g.position, before_second.position);
    }
    EXPECT_GT(rejected_pairs, 0);  // about one pair in five falls outside the disc

    // A seeding between the two calls throws the cached deviate away.
    rk_generator h = seeded(8);
    rk_gauss(&h);
    ASSERT_EQ(h.has_cached_normal, 1);
    rk_seed(8, &h);
    EXPECT_EQ(h.has_cached_normal, 0);
    rk_generator fresh = seeded(8);
    EXPECT_EQ(rk_gauss(&h), rk_gauss(&fresh));
    EXPECT_TRUE(same_state(h, fresh));
}

// The rim (r2 = 1) and the centre (r2 = 0) of the disc are both rejected.
// rk_double gives 0 for the draws (0, 0), 1/2 for (2^31, 0), 1/4 for (2^30, 0)
// and 3/8 for (3 * 2^29, 0), hence x = -1, 0, -1/2 and -1/4.
TEST(RkGauss, RejectsTheRimAndTheCentre) {
    rk_generator g = with_draws({0u, 0u, 0x80000000u, 0u,             // (-1, 0): r2 = 1
                                 0x80000000u, 0u, 0x80000000u, 0u,    // (0, 0): r2 = 0
                                 0x40000000u, 0u, 0x60000000u, 0u});  // (-1/2, -1/4)
    const double r2 = 0.3125;
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    EXPECT_EQ(rk_gauss(&g), f * -0.25);
    EXPECT_EQ(g.position, 12);
    EXPECT_EQ(rk_gauss(&g), f * -0.5);
    EXPECT_EQ(g.position, 12);
}

// Mean 0 and variance 1, each within 5 standard errors of its estimate
// (standard error of the mean 1/sqrt(N), of the variance sqrt(2/N)).
TEST(RkGauss, StandardNormalMoments) {
    rk_generator g = seeded(12345);
    const int N = 400000;
    double sum = 0.0, sum2 = 0.0;
    for (int k = 0; k < N; k++) {
        double x = rk_gauss(&g);
        sum += x;
        sum2 += x * x;
    }
    double mean = sum / N;
    double var = sum2 / N - mean * mean;
    EXPECT_NEAR(mean, 0.0, 5.0 / std::sqrt((double)N));
    EXPECT_NEAR(var, 1.0, 5.0 * std::sqrt(2.0 / N));
}

TEST(RkStrerror, MessageTable) {
    EXPECT_STREQ(rk_strerror[RK_NOERR], "no error");
    EXPECT_STREQ(rk_strerror[RK_ENODEV], "random device unvavailable");
}

TEST(RkDevfill, FailsOnZeroSizeAndOnAMissingDevice) {
    unsigned char buf[8] = {0};
    EXPECT_EQ(rk_devfill(buf, 0, 0), RK_ENODEV);
    EXPECT_EQ(zarn_rk::devfill_from(kMissingDevice, buf, sizeof buf), RK_ENODEV);
    if (!has_urandom()) GTEST_SKIP() << "no /dev/urandom";
    unsigned char big[256] = {0};
    EXPECT_EQ(rk_devfill(big, sizeof big, 0), RK_NOERR);
    int nonzero = 0;
    for (unsigned char b : big) nonzero += b != 0;
    EXPECT_GT(nonzero, 200);  // 256 random bytes are almost never mostly zero
}

TEST(RkAltfill, FallsBackToTheGeneratorAndReportsIt) {
    // Missing device: the buffer is exactly what rk_fill gives.
    rk_generator g = seeded(3), replay = seeded(3);
    unsigned char got[10], expected[10];
    EXPECT_EQ(zarn_rk::altfill_from(kMissingDevice, got, sizeof got, &g), RK_ENODEV);
    rk_fill(expected, sizeof expected, &replay);
    EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0);
    EXPECT_TRUE(same_state(g, replay));

    // Zero bytes: the device attempt fails, and the generator fill draws nothing.
    rk_generator z = seeded(3), z0 = z;
    EXPECT_EQ(rk_altfill(got, 0, 0, &z), RK_ENODEV);
    EXPECT_TRUE(same_state(z, z0));

    if (!has_urandom()) GTEST_SKIP() << "no /dev/urandom";
    rk_generator d = seeded(3), d0 = d;
    EXPECT_EQ(rk_altfill(got, sizeof got, 0, &d), RK_NOERR);
    EXPECT_TRUE(same_state(d, d0));  // the device filled it; no draw taken
}

TEST(RkRandomseed, FromTheDevice) {
    if (!has_urandom()) GTEST_SKIP() << "no /dev/urandom";
    rk_generator g;
    std::memset(&g, 0xff, sizeof g);
    g.has_cached_normal = 1;
    EXPECT_EQ(rk_randomseed(&g), RK_NOERR);
    EXPECT_NE(g.words[0] & 0x80000000u, 0u);
    for (int i = 0; i < RK_STATE_LEN; i++) ASSERT_LT(g.words[i], UINT64_C(1) << 32) << i;
    EXPECT_EQ(g.position, RK_STATE_LEN);
    EXPECT_EQ(g.has_cached_normal, 0);
    rk_random(&g);  // regenerates from the device words
    EXPECT_EQ(g.position, 1);
}

// Without the device the generator is seeded as rk_seed would seed it; after
// rk_seed, word 0 is the seed itself, which lets the test recover it.
TEST(RkRandomseed, TimeBasedFallbackWithoutTheDevice) {
    rk_generator g;
    std::memset(&g, 0xff, sizeof g);
    g.has_cached_normal = 1;
    EXPECT_EQ(zarn_rk::randomseed_from(kMissingDevice, &g), RK_ENODEV);
    ASSERT_LT(g.words[0], UINT64_C(1) << 32);
    rk_generator reference = seeded(g.words[0]);
    EXPECT_TRUE(same_state(g, reference));
}

// Reference values computed independently from the six mixing steps, with
// arbitrary-precision integers reduced modulo 2^64 after every step.
TEST(RkRandomseed, SeedMixOnAllSixtyFourBits) {
    const uint64_t cases[][2] = {
        {0, UINT64_C(0x4636b9c900000000)},
        {1, UINT64_C(0x4636b9c923744b91)},
        {12345, UINT64_C(0x4636bf12988094ec)},
        {(UINT64_C(1) << 40) + 7, UINT64_C(0xbdad9c081f547347)},
        {1700000000, UINT64_C(0x483076e40650bf0e)},
    };
    for (const auto& c : cases) EXPECT_EQ(zarn_rk::seed_mix(c[0]), c[1]) << c[0];
    EXPECT_EQ(zarn_rk::clock_seed(1700000000, 654321, 4242, 987654), UINT64_C(0xc208f4f9));
}
