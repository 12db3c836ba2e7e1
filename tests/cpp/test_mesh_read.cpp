// The mesh reader and the vector products.
#include "mesh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fatal.h"
#include "test_meshes.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_support::fatal_message;
using test_support::read_mesh;
using test_support::temp_path;
using test_support::write_file;

bool same_bits(const std::vector<Facet>& a, const std::vector<Facet>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Facet)) == 0);
}

void expect_vec(const double* v, double x, double y, double z) {
    EXPECT_EQ(v[0], x);
    EXPECT_EQ(v[1], y);
    EXPECT_EQ(v[2], z);
}

// Two facets in the usual layout; `eol` ends every line.
std::string two_facets(const std::string& eol = "\n") {
    return "solid t" + eol +
           "facet normal 0 0 1" + eol +
           "  outer loop" + eol +
           "    vertex 0 0 0" + eol +
           "    vertex 3 0 0" + eol +
           "    vertex 0 4 0" + eol +
           "  endloop" + eol +
           "endfacet" + eol +
           "facet normal 0.57735026918962573 0.57735026918962573 0.57735026918962573" + eol +
           "  outer loop" + eol +
           "    vertex 1 0 0" + eol +
           "    vertex 0 1 0" + eol +
           "    vertex 0 0 1" + eol +
           "  endloop" + eol +
           "endfacet" + eol +
           "endsolid t" + eol;
}

void expect_two_facets(const std::vector<Facet>& f) {
    ASSERT_EQ(f.size(), 2u);
    expect_vec(f[0].normal, 0, 0, 1);
    expect_vec(f[0].vertex1, 0, 0, 0);
    expect_vec(f[0].vertex2, 3, 0, 0);
    expect_vec(f[0].vertex3, 0, 4, 0);
    EXPECT_EQ(f[0].area, 6.0);  // right triangle with legs 3 and 4
    expect_vec(f[1].normal, 0.57735026918962573, 0.57735026918962573, 0.57735026918962573);
    expect_vec(f[1].vertex1, 1, 0, 0);
    expect_vec(f[1].vertex2, 0, 1, 0);
    expect_vec(f[1].vertex3, 0, 0, 1);
    // Equilateral triangle of side sqrt(2): sqrt(3)/4 * 2.
    EXPECT_DOUBLE_EQ(f[1].area, std::sqrt(3.0) / 2.0);
}

// ---------------------------------------------------------------- vectors

TEST(Vectors, CrossFollowsTheRightHandRule) {
    const double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
    double out[3];
    cross(x, y, out);
    expect_vec(out, 0, 0, 1);
    cross(y, z, out);
    expect_vec(out, 1, 0, 0);
    cross(z, x, out);
    expect_vec(out, 0, 1, 0);
    const double a[3] = {2, -3, 5}, b[3] = {-7, 11, 13};
    cross(a, b, out);
    expect_vec(out, -3 * 13 - 5 * 11, 5 * -7 - 2 * 13, 2 * 11 - -3 * -7);
}

TEST(Vectors, DotSumsXAndYBeforeZ) {
    const double a[3] = {2, -3, 5}, b[3] = {-7, 11, 13};
    EXPECT_EQ(dot(a, b), -14.0 - 33.0 + 65.0);
    // 1 + 1e16 rounds to 1e16 (the spacing there is 2), so summing x and y
    // first loses the 1 that x + (y + z) would keep.
    const double big[3] = {1.0, 1e16, -1e16}, ones[3] = {1, 1, 1};
    EXPECT_EQ(dot(big, ones), 0.0);
}

// ------------------------------------------------------------ facet count

TEST(ReadNumLines, CountsFacetsFromLineFeeds) {
    // (L - 2) / 7 with L the number of line feeds; other bytes do not count.
    const struct {
        int feeds;
        int facets;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {8, 0}, {9, 1}, {15, 1}, {16, 2}, {22, 2}, {23, 3}};
    for (const auto& c : cases) {
        std::string text = "x y\r";
        for (int n = 0; n < c.feeds; ++n) text += "ab \t\r\n";
        const std::string path = write_file("feeds", text);
        EXPECT_EQ(read_num_lines(path.c_str()), c.facets) << c.feeds << " line feeds";
        std::remove(path.c_str());
    }
}

