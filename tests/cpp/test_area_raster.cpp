// The span count of the projected-area raster against the sample-by-sample
// count: the same number of covered samples, hence the same area to the last
// bit, on every kind of mesh and view. The sample-by-sample kernel is the
// plain test of every raster sample against its bin's facet list, so it
// serves as the oracle; the span kernel finds the covered runs of each row
// from the sign changes of the edge functions and must agree wherever its
// assumptions are stretched: samples lying exactly on edges, slivers, tiny
// coordinates whose edge products underflow, huge ones that overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "area.h"
#include "test_meshes.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "sample.h"

namespace {

using test_meshes::Vec3;

Facet tri(const Vec3& a, const Vec3& b, const Vec3& c) {
    return test_meshes::make_facet(test_meshes::winding_normal(a, b, c), a, b, c);
}

struct View {
    double yaw, pitch;
};

// Both kernels at one view; the area must be the same double.
void expect_same_area(const std::vector<Facet>& f, const View& v, const std::string& what) {
    const int n = (int)f.size();
    const double plain = projected_area_at(n, f.data(), v.yaw, v.pitch, RasterKernel::samples);
    const double spans = projected_area_at(n, f.data(), v.yaw, v.pitch, RasterKernel::spans);
    // The bands of rows counted on three threads.
    const double threaded =
        projected_area_at(n, f.data(), v.yaw, v.pitch, RasterKernel::spans, 3);
    if (std::isnan(plain)) {
        EXPECT_TRUE(std::isnan(spans)) << what << " yaw " << v.yaw << " pitch " << v.pitch;
        EXPECT_TRUE(std::isnan(threaded)) << what << " yaw " << v.yaw << " pitch " << v.pitch;
        return;
    }
    EXPECT_EQ(spans, plain) << what << " yaw " << v.yaw << " pitch " << v.pitch;
    EXPECT_EQ(threaded, plain) << what << " yaw " << v.yaw << " pitch " << v.pitch << " (threads)";
}

// Views at random yaw in (-pi, pi] and pitch in (-pi/2, pi/2), plus the
// unrotated one.
std::vector<View> random_views(unsigned seed, int count) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> yaw(-3.14159, 3.14159), pitch(-1.5, 1.5);
    std::vector<View> v = {{0.0, 0.0}};
    for (int k = 1; k < count; ++k) v.push_back({yaw(gen), pitch(gen)});
    return v;
}

// The raster of the view along +x over the bounding square [0, 1]^2 has its
// samples at (i + 0.5)/4096: binary fractions, so facets whose vertices sit
// on sample lines have edge functions that are exactly 0 at many samples.
double sample_line(int i) { return (i + 0.5) / 4096.0; }

// Closed bodies at random yaw and pitch: each sample is usually covered by a
// near and a far facet.
TEST(RasterSpans, ClosedBodiesAtRandomViews) {
    struct Body {
        const char* name;
        std::vector<Facet> facets;
    };
    const Body bodies[] = {
        {"cube", test_meshes::cube()},
        {"satellite", test_meshes::satellite()},
        {"icosphere", test_meshes::icosphere(3, 1.5, 0.2, -0.3, 0.1)},
        {"shifted box", test_meshes::box(3.25, -7.5, 0.125, 3.75, -6.0, 2.0)},
    };
    unsigned seed = 11;
    for (const Body& b : bodies)
        for (const View& v : random_views(seed++, 5)) expect_same_area(b.facets, v, b.name);
}

// The mesh used by the package's examples, at a few views including the
// axis-aligned ones where many samples fall on facet edges.
TEST(RasterSpans, ExampleSphere) {
    const std::vector<Facet> sphere = test_meshes::icosphere(4);
    const View views[] = {{0.0, 0.0}, {0.0, 1.5707963267948966}, {0.3, -0.2}, {-2.5, 0.9}};
    for (const View& v : views) expect_same_area(sphere, v, "icosphere(4)");
}

