// Checks of the test-body generators: the bodies the other tests stand on
// must be closed, outward-facing and written losslessly.
#include "test_meshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using test_meshes::Vec3;

namespace {

const double kPi = 3.14159265358979323846;

typedef std::array<double, 3> Point;

Point point(const double* v) { return {v[0], v[1], v[2]}; }

struct NamedMesh {
    const char* name;
    std::vector<Facet> facets;
    bool convex;
    Point centre;  // a point inside the body, for the convex outward check
};

std::vector<NamedMesh> all_meshes() {
    return {
        {"cube", test_meshes::cube(), true, {0.5, 0.5, 0.5}},
        {"box", test_meshes::box(-2.0, 0.25, -0.1, 3.0, 0.5, 7.0), true, {0.5, 0.375, 3.45}},
        {"icosahedron", test_meshes::icosphere(0), true, {0.0, 0.0, 0.0}},
        {"icosphere3", test_meshes::icosphere(3, 2.5, 1.0, -2.0, 0.5), true, {1.0, -2.0, 0.5}},
        {"icosphere4", test_meshes::icosphere(4), true, {0.0, 0.0, 0.0}},
        {"satellite", test_meshes::satellite(), false, {0.0, 0.0, 0.0}},
        {"shifted satellite", test_meshes::transformed(test_meshes::satellite(), 0.3, 5, 6, 7),
         false, {5.0, 6.0, 7.0}},
    };
}

// Enclosed volume by the divergence theorem, sum of v1 . (v2 x v3) / 6: it
// is positive only if the windings face outward.
double signed_volume(const std::vector<Facet>& facets) {
    double vol = 0.0;
    for (const Facet& f : facets) {
        const double* a = f.vertex1;
        const double* b = f.vertex2;
        const double* c = f.vertex3;
        vol += (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                a[2] * (b[0] * c[1] - b[1] * c[0])) /
               6.0;
    }
    return vol;
}

// Parses text written by ascii_stl back into facets, using the same field
// positions as the mesh reader and a correctly rounded decimal conversion.
std::vector<Facet> parse_stl(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    std::vector<Facet> out;
    auto fields = [](const std::string& l) {
        std::vector<std::string> f;
        std::istringstream s(l);
        std::string w;
        while (s >> w) f.push_back(w);
        return f;
    };
    auto three = [](const std::vector<std::string>& f, size_t first, double* v) {
        for (int i = 0; i < 3; ++i) v[i] = std::strtod(f.at(first + i).c_str(), nullptr);
    };
    for (;;) {
        std::string l[7];
        for (auto& x : l)
            if (!std::getline(in, x)) return out;
        if (l[0].rfind("endsolid", 0) == 0) return out;
        Facet f;
        three(fields(l[0]), 2, f.normal);
        three(fields(l[2]), 1, f.vertex1);
        three(fields(l[3]), 1, f.vertex2);
        three(fields(l[4]), 1, f.vertex3);
        f.area = test_meshes::reader_area(f);
        out.push_back(f);
    }
}

}  // namespace

TEST(TestMeshes, FacetCounts) {
    EXPECT_EQ(test_meshes::cube().size(), 12u);
    EXPECT_EQ(test_meshes::box(0, 0, 0, 2, 3, 4).size(), 12u);
    EXPECT_EQ(test_meshes::satellite().size(), 36u);
    for (int level = 0; level <= 4; ++level)
        EXPECT_EQ(test_meshes::icosphere(level).size(), 20u << (2 * level)) << level;
}

// A closed, consistently oriented surface uses every directed edge exactly
// once and its reverse exactly once; a hole or a flipped facet breaks that.
TEST(TestMeshes, EveryBodyIsClosed) {
    for (const NamedMesh& m : all_meshes()) {
        std::map<std::pair<Point, Point>, int> directed;
        for (const Facet& f : m.facets) {
            const Point v[3] = {point(f.vertex1), point(f.vertex2), point(f.vertex3)};
            for (int e = 0; e < 3; ++e) ++directed[{v[e], v[(e + 1) % 3]}];
        }
        int bad = 0;
        for (const auto& kv : directed) {
            const auto rev = directed.find({kv.first.second, kv.first.first});
            if (kv.second != 1 || rev == directed.end() || rev->second != 1) ++bad;
        }
        EXPECT_EQ(bad, 0) << m.name;
        EXPECT_EQ(directed.size(), 3 * m.facets.size()) << m.name;
    }
}

TEST(TestMeshes, NormalsAreUnitOutwardAndMatchTheWinding) {
    for (const NamedMesh& m : all_meshes()) {
        EXPECT_GT(signed_volume(m.facets), 0.0) << m.name;
        for (size_t i = 0; i < m.facets.size(); ++i) {
            const Facet& f = m.facets[i];
            const double* n = f.normal;
            EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-15)
                << m.name << " facet " << i;
            const Vec3 w = test_meshes::winding_normal(
                {f.vertex1[0], f.vertex1[1], f.vertex1[2]},
                {f.vertex2[0], f.vertex2[1], f.vertex2[2]},
                {f.vertex3[0], f.vertex3[1], f.vertex3[2]});
            EXPECT_GT(w.x * n[0] + w.y * n[1] + w.z * n[2], 1.0 - 1e-12)
                << m.name << " facet " << i;
            if (m.convex) {
                double away = 0.0;
                for (int k = 0; k < 3; ++k)
                    away += n[k] * ((f.vertex1[k] + f.vertex2[k] + f.vertex3[k]) / 3.0 -
                                    m.centre[k]);
                EXPECT_GT(away, 0.0) << m.name << " facet " << i;
            }
        }
    }
}