TEST(ReadNumLines, MissingFileIsFatal) {
    const std::string path = temp_path("no_such_file.stl");
    EXPECT_EQ(fatal_message([&] { read_num_lines(path.c_str()); }), "Mesh File does not exist\n");
}

// ------------------------------------------------------------ facet reader

TEST(FacetProperties, ReadsNormalsVerticesAndAreas) {
    const std::string path = write_file("two.stl", two_facets());
    EXPECT_EQ(read_num_lines(path.c_str()), 2);
    expect_two_facets(read_mesh(path));
    std::remove(path.c_str());
}

TEST(FacetProperties, GeneratedMeshesReadBackBitForBit) {
    const std::vector<Facet> meshes[] = {test_meshes::icosphere(2, 2.5, 1.0, -2.0, 0.5),
                                         test_meshes::satellite()};
    for (const std::vector<Facet>& mesh : meshes) {
        const std::string path = temp_path("generated.stl");
        test_meshes::write_ascii_stl(path, mesh);
        EXPECT_EQ(read_num_lines(path.c_str()), (int)mesh.size());
        EXPECT_TRUE(same_bits(read_mesh(path), mesh));
        std::remove(path.c_str());
    }
}

TEST(FacetProperties, CountFollowsTheClosingLineAndTrailingLines) {
    const std::string full = two_facets();
    const std::string no_last_feed = full.substr(0, full.size() - 1);
    // Without the final line feed (7N + 1) the last facet is not read.
    {
        const std::string path = write_file("no_last_feed.stl", no_last_feed);
        const std::vector<Facet> f = read_mesh(path);
        ASSERT_EQ(f.size(), 1u);
        expect_vec(f[0].vertex2, 3, 0, 0);
        EXPECT_EQ(f[0].area, 6.0);
        std::remove(path.c_str());
    }
    // A one-facet file without its final line feed reads nothing.
    {
        const std::string one = "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t";
        const std::string path = write_file("one_no_feed.stl", one);
        EXPECT_EQ(read_num_lines(path.c_str()), 0);
        EXPECT_TRUE(read_mesh(path).empty());
        std::remove(path.c_str());
    }
    // One to six empty lines after the closing line change nothing.
    for (int extra = 1; extra <= 6; ++extra) {
        const std::string path = write_file("extra.stl", full + std::string(extra, '\n'));
        EXPECT_EQ(read_num_lines(path.c_str()), 2) << extra << " extra lines";
        expect_two_facets(read_mesh(path));
        std::remove(path.c_str());
    }
    // A seventh makes one more facet, whose first line is the closing line
    // (line 16): it lacks the normal's fields and the file is rejected.
    {
        const std::string path = write_file("extra7.stl", full + std::string(7, '\n'));
        EXPECT_EQ(read_num_lines(path.c_str()), 3);
        EXPECT_EQ(fatal_message([&] { read_mesh(path); }),
                  "Mesh file " + path +
                      " is malformed: line 16 has fewer fields than a facet line needs\n");
        std::remove(path.c_str());
    }
}

TEST(FacetProperties, CarriageReturnsStayInTheLastFieldAndAreIgnored) {
    const std::string lf = write_file("lf.stl", two_facets("\n"));
    const std::string crlf = write_file("crlf.stl", two_facets("\r\n"));
    const std::vector<Facet> a = read_mesh(lf), b = read_mesh(crlf);
    expect_two_facets(b);
    EXPECT_TRUE(same_bits(a, b));
    std::remove(lf.c_str());
    std::remove(crlf.c_str());
}