// Facets of one orientation are counted first, and a row that they have
// already covered is passed over by the others. Samples on the shared edges
// of the first ones are covered only by the others and must still count;
// facets of both orientations side by side must each count.
TEST(RasterSpans, RowsAlreadyCoveredAreSkippedOnlyWhenFull) {
    // The unit square in the y-z plane, split along either diagonal; the
    // samples (i + 0.5)/4096 lie exactly on both diagonals.
    auto square = [](double x, bool main_diagonal, bool flip) {
        const Vec3 a = {x, 0, 0}, b = {x, 1, 0}, c = {x, 1, 1}, d = {x, 0, 1};
        std::vector<Facet> f;
        if (main_diagonal) f = {tri(a, b, c), tri(a, c, d)};
        else f = {tri(a, b, d), tri(b, c, d)};
        if (flip)
            for (Facet& t : f) std::swap(t.vertex2, t.vertex3);
        return f;
    };
    auto join = [](std::vector<Facet> a, const std::vector<Facet>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<Facet> facets;
    } cases[] = {
        {"same diagonal, opposite windings", join(square(0, true, false), square(1, true, true))},
        {"crossed diagonals, opposite windings",
         join(square(0, true, false), square(1, false, true))},
        {"crossed diagonals, one winding", join(square(0, true, false), square(1, false, false))},
        {"one square", square(0, false, false)},
        // Halves of the square with opposite windings, side by side.
        {"mixed windings side by side", {tri({0, 0, 0}, {0, 1, 0}, {0, 1, 1}),
                                         tri({0, 0, 0}, {0, 0, 1}, {0, 1, 1})}},
        {"cube", test_meshes::cube()},
    };
    const View views[] = {{0.0, 0.0}, {0.0, 1.5707963267948966}, {0.4, 0.3}};
    for (const auto& c : cases)
        for (const View& v : views) expect_same_area(c.facets, v, c.name);
}

// Per row the span count searches two edges and checks the third at the
// ends of their common run, searching it too when an end fails; and in a
// band it passes over facets of the second orientation whose columns are
// full in every row. Cases where the check fails or the band is not quite
// full: middle vertices on sample lines and on samples, edges along a
// sample row, all three vertices on one row, slivers with the middle vertex
// next to an edge; a back face that reaches one sample column or row past
// the front ones, and front faces that leave one diagonal of samples open.
TEST(RasterSpans, ThirdEdgeChecksAndFullBands) {
    const double s0 = sample_line(0), s1 = sample_line(1), h = 0.5 / 4096.0;
    const double m = sample_line(2047), q = sample_line(1023);
    // Two far corners fix the raster to [0, 1]^2 along +x.
    const std::vector<Facet> frame = {tri({0, 0, 0}, {0, 1e-9, 0}, {0, 0, 1e-9}),
                                      tri({0, 1, 1}, {0, 1 - 1e-9, 1}, {0, 1, 1 - 1e-9})};
    auto front_square = [](double lo, double hi, double x) {
        return std::vector<Facet>{tri({x, lo, lo}, {x, hi, lo}, {x, hi, hi}),
                                  tri({x, lo, lo}, {x, hi, hi}, {x, lo, hi})};
    };
    auto back = [](std::vector<Facet> f) {
        for (Facet& t : f) std::swap(t.vertex2, t.vertex3);
        return f;
    };
    auto join = [](std::vector<Facet> a, const std::vector<Facet>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<Facet> facets;
    } cases[] = {
        {"middle vertex on a sample row", {tri({0, 0.1, 0.2}, {0, m, 0.9}, {0, 0.8, 0.3})}},
        {"middle vertex on a sample", {tri({0, 0.1, 0.2}, {0, m, q}, {0, 0.8, 0.7})}},
        {"edge along a sample row", {tri({0, m, 0.1}, {0, m, 0.9}, {0, 0.8, 0.5})}},
        {"edge along a row, below", {tri({0, 0.2, 0.5}, {0, m, 0.1}, {0, m, 0.9})}},
        {"all vertices on one row", {tri({0, m, 0.1}, {0, m, 0.5}, {0, m, 0.9})}},
        {"sliver, middle vertex by the long edge",
         {tri({0, 0.1, 0.1}, {0, 0.5 + 1e-12, 0.5 - 1e-12}, {0, 0.9, 0.9})}},
        {"sliver across few rows", {tri({0, s0, 0.1}, {0, s1 + h, 0.9}, {0, s1, 0.5})}},
        {"fan about a sample",
         {tri({0, m, q}, {0, 0.9, 0.1}, {0, 0.9, 0.9}), tri({0, m, q}, {0, 0.9, 0.9}, {0, 0.1, 0.8}),
          tri({0, m, q}, {0, 0.1, 0.8}, {0, 0.1, 0.1}), tri({0, m, q}, {0, 0.1, 0.1}, {0, 0.9, 0.1})}},
        {"back face one column wider",
         join(front_square(0.25, 0.75, 0), back(front_square(0.25, 0.75 + 2 * h, 1)))},
        {"back face one row lower",
         join(front_square(0.25, 0.75, 0),
              back({tri({1, 0.25 - 2 * h, 0.25}, {1, 0.75, 0.25}, {1, 0.75, 0.75}),
                    tri({1, 0.25 - 2 * h, 0.25}, {1, 0.75, 0.75}, {1, 0.25 - 2 * h, 0.75})}))},
        {"front diagonal left open", join(front_square(0, 1, 0), back(front_square(0, 1, 1)))},
        {"back face inside the front one",
         join(front_square(0.2, 0.8, 0), back(front_square(0.3, 0.7, 1)))},
    };
    for (const auto& c : cases) {
        const std::vector<Facet> f = join(frame, c.facets);
        expect_same_area(f, {0.0, 0.0}, c.name);
        expect_same_area(back(f), {0.0, 0.0}, std::string(c.name) + ", other winding");
        expect_same_area(f, {0.2, -0.1}, std::string(c.name) + ", turned");
    }
    // Single triangles, where no neighbour covers a sample that a run
    // wrongly taken or left would change; vertices on the sample lattice
    // put samples exactly on edges and at vertices.
    std::mt19937 gen(9u);
    std::uniform_int_distribution<int> lattice(0, 4095);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int j = 0; j < 40; ++j) {
        Vec3 v[3];
        for (Vec3& x : v)
            x = j % 2 ? Vec3{0, sample_line(lattice(gen)), sample_line(lattice(gen))}
                      : Vec3{0, u(gen), u(gen)};
        const std::vector<Facet> f = join(frame, {tri(v[0], v[1], v[2])});
        expect_same_area(f, {0.0, 0.0}, "single triangle " + std::to_string(j));
    }
}

