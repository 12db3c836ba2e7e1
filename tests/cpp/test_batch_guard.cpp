// The team that runs a batch: a batch in a process forked after a threaded
// batch finishes with the values of the parent's run, and a start of
// threads that the system refuses is an error, not the end of the process.
#include <gtest/gtest.h>
#include <omp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "batch_guard.h"
#include "host_stub.h"
#include "memory_budget.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
const char kSeparator = '|';

std::string cube_path() { return std::string(ZARN_SOURCE_DIR) + "/inst/extdata/cube.stl"; }

// Six rows of one batch on `threads` threads from fixed seeding draws;
// returns the values, or the host error as the only element's text.
std::vector<double> run_batch(int threads, std::string* error) {
    const int m = 6;
    std::vector<double> X(7 * (size_t)m), cd((size_t)m, -1.0);
    for (int i = 0; i < m; ++i) {
        const double row[7] = {7500.0, 300.0, 1000.0, 0.2 * i, 0.05 * i, 0.5, 0.5};
        for (int c = 0; c < 7; ++c) X[(size_t)c * m + i] = row[c];
    }
    host_stub::uniforms = {0.0001, 0.25, 0.5, 0.75};
    host_stub::uniform_pos = 0;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::string path = cube_path();
    char* files[1] = {&path[0]};
    int mm = m, model = 0, verbose = 0;
    try {
        zarn_R(&mm, X.data(), const_cast<double*>(kFractions), files, &model, &verbose,
               cd.data());
    } catch (const HostError& e) {
        *error = e.what();
    }
    omp_set_num_threads(saved);
    return cd;
}

// Reads everything from `fd` until it closes, giving up after `seconds`.
std::string read_all(int fd, int seconds) {
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) break;
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, (size_t)got);
    }
    return text;
}

// Runs `child` in a forked process that the alarm ends after `seconds`;
// returns what it wrote to the pipe and its wait status.
std::string in_child(int seconds, std::string (*child)(), int* status) {
    int fds[2];
    if (pipe(fds) != 0) return "(no pipe)";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm((unsigned)seconds);
        const std::string text = child();
        ssize_t left = (ssize_t)text.size();
        const char* at = text.data();
        while (left > 0) {
            const ssize_t put = write(fds[1], at, (size_t)left);
            if (put <= 0) break;
            at += put;
            left -= put;
        }
        _exit(0);
    }
    close(fds[1]);
    const std::string text = read_all(fds[0], seconds + 5);
    close(fds[0]);
    if (waitpid(pid, status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
    }
    return text;
}

std::string as_text(const std::vector<double>& cd) {
    std::string text;
    for (double v : cd) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a%c", v, kSeparator);
        text += buf;
    }
    return text;
}

// Two batches of the child: their values, its console's error output, and
// any host error, one after the other.
std::string two_batches_in_child() {
    host_stub::reset();
    std::string error;
    std::string text = as_text(run_batch(4, &error));
    text += as_text(run_batch(4, &error));
    return text + "\n" + host_stub::err + "\n" + error;
}

