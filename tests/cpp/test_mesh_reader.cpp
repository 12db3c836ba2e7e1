// The mesh reader against a reader written with the C library's own line,
// field and number routines (fgets pieces of 1,024 bytes, strtok_r at spaces,
// atof): the same facets to the last bit and the same failures on every
// file, odd ones included. And the exact decimal conversion against atof.
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_meshes.h"
#include "test_support.h"

namespace {

using test_support::fatal_message;
using test_support::write_file;

// ------------------------------------------------------ the plain reader

[[noreturn]] void plain_short(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: line " +
                    std::to_string(line) + " has fewer fields than a facet line needs\n");
}

[[noreturn]] void plain_end(const char* path, long line) {
    throw ZarnFatal(std::string("Mesh file ") + path + " is malformed: it ends at line " +
                    std::to_string(line) + ", inside a facet\n");
}

void plain_piece(std::FILE* fp, char* buf, const char* path, long* line) {
    if (std::fgets(buf, 1024, fp) == nullptr) {
        if (std::ferror(fp)) throw ZarnFatal(ZARN_MSG_NO_MESH);
        plain_end(path, *line);
    }
    ++*line;
}

void plain_triple(char* buf, int first, double* out, const char* path, long line) {
    char* save = nullptr;
    char* field = strtok_r(buf, " ", &save);
    for (int n = 1; n < first; ++n) {
        if (field == nullptr) plain_short(path, line);
        field = strtok_r(nullptr, " ", &save);
    }
    for (int c = 0; c < 3; ++c) {
        if (field == nullptr) plain_short(path, line);
        out[c] = std::atof(field);
        if (c < 2) field = strtok_r(nullptr, " ", &save);
    }
}

void plain_facet_properties(const char* path, int count, Facet* facets) {
    std::FILE* fp = std::fopen(path, "r");
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    struct Closer {
        std::FILE* fp;
        ~Closer() { std::fclose(fp); }
    } closer{fp};
    char buf[1024];
    long line = 0;
    if (std::fgets(buf, 1024, fp) != nullptr) ++line;
    else if (std::ferror(fp)) throw ZarnFatal(ZARN_MSG_NO_MESH);
    else if (count > 0) plain_end(path, line);
    for (int f = 0; f < count; ++f) {
        Facet* t = &facets[f];
        plain_piece(fp, buf, path, &line);
        plain_triple(buf, 3, t->normal, path, line);
        plain_piece(fp, buf, path, &line);
        plain_piece(fp, buf, path, &line);
        plain_triple(buf, 2, t->vertex1, path, line);
        plain_piece(fp, buf, path, &line);
        plain_triple(buf, 2, t->vertex2, path, line);
        plain_piece(fp, buf, path, &line);
        plain_triple(buf, 2, t->vertex3, path, line);
        plain_piece(fp, buf, path, &line);
        plain_piece(fp, buf, path, &line);
        double a[3], b[3], c[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = t->vertex2[i] - t->vertex1[i];
            b[i] = t->vertex1[i] - t->vertex3[i];
        }
        cross(a, b, c);
        t->area = 0.5 * std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
    }
}

int plain_count(const std::string& bytes) {
    const long long feeds = std::count(bytes.begin(), bytes.end(), '\n');
    return feeds < 9 ? 0 : (int)((feeds - 2) / 7);
}

// Reads the file with both readers, with the count taken from its line
// feeds (also checked against read_num_lines) and with the counts around it
// (a file that changed between the passes): the same bits or the same
// message.
void expect_same_reading(const std::string& path, const std::string& bytes,
                         const std::string& what) {
    const int n = plain_count(bytes);
    EXPECT_EQ(fatal_message([&] { EXPECT_EQ(read_num_lines(path.c_str()), n) << what; }),
              "(none)")
        << what;
    for (int count : {n, n + 1, n > 0 ? n - 1 : 0, 0}) {
        std::vector<Facet> want(count, Facet{}), got(count, Facet{});
        const std::string want_msg =
            fatal_message([&] { plain_facet_properties(path.c_str(), count, want.data()); });
        const std::string got_msg =
            fatal_message([&] { facet_properties(path.c_str(), count, got.data()); });
        EXPECT_EQ(got_msg, want_msg) << what << ", count " << count;
        if (want_msg == "(none)" && got_msg == "(none)" && count > 0) {
            for (int f = 0; f < count; ++f)
                EXPECT_EQ(std::memcmp(&got[f], &want[f], sizeof(Facet)), 0)
                    << what << ", count " << count << ", facet " << f;
        }
    }
}