// Large random triangles overlapping in every way, with either winding.
TEST(RasterSpans, RandomTriangles) {
    std::mt19937 gen(20240611u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Facet> f;
    for (int j = 0; j < 60; ++j)
        f.push_back(tri({u(gen), u(gen), u(gen)}, {u(gen), u(gen), u(gen)}, {u(gen), u(gen), u(gen)}));
    for (const View& v : random_views(5, 4)) expect_same_area(f, v, "random triangles");
}

// Vertices on sample lines: edges along rows, along columns and on the
// diagonals pass exactly through samples, where an edge function is 0 and
// the sample is not inside that facet (but may be inside a neighbour).
TEST(RasterSpans, FacetsThroughRasterSamples) {
    std::vector<Facet> f;
    // Corners of the bounding square fix the raster to [0, 1]^2.
    f.push_back(tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1}));
    f.push_back(tri({0, 1, 1}, {0, 0.5, 1}, {0, 1, 0.5}));
    const int lines[] = {0, 1, 63, 64, 65, 700, 2047, 2048, 3000, 4095};
    for (int a : lines)
        for (int b : lines) {
            if (a == b) continue;
            const double p = sample_line(a), q = sample_line(b);
            // Axis-aligned right triangles and a slanted one through samples.
            f.push_back(tri({0, p, p}, {0, q, p}, {0, p, q}));
            f.push_back(tri({0, p, q}, {0, q, q}, {0, 0.5 * (p + q), p}));
        }
    expect_same_area(f, {0.0, 0.0}, "facets through samples");
    // A single facet whose edges all run through samples.
    expect_same_area({tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1})}, {0.0, 0.0}, "right triangle");
}