TEST(FacetProperties, FieldsAreSplitAtSpacesOnly) {
    const std::string head = "solid t\n";
    const std::string tail = "endsolid t\n";
    const struct {
        const char* name;
        std::string group;
        double normal[3], v1[3], v2[3], v3[3];
    } cases[] = {
        {"spaces before keywords and between fields",
         "   facet   normal  1  2  3\n outer loop\n      vertex 4 5 6\n"
         "  vertex   7   8   9\n vertex 10 11 12\n endloop\n endfacet\n",
         {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}},
        // Tabs join the first field, which is never examined.
        {"tab-only indentation",
         "\tfacet normal 1 2 3\n\t\touter loop\n\t\t\tvertex 4 5 6\n"
         "\t\t\tvertex 7 8 9\n\t\t\tvertex 10 11 12\n\t\tendloop\n\tendfacet\n",
         {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}},
        // A tab then a space makes the tab a field of its own: every value
        // of that line comes from one field to the left, the keyword as 0.
        {"tab then space",
         "\t facet normal 1 2 3\nouter loop\n\t vertex 4 5 6\n"
         "vertex 7 8 9\n\t vertex 10 11 12\nendloop\nendfacet\n",
         {0, 1, 2}, {0, 4, 5}, {7, 8, 9}, {0, 10, 11}},
        // Only positions matter; fields past those read are ignored, and
        // atof takes the leading number of a field (0 if there is none).
        {"keywords not examined",
         "a b 1e-3 +2.5 -.5e1 extra\nanything\nv 4x 5,0 6;\nq 7 8 9 10 11\n"
         "w abc 1.5e .e5\nx\ny\n",
         {1e-3, 2.5, -5.0}, {4, 5, 6}, {7, 8, 9}, {0, 1.5, 0}},
    };
    for (const auto& c : cases) {
        const std::string path = write_file("fields.stl", head + c.group + tail);
        const std::vector<Facet> f = read_mesh(path);
        ASSERT_EQ(f.size(), 1u) << c.name;
        SCOPED_TRACE(c.name);
        expect_vec(f[0].normal, c.normal[0], c.normal[1], c.normal[2]);
        expect_vec(f[0].vertex1, c.v1[0], c.v1[1], c.v1[2]);
        expect_vec(f[0].vertex2, c.v2[0], c.v2[1], c.v2[2]);
        expect_vec(f[0].vertex3, c.v3[0], c.v3[1], c.v3[2]);
        std::remove(path.c_str());
    }
}

TEST(FacetProperties, NormalIsTakenAsWrittenAndCollinearVerticesHaveNoArea) {
    const std::string text =
        "solid t\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 2 3\n"
        "vertex 2 4 6\nendloop\nendfacet\n"
        "facet normal 0 0 5\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
        "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
    const std::string path = write_file("normals.stl", text);
    const std::vector<Facet> f = read_mesh(path);
    ASSERT_EQ(f.size(), 2u);
    expect_vec(f[0].normal, 0, 0, 0);
    EXPECT_EQ(f[0].area, 0.0);
    expect_vec(f[1].normal, 0, 0, 5);  // not normalised
    EXPECT_EQ(f[1].area, 0.5);
    std::remove(path.c_str());
}

// A line is read in pieces of at most 1023 characters, each a line of the
// pattern. Facet 0's endloop line is `length` characters long before its
// line feed; facet 0 has no endfacet line, so the layout holds only if that
// line is split. One empty line at the end keeps the count at 2.
std::string long_line_file(size_t length) {
    std::string endloop = "endloop";
    endloop += std::string(length - endloop.size(), 'x');
    return "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 3 0 0\n"
           "vertex 0 4 0\n" + endloop + "\n"
           "facet normal 0.57735026918962573 0.57735026918962573 0.57735026918962573\n"
           "  outer loop\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 0 1\nendloop\nendfacet\n"
           "endsolid t\n\n";
}

