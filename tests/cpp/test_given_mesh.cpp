// A mesh handed to a call in memory: its facet table must be, double for
// double, the one the library's reader makes of the call's canonical copy,
// and a batch on it must give the values, errors and messages of the same
// batch on that copy's file (with the user's name in the messages).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "batch.h"
#include "fatal.h"
#include "host_stub.h"
#include "mesh.h"
#include "mesh_snapshot.h"
#include "setup_cache.h"
#include "test_meshes.h"

namespace {

const double kFractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};

std::string write_temp(const std::string& name, const std::string& text) {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/zarn_given_" +
                             std::to_string((long)getpid()) + "_" + name;
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    return path;
}

// The facets as R holds them: column k of the table at k * n.
std::vector<double> columns_of(const std::vector<Facet>& facets) {
    const std::size_t n = facets.size();
    std::vector<double> c(13 * n);
    for (std::size_t f = 0; f < n; ++f)
        for (int k = 0; k < 13; ++k) c[k * n + f] = (&facets[f].normal[0])[k];
    return c;
}

// What the reader makes of the canonical copy's file.
std::vector<Facet> read_copy(const std::vector<Facet>& facets, const std::string& name) {
    const std::string path = write_temp(name, canonical_stl(facets.data(), (int)facets.size()));
    const int n = read_num_lines(path.c_str());
    std::vector<Facet> out((std::size_t)n, Facet{});
    facet_properties(path.c_str(), n, out.data());
    std::remove(path.c_str());
    return out;
}

::testing::AssertionResult same_facets(const std::vector<Facet>& a, const std::vector<Facet>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " facets against " << b.size();
    for (std::size_t f = 0; f < a.size(); ++f)
        if (std::memcmp(&a[f], &b[f], sizeof(Facet)) != 0) {
            auto out = ::testing::AssertionFailure() << "facet " << f << " differs:";
            for (int k = 0; k < 13; ++k)
                out << " " << (&a[f].normal[0])[k] << "/" << (&b[f].normal[0])[k];
            return out;
        }
    return ::testing::AssertionSuccess();
}

double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Facets whose values are hard on a decimal round trip: random bit
// patterns over the whole finite range (subnormals included), signed
// zeros, the extremes, halfway-looking decimals, powers of ten and of two,
// and values that need all 17 digits.
std::vector<Facet> awkward_facets() {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  DBL_MIN,
                                  -DBL_MIN,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_TRUE_MIN,
                                  -DBL_TRUE_MIN,
                                  0.1,
                                  0.3,
                                  1.0 / 3.0,
                                  2.0 / 3.0,
                                  1e22,
                                  1e23,
                                  5e-324,
                                  9007199254740993.0,
                                  0.1 + 0.2,
                                  123456789012345678.0,
                                  1e-27,
                                  1e-28,
                                  1e27,
                                  1e28,
                                  from_bits(0x3fefffffffffffffull),
                                  from_bits(0x000fffffffffffffull),
                                  std::ldexp(1.0, -1022) * 1.5,
                                  std::nextafter(1.0, 2.0),
                                  std::nextafter(1.0, 0.0)};
    std::mt19937_64 rng(2024);
    for (int k = 0; k < 4000; ++k) {
        double v;
        do {
            v = from_bits(rng());
        } while (!std::isfinite(v));
        values.push_back(v);
    }
    // Everyday coordinates: decimals of a few digits, as CAD files write.
    std::uniform_int_distribution<int> digits(-999999, 999999);
    for (int k = 0; k < 2000; ++k) values.push_back(digits(rng) * 1e-4);
    std::vector<Facet> facets((values.size() + 11) / 12, Facet{});
    for (std::size_t i = 0; i < facets.size() * 12; ++i)
        (&facets[i / 12].normal[0])[i % 12] = values[i % values.size()];
    return facets;
}

TEST(GivenMesh, TableIsTheReadersCopyDoubleForDouble) {
    struct Case {
        const char* name;
        std::vector<Facet> facets;
    };
    std::vector<Case> cases;
    cases.push_back({"awkward values", awkward_facets()});
    cases.push_back({"satellite", test_meshes::satellite()});
    cases.push_back({"icosphere(3) moved far off",
                     test_meshes::transformed(test_meshes::icosphere(3), 1e-3, 4e3, -7.5, 1e-9)});
    {
        // Not finite: the reader's own text conversion decides the bits.
        std::vector<Facet> odd = test_meshes::cube();
        odd[0].normal[0] = std::numeric_limits<double>::quiet_NaN();
        odd[1].vertex2[1] = -std::numeric_limits<double>::infinity();
        odd[2].vertex3[2] = std::numeric_limits<double>::infinity();
        cases.push_back({"not finite", odd});
    }
    for (const Case& c : cases) {
        const std::vector<double> cols = columns_of(c.facets);
        const std::vector<Facet> given = facets_as_read(cols.data(), c.facets.size(), c.name);
        EXPECT_TRUE(same_facets(given, read_copy(c.facets, "table.stl"))) << c.name;
    }
    // Under another rounding mode the reader's conversion rounds that way
    // too: the table still follows it.
    const std::vector<Facet> facets = awkward_facets();
    const std::vector<double> cols = columns_of(facets);
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        const std::vector<Facet> given = facets_as_read(cols.data(), facets.size(), "rounded");
        const std::vector<Facet> read = read_copy(facets, "rounded.stl");
        std::fesetround(FE_TONEAREST);
        EXPECT_TRUE(same_facets(given, read)) << "rounding mode " << mode;
    }
}

