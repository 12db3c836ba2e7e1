// Mesh reader, vector helpers, domain box, grid dimensions and cell bounds.
#include "geometry.h"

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

// ------------------------------------------------------------- domain box

struct Box {
    double lo[3], hi[3];
};

Box box_of(const std::vector<Facet>& f) {
    Box b;
    domain_boundary(&b.lo[0], &b.lo[1], &b.lo[2], &b.hi[0], &b.hi[1], &b.hi[2], (int)f.size(),
                    f.data());
    return b;
}

GridDims dims_of(const std::vector<Facet>& f, const Box& b) {
    GridDims d = {-7, -7, -7};
    max_facet_dimension(f.data(), (int)f.size(), &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1],
                        b.hi[2]);
    return d;
}

TEST(DomainBoundary, UnitCubeGetsTenPercentMargins) {
    const std::vector<Facet> cube = test_meshes::cube();
    const Box b = box_of(cube);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], -0.1);
        EXPECT_EQ(b.hi[a], 1.1);
    }
    const GridDims d = dims_of(cube, b);
    EXPECT_EQ(d.nx, 2);
    EXPECT_EQ(d.ny, 2);
    EXPECT_EQ(d.nz, 2);
}

TEST(DomainBoundary, EmptyMeshGivesTheInvertedBox) {
    const std::vector<Facet> none;
    const Box b = box_of(none);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], 1200000.0);
        EXPECT_EQ(b.hi[a], -1200000.0);
    }
    // q = -2.4e6 / -1e6 = 2.4 on every axis.
    const GridDims d = dims_of(none, b);
    EXPECT_EQ(d.nx, 2);
    EXPECT_EQ(d.ny, 2);
    EXPECT_EQ(d.nz, 2);
}

TEST(DomainBoundary, ExtremesStartAtPlusMinusOneMillion) {
    // Entirely above 1e6 along x and below -1e6 along y: the minimum and
    // the maximum stay at the starting values there.
    const std::vector<Facet> f = {test_meshes::make_facet(
        {0, 0, 1}, {2e6, -3e6, 0}, {3e6, -2e6, 0}, {2.5e6, -2.5e6, 1})};
    const Box b = box_of(f);
    EXPECT_EQ(b.lo[0], 800000.0);   // 1e6 - 0.1 * (3e6 - 1e6)
    EXPECT_EQ(b.hi[0], 3200000.0);
    EXPECT_EQ(b.lo[1], -3200000.0);
    EXPECT_EQ(b.hi[1], -800000.0);
    EXPECT_EQ(b.lo[2], -0.1);
    EXPECT_EQ(b.hi[2], 1.1);
}

TEST(DomainBoundary, NotANumberChangesNoExtreme) {
    std::vector<Facet> f = test_meshes::cube();
    f[0].vertex1[0] = kNaN;
    f[5].vertex3[1] = kNaN;
    f[11].vertex2[2] = kNaN;
    const Box b = box_of(f);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], -0.1);
        EXPECT_EQ(b.hi[a], 1.1);
    }
    // A facet of NaN only is no facet at all for the box.
    const std::vector<Facet> all_nan = {
        test_meshes::make_facet({0, 0, 1}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN},
                                {kNaN, kNaN, kNaN})};
    const Box e = box_of(all_nan);
    EXPECT_EQ(e.lo[0], 1200000.0);
    EXPECT_EQ(e.hi[2], -1200000.0);
}

TEST(DomainBoundary, FlatMeshHasAZeroHeightBox) {
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 0, 0.25}, {1, 1, 0.25}),
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 1, 0.25}, {0, 1, 0.25})};
    const Box b = box_of(f);
    EXPECT_EQ(b.lo[2], 0.25);
    EXPECT_EQ(b.hi[2], 0.25);
    const GridDims d = dims_of(f, b);
    EXPECT_EQ(d.nz, 2);  // 0 / 0 is not finite
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    for (const GridCell& c : grid.cells) {
        EXPECT_EQ(c.z_lo, 0.25);
        EXPECT_EQ(c.z_hi, 0.25);
    }
}