// A mesh large enough that the rotation, the facets' checks and the band
// lists are split into pieces of the table as well: the same count on any
// number of threads, more threads than bands included.
TEST(RasterSpans, ThreadsGiveTheSameCount) {
    const std::vector<Facet> body = test_meshes::icosphere(5, 1.0, 0.1, -0.2, 0.05);
    for (const View& v : {View{0.0, 0.0}, View{0.3, -0.2}, View{2.0, 1.1}}) {
        const double one = projected_area_at((int)body.size(), body.data(), v.yaw, v.pitch,
                                             RasterKernel::spans, 1);
        for (int threads : {2, 5, 16, 70})
            EXPECT_EQ(projected_area_at((int)body.size(), body.data(), v.yaw, v.pitch,
                                        RasterKernel::spans, threads),
                      one)
                << threads << " threads, yaw " << v.yaw;
    }
    expect_same_area(body, {0.3, -0.2}, "icosphere of 20,480 facets");
}

// Small facets whose extents end on, a hair before and a hair after sample
// lines, and thin ones on both sides of the width below which a facet's rows
// are no longer limited to its extent: a facet's rows and columns are walked
// only within two raster steps of its extent when the rounding of its edge
// functions provably cannot cover a sample beyond that.
TEST(RasterSpans, FacetsEndingAtSampleLines) {
    std::vector<Facet> f;
    f.push_back(tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1}));  // fixes the raster to [0, 1]^2
    std::mt19937 gen(31u);
    std::uniform_int_distribution<int> line(8, 4080), size(1, 9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double nudges[] = {0.0, 1e-17, -1e-17, 1e-13, -1e-13, 0.5 / 4096, 1.5 / 4096, 2.0 / 4096};
    for (double nudge : nudges)
        for (int j = 0; j < 40; ++j) {
            const double y0 = sample_line(line(gen)), z0 = sample_line(line(gen));
            const double y1 = y0 + size(gen) / 4096.0 + nudge, z1 = z0 + size(gen) / 4096.0 - nudge;
            const double t = u(gen);
            if (j % 2) f.push_back(tri({0, y0, z0}, {0, y1, z0 + t * (z1 - z0)}, {0, y0 + t * (y1 - y0), z1}));
            else f.push_back(tri({0, y1, z1}, {0, y0 - nudge, z1}, {0, y1, z0 + nudge}));
        }
    const double widths[] = {1e-6, 1e-9, 1e-11, 1e-12, 1e-13, 1e-14};
    for (double w : widths)
        for (int j = 0; j < 10; ++j) {
            const Vec3 a = {0, u(gen), u(gen)};
            const Vec3 b = {0, a.y + 0.01 * u(gen), a.z + 0.01 * u(gen)};
            const double t = u(gen);
            f.push_back(tri(a, b, {0, a.y + t * (b.y - a.y) + w, a.z + t * (b.z - a.z) - w}));
        }
    for (const View& v : {View{0.0, 0.0}, View{0.3, -0.2}})
        expect_same_area(f, v, "facets ending at sample lines");
}

// A facet of the kind counted second is passed over where every column of
// its bins is already set in every row of the band. Here the first kind
// covers the whole square but column 64, the first column of the second bin,
// and a facet wound the other way reaches into that column from its bins'
// first column on: it alone covers those samples. With the windings swapped
// the strip's facet is counted first instead.
TEST(RasterSpans, FacetsCountedSecondCoverTheFirstColumnOfTheirBins) {
    const double gap_lo = sample_line(64) - 0.25 / 4096, gap_hi = sample_line(64) + 0.25 / 4096;
    const double z0 = sample_line(64) - 0.1 / 4096, z1 = sample_line(80);
    for (bool swap : {false, true}) {
        const auto wound = [&](const Vec3& a, const Vec3& b, const Vec3& c, bool ccw) {
            return ccw != swap ? tri(a, b, c) : tri(a, c, b);
        };
        std::vector<Facet> f;
        for (const auto& z : {std::pair<double, double>{0.0, gap_lo}, {gap_hi, 1.0}}) {
            f.push_back(wound({0, 0, z.first}, {0, 1, z.first}, {0, 1, z.second}, true));
            f.push_back(wound({0, 0, z.first}, {0, 1, z.second}, {0, 0, z.second}, true));
        }
        f.push_back(wound({0, 0.2, z0}, {0, 0.3, z0}, {0, 0.25, z1}, false));
        const std::string what = swap ? "strip counted first" : "strip counted second";
        expect_same_area(f, {0.0, 0.0}, what);
        // The strip's facet adds samples of the gap: without it the area is smaller.
        const std::vector<Facet> without(f.begin(), f.end() - 1);
        EXPECT_LT(projected_area_at((int)without.size(), without.data(), 0.0, 0.0, RasterKernel::samples),
                  projected_area_at((int)f.size(), f.data(), 0.0, 0.0, RasterKernel::samples))
            << what;
    }
}