// A table large enough to be taken in pieces gives, on any number of
// threads, the facets of one pass: the values and the reader's areas, or,
// where a value in a late piece is not finite, the reader's copy.
TEST(GivenMesh, TableTakenOnThreadsIsTheTableTakenOnOne) {
    const std::vector<Facet> sphere =
        test_meshes::transformed(test_meshes::icosphere(5), 1e-3, 4e3, -7.5, 1e-9);
    std::vector<Facet> late_nan = sphere;
    late_nan[19000].vertex2[1] = std::numeric_limits<double>::quiet_NaN();
    for (const std::vector<Facet>* mesh :
         std::vector<const std::vector<Facet>*>{&sphere, &late_nan}) {
        const std::vector<double> cols = columns_of(*mesh);
        const std::vector<Facet> one = facets_as_read(cols.data(), mesh->size(), "m", 1);
        if (mesh == &late_nan) {
            EXPECT_TRUE(same_facets(one, read_copy(*mesh, "late.stl")));
        }
        for (int threads : {2, 4, 16})
            EXPECT_TRUE(
                same_facets(facets_as_read(cols.data(), mesh->size(), "m", threads), one))
                << threads << " threads" << (mesh == &late_nan ? ", NaN" : "");
    }
}

// A batch on the table against the same batch on the copy's file: every
// value, under both seedings, on a mesh where one row builds the set-up
// alone and eight rows share it with exit certificates.
TEST(GivenMesh, BatchGivesTheValuesOfTheCopysFile) {
    const std::vector<Facet> sphere = test_meshes::icosphere(4);
    const std::string path =
        write_temp("sphere.stl", canonical_stl(sphere.data(), (int)sphere.size()));
    const std::vector<double> cols = columns_of(sphere);
    for (int m : {1, 8}) {
        std::vector<double> X(7 * (std::size_t)m);
        std::vector<int> row_index((std::size_t)m);
        for (int i = 0; i < m; ++i) {
            const double row[7] = {7500.0, 300.0, 1000.0, 0.1 * i, -0.2, 0.0, 0.0};
            for (int k = 0; k < 7; ++k) X[(std::size_t)k * m + i] = row[k];
            row_index[(std::size_t)i] = 10 + i;
        }
        const int seed[2] = {11, 22};
        for (bool rows : {false, true}) {
            std::vector<double> from_file((std::size_t)m), from_table((std::size_t)m);
            char message[2048] = "";
            host_stub::reset();
            ASSERT_EQ(run_batch_reporting(m, X.data(), kFractions, path.c_str(), 0, 0,
                                          from_file.data(), rows ? row_index.data() : nullptr,
                                          rows ? seed : nullptr, nullptr, message, sizeof message),
                      0)
                << message;
            GivenMesh given("the user's sphere",
                            facets_as_read(cols.data(), sphere.size(), "the user's sphere"), m);
            host_stub::reset();
            ASSERT_EQ(run_batch_reporting(m, X.data(), kFractions, "ignored", 0, 0,
                                          from_table.data(), rows ? row_index.data() : nullptr,
                                          rows ? seed : nullptr, nullptr, message, sizeof message,
                                          &given),
                      0)
                << message;
            EXPECT_EQ(std::memcmp(from_file.data(), from_table.data(), sizeof(double) * m), 0)
                << m << " rows, row seeding " << rows << ": " << from_file[0] << " against "
                << from_table[0];
        }
    }
    std::remove(path.c_str());
}

// The failures of a set-up on the table are those of the file, met by every
// row, and their messages name the mesh by the table's name.
TEST(GivenMesh, FailuresAreTheFilesWithTheUsersName) {
    // 1700 copies of a small facet in one cell take 5100 entries there: the
    // cell's list overflows.
    std::vector<Facet> crowded(1700, test_meshes::make_facet({0, 0, 1}, {0.1, 0.1, 0.1},
                                                             {0.2, 0.1, 0.1}, {0.1, 0.2, 0.2}));
    crowded.push_back(test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 0.5}, {0, 1, 1}));
    // Normals pointing into a closed box: particles never leave it.
    std::vector<Facet> inwards = test_meshes::cube();
    for (Facet& f : inwards)
        for (double& c : f.normal) c = -c;
    const struct {
        const char* what;
        std::vector<Facet> facets;
    } cases[] = {{"overfull cell", crowded}, {"inward normals", inwards}};
    for (const auto& c : cases) {
        const std::string path =
            write_temp("failing.stl", canonical_stl(c.facets.data(), (int)c.facets.size()));
        const std::vector<double> cols = columns_of(c.facets);
        const int m = 3;
        std::vector<double> X(7 * (std::size_t)m, 0.0);
        for (int i = 0; i < m; ++i) {
            const double row[7] = {7500.0, 300.0, 1000.0, 0.0, 0.0, 0.0, 0.0};
            for (int k = 0; k < 7; ++k) X[(std::size_t)k * m + i] = row[k];
        }
        std::vector<double> out((std::size_t)m);
        char from_file[2048] = "", from_table[2048] = "";
        host_stub::reset();
        EXPECT_EQ(run_batch_reporting(m, X.data(), kFractions, path.c_str(), 0, 0, out.data(),
                                      nullptr, nullptr, nullptr, from_file, sizeof from_file),
                  1)
            << c.what;
        GivenMesh given("/home/user/body.stl", facets_as_read(cols.data(), c.facets.size(), "x"),
                        m);
        host_stub::reset();
        EXPECT_EQ(run_batch_reporting(m, X.data(), kFractions, path.c_str(), 0, 0, out.data(),
                                      nullptr, nullptr, nullptr, from_table, sizeof from_table,
                                      &given),
                  1)
            << c.what;
        std::string expected = from_file;
        const std::size_t at = expected.find(path);
        if (at != std::string::npos) expected.replace(at, path.size(), "/home/user/body.stl");
        EXPECT_EQ(std::string(from_table), expected) << c.what;
        std::remove(path.c_str());
    }
}

}  // namespace