// -------------------------------------------------------- grid dimensions

TEST(MaxFacetDimension, CountIsTheTruncatedQuotientWithinTwoToOneHundred) {
    // One facet of extent 1 along every axis; the box extent is the quotient.
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 1}, {0, 1, 0})};
    const struct {
        double extent;
        int count;
    } cases[] = {
        {-5.0, 2},          {0.0, 2},           {0.5, 2},
        {1.0, 2},           {1.9999999999, 2},  {2.0, 2},
        {2.9999999999, 2},  {3.0, 3},           {17.9, 17},
        {99.99, 99},        {100.0, 100},       {100.5, 100},
        {101.0, 100},       {1e9, 100},         {2147483647.5, 100},
        {2147483648.0, 2},  {1e300, 2},         {std::numeric_limits<double>::infinity(), 2},
        {kNaN, 2},
    };
    for (const auto& c : cases) {
        GridDims d = {-7, -7, -7};
        // The extent along x, y and z in turn, the others 10.
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, c.extent, 10, 10);
        EXPECT_EQ(d.nx, c.count) << "extent " << c.extent;
        EXPECT_EQ(d.ny, 10);
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, 10, c.extent, 10);
        EXPECT_EQ(d.ny, c.count) << "extent " << c.extent;
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, 10, 10, c.extent);
        EXPECT_EQ(d.nz, c.count) << "extent " << c.extent;
        EXPECT_EQ(d.nx, 10);
    }
}

TEST(MaxFacetDimension, UsesTheLargestExtentOfAnySingleFacet) {
    // Along x the widest pair is (vertex2, vertex3): 1.0, not the 0.6 or
    // 0.4 of the pairs with vertex1. Along y the second facet is the widest
    // (0.5); along z every facet is flat, so z gets 2 cells.
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {0.4, 0.25, 0}, {-0.6, 0, 0}),
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {0.1, 0.5, 0}, {0, 0.1, 0})};
    GridDims d;
    max_facet_dimension(f.data(), 2, &d, -1, -1, -1, 9, 9, 9);
    EXPECT_EQ(d.nx, 10);  // 10 / 1.0
    EXPECT_EQ(d.ny, 20);  // 10 / 0.5
    EXPECT_EQ(d.nz, 2);   // 10 / 0
}

TEST(MaxFacetDimension, LongMeshOfSmallFacetsGetsOneHundredCells) {
    // A strip 10 long of facets 0.05 wide: q = 12 / 0.05 = 240 along x.
    std::vector<Facet> f;
    for (int n = 0; n < 200; ++n) {
        const double x = 0.05 * n;
        f.push_back(test_meshes::make_facet({0, 0, 1}, {x, 0, 0}, {x + 0.05, 0, 0},
                                            {x, 0.05, 0.05}));
    }
    const GridDims d = dims_of(f, box_of(f));
    EXPECT_EQ(d.nx, 100);
    EXPECT_EQ(d.ny, 2);  // 0.06 / 0.05 = 1.2
    EXPECT_EQ(d.nz, 2);
}

// ------------------------------------------------------------- cell grid

TEST(CreateGrid, UnitCubeCellBounds) {
    const std::vector<Facet> cube = test_meshes::cube();
    const Box b = box_of(cube);
    const GridDims d = dims_of(cube, b);
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    ASSERT_EQ(grid.ncells(), 8);
    EXPECT_EQ(grid.dims.nx, 2);
    EXPECT_EQ(grid.dims.ny, 2);
    EXPECT_EQ(grid.dims.nz, 2);
    const double bound[3] = {-0.1, 0.5000000000000001, 1.1};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const GridCell& c = grid.cells[(i * 2 + j) * 2 + k];
                EXPECT_EQ(c.x_lo, bound[i]);
                EXPECT_EQ(c.x_hi, bound[i + 1]);
                EXPECT_EQ(c.y_lo, bound[j]);
                EXPECT_EQ(c.y_hi, bound[j + 1]);
                EXPECT_EQ(c.z_lo, bound[k]);
                EXPECT_EQ(c.z_hi, bound[k + 1]);
            }
    // Every list empty.
    EXPECT_EQ(grid.list_start, std::vector<int>(9, 0));
    EXPECT_TRUE(grid.list_facets.empty());
}