// The bins' truncation is std::trunc bit for bit, the sign of a zero
// included, around the integers and 2^52 where the conversion stops.
TEST(RasterSpans, BinTruncationIsTrunc) {
    const double two52 = 4503599627370496.0;
    const double cases[] = {0.0, -0.0, 0.3, -0.3, 1.0, -1.0, 63.999999999999993, 64.0,
                            -1e-300, 5e-324, -5e-324, 1e15 + 0.5, -1e15 - 0.5,
                            std::nextafter(two52, 0.0), -std::nextafter(two52, 0.0), two52,
                            -two52, two52 + 2.0, 1e300, -1e300, INFINITY, -INFINITY};
    for (double v : cases) {
        const double t = truncate_toward_zero(v);
        EXPECT_EQ(t, std::trunc(v)) << v;
        EXPECT_EQ(std::signbit(t), std::signbit(std::trunc(v))) << v;
    }
    EXPECT_TRUE(std::isnan(truncate_toward_zero(std::nan(""))));
}

// Small facets are tested at every sample of their window, a row of
// columns at a time as bits of the row's 64-column words: facets a few
// columns wide and about as wide as the widest such window (23 to 25
// columns), starting just before, on and just after a word's first column,
// with vertices on sample lines and off them, in either winding. Two facets
// of a single point fix the raster to [0, 1]^2 and cover nothing, so every
// covered sample is one of the small facets'.
TEST(RasterSpans, SmallFacetsAcrossTheWordsOfARow) {
    std::vector<Facet> f = {tri({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), tri({0, 1, 1}, {0, 1, 1}, {0, 1, 1})};
    const int starts[] = {0, 40, 41, 63, 64, 65, 100, 127, 2000, 4071};
    const int widths[] = {1, 2, 7, 23, 24, 25};
    int row = 3;
    for (int c : starts)
        for (int w : widths) {
            const double z0 = sample_line(c), z1 = sample_line(c + w);
            const double y0 = sample_line(row), y1 = sample_line(row + 5);
            // On sample lines, wound both ways, and off them by a fraction
            // of a step, with a slanted long edge.
            f.push_back(tri({0, y0, z0}, {0, y1, z0}, {0, y0, z1}));
            f.push_back(tri({0, y1, z1}, {0, y1, z0}, {0, y0, z1}));
            f.push_back(tri({0, y0 + 8 * 0.3 / 4096, z0 - 0.2 / 4096}, {0, y1 + 8 * 0.3 / 4096, z1},
                            {0, y1 - 0.1 / 4096 + 8 * 0.3 / 4096, z0 + 0.4 / 4096}));
            row += 12;
        }
    expect_same_area(f, {0.0, 0.0}, "small facets across words");
    const double area = projected_area_at((int)f.size(), f.data(), 0.0, 0.0, RasterKernel::samples);
    EXPECT_GT(area, 0.0);
}

// Slivers: very thin triangles, nearly and exactly collinear vertices, and
// repeated vertices, where the rounded edge functions can disagree with the
// exact geometry; both kernels must still agree.
TEST(RasterSpans, ThinSlivers) {
    std::vector<Facet> f;
    f.push_back(tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1}));  // fixes the raster to [0, 1]^2
    f.push_back(tri({0, 0.5, 0.5}, {0, 0.5, 1}, {0, 1, 0.5}));
    std::mt19937 gen(7u);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double widths[] = {1e-3, 1e-7, 1e-12, 1e-15, 1e-17, 0.0};
    for (double w : widths)
        for (int j = 0; j < 6; ++j) {
            const Vec3 a = {0, u(gen), u(gen)}, b = {0, u(gen), u(gen)};
            const double t = u(gen);
            // Third vertex a distance of about w off the segment a-b.
            const Vec3 c = {0, a.y + t * (b.y - a.y) + w, a.z + t * (b.z - a.z) - w};
            f.push_back(tri(a, b, c));
        }
    f.push_back(tri({0, 0.25, 0.25}, {0, 0.25, 0.25}, {0, 0.75, 0.5}));  // two vertices equal
    f.push_back(tri({0, 0.1, 0.9}, {0, 0.1, 0.9}, {0, 0.1, 0.9}));       // a point
    for (const View& v : {View{0.0, 0.0}, View{0.2, 0.1}, View{-1.3, -0.6}})
        expect_same_area(f, v, "slivers");
}

