// The benchmarks' view of their process: a field of /proc/self/status, and
// measurements run in a child of their own (so that each peak starts from a
// fresh process).
#ifndef ZARN_BENCH_PROC_STATUS_H
#define ZARN_BENCH_PROC_STATUS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A field in KiB (VmHWM, the peak resident memory; VmRSS, the resident
// memory now), or -1 where the system has none.
inline long status_kib(const char* field) {
    std::FILE* fp = std::fopen("/proc/self/status", "r");
    if (fp == nullptr) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, fp) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    std::fclose(fp);
    return v;
}

// body() in a forked child, its output flushed; 0 when it exited with 0.
template <class Body>
int run_in_child(Body body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int r = body();
        std::fflush(stdout);
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

#endif