TEST(ForkedBatch, ChildOfAThreadedBatchGivesTheParentsValues) {
    host_stub::reset();
    std::string error;
    const std::vector<double> parent = run_batch(4, &error);
    ASSERT_EQ(error, "");
    for (double v : parent) ASSERT_GT(v, 1.0);
    EXPECT_EQ(process_is_forked(), 0);

    int status = 0;
    const std::string got = in_child(120, two_batches_in_child, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child hung or died (status " << status << ")";
    const std::string values = as_text(parent) + as_text(parent);
    ASSERT_EQ(got.substr(0, values.size()), values);
    // One notice for the process, however many batches it runs, and no error.
    const std::string rest = got.substr(values.size());
    const std::string notice = "zarn: in a forked process";
    const size_t first = rest.find(notice);
    EXPECT_NE(first, std::string::npos) << rest;
    EXPECT_EQ(rest.find(notice, first + 1), std::string::npos) << rest;
    EXPECT_NE(rest.find("run on 4 threads managed by zarn"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.rfind('\n') + 1), "");
}

// Each worker of a forked process's team sees the memory share of a team of
// that size, as the runtime's workers do; the calling thread's is its own again
// after the batch.
void record_budget(void* data, int w, int) {
    static_cast<std::uint64_t*>(data)[w] = zarn_memory::current_sample_budget_bytes();
}

std::string budgets_in_child() {
    std::uint64_t budgets[6] = {0, 0, 0, 0, 0, 0};
    char message[512] = "";
    const int status = run_worker_team(6, record_budget, budgets, message, sizeof message);
    std::string text = std::to_string(status) + " ";
    for (std::uint64_t b : budgets)
        text += b == zarn_memory::sample_budget_bytes(6) ? "=" : "!";
    text += zarn_memory::current_sample_budget_bytes() == zarn_memory::sample_budget_bytes(1)
                ? "=" : "!";
    return text;
}

TEST(ForkedBatch, WorkersOfTheOwnTeamShareTheMemoryAsATeam) {
    int status = 0;
    const std::string got = in_child(60, budgets_in_child, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(got, "0 =======");
}

// Under a limit of address space a start of many threads with large stacks
// is refused; the check says which thread and why, and the process goes on.
std::string refused_start_in_child() {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // The current size of the address space plus 256 MiB: room for a few of
    // the 64 MiB stacks asked for, not for 64 of them.
    long pages = 0, page = sysconf(_SC_PAGESIZE);
    std::FILE* fp = std::fopen("/proc/self/statm", "r");
    if (fp == nullptr || std::fscanf(fp, "%ld", &pages) != 1) return "(no statm)";
    std::fclose(fp);
    limit.rlim_cur = (rlim_t)pages * (rlim_t)page + ((rlim_t)256 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return "(no limit)";
    char message[512] = "";
    const int refused = try_start_threads(64, (size_t)64 << 20, message, sizeof message);
    // Still able to start a few threads of the default size.
    char again[512] = "";
    const int small = try_start_threads(2, 0, again, sizeof again);
    return std::to_string(refused) + std::to_string(small) + message;
}

TEST(ThreadStart, ARefusedThreadIsReportedNotFatal) {
    char message[512] = "";
    EXPECT_EQ(try_start_threads(8, 0, message, sizeof message), 0) << message;
    int status = 0;
    const std::string got = in_child(60, refused_start_in_child, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(got.substr(0, 2), "10") << got;
    EXPECT_NE(got.find("cannot start 64 threads for the batch: the system refused thread "),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("run with fewer threads"), std::string::npos) << got;
}

// The stack size is read from the environment as the OpenMP runtime reads it.
TEST(ThreadStart, StackSizeFromTheEnvironment) {
    const struct {
        const char* omp;
        const char* gomp;
        size_t bytes;
    } cases[] = {
        {nullptr, nullptr, 0},         {"64K", nullptr, 65536},
        {"512", nullptr, 524288},      {" 2 m ", nullptr, 2097152},
        {"100B", nullptr, 100},        {"1G", nullptr, (size_t)1 << 30},
        {"junk", nullptr, 0},          {"8Q", nullptr, 0},
        {nullptr, "16k", 16384},       {"4M", "16k", (size_t)4 << 20},
    };
    for (const auto& c : cases) {
        if (c.omp) setenv("OMP_STACKSIZE", c.omp, 1); else unsetenv("OMP_STACKSIZE");
        if (c.gomp) setenv("GOMP_STACKSIZE", c.gomp, 1); else unsetenv("GOMP_STACKSIZE");
        EXPECT_EQ(runtime_stack_bytes(), c.bytes)
            << (c.omp ? c.omp : "(unset)") << " / " << (c.gomp ? c.gomp : "(unset)");
    }
    unsetenv("OMP_STACKSIZE");
    unsetenv("GOMP_STACKSIZE");
}

}  // namespace
