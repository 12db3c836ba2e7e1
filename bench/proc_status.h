// A field of the process's /proc/self/status in KiB (VmHWM, the peak
// resident memory; VmRSS, the resident memory now), or -1 where the system
// has none.
#ifndef ZARN_BENCH_PROC_STATUS_H
#define ZARN_BENCH_PROC_STATUS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

#endif