TEST(FacetProperties, LongLinesAreReadInPiecesOf1023Characters) {
    // 1023 characters fill the first piece; the line feed alone is the next.
    {
        const std::string path = write_file("long1023.stl", long_line_file(1023));
        EXPECT_EQ(read_num_lines(path.c_str()), 2);
        expect_two_facets(read_mesh(path));
        std::remove(path.c_str());
    }
    // 1022 characters and the line feed fit one piece: facet 1's normal line
    // (line 8) is taken as facet 0's endfacet, and facet 1 starts at its
    // "outer loop" line 9, which has too few fields.
    {
        const std::string path = write_file("long1022.stl", long_line_file(1022));
        EXPECT_EQ(fatal_message([&] { read_mesh(path); }),
                  "Mesh file " + path +
                      " is malformed: line 9 has fewer fields than a facet line needs\n");
        std::remove(path.c_str());
    }
    // One line of 3 * 1023 - 1 characters and its line feed makes three
    // pieces, here the three vertex lines of a facet: each piece is a vertex
    // line padded with spaces to exactly 1023 characters.
    {
        auto padded = [](const std::string& s) { return s + std::string(1023 - s.size(), ' '); };
        const std::string vertices =
            padded("vertex 1 2 3") + padded("  vertex 4 5 6") + "vertex 7 8 9\n";
        // Two empty lines at the end bring the line feeds to 9: one facet.
        const std::string text = "solid t\nfacet normal 0 0 1\nouter loop\n" + vertices +
                                 "endloop\nendfacet\nendsolid t\n\n\n";
        const std::string path = write_file("long3.stl", text);
        const std::vector<Facet> f = read_mesh(path);
        ASSERT_EQ(f.size(), 1u);
        expect_vec(f[0].vertex1, 1, 2, 3);
        expect_vec(f[0].vertex2, 4, 5, 6);
        expect_vec(f[0].vertex3, 7, 8, 9);
        std::remove(path.c_str());
    }
}

TEST(FacetProperties, MalformedFilesAreRejectedWithTheirLine) {
    const std::string ok_group =
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
        "endloop\nendfacet\n";
    const struct {
        const char* name;
        std::string text;
        int count;  // as the first pass would have counted
        std::string message_tail;
    } cases[] = {
        {"vertex line with two numbers",
         "solid t\n" + ok_group +
             "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\nvertex 0 1 0\n"
             "endloop\nendfacet\nendsolid t\n",
         2, "line 12 has fewer fields than a facet line needs\n"},
        {"normal line with two numbers",
         "solid t\nfacet normal 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
         "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n",
         1, "line 2 has fewer fields than a facet line needs\n"},
        {"empty line in a vertex position",
         "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n\nvertex 1 0 0\n"
         "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n",
         1, "line 5 has fewer fields than a facet line needs\n"},
        {"spaces only in a vertex position",
         "solid t\nfacet normal 0 0 1\nouter loop\n   \nvertex 1 0 0\n"
         "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n",
         1, "line 4 has fewer fields than a facet line needs\n"},
        // The file changed between the passes: shorter than its count.
        {"ends inside a facet", "solid t\n" + ok_group + "facet normal 0 0 1\nouter loop\n", 2,
         "it ends at line 10, inside a facet\n"},
        {"ends after a complete facet", "solid t\n" + ok_group, 2,
         "it ends at line 8, inside a facet\n"},
        {"empty file", "", 1, "it ends at line 0, inside a facet\n"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file("malformed.stl", c.text);
        std::vector<Facet> facets(c.count, Facet{});
        EXPECT_EQ(fatal_message([&] { facet_properties(path.c_str(), c.count, facets.data()); }),
                  "Mesh file " + path + " is malformed: " + c.message_tail)
            << c.name;
        std::remove(path.c_str());
    }
}

TEST(FacetProperties, LinesThatAreDiscardedNeedNoFields) {
    const std::string text =
        "\nfacet normal 0 0 1\n\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n\n\nendsolid t\n";
    const std::string path = write_file("discarded.stl", text);
    const std::vector<Facet> f = read_mesh(path);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].area, 0.5);
    std::remove(path.c_str());
}

TEST(FacetProperties, FileGoneBeforeTheSecondPassIsFatal) {
    const std::string path = write_file("vanishing.stl", two_facets());
    const int n = read_num_lines(path.c_str());
    std::remove(path.c_str());
    std::vector<Facet> facets(n, Facet{});
    EXPECT_EQ(fatal_message([&] { facet_properties(path.c_str(), n, facets.data()); }),
              "Mesh File does not exist\n");
}

TEST(FacetProperties, ZeroCountReadsOnlyTheHeader) {
    const std::string path = write_file("zero.stl", two_facets());
    facet_properties(path.c_str(), 0, nullptr);
    std::remove(path.c_str());
    // Even a missing header is fine when nothing is to be read.
    const std::string empty = write_file("empty.stl", "");
    facet_properties(empty.c_str(), 0, nullptr);
    std::remove(empty.c_str());
}

}  // namespace