void expect_same_reading(const std::string& bytes, const std::string& what) {
    const std::string path = write_file("reader.stl", bytes);
    expect_same_reading(path, bytes, what);
    std::remove(path.c_str());
}

std::string group(const std::string& normal, const std::string& v1, const std::string& v2,
                  const std::string& v3, const std::string& eol = "\n") {
    return "facet normal " + normal + eol + "  outer loop" + eol + "    vertex " + v1 + eol +
           "    vertex " + v2 + eol + "    vertex " + v3 + eol + "  endloop" + eol +
           "endfacet" + eol;
}

std::string solid(const std::vector<std::string>& groups, const std::string& eol = "\n") {
    std::string s = "solid t" + eol;
    for (const std::string& g : groups) s += g;
    return s + "endsolid t" + eol;
}

// -------------------------------------------------- odd files, one by one

// A string literal with its embedded NUL bytes.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

TEST(MeshReader, OddFilesReadAsThePlainReaderReadsThem) {
    const std::string ok = group("0 0 1", "0 0 0", "1 0 0", "0 1 0");
    const std::string pad(1100, ' ');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plain", solid({ok, group("0.57735026918962573 0.57735026918962573 -0.57735026918962573",
                                   "1 0 0", "0 1 0", "0 0 1")})},
        {"CR LF", solid({group("0 0 1", "0.1 0.2 0.3", "1.5 0 0", "0 1.25 0", "\r\n")}, "\r\n")},
        {"tabs as indentation", solid({"facet normal 0 0 1\n\touter loop\n\tvertex 1 2 3\n"
                                       "\t\tvertex 4 5 6\n\t vertex 7 8 9\nendloop\nendfacet\n"})},
        {"tabs and CR after numbers",
         solid({"facet normal 0 0 1\t\nouter loop\nvertex 1\t 2\r 3\r\r\nvertex 4 5 6\t\r\n"
                "vertex 7 8 9\nendloop\nendfacet\n"})},
        {"many spaces", solid({"  facet   normal   1    2   3   \nouter loop\n"
                               "vertex     1 2     3     \nvertex 4 5 6\nvertex 7 8 9\n"
                               "endloop\nendfacet\n"})},
        {"signs, points and exponents",
         solid({group("+1 -0 -.5", "1. .25 -7.e2", "1e5 -2E-3 +3e+2", "0.0e0 -0.000 1e-27"),
                group("1e27 -1E28 9007199254740993", "4503599627370496.5 4503599627370497.5 "
                      "0.1000000000000000055511151231257827",
                      "123456789012345678901 0.30000000000000004 1e-400",
                      "1e400 -1e400 2.2250738585072014e-308")})},
        {"numbers atof reads only in part",
         solid({group("0x1p3 0X10 1e", "1e+ 1.5e- .e1", "inf -INF nan", "1.5abc 2,5 --1"),
                group("+ - .", "e5 x 1..2", "1e5e5 1.5.5 3e0x", "0e99999 1e-99999 0.5f")})},
        {"keywords replaced", solid({"a b 1 2 3\nc\nd 4 5 6\ne 7 8 9\nf 1 1 1\ng\nh\n"})},
        {"NUL bytes inside lines",
         solid({BYTES("facet normal 0 0 1\nouter loop\nvertex 1 2 3\0 4\nvertex 4 5 6\n"
                      "vertex 7 8\0 9\nendloop\nendfacet\n")})},
        {"NUL cutting a line short",
         solid({BYTES("facet normal 0 0\0 1\nouter loop\nvertex 1 2 3\nvertex 4 5 6\n"
                      "vertex 7 8 9\nendloop\nendfacet\n")})},
        {"line of exactly 1023 characters",
         solid({"facet normal 0 0 1" + std::string(1023 - 19, ' ') + "\n" + ok})},
        {"long line split into pieces",
         solid({"facet normal 1 2 3" + pad + "4 5 6" + pad + "\nouter loop\n"
                "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\n",
                ok})},
        {"number across a piece boundary",
         solid({"facet normal 0 0 " + std::string(1023 - 17 - 3, ' ') + "123456\nouter loop\n"
                "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\n"})},
        {"missing field", solid({ok, group("0 0 1", "0 0", "1 0 0", "0 1 0")})},
        {"empty line in a group",
         "solid t\nfacet normal 0 0 1\nouter loop\n\nvertex 0 0 0\nvertex 1 0 0\n"
         "vertex 0 1 0\nendloop\nendfacet\nendsolid\n"},
        {"no line feed at the end", "solid t\n" + ok + ok + "endsolid t"},
        {"trailing empty lines", solid({ok, ok}) + "\n\n\n\n\n\n\n\n"},
        {"cut inside a facet", "solid t\n" + ok + ok.substr(0, 40)},
        {"empty file", ""},
        {"header only", "solid t\n"},
        {"only line feeds", std::string(30, '\n')},
    };
    for (const auto& c : cases) expect_same_reading(c.bytes, c.name);
}

