// Mesh files outside the reader's layout: what may be opened (regular files
// only), numbers under another locale, the readers of the common formats,
// the snapshot a batch reads, and the grid's cell counts computed ahead of a
// run.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "mesh_checks.h"
#include "mesh_formats.h"
#include "mesh_io.h"
#include "mesh_snapshot.h"
#include "test_meshes.h"
#include "test_support.h"

namespace {

using test_support::fatal_message;
using test_support::temp_path;
using test_support::write_file;

std::string example(const char* name) {
    return std::string(ZARN_SOURCE_DIR) + "/inst/extdata/" + name + ".stl";
}

bool same_bits(const std::vector<Facet>& a, const std::vector<Facet>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Facet)) == 0);
}

// Runs f in a child process that is killed after `seconds`; true when the
// child finished in time with exit status 0.
bool finishes_in_time(const std::function<int()>& f, int seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm((unsigned)seconds);
        std::_Exit(f());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(MeshPaths, FifoAndDevicesAreRefusedBeforeAnyRead) {
    const std::string fifo = temp_path("mesh.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* kind;
    };
    const std::vector<Case> cases = {{fifo, "a FIFO (named pipe)"},
                                     {"/dev/zero", "a character device"},
                                     {"/dev/urandom", "a character device"}};
    for (const Case& c : cases) {
        const std::string want = "Mesh file " + c.path + " is " + c.kind +
                                 ", not a regular file: a mesh is read only from a regular file\n";
        // In a child under an alarm: a reader that opened the FIFO or read
        // the device would never return.
        EXPECT_TRUE(finishes_in_time(
            [&] {
                if (fatal_message([&] { read_num_lines(c.path.c_str()); }) != want) return 1;
                Facet f{};
                if (fatal_message([&] { facet_properties(c.path.c_str(), 1, &f); }) != want)
                    return 2;
                try {
                    read_mesh_table(c.path.c_str());
                    return 3;
                } catch (const ZarnFatal& e) {
                    return std::string(e.what()) == want ? 0 : 4;
                }
            },
            10))
            << c.path;
    }
    unlink(fifo.c_str());
}

TEST(MeshPaths, DescriptorPathsOfRegularFilesAreRead) {
    // The snapshot a batch reads is reached as /proc/self/fd/N.
    const std::vector<Facet> cube = test_support::read_mesh(example("cube"));
    MeshSnapshot s = write_mesh_snapshot(cube.data(), (int)cube.size(), ::testing::TempDir());
    EXPECT_FALSE(s.named);
    EXPECT_EQ(s.path.rfind("/proc/self/fd/", 0), 0u);
    EXPECT_TRUE(same_bits(test_support::read_mesh(s.path), cube));
    close_mesh_snapshot(&s);
    EXPECT_EQ(fatal_message([&] { read_num_lines(s.path.c_str()); }), ZARN_MSG_NO_MESH);
}

TEST(MeshNumbers, DecimalCommaLocaleReadsTheSameDoubles) {
    // A private copy of a decimal-comma locale, if the system can make one.
    const std::string dir = temp_path("locales");
    mkdir(dir.c_str(), 0700);
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot make de_DE.UTF-8";
    setenv("LOCPATH", dir.c_str(), 1);
    // Plain decimals (the exact path) and forms left to the C library's
    // conversion: 25 digits, a large exponent, hexadecimal.
    const std::string mesh =
        "solid t\nfacet normal 0.5 -0.25 1e-3\n outer loop\n"
        "  vertex 0.1234567890123456789012345 2.5e-300 0x1.8p1\n"
        "  vertex 1.5 0 0\n  vertex 0 1.75 0\n endloop\nendfacet\nendsolid t\n";
    const std::string path = write_file("comma.stl", mesh);
    const std::vector<Facet> in_c = test_support::read_mesh(path);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const std::vector<Facet> in_de = test_support::read_mesh(path);
    // The format readers take decimals only (a hexadecimal float is no
    // mesh writer's output), under the decimal-comma locale as well.
    std::string decimal = mesh;
    decimal.replace(decimal.find("0x1.8p1"), 7, "3");
    const MeshTable t = parse_mesh_bytes(decimal);
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_EQ(in_c.size(), 1u);
    EXPECT_EQ(in_c[0].normal[0], 0.5);
    EXPECT_EQ(in_c[0].vertex1[2], 3.0);
    EXPECT_TRUE(same_bits(in_de, in_c));
    EXPECT_EQ(t.values[3], in_c[0].vertex1[0]);
    EXPECT_EQ(t.values[4], 2.5e-300);
}

TEST(MeshNumbers, EveryFieldFormReadsAsStrtodReadsIt) {
    // Each field is the first vertex's x of a one-facet ASCII STL; the value
    // read must be strtod's under the C locale bit for bit, or the file is
    // refused where the token is no plain number. Forms: signs, leading and
    // trailing points, zeros with signs, 19 and 20 significant digits (the
    // exact conversion's limit), exponents at its limit (10^+-27) and far
    // beyond, subnormals, overflow, and halfway cases.
    const auto body = [](const std::string& x) {
        return "solid t\nfacet normal 0 0 1\n outer loop\n  vertex " + x +
               " 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\nendsolid t\n";
    };
    std::vector<std::string> fields = {"1", "-0", "+0", "0.0", "-0e5", "+1.5", ".5", "5.",
        "-.25e1", "1e27", "1e-27", "1e28", "1e-28", "123456789012345678e9",
        "1234567890123456789", "12345678901234567890", "0.1234567890123456789",
        "9007199254740993", "9007199254740992.5", "2.2250738585072011e-308",
        "4.9e-324", "2e-324", "1.7976931348623157e308", "1e400", "-1e400", "000123.4500",
        "1E+5", "1e05", "2.5e-300"};
    std::mt19937_64 rng(20261221);
    for (int k = 0; k < 400; ++k) {
        // Shortest round-trip digits of random doubles over wide magnitudes.
        const double v = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng),
                                    (int)(rng() % 200) - 100);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.*g", 15 + (int)(rng() % 3), v);
        fields.push_back(buf);
    }
    for (const std::string& x : fields) {
        SCOPED_TRACE(x);
        const MeshTable t = parse_mesh_bytes(body(x));
        ASSERT_EQ(t.facets(), 1u);
        const double want = std::strtod(x.c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&t.values[3], &want, sizeof want), 0) << t.values[3];
    }
    for (const char* x :
         {"++2", "-+2", "+-2", "+-0.5", "1e", "1e+", ".", "-", "1.2.3", "1e5e5", "0x10"}) {
        SCOPED_TRACE(x);
        EXPECT_THROW(parse_mesh_bytes(body(x)), MeshFormatError);
    }
    // A face index takes one sign too.
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 +-3\n";
    EXPECT_THROW(parse_mesh_bytes(obj), MeshFormatError);
    EXPECT_EQ(parse_mesh_bytes("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 +2 -1\n").facets(), 1u);
}