TEST(TestMeshes, BoxFacesAreAxisAlignedWithExactAreas) {
    const std::vector<Facet> b = test_meshes::box(-1.0, 0.0, 2.0, 1.0, 4.0, 2.5);
    const double face_area[3] = {4.0 * 0.5, 2.0 * 0.5, 2.0 * 4.0};  // x, y, z faces
    for (size_t i = 0; i < b.size(); ++i) {
        const int axis = (int)i / 4;
        const double* n = b[i].normal;
        EXPECT_EQ(std::fabs(n[axis]), 1.0) << i;
        EXPECT_EQ(std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]), 1.0) << i;
        EXPECT_EQ(b[i].area, face_area[axis] / 2.0) << i;
    }
    EXPECT_DOUBLE_EQ(signed_volume(b), 4.0);
    // Bus 0.36 plus two panels of 0.8 x 1.5 x 0.02.
    EXPECT_NEAR(signed_volume(test_meshes::satellite()), 0.408, 1e-14);
}

TEST(TestMeshes, IcosphereVerticesLieOnTheSphere) {
    const double r = 2.5, c[3] = {1.0, -2.0, 0.5};
    for (int level : {0, 2, 4}) {
        const std::vector<Facet> s = test_meshes::icosphere(level, r, c[0], c[1], c[2]);
        double worst = 0.0, total_area = 0.0;
        for (const Facet& f : s) {
            for (const double* v : {f.vertex1, f.vertex2, f.vertex3}) {
                const double dx = v[0] - c[0], dy = v[1] - c[1], dz = v[2] - c[2];
                worst = std::fmax(worst, std::fabs(std::sqrt(dx * dx + dy * dy + dz * dz) - r));
            }
            total_area += f.area;
        }
        EXPECT_LT(worst, 1e-14 * r) << level;
        // Inscribed polyhedron: area below the sphere's, approaching it.
        EXPECT_LT(total_area, 4.0 * kPi * r * r) << level;
    }
    // Closed-form area of the regular icosahedron with circumradius r:
    // edge a = r / sin(2 pi / 5), area 5 sqrt(3) a^2.
    const double a = r / std::sin(2.0 * kPi / 5.0);
    double ico_area = 0.0;
    for (const Facet& f : test_meshes::icosphere(0, r)) ico_area += f.area;
    EXPECT_NEAR(ico_area, 5.0 * std::sqrt(3.0) * a * a, 1e-12);
    // Level 4 is within 0.2 % of the sphere's area.
    double area4 = 0.0;
    for (const Facet& f : test_meshes::icosphere(4)) area4 += f.area;
    EXPECT_NEAR(area4 / (4.0 * kPi), 1.0, 2e-3);
}

TEST(TestMeshes, TransformScalesThenShiftsAndRecomputesArea) {
    // Scaling the unit sphere and shifting it reproduces the vertices and
    // areas of the sphere built with that radius and centre bit for bit; the
    // kept normals differ from the rebuilt ones by rounding only.
    const std::vector<Facet> a = test_meshes::transformed(test_meshes::icosphere(2), 2.5, 1, -2, 0.5);
    const std::vector<Facet> b = test_meshes::icosphere(2, 2.5, 1, -2, 0.5);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(std::memcmp(a[i].vertex1, b[i].vertex1, 10 * sizeof(double)), 0) << i;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[i].normal[k], b[i].normal[k], 1e-15) << i;
    }

    const std::vector<Facet> c = test_meshes::cube();
    const std::vector<Facet> t = test_meshes::transformed(c, 3.0, 10.0, 0.0, -1.0);
    for (size_t i = 0; i < c.size(); ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(t[i].normal[k], c[i].normal[k]);
        EXPECT_EQ(t[i].vertex1[0], 3.0 * c[i].vertex1[0] + 10.0);
        EXPECT_EQ(t[i].vertex3[2], 3.0 * c[i].vertex3[2] - 1.0);
        EXPECT_EQ(t[i].area, 4.5);
    }
}

TEST(TestMeshes, AsciiStlLayoutAndLosslessRoundTrip) {
    // Awkward decimals: thirds, tenths, a tiny and a negative shift.
    const std::vector<std::vector<Facet>> meshes = {
        test_meshes::cube(),
        test_meshes::transformed(test_meshes::satellite(), 1.0 / 3.0, 0.1, -1e-300, -7.25),
        test_meshes::icosphere(3, 0.7, 0.01, 0.02, 0.03),
        {},
    };
    for (const std::vector<Facet>& m : meshes) {
        const std::string text = test_meshes::ascii_stl(m);
        size_t lf = 0, longest = 0, start = 0;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') {
                ++lf;
                longest = std::max(longest, i + 1 - start);
                start = i + 1;
            }
        EXPECT_EQ(lf, 7 * m.size() + 2);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find('\t'), std::string::npos);
        EXPECT_LT(longest, 1023u);  // one read of the reader's line buffer
        EXPECT_EQ(text.rfind("solid zarn\n", 0), 0u);

        const std::vector<Facet> back = parse_stl(text);
        ASSERT_EQ(back.size(), m.size());
        if (!m.empty()) {
            EXPECT_EQ(std::memcmp(back.data(), m.data(), m.size() * sizeof(Facet)), 0);
        }
    }
    EXPECT_EQ(test_meshes::ascii_stl({}, "probe"), "solid probe\nendsolid probe\n");
}

TEST(TestMeshes, WriteAsciiStlWritesTheTextToTheFile) {
    const std::vector<Facet> m = test_meshes::icosphere(1);
    const std::string path = ::testing::TempDir() + "test_meshes_icosphere1.stl";
    test_meshes::write_ascii_stl(path, m);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, test_meshes::ascii_stl(m));
    std::remove(path.c_str());
    EXPECT_THROW(test_meshes::write_ascii_stl("/nonexistent-dir/x.stl", m), std::runtime_error);
}