// Pieces of every length around the 1,023-byte limit, so that line feeds,
// numbers and the ends of the reader's block buffer fall at every offset.
TEST(MeshReader, PiecesOfEveryLengthAroundTheLimit) {
    std::mt19937 gen(99u);
    std::string text = "solid t\n";
    for (int g = 0; g < 400; ++g) {
        const int len = 990 + g % 70;  // before the number and its line feed
        const std::string number = std::to_string((int)(gen() % 100000)) + "." +
                                   std::to_string((int)(gen() % 1000));
        text += "facet normal 1 2" + std::string(std::max(1, len - 16), ' ') + number + "\n";
        text += "outer loop\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\n";
    }
    text += "endsolid t\n";
    expect_same_reading(text, "pieces around 1023");
}

// Random bytes drawn mostly from the characters of a mesh file.
TEST(MeshReader, RandomTextReadsTheSame) {
    std::mt19937 gen(20240611u);
    const std::string alphabet = "0123456789   ....--++eE\n\n\n\n\t\rxa";
    for (int file = 0; file < 40; ++file) {
        std::string bytes = "solid t\n";
        const int size = 200 + (int)(gen() % 3000);
        for (int i = 0; i < size; ++i) bytes += alphabet[gen() % alphabet.size()];
        expect_same_reading(bytes, "random text " + std::to_string(file));
    }
}

// Meshes as the tools write them, the example meshes and every fuzz input.
TEST(MeshReader, ExampleMeshesAndFuzzInputsReadTheSame) {
    const std::string root = ZARN_SOURCE_DIR;
    std::vector<std::string> paths = {root + "/inst/extdata/cube.stl",
                                      root + "/inst/extdata/satellite.stl",
                                      root + "/inst/extdata/sphere.stl"};
    for (const std::string& dir : {root + "/fuzz/corpus", root + "/tests/cpp/fixtures/fuzz"}) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] == '.' || name.find(".md") != std::string::npos) continue;
            paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    ASSERT_GT(paths.size(), 10u);
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        expect_same_reading(path, bytes, path);
    }
}

// A directory opens but fails at the first read, whatever the count.
TEST(MeshReader, DirectoryFailsAsThePlainReaderFails) {
    const std::string dir = ::testing::TempDir();
    for (int count : {0, 1}) {
        std::vector<Facet> a(count, Facet{}), b(count, Facet{});
        EXPECT_EQ(fatal_message([&] { facet_properties(dir.c_str(), count, a.data()); }),
                  fatal_message([&] { plain_facet_properties(dir.c_str(), count, b.data()); }))
            << count;
    }
}

// ------------------------------------------------------ decimal numbers

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// decimal_exact either declines or gives atof's double, bit for bit.
void expect_as_atof(const std::string& s, bool accepted) {
    double v = 12345.0;
    const bool ok = decimal_exact(s.data(), s.data() + s.size(), &v);
    EXPECT_EQ(ok, accepted) << '"' << s << '"';
    if (ok) {
        EXPECT_EQ(bits(v), bits(std::atof(s.c_str()))) << '"' << s << '"';
    }
}

TEST(DecimalExact, TableOfFormsAcceptedAndDeclined) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0", true}, {"-0", true}, {"+0.000", true}, {"1", true}, {"-1.5", true},
        {".5", true}, {"5.", true}, {"+.5e1", true},
        {"0.52573111211913359", true},   // 17 digits, as the meshes are written
        {"-0.040651905048318566", true},
        {"9007199254740993", true},      // 2^53 + 1: a tie, to even (down)
        {"9007199254740995", true},      // 2^53 + 3: a tie, to even (up)
        {"4503599627370496.5", true},    // 2^52 + 1/2: a tie
        {"1234567890123456789", true},   // 19 digits
        {"0.000000000000000000001234", true},  // leading zeros are free
        {"0.0000000000000000000000000001234", false},  // 10^-31: beyond 10^-27
        {"1e-27", true}, {"1e27", true}, {"9999999999999999999e27", true},
        {"1.5\r", true}, {"1.5\n", true}, {"1.5\r\n", true}, {"-2E-3\r\n", true},
        {"12345678901234567890", false},  // 20 digits
        {"1e-28", false}, {"1e28", false}, {"2.2250738585072014e-308", false},
        {"1e400", false}, {"0x10", false}, {"inf", false}, {"nan", false},
        {"\t1", false}, {"1\t", false}, {"1.5x", false}, {"1e", false},
        {"1e+", false}, {"1..5", false}, {"1.5.5", false}, {".", false}, {"-", false},
        {"", false}, {"e5", false}, {"1e99999", false}, {"1,5", false},
    };
    for (const auto& c : cases) expect_as_atof(c.text, c.accepted);
}