TEST(MeshFormats, OneBodyThroughEveryFormatGivesOneTable) {
    // A unit tetrahedron, outward vertex order, in each format by hand.
    const std::string stl =
        "solid a\n"
        "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 1 0\nvertex 1 0 0\nendloop\nendfacet\n"
        "facet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 0 1\nendloop\nendfacet\n"
        "endsolid a\nsolid b\n"
        "facet normal -1 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 1\nvertex 0 1 0\nendloop\nendfacet\n"
        "facet normal 0.57735026918962573 0.57735026918962573 0.57735026918962573\n"
        "\touter loop\r\n\t\tvertex 1 0 0\tvertex_continues_no\n";
    // The last facet is deliberately malformed above; the good text follows.
    const std::string good_stl = stl.substr(0, stl.find("\touter")) +
                                 "  outer loop\n vertex 1 0 0\n vertex 0 1 0\n vertex 0 0 1\n"
                                 " endloop\nendfacet\nendsolid b";  // no final line feed
    const std::string obj =
        "# tetrahedron\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvn 0 0 1\ng a\n"
        "f 1//1 3//1 2//1\nf -4 -3 -1\ng b\nf 1/1 4/1 3/1\nf 2 3 4\n";
    const std::string ply_ascii =
        "ply\nformat ascii 1.0\ncomment x\nelement vertex 4\nproperty float x\n"
        "property float y\nproperty float z\nelement face 4\n"
        "property list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";
    const auto ply_binary = [](bool big) {
        std::string h = std::string("ply\nformat ") +
                        (big ? "binary_big_endian" : "binary_little_endian") +
                        " 1.0\nelement vertex 4\nproperty double x\nproperty double y\n"
                        "property double z\nelement face 4\nproperty list uchar uint vertex_indices\n"
                        "end_header\n";
        const auto put = [&](const void* p, int n) {
            const unsigned char* b = static_cast<const unsigned char*>(p);
            for (int i = 0; i < n; ++i) h.push_back((char)b[big ? n - 1 - i : i]);
        };
        const double v[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (double x : v) put(&x, 8);
        const unsigned f[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        for (const auto& face : f) {
            h.push_back(3);
            for (unsigned i : face) put(&i, 4);
        }
        return h;
    };
    EXPECT_THROW(parse_mesh_bytes(stl), MeshFormatError);
    const MeshTable a = parse_mesh_bytes(good_stl);
    ASSERT_EQ(a.facets(), 4u);
    EXPECT_EQ(a.part_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.part, (std::vector<int>{0, 0, 1, 1}));
    for (const std::string& text : {obj, ply_ascii, ply_binary(false), ply_binary(true)}) {
        const MeshTable t = parse_mesh_bytes(text);
        ASSERT_EQ(t.facets(), 4u) << t.format;
        EXPECT_FALSE(t.has_normals);
        for (std::size_t f = 0; f < 4; ++f)
            for (int k = 3; k < 12; ++k)
                EXPECT_EQ(t.values[12 * f + k], a.values[12 * f + k]) << t.format << " " << f;
    }
    EXPECT_EQ(parse_mesh_bytes(obj).part_names, (std::vector<std::string>{"a", "b"}));
}

namespace {

// An ASCII STL text of several MiB (read in pieces on several threads): `n`
// facets in solids of 5,000, with blank lines, CR LF endings, upper-case
// keywords and polygons of four vertices here and there.
std::string long_stl(int n) {
    std::mt19937 gen(11u);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::string s;
    char buf[160];
    for (int f = 0; f < n; ++f) {
        if (f % 5000 == 0) s += (f ? "endsolid part" + std::to_string(f / 5000 - 1) + "\n" : "") +
                                std::string("solid part") + std::to_string(f / 5000) + "\n";
        const char* eol = f % 7 == 3 ? "\r\n" : "\n";
        // Draws in a fixed order: the order in which a call's arguments are
        // evaluated differs between compilers, and so would the text.
        const double nx = u(gen), ny = u(gen), nz = u(gen);
        std::snprintf(buf, sizeof buf, "%s normal %.17g %.9g %g%s", f % 11 ? "facet" : "FACET",
                      nx, ny, nz, eol);
        s += buf;
        s += " outer loop\n";
        for (int v = 0; v < (f % 13 == 5 ? 4 : 3); ++v) {
            const double x = u(gen), y = u(gen), z = u(gen);
            std::snprintf(buf, sizeof buf, "  vertex %.17g %.6e %.3f%s", x, y, z, eol);
            s += buf;
        }
        s += " endloop\nendfacet\n";
        if (f % 97 == 0) s += "\n   \n";
    }
    return s + "endsolid part" + std::to_string((n - 1) / 5000) + "\n";
}

// The table of a text read on `threads` threads, or its failure.
std::string read_on(const std::string& text, int threads, MeshTable* out) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::string failure;
    try {
        *out = parse_mesh_bytes(text);
    } catch (const MeshFormatError& e) {
        failure = e.what();
    }
    omp_set_num_threads(before);
    return failure;
}

}  // namespace

// A long ASCII STL is read in pieces side by side: the same doubles, parts
// and warnings as read line by line, and for a broken file the same message
// with the same line number, wherever the fault lies relative to the pieces.
TEST(MeshFormats, LongStlReadInPiecesIsTheFileReadInOrder) {
    const std::string good = long_stl(30000);
    ASSERT_GT(good.size(), std::size_t(6) << 20);
    std::vector<std::string> texts = {good, good.substr(0, good.size() - 1)};  // no final LF
    // Faults near the start, in the middle, at cuts between pieces (facets
    // begin on every line boundary near a cut) and at the end.
    const std::size_t spots[] = {300, good.size() / 3, good.size() / 2 + 17,
                                 (std::size_t(1) << 20) + 5, (std::size_t(3) << 20) - 40,
                                 good.size() - 200};
    const std::pair<const char*, const char*> faults[] = {
        {"endfacet\n", ""},                   // a facet left open: the next one begins inside it
        {"vertex ", "vertex 1.0e "},          // a field that is no number
        {" outer loop\n", "endfacet\n"},      // a facet that ends before its vertices
        {" outer loop\n", " outer loop\nsolid inner\n"},  // a solid begun inside a facet
        {"endloop\n", "endloop\nendsolid x\n"}, // a solid ended inside a facet
        {"endfacet\n", "endfacet\nvertex 0 0 0\n"},  // a vertex outside any facet
    };
    for (std::size_t spot : spots)
        for (const auto& fault : faults) {
            const std::size_t at = good.find(fault.first, spot);
            ASSERT_NE(at, std::string::npos);
            texts.push_back(good.substr(0, at) + fault.second + good.substr(at + std::strlen(fault.first)));
        }
    texts.push_back(good.substr(0, good.size() / 2));  // cut short inside a facet
    for (std::size_t k = 0; k < texts.size(); ++k) {
        MeshTable one, many;
        const std::string f1 = read_on(texts[k], 1, &one);
        for (int threads : {3, 8}) {
            const std::string fn = read_on(texts[k], threads, &many);
            EXPECT_EQ(fn, f1) << "text " << k << ", " << threads << " threads";
            if (!f1.empty() || !fn.empty()) continue;
            ASSERT_EQ(many.values.size(), one.values.size()) << "text " << k;
            EXPECT_EQ(std::memcmp(many.values.data(), one.values.data(),
                                  one.values.size() * sizeof(double)),
                      0)
                << "text " << k;
            EXPECT_EQ(many.part, one.part) << "text " << k;
            EXPECT_EQ(many.part_names, one.part_names) << "text " << k;
            EXPECT_EQ(many.warnings, one.warnings) << "text " << k;
        }
        if (k < 2) {
            EXPECT_TRUE(f1.empty()) << f1;
            EXPECT_GT(one.facets(), 30000u);
        } else {
            EXPECT_FALSE(f1.empty()) << "text " << k << " should fail";
        }
    }
}

TEST(MeshSnapshot, CanonicalTextReadsBackBitForBit) {
    // Doubles of every magnitude and digit count, negative zero included.
    std::mt19937_64 gen(7);
    std::vector<Facet> facets(500);
    for (std::size_t f = 0; f < facets.size(); ++f) {
        double* r = &facets[f].normal[0];
        for (int k = 0; k < 12; ++k) {
            std::uint64_t bits = gen();
            double v;
            std::memcpy(&v, &bits, 8);
            if (!std::isfinite(v) || (f % 3 == 0)) v = std::ldexp((double)(gen() >> 11), -(int)(gen() % 80));
            r[k] = (k % 5 == 0 && f % 7 == 0) ? -0.0 : v;
        }
    }
    const std::string path = write_file("canonical.stl", canonical_stl(facets.data(), (int)facets.size()));
    const std::vector<Facet> back = test_support::read_mesh(path);
    ASSERT_EQ(back.size(), facets.size());
    for (std::size_t f = 0; f < facets.size(); ++f)
        EXPECT_EQ(std::memcmp(&back[f], &facets[f], 12 * sizeof(double)), 0) << f;
}

TEST(MeshChecks, GridLoadIsTheAssignmentsOwnCount) {
    // The worst cell equals the longest list of the assignment itself, on
    // the examples, on a dense mesh whose long facets coarsen the grid and
    // on meshes large enough to be counted on several threads (the same
    // count on any number of them).
    std::vector<std::vector<Facet>> meshes = {test_support::read_mesh(example("cube")),
                                              test_support::read_mesh(example("satellite")),
                                              test_support::read_mesh(example("sphere"))};
    std::vector<Facet> dense;
    Facet boom{};
    const double b1[3] = {-1, -1, -1}, b2[3] = {1, -1, -1}, b3[3] = {-1, 1, 1};
    std::memcpy(boom.vertex1, b1, sizeof b1);
    std::memcpy(boom.vertex2, b2, sizeof b2);
    std::memcpy(boom.vertex3, b3, sizeof b3);
    dense.push_back(boom);
    for (int i = 0; i < 1200; ++i) {
        Facet t{};
        const double s = 0.01 * i / 1200.0;
        const double v1[3] = {s, s, 0}, v2[3] = {s + 1e-3, s, 0}, v3[3] = {s, s + 1e-3, 0};
        std::memcpy(t.vertex1, v1, sizeof v1);
        std::memcpy(t.vertex2, v2, sizeof v2);
        std::memcpy(t.vertex3, v3, sizeof v3);
        t.normal[2] = 1;
        dense.push_back(t);
    }
    meshes.push_back(dense);
    std::vector<Facet> big = test_meshes::icosphere(6, 1.0, 0.1, 0.2, -0.3);
    meshes.push_back(big);
    big.insert(big.end(), dense.begin(), dense.end());  // a crowded patch beside the sphere
    meshes.push_back(big);
    for (const std::vector<Facet>& m : meshes) {
        const GridLoad g = grid_load(m.data(), (int)m.size());
        for (int threads : {2, 7}) {
            const int before = omp_get_max_threads();
            omp_set_num_threads(threads);
            const GridLoad t = grid_load(m.data(), (int)m.size());
            omp_set_num_threads(before);
            EXPECT_EQ(t.worst, g.worst) << m.size() << " facets, " << threads << " threads";
            EXPECT_EQ(t.worst_cell, g.worst_cell) << m.size() << " facets";
            EXPECT_EQ(t.cells_over, g.cells_over) << m.size() << " facets";
        }
        if (g.worst >= MAXFACETS) {
            EXPECT_GT(g.cells_over, 0);  // the crowded patch: no assignment to compare with
            continue;
        }
        CellGrid grid;
        create_grid(&grid, &g.dims, g.box.x_lo, g.box.y_lo, g.box.z_lo, g.box.x_hi, g.box.y_hi,
                    g.box.z_hi);
        sort_facets(m.data(), &grid, (int)m.size(), &g.dims);
        int worst = 0, worst_cell = -1;
        for (int c = 0; c < grid.ncells(); ++c) {
            const int len = (int)(grid.list_end(c) - grid.list_begin(c));
            if (len > worst) worst = len, worst_cell = c;
        }
        EXPECT_EQ(g.worst, worst) << m.size() << " facets";
        EXPECT_EQ(g.worst_cell, worst_cell) << m.size() << " facets";
        EXPECT_EQ(g.cells_over, 0);
    }
    // Four times as many facets reach the limit, as sort_facets finds.
    std::vector<Facet> crowded = dense;
    for (int r = 0; r < 4; ++r) crowded.insert(crowded.end(), dense.begin() + 1, dense.end());
    const GridLoad g = grid_load(crowded.data(), (int)crowded.size());
    EXPECT_GE(g.worst, MAXFACETS);
    CellGrid grid;
    create_grid(&grid, &g.dims, g.box.x_lo, g.box.y_lo, g.box.z_lo, g.box.x_hi, g.box.y_hi,
                g.box.z_hi);
    EXPECT_EQ(fatal_message([&] { sort_facets(crowded.data(), &grid, (int)crowded.size(), &g.dims); }),
              ZARN_MSG_MAXFACETS);
}