TEST(CreateGrid, BoundsAreFractionTimesExtentPlusLower) {
    // On 0.3 .. 0.9 in thirds: (2/3) * 0.6 + 0.3 is 0.7, while 2 * 0.6 / 3
    // or 2 * (0.6 / 3) gives 0.7000000000000001; the last upper bound is
    // 1.0 * 0.6 + 0.3 = 0.9000000000000001, not the box's 0.9.
    const GridDims d = {3, 2, 2};
    CellGrid grid;
    create_grid(&grid, &d, 0.3, 0, 0, 0.9, 1, 1);
    const double bound[4] = {0.3, 0.5, 0.7, 0.9000000000000001};
    for (int i = 0; i < 3; ++i) {
        const GridCell& c = grid.cells[(i * 2 + 1) * 2 + 1];
        EXPECT_EQ(c.x_lo, bound[i]) << i;
        EXPECT_EQ(c.x_hi, bound[i + 1]) << i;
    }
}

TEST(CreateGrid, CellsAreStoredWithZFastest) {
    const GridDims d = {2, 3, 4};
    CellGrid grid;
    create_grid(&grid, &d, 0, 0, 0, 2, 3, 4);
    ASSERT_EQ(grid.ncells(), 24);
    EXPECT_EQ(grid.list_start.size(), 25u);
    // (i, j, k) = (1, 0, 1) stands at (1 * 3 + 0) * 4 + 1 = 13.
    const GridCell& c = grid.cells[13];
    EXPECT_EQ(c.x_lo, 1.0);
    EXPECT_EQ(c.x_hi, 2.0);
    EXPECT_EQ(c.y_lo, 0.0);
    EXPECT_EQ(c.y_hi, 1.0);
    EXPECT_EQ(c.z_lo, 1.0);
    EXPECT_EQ(c.z_hi, 2.0);
    // Record layout: upper before lower, z first.
    const double* raw = &grid.cells[13].z_hi;
    EXPECT_EQ(raw[0], 2.0);
    EXPECT_EQ(raw[1], 1.0);
    EXPECT_EQ(raw[4], 2.0);
    EXPECT_EQ(raw[5], 1.0);
}

TEST(CreateGrid, EmptyMeshGridIsInverted) {
    const std::vector<Facet> none;
    const Box b = box_of(none);
    const GridDims d = dims_of(none, b);
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    ASSERT_EQ(grid.ncells(), 8);
    const double bound[3] = {1200000.0, 0.0, -1200000.0};
    for (int i = 0; i < 2; ++i) {
        const GridCell& c = grid.cells[(i * 2 + 1) * 2 + 0];
        EXPECT_EQ(c.x_lo, bound[i]);
        EXPECT_EQ(c.x_hi, bound[i + 1]);
        EXPECT_EQ(c.y_lo, bound[1]);
        EXPECT_EQ(c.z_lo, bound[0]);
        EXPECT_GT(c.x_lo, c.x_hi);
    }
}

TEST(CreateGrid, RecreatingAGridDropsItsOldLists) {
    CellGrid grid;
    const GridDims big = {4, 4, 4}, small = {2, 2, 3};
    create_grid(&grid, &big, 0, 0, 0, 1, 1, 1);
    grid.list_start.assign(65, 3);
    grid.list_facets.assign(3, 0);
    create_grid(&grid, &small, 0, 0, 0, 1, 1, 1);
    EXPECT_EQ(grid.ncells(), 12);
    EXPECT_EQ(grid.dims.nz, 3);
    EXPECT_EQ(grid.list_start, std::vector<int>(13, 0));
    EXPECT_TRUE(grid.list_facets.empty());
}

}  // namespace