TEST(DecimalExact, AgreesWithAtofOnRandomDecimals) {
    std::mt19937_64 gen(5u);
    char buf[64];
    long accepted = 0, tried = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string s;
        switch (i % 4) {
            case 0: {  // shortest round trips and 17 digits of random doubles
                const double d = std::ldexp((double)(gen() >> 11), (int)(gen() % 140) - 120);
                std::snprintf(buf, sizeof buf, "%.*g", (int)(gen() % 19) + 1, (gen() & 1) ? -d : d);
                s = buf;
                break;
            }
            case 1: {  // binary ties x / 2^k, x odd with 54 bits, written exactly
                const std::uint64_t x = ((std::uint64_t(1) << 53) | (gen() >> 11)) | 1;
                const int k = (int)(gen() % 10);
                unsigned __int128 n = x;
                for (int j = 0; j < k; ++j) n *= 5;
                std::string d = std::to_string((unsigned long long)n);
                while ((int)d.size() <= k) d = "0" + d;
                s = d.substr(0, d.size() - k) + (k ? "." + d.substr(d.size() - k) : "");
                break;
            }
            case 2: {  // random digit strings with a point and an exponent
                const int n = (int)(gen() % 21) + 1, point = (int)(gen() % (n + 1));
                if (gen() & 1) s += '-';
                for (int j = 0; j < n; ++j) {
                    if (j == point) s += '.';
                    s += char('0' + gen() % 10);
                }
                if (gen() % 3 == 0) s += "e" + std::to_string((int)(gen() % 70) - 35);
                break;
            }
            default: {  // coordinates of unit-sized meshes, with a line end
                const double d = (double)(gen() % 2000001) / 1000000.0 - 1.0;
                std::snprintf(buf, sizeof buf, "%.17g\r\n", d);
                s = buf;
            }
        }
        double v;
        ++tried;
        if (!decimal_exact(s.data(), s.data() + s.size(), &v)) continue;
        ++accepted;
        ASSERT_EQ(bits(v), bits(std::atof(s.c_str()))) << '"' << s << '"';
    }
    // Most of them take the exact path; the rest are atof's anyway.
    EXPECT_GT(accepted, tried / 2);
}

// Digit runs are scanned and summed eight bytes at a time: runs of every
// length up to 19 digits in the integer and the fraction part, starting at
// every offset within a word, ended by every kind of byte next to the
// digits ('/' and ':' border '0' and '9'; bytes of 0xfa and up carry when
// six is added to them) must give what the byte-by-byte scan gives.
TEST(DecimalExact, DigitRunsOfEveryLengthAndEnding) {
    std::mt19937_64 gen(77u);
    const struct {
        const char* tail;
        bool accepted;
    } endings[] = {{"", true},       {"\r\n", true},   {"\n", true},    {"/", false},
                   {":", false},     {"\xfa", false},  {"\xff", false}, {"\x80", false},
                   {"x1234567", false}, {"0\xfa" "1", false}, {" ", false}};
    for (const char* prefix : {"", "-", "+", "00", "-0000000"})
        for (int int_digits = 0; int_digits <= 19; ++int_digits)
            for (int frac_digits = 0; frac_digits + int_digits <= 19; ++frac_digits) {
                if (int_digits + frac_digits == 0) continue;
                std::string num = prefix;
                for (int j = 0; j < int_digits; ++j) num += char('0' + gen() % 10);
                if (frac_digits > 0 || gen() % 2) num += '.';
                for (int j = 0; j < frac_digits; ++j) num += char('0' + gen() % 10);
                for (const auto& e : endings) expect_as_atof(num + e.tail, e.accepted);
            }
}

// In another rounding mode atof rounds differently; the reader then leaves
// every number to atof.
TEST(DecimalExact, OtherRoundingModesAreLeftToAtof) {
    const std::string bytes = solid({group("0.1 0.2 0.3", "0.52573111211913359 1e-5 -0.7",
                                           "1 2 3", "0.30000000000000004 7 8")});
    const std::string path = write_file("rounding.stl", bytes);
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        Facet want{}, got{};
        plain_facet_properties(path.c_str(), 1, &want);
        facet_properties(path.c_str(), 1, &got);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof(Facet)), 0) << mode;
    }
    std::remove(path.c_str());
}

}  // namespace