// Tiny bodies: at a scale of 1e-80 the edge values are near 1e-160 and their
// products fall into gradual underflow, some to 0, so the plain test loses
// samples that are geometrically inside (the area shrinks); at 1e-81 every
// product vanishes. The span count then tests the affected runs sample by
// sample. Huge bodies: edge values that overflow, for which the whole count
// is sample by sample.
TEST(RasterSpans, TinyAndHugeCoordinates) {
    const std::vector<Facet> body = test_meshes::icosphere(1, 1.0, 0.3, 0.2, -0.1);
    const auto area = [&](double s) {
        const std::vector<Facet> f = test_meshes::transformed(body, s, 0.0, 0.0, 0.0);
        return projected_area_at((int)f.size(), f.data(), 0.0, 0.0, RasterKernel::samples) / (s * s);
    };
    ASSERT_LT(area(1e-80), 0.9 * area(1.0));  // the fixture does reach underflow
    const double scales[] = {1e-78, 1e-80, 1e-81, 1e152, 1e200};
    for (double s : scales) {
        char label[32];
        std::snprintf(label, sizeof label, "scale %g", s);
        expect_same_area(test_meshes::transformed(body, s, 0.0, 0.0, 0.0), {0.0, 0.0}, label);
    }
    expect_same_area(test_meshes::transformed(body, 1e-80, 0.0, 0.0, 0.0), {0.4, -0.3},
                     "scale 1e-80, rotated");
}

// Bins that do not line up with the samples: a raster stretched beyond the
// body by the starting bounds, and bounds that make the bins of the raster
// samples uneven.
TEST(RasterSpans, OffsetAndStretchedRasters) {
    const std::vector<Facet> body = test_meshes::icosphere(2, 0.75);
    expect_same_area(test_meshes::transformed(body, 1.0, 0.0, 2.0e6, 2.0e6), {0.0, 0.0},
                     "beyond the starting bounds");
    expect_same_area(test_meshes::transformed(body, 1.0, 0.0, 0.1, 1.0 / 3.0), {0.0, 0.0},
                     "offset by a third");
    expect_same_area(test_meshes::transformed(body, 1e-5, 0.0, 12345.678, -0.001), {0.2, 0.3},
                     "small body far from the origin");
}

// Facets that are not numbers or infinite get no bins; an infinite extent
// makes the area not a number in both.
TEST(RasterSpans, NonFiniteVertices) {
    const double nan = std::nan("");
    std::vector<Facet> f = {tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1})};
    f.push_back(tri({0, 0.1, 0.1}, {0, nan, 0.9}, {0, 0.9, 0.2}));
    expect_same_area(f, {0.0, 0.0}, "NaN vertex");
    f.push_back(tri({0, 0.1, 0.1}, {0, INFINITY, 0.9}, {0, 0.9, 0.2}));
    expect_same_area(f, {0.0, 0.0}, "infinite vertex");
}

// projected_area itself is the span count at the flow's angles.
TEST(RasterSpans, ProjectedAreaUsesTheFlowAngles) {
    const std::vector<Facet> sat = test_meshes::satellite();
    const double yaw = 0.35, pitch = -0.2, U = 7500.0;
    const double Ux = U * (std::cos(yaw) * std::cos(pitch)), Uy = U * (std::sin(yaw) * std::cos(pitch)),
                 Uz = U * std::sin(pitch);
    double y, p;
    projected_area_angles(Ux, Uy, Uz, &y, &p);
    EXPECT_EQ(projected_area((int)sat.size(), sat.data(), Ux, Uy, Uz),
              projected_area_at((int)sat.size(), sat.data(), y, p, RasterKernel::samples));
}

}  // namespace
