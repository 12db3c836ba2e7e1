// Small helpers shared by the unit tests: scratch files, mesh reading and
// the message of a fatal condition.
#ifndef ZARN_TEST_SUPPORT_H
#define ZARN_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

namespace test_support {

// A scratch file of this test run; the process id keeps parallel test
// executables apart.
inline std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "zarn_" + std::to_string((long)getpid()) + "_" + name;
}

// Writes `bytes` to a scratch file as they are (binary mode) and returns its path.
inline std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = temp_path(name);
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
    return path;
}

// The message of the ZarnFatal that `f` throws, or "(none)".
inline std::string fatal_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZarnFatal& e) {
        return e.what();
    }
    return "(none)";
}

// The facet table of a mesh file, read as a sample reads it.
inline std::vector<Facet> read_mesh(const std::string& path) {
    const int n = read_num_lines(path.c_str());
    std::vector<Facet> facets(n > 0 ? n : 0, Facet{});
    facet_properties(path.c_str(), n, facets.data());
    return facets;
}

}  // namespace test_support

#endif
