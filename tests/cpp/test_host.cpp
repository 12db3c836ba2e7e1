// Per-thread generators seeded from the host's uniform stream, and the
// console routines, against the scripted host stub.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host_stub.h"
#include "rand_draws.h"
#include "randomkit.h"
#include "console.h"

namespace {

// Seeded generator fields; cached_normal is not initialised by seeding.
void expect_seeded_with(const rk_generator* g, uint64_t seed, int t) {
    rk_generator ref;
    std::memset(&ref, 0, sizeof ref);
    rk_seed(seed, &ref);
    // Only the state words are compared as bytes. A comparison of the whole struct would also read
    // cached_normal, which seeding leaves unset in g but is zero in ref.
    EXPECT_EQ(std::memcmp(g->words, ref.words, sizeof ref.words), 0) << "generator " << t;
    EXPECT_EQ(g->position, RK_STATE_LEN) << "generator " << t;
    EXPECT_EQ(g->has_cached_normal, 0) << "generator " << t;
}

// The member initialiser reads the old limit before the constructor body changes it. The
// destructor restores it even when a failed ASSERT returns from the test early.
struct ThreadCount {
    int saved = omp_get_max_threads();
    explicit ThreadCount(int n) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved); }
};

}  // namespace

TEST(RngStates, EmptyOutsideABatch) {
    EXPECT_EQ(NS, 0);
    EXPECT_EQ(states, nullptr);
}

// Seeds are u * 10000 truncated towards zero (0.12349 gives 1234, not 1235);
// generator t takes host draw t, one draw each, and seeds may repeat.
TEST(RngStates, OneHostDrawPerGeneratorInThreadOrder) {
    const std::vector<double> script = {0.12349, 0.0, 0.99999999, 0.5, 0.12345, 0.00009999, 0.0001};
    // For example, 0.99999999 gives 9999.9999 and so 9999, 0.00009999 gives 0.9999 and so 0, and
    // 0.12349 and 0.12345 both end at 1234.
    const uint64_t seeds[] = {1234, 0, 9999, 5000, 1234, 0, 1};
    for (int T : {1, 3, 7}) {
        ThreadCount threads(T);
        host_stub::reset();
        host_stub::uniforms = script;
        newRNGstates();
        ASSERT_EQ(NS, T);
        ASSERT_NE(states, nullptr);
        // With T = 1 or 3 the script has values left over, so a draw too many would show here.
        EXPECT_EQ(host_stub::uniform_pos, (size_t)T);
        for (int t = 0; t < T; t++) {
            ASSERT_NE(states[t], nullptr);
            expect_seeded_with(states[t], seeds[t], t);
        }
        deleteRNGstates();
        EXPECT_EQ(NS, 0);
        EXPECT_EQ(states, nullptr);
    }
}

TEST(RngStates, DeleteTwiceIsHarmless) {
    host_stub::reset();
    newRNGstates();
    EXPECT_EQ(NS, omp_get_max_threads());
    deleteRNGstates();
    // This call starts from NS == 0 and a null states, as the first one left them.
    deleteRNGstates();
    EXPECT_EQ(NS, 0);
    EXPECT_EQ(states, nullptr);
}

TEST(Console, MYprintfRoutesMarkersAndFiles) {
    host_stub::reset();
    MYprintf(MYstdout, "i = %d (of %d)\n", 1, 3);
    EXPECT_EQ(host_stub::out, "i = 1 (of 3)\n");
    EXPECT_EQ(host_stub::err, "");

    MYprintf(MYstderr, "%s %.2f", "warn", 0.5);
    EXPECT_EQ(host_stub::err, "warn 0.50");
    EXPECT_EQ(host_stub::out, "i = 1 (of 3)\n");

    FILE* f = std::tmpfile();
    // A null f would equal MYstdout, and the text would go to the console instead of a file.
    ASSERT_NE(f, nullptr);
    MYprintf(f, "x=%d y=%s\n", 42, "z");
    // A stream needs repositioning between writing and reading; this also flushes the buffered
    // text.
    std::rewind(f);
    char buf[64] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "x=42 y=z\n");
    EXPECT_EQ(host_stub::out, "i = 1 (of 3)\n");
    EXPECT_EQ(host_stub::err, "warn 0.50");

    EXPECT_EQ(MYstdout, nullptr);
    // The markers are plain pointer values, not open streams, so they must not reach stdio
    // functions such as fprintf.
    EXPECT_EQ(MYstderr, (FILE*)1);
}

TEST(Console, MYflushFlushesTheHostConsole) {
    host_stub::reset();
    MYflush();
    EXPECT_EQ(host_stub::flush_calls, 1);
    EXPECT_EQ(host_stub::interrupt_checks, 0);
    EXPECT_EQ(host_stub::process_event_calls, 0);
}

// The calendar clock may tick during a call; such a run is repeated.
TEST(Console, ProcessEventsAtMostOncePerTwoSeconds) {
    struct Case {
        time_t behind;  // now - last
        bool acts;
    };
    // The cases bracket the threshold: 1 second does nothing, 2 seconds acts. At -5, last lies in
    // the future.
    const Case cases[] = {{-5, false}, {0, false}, {1, false}, {2, true}, {100, true}};
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 5; attempt++) {
            // Resetting on each attempt keeps calls counted in a discarded run out of the next
            // one.
            host_stub::reset();
            time_t before = std::time(nullptr);
            time_t last = before - c.behind;
            time_t got = MY_r_process_events(last);
            time_t after = std::time(nullptr);
            // Equal readings pin the clock during the call, so the elapsed time is exactly
            // c.behind. A tick could turn 1 second into 2 and make the call act.
            if (before != after) continue;
            if (c.acts) {
                EXPECT_EQ(got, before) << c.behind;
                EXPECT_EQ(host_stub::flush_calls, 1) << c.behind;
                EXPECT_EQ(host_stub::interrupt_checks, 1) << c.behind;
                EXPECT_EQ(host_stub::process_event_calls, 1) << c.behind;
            } else {
                // An unchanged last lets short intervals add up when the result is passed to the
                // next call.
                EXPECT_EQ(got, last) << c.behind;
                EXPECT_EQ(host_stub::flush_calls, 0) << c.behind;
                EXPECT_EQ(host_stub::interrupt_checks, 0) << c.behind;
                EXPECT_EQ(host_stub::process_event_calls, 0) << c.behind;
            }
            break;
        }
    }
}
