// Flights: a flight decided through the bounding-volume hierarchy and
// the walk towards the nearest facets gives the hit index, the choice among
// facets met at the same t, and the moved position of the plain walk, gather
// and intercept, bit for bit. Checked on many rays of every kind (births,
// re-emissions from hit points, rays aimed at vertices, shared edges and
// points just outside facets, grazing rays, rays stuck on a cell bound,
// non-finite and extreme velocities), on convex and concave bodies with
// re-hits and on a soup of odd facets, and along whole sample histories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flight.h"
#include "gsi.h"
#include "rand_draws.h"
#include "test_meshes.h"
#include "grid_walk_oracles.h"
#include "freestream.h"
#include "grid_walk.h"
#include "area.h"
#include "batch.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "sample.h"

namespace {

using oracle::Scene;
using test_meshes::Vec3;

// A mesh with its grid and cell lists (as a sample builds them) and the
// flights' tables built on them.
struct SceneWithFlights {
    Scene s;
    FlightScene fs;
    explicit SceneWithFlights(std::vector<Facet> facets) : s(std::move(facets)) {
        build_flight_scene(&fs, s.facets.data(), s.nfacets(), &s.grid, &s.dims);
    }
};

struct Outcome {
    int hit;
    Particle after;
};

Outcome scene_flight(const SceneWithFlights& F, FlightState* state, const Particle& p,
                    std::vector<int>& candidates) {
    Particle table[1] = {p};
    const int hit = fly_particle(&F.fs, state, F.s.facets.data(), F.s.nfacets(), table, 0,
                                 &F.s.grid, &F.s.dims, candidates.data());
    return {hit, table[0]};
}

Outcome plain_flight(const SceneWithFlights& F, const Particle& p, std::vector<int>& candidates) {
    const oracle::Flight f = oracle::production_flight(F.s, p, candidates);
    return {f.hit, f.after};
}

bool same(const Outcome& a, const Outcome& b) {
    return a.hit == b.hit && oracle::same_bits(a.after, b.after);
}

std::string describe(const Particle& p) {
    char text[256];
    std::snprintf(text, sizeof text, "P = (%.17g, %.17g, %.17g) V = (%.17g, %.17g, %.17g)", p.x,
                  p.y, p.z, p.vx, p.vy, p.vz);
    return text;
}

Particle particle(const double* P, const double* V) {
    Particle p;
    p.x = P[0], p.y = P[1], p.z = P[2], p.vx = V[0], p.vy = V[1], p.vz = V[2];
    return p;
}

// The intercept's test of one facet as its rules read: whether the path from
// P along V meets facet F inside it at a t in (1e-15, 1e6), and that t.
bool exact_test(const Facet& F, const double* P, const double* V, double* t_out) {
    const double *n = F.normal, *a = F.vertex1, *b = F.vertex2, *c = F.vertex3;
    const double w[3] = {P[0] - a[0], P[1] - a[1], P[2] - a[2]};
    const double num = -oracle::dot3(n, w);
    const double den = oracle::dot3(n, V);
    if (num == 0 || den == 0) return false;
    const double t = num / den;
    if (!(t > 0 && t > 1e-15 && t < 1e6)) return false;
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
    const double wq[3] = {Q[0] - a[0], Q[1] - a[1], Q[2] - a[2]};
    const double uu = oracle::dot3(e1, e1), uv = oracle::dot3(e1, e2), vv = oracle::dot3(e2, e2);
    const double wu = oracle::dot3(wq, e1), wv = oracle::dot3(wq, e2);
    const double D = uv * uv - uu * vv;
    if (D == 0 || !std::isfinite(D)) return false;
    const double s = (uv * wv - vv * wu) / D;
    if (s < 0 || s > 1) return false;
    const double r = (uv * wu - uu * wv) / D;
    if (r < 0 || s + r > 1) return false;
    *t_out = t;
    return true;
}

// ---------------------------------------------------------------------------
// Test bodies
// ---------------------------------------------------------------------------

// An L-shaped body, two boxes side by side: the inner corner makes re-hits,
// and the boxes' faces on the plane y = 1 overlap where they meet (facets met
// at exactly the same t).
std::vector<Facet> l_shape() {
    std::vector<Facet> out = test_meshes::box(0.0, 0.0, 0.0, 2.0, 1.0, 1.0);
    const std::vector<Facet> arm = test_meshes::box(0.0, 1.0, 0.0, 1.0, 2.0, 1.0);
    out.insert(out.end(), arm.begin(), arm.end());
    return out;
}

// A cup: a box open at the top whose normals point into the cavity, so that
// particles re-emitted from its walls fly on inside it and hit it again until
// they leave through the opening.
std::vector<Facet> cup() {
    std::vector<Facet> walls;
    for (const Facet& f : test_meshes::box(-0.5, -0.5, 0.0, 0.5, 0.5, 0.8)) {
        if (f.normal[2] > 0.5) continue;  // the top face is the opening
        Facet g = f;
        for (int d = 0; d < 3; ++d) g.normal[d] = -f.normal[d];
        walls.push_back(g);
    }
    return walls;
}

// Random triangles of all sizes and orientations, many with stored normals
// that disagree with their vertices (tilted, reversed, zero, tiny, huge),
// some degenerate, some slivers.
std::vector<Facet> soup(uint64_t seed, int count) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Facet> out;
    for (int k = 0; k < count; ++k) {
        const Vec3 c = {u(rng), u(rng), u(rng)};
        const double size = std::pow(10.0, -2.0 + 1.7 * (u(rng) + 1.0) / 2.0);
        Vec3 v[3];
        for (int q = 0; q < 3; ++q)
            v[q] = {c.x + size * u(rng), c.y + size * u(rng), c.z + size * u(rng)};
        if (k % 17 == 0)
            v[2] = {(v[0].x + v[1].x) / 2, (v[0].y + v[1].y) / 2, (v[0].z + v[1].z) / 2};
        if (k % 19 == 0) v[2] = {v[1].x + 1e-9 * size, v[1].y, v[1].z};  // a sliver
        Vec3 n = test_meshes::winding_normal(v[0], v[1], v[2]);
        switch (k % 11) {
            case 0:
                n = {u(rng), u(rng), u(rng)};
                break;  // anything
            case 1:
                n = {-n.x, -n.y, -n.z};
                break;  // reversed
            case 2:
                n = {0.0, 0.0, 0.0};
                break;  // missing
            case 3:
                n = {n.x * 1e-90, n.y * 1e-90, n.z * 1e-90};
                break;
            case 4:
                n = {n.x * 1e90, n.y * 1e90, n.z * 1e90};
                break;
            case 5:
                n = {n.x + 1e-3 * u(rng), n.y + 1e-3 * u(rng), n.z};
                break;  // 6 digits
            default:
                break;
        }
        if (k % 50 == 7) n = {n.x * 1e-120, n.y * 1e-120, n.z * 1e-120};  // beyond the bounds'
        if (k % 50 == 8) n = {n.x * 1e120, n.y * 1e120, n.z * 1e120};     // range of normals
        out.push_back(test_meshes::make_facet(n, v[0], v[1], v[2]));
    }
    return out;
}

// A facet whose stored normal lies in its own plane: the plane the
// intercept puts Q on crosses the triangle's plane, and no bound on Q is safe.
Facet normal_in_plane_facet() {
    return test_meshes::make_facet({1.0, 0.0, 0.0}, {0.1, 0.2, 0.3}, {0.5, 0.2, 0.3},
                                   {0.1, 0.6, 0.3});
}

// The surface of the cube [lo, hi]^3, each face tiled by n x n squares of
// two triangles, normals outwards.
std::vector<Facet> tiled_cube(double lo, double hi, int n) {
    std::vector<Facet> out;
    const double w = (hi - lo) / n;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int b = (axis + 1) % 3, c = (axis + 2) % 3;
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q) {
                    double v[4][3];
                    for (int k = 0; k < 4; ++k) {
                        v[k][axis] = side ? hi : lo;
                        v[k][b] = lo + (p + (k == 1 || k == 2)) * w;
                        v[k][c] = lo + (q + (k >= 2)) * w;
                    }
                    Vec3 nv = {0, 0, 0};
                    (axis == 0 ? nv.x : axis == 1 ? nv.y : nv.z) = side ? 1.0 : -1.0;
                    const Vec3 V0 = {v[0][0], v[0][1], v[0][2]}, V1 = {v[1][0], v[1][1], v[1][2]},
                               V2 = {v[2][0], v[2][1], v[2][2]}, V3 = {v[3][0], v[3][1], v[3][2]};
                    out.push_back(test_meshes::make_facet(nv, V0, V1, V2));
                    out.push_back(test_meshes::make_facet(nv, V0, V2, V3));
                }
        }
    return out;
}

struct NamedMesh {
    std::string name;
    std::vector<Facet> facets;
};

// The facet indices of a scene's bounded tests and of its facets tested on
// every flight, together.
std::vector<int> test_facets_and_always(const FlightScene& fs) {
    std::vector<int> all(fs.test_facets);
    all.insert(all.end(), fs.always_facets.begin(), fs.always_facets.end());
    return all;
}

std::vector<NamedMesh> test_bodies() {
    std::vector<NamedMesh> m;
    m.push_back({"cube", test_meshes::cube()});
    m.push_back({"icosphere(3)", test_meshes::icosphere(3)});
    // Large enough for the traversal's path for large hierarchies (pending
    // children prefetched); it and the other meshes of some hundreds of
    // facets or more get eight children a node, the small ones four.
    m.push_back({"icosphere(4)", test_meshes::icosphere(4)});
    m.push_back({"satellite", test_meshes::satellite()});
    m.push_back({"L-shape", l_shape()});
    m.push_back({"cup", cup()});
    m.push_back({"tiled cube", tiled_cube(0.25, 1.5, 4)});
    m.push_back(
        {"icosphere(2) in mm", test_meshes::transformed(test_meshes::icosphere(2), 1000, 0, 0, 0)});
    m.push_back({"satellite shifted by 1000",
                 test_meshes::transformed(test_meshes::satellite(), 1, 1000, -1000, 1000)});
    m.push_back({"soup", soup(11, 300)});
    return m;
}

// ---------------------------------------------------------------------------
// Rays
// ---------------------------------------------------------------------------

enum RayKind {
    kBirth,
    kFromHit,
    kAtVertex,
    kAtEdge,
    kAtInterior,
    kJustOutside,
    kGrazing,
    kInterior,
    kOutside,
    kOdd,
    kNumKinds
};
const char* const kKindNames[kNumKinds] = {
    "birth",   "from a hit", "at a vertex", "at an edge",  "at a facet", "just outside a facet",
    "grazing", "interior",   "outside",     "odd velocity"};

struct RayMaker {
    const Scene& s;
    std::mt19937_64 rng;
    rk_generator gen;
    FreeStream fs;
    RayMaker(const Scene& scene, uint64_t seed) : s(scene), rng(seed) {
        rk_seed((unsigned long)seed, &gen);
        std::memset(&fs, 0, sizeof fs);
    }
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int pick(int n) { return (int)(rng() % (uint64_t)n); }
    double lo(int a) const { return a == 0 ? s.box.x_lo : a == 1 ? s.box.y_lo : s.box.z_lo; }
    double hi(int a) const { return a == 0 ? s.box.x_hi : a == 1 ? s.box.y_hi : s.box.z_hi; }
    const Facet& facet() { return s.facets[(size_t)pick(s.nfacets())]; }
    void direction(double* v, double speed) {
        double n2;
        do {
            for (int a = 0; a < 3; ++a) v[a] = uni(-1, 1);
            n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (n2 > 1 || n2 < 1e-6);
        for (int a = 0; a < 3; ++a) v[a] *= speed / std::sqrt(n2);
    }
    // A start on the box's faces or inside it, and the velocity towards T
    // (the difference itself, or a multiple of it by a power of two, which
    // keeps the point at t = 1 or 2^-k exactly T up to the rounding of P).
    void aim(const double* T, double* P, double* V) {
        for (int a = 0; a < 3; ++a) P[a] = uni(lo(a), hi(a));
        if (pick(2)) {
            const int a = pick(3);
            P[a] = pick(2) ? lo(a) : hi(a);
        }
        const double scale = std::ldexp(1.0, pick(24) - 4);
        for (int a = 0; a < 3; ++a) V[a] = (T[a] - P[a]) * scale;
    }

    Particle make(RayKind kind, const Particle* last_hit) {
        double P[3], V[3], T[3];
        for (int a = 0; a < 3; ++a) P[a] = uni(lo(a), hi(a));
        direction(V, uni(10, 8000));
        switch (kind) {
            case kBirth: {
                const double fr[6] = {1, 0, 0, 0, 0, 0};
                freestream_flow(&fs, uni(0, 9000), uni(-3.2, 3.2), uni(-1.6, 1.6), fr);
                freestream_face_areas(&fs, &s.box);
                freestream_fluxes(&fs, uni(200, 2000), fr);
                Particle table[1];
                pposition(table, 0, pick(6), &gen, s.box.x_lo, s.box.y_lo, s.box.z_lo, s.box.x_hi,
                          s.box.y_hi, s.box.z_hi);
                const int face = pick(6);
                pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face,
                          table, 0, 0, &gen);
                return table[0];
            }
            case kFromHit:
                if (last_hit != nullptr) {
                    P[0] = last_hit->x, P[1] = last_hit->y, P[2] = last_hit->z;
                    if (pick(3) == 0)
                        V[0] = -last_hit->vx, V[1] = -last_hit->vy, V[2] = -last_hit->vz;
                }
                break;
            case kAtVertex: {
                const Facet& f = facet();
                const double* v = pick(3) == 0 ? f.vertex1 : pick(2) ? f.vertex2 : f.vertex3;
                aim(v, P, V);
                break;
            }
            case kAtEdge: {
                const Facet& f = facet();
                const double* e[3] = {f.vertex1, f.vertex2, f.vertex3};
                const int q = pick(3);
                const double lambda = std::ldexp((double)(1 + pick(15)), -4);
                for (int a = 0; a < 3; ++a) T[a] = e[q][a] + lambda * (e[(q + 1) % 3][a] - e[q][a]);
                aim(T, P, V);
                break;
            }
            case kAtInterior:
            case kJustOutside: {
                const Facet& f = facet();
                double x = uni(0, 1), y = uni(0, 1);
                if (x + y > 1) x = 1 - x, y = 1 - y;
                if (kind == kJustOutside) {
                    // Past an edge by a few rounding steps of the parameters.
                    const double eps = 1e-16 * std::ldexp(1.0, pick(20));
                    switch (pick(3)) {
                        case 0:
                            x = -eps;
                            break;
                        case 1:
                            y = -eps;
                            break;
                        default:
                            x = 1 - y + eps;
                            break;
                    }
                }
                for (int a = 0; a < 3; ++a)
                    T[a] = f.vertex1[a] + x * (f.vertex2[a] - f.vertex1[a]) +
                           y * (f.vertex3[a] - f.vertex1[a]);
                aim(T, P, V);
                break;
            }
            case kGrazing: {
                // Along an edge of a facet, from a point of its plane.
                const Facet& f = facet();
                const double* e[3] = {f.vertex1, f.vertex2, f.vertex3};
                const int q = pick(3);
                const double lambda = uni(-2, 0);
                for (int a = 0; a < 3; ++a) {
                    V[a] = (e[(q + 1) % 3][a] - e[q][a]) * 1000;
                    P[a] = e[q][a] + lambda * (e[(q + 1) % 3][a] - e[q][a]);
                }
                if (pick(2)) P[pick(3)] += uni(-1e-12, 1e-12);
                break;
            }
            case kInterior:
                break;
            case kOutside: {
                const int a = pick(3);
                P[a] = pick(2) ? lo(a) - uni(0, 0.5) * (hi(a) - lo(a))
                               : hi(a) + uni(0, 0.5) * (hi(a) - lo(a));
                if (pick(2)) V[a] = (P[a] > hi(a) ? -1 : 1) * std::fabs(V[a]);
                break;
            }
            case kOdd: {
                const double scale[] = {1e-300, 1e-20, 1e-9, 1e9, 1e25, 1e31, 1e300, 0.0};
                for (int a = 0; a < 3; ++a)
                    if (pick(2)) V[a] *= scale[pick(8)];
                if (pick(8) == 0) V[pick(3)] = pick(2) ? INFINITY : NAN;
                break;
            }
            default:
                break;
        }
        return particle(P, V);
    }
};

struct Tally {
    long rays = 0, hits = 0, ties = 0;
    long kinds[kNumKinds] = {0};
    FlightStats stats;
    void add(const FlightStats& s) {
        stats.plain += s.plain, stats.missed += s.missed, stats.walked += s.walked,
            stats.replayed += s.replayed, stats.fallback += s.fallback;
    }
};

// Fast and plain flights of `rays` rays of every kind; stops at the first
// difference.
void compare_flights(const SceneWithFlights& F, uint64_t seed, int rays, Tally* tally) {
    RayMaker maker(F.s, seed);
    std::vector<int> fast_storage((size_t)std::max(1, F.s.nfacets()), -1);
    std::vector<int> plain_storage((size_t)std::max(1, F.s.nfacets()), -1);
    FlightState state;
    reset_flight_state(&state);
    Particle last_hit{};
    bool have_hit = false;
    for (int n = 0; n < rays; ++n) {
        const RayKind kind = (RayKind)(n % kNumKinds);
        const Particle p = maker.make(kind, have_hit ? &last_hit : nullptr);
        const Outcome got = scene_flight(F, &state, p, fast_storage);
        const Outcome want = plain_flight(F, p, plain_storage);
        if (!same(got, want)) {
            ADD_FAILURE() << "ray " << n << " (" << kKindNames[kind] << "): hit " << got.hit
                          << " instead of " << want.hit << "\n  " << describe(p) << "\n  moved to "
                          << describe(got.after) << "\n  instead of " << describe(want.after);
            return;
        }
        tally->rays++;
        tally->kinds[kind]++;
        if (got.hit >= 0) {
            tally->hits++;
            last_hit = got.after;
            have_hit = true;
        }
    }
    tally->add(state.stats);
}

// ---------------------------------------------------------------------------
// The hierarchy's answer against every facet of the mesh
// ---------------------------------------------------------------------------

// The hierarchy itself: every facet the traversal can skip must be outside
// a box the ray misses, so every bounded facet sits in exactly one leaf,
// inside its own slot's box by at least the slab margin (1e-5 of the scale)
// and inside the boxes of all the slots above it; slots past the node width
// and the empty ones are inverted boxes that follow the used slots; and the
// depth leaves the traversal's stack room. Both node widths occur among the
// bodies.
TEST(Flight, HierarchyHoldsEveryBoundedFacetOnceInsideItsBoxes) {
    bool width_seen[9] = {false};
    for (const NamedMesh& m : test_bodies()) {
        const SceneWithFlights F(m.facets);
        ASSERT_TRUE(F.fs.enabled) << m.name;
        const FlightScene& fs = F.fs;
        const int W = fs.node_width;
        ASSERT_TRUE(W == 4 || W == 8) << m.name;
        width_seen[W] = true;
        ASSERT_FALSE(fs.tests.empty()) << m.name;
        ASSERT_EQ(fs.tests.size(), fs.test_facets.size());
        const double margin = 0.99e-5 * fs.scale;
        std::vector<int> test_seen(fs.tests.size(), 0), node_seen(fs.nodes.size(), 0);
        // (node, depth, box of the slot that leads to it)
        struct Pending {
            int node, depth;
            float lo[3], hi[3];
        };
        std::vector<Pending> stack;
        Pending root{0, 1, {-FLT_MAX, -FLT_MAX, -FLT_MAX}, {FLT_MAX, FLT_MAX, FLT_MAX}};
        stack.push_back(root);
        int deepest = 0;
        while (!stack.empty()) {
            const Pending at = stack.back();
            stack.pop_back();
            ASSERT_GE(at.node, 0);
            ASSERT_LT(at.node, (int)fs.nodes.size());
            ASSERT_EQ(node_seen[(size_t)at.node]++, 0) << m.name << ": node reached twice";
            deepest = std::max(deepest, at.depth);
            const BvhNode8& node = fs.nodes[(size_t)at.node];
            bool empty_before = false;
            for (int k = 0; k < kBvhWidth; ++k) {
                float lo[3], hi[3];
                for (int d = 0; d < 3; ++d)
                    lo[d] = node.bounds[d][0][k], hi[d] = node.bounds[d][1][k];
                const bool empty = node.child[k] == 0;
                if (k >= W || empty) {
                    ASSERT_EQ(node.child[k], 0) << m.name;
                    for (int d = 0; d < 3; ++d) {
                        EXPECT_EQ(lo[d], FLT_MAX) << m.name;
                        EXPECT_EQ(hi[d], -FLT_MAX) << m.name;
                    }
                    empty_before = true;
                    continue;
                }
                ASSERT_FALSE(empty_before) << m.name << ": a used slot after an empty one";
                for (int d = 0; d < 3; ++d) {
                    ASSERT_GE(lo[d], at.lo[d]) << m.name << ": child box outside its parent's";
                    ASSERT_LE(hi[d], at.hi[d]) << m.name << ": child box outside its parent's";
                }
                if (node.child[k] > 0) {
                    Pending next{node.child[k], at.depth + 1, {lo[0], lo[1], lo[2]},
                                 {hi[0], hi[1], hi[2]}};
                    stack.push_back(next);
                    continue;
                }
                const int code = ~node.child[k];
                const int first = code >> 3, count = (code & 7) + 1;
                for (int q = first; q < first + count; ++q) {
                    ASSERT_GE(q, 0);
                    ASSERT_LT(q, (int)fs.tests.size());
                    ASSERT_EQ(test_seen[(size_t)q]++, 0) << m.name << ": test in two leaves";
                    const int f = fs.test_facets[(size_t)q];
                    ASSERT_GE(f, 0);
                    ASSERT_LT(f, F.s.nfacets());
                    const Facet& G = F.s.facets[(size_t)f];
                    // The test's constants are the facet's own.
                    for (int d = 0; d < 3; ++d) {
                        EXPECT_TRUE(oracle::same_bits(fs.tests[(size_t)q].a[d], G.vertex1[d]));
                        EXPECT_TRUE(oracle::same_bits(fs.tests[(size_t)q].n[d], G.normal[d]));
                    }
                    for (const double* v : {G.vertex1, G.vertex2, G.vertex3})
                        for (int d = 0; d < 3; ++d) {
                            EXPECT_LE((double)lo[d], v[d] - margin) << m.name << ", facet " << f;
                            EXPECT_GE((double)hi[d], v[d] + margin) << m.name << ", facet " << f;
                        }
                }
            }
        }
        for (size_t q = 0; q < test_seen.size(); ++q)
            ASSERT_EQ(test_seen[q], 1) << m.name << ": test " << q << " in no leaf";
        for (size_t n = 0; n < node_seen.size(); ++n)
            ASSERT_EQ(node_seen[n], 1) << m.name << ": node " << n << " unreachable";
        // Every facet is bounded, always tested or never acceptable, once.
        std::vector<int> listed(test_facets_and_always(fs));
        std::sort(listed.begin(), listed.end());
        EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end()) << m.name;
        // At most width - 1 pending children per level of inner nodes.
        EXPECT_LE((W - 1) * (deepest + 1) + W, 256) << m.name;
    }
    EXPECT_TRUE(width_seen[4]);
    EXPECT_TRUE(width_seen[8]);
}

TEST(Flight, NearestFacetsAreTheExactTestsLeastTimeOverTheWholeMesh) {
    long rays = 0, found = 0, tied = 0;
    for (const NamedMesh& m : test_bodies()) {
        const SceneWithFlights F(m.facets);
        ASSERT_TRUE(F.fs.enabled) << m.name;
        RayMaker maker(F.s, 99);
        Particle last_hit{};
        bool have_hit = false;
        for (int n = 0; n < 6000; ++n) {
            const Particle p = maker.make((RayKind)(n % kNumKinds), have_hit ? &last_hit : nullptr);
            const double P[3] = {p.x, p.y, p.z}, V[3] = {p.vx, p.vy, p.vz};
            if (!ray_is_eligible(&F.fs, P, V)) continue;
            // Every facet, in index order: the least t and all facets at it.
            double best = 1e6;
            std::vector<int> want;
            for (int f = 0; f < F.s.nfacets(); ++f) {
                double t;
                if (!exact_test(F.s.facets[(size_t)f], P, V, &t) || t > best) continue;
                if (t < best) best = t, want.clear();
                want.push_back(f);
            }
            double t_best;
            int ties[64];
            bool overflow;
            const int count = nearest_facets(&F.fs, P, V, &t_best, ties, 64, &overflow);
            ASSERT_FALSE(overflow);
            std::vector<int> got(ties, ties + count);
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << m.name << ", ray " << n << ": " << describe(p);
            if (count > 0) {
                ASSERT_TRUE(oracle::same_bits(t_best, best)) << m.name << ", ray " << n;
                Particle q = p;
                q.x = P[0] + best * V[0], q.y = P[1] + best * V[1], q.z = P[2] + best * V[2];
                last_hit = q;
                have_hit = true;
            }
            ++rays;
            found += count > 0;
            tied += count > 1;
        }
    }
    std::printf("  %ld rays, %ld meet a facet, %ld of them several at the same t\n", rays, found,
                tied);
    EXPECT_GT(found, rays / 5);
    EXPECT_GT(tied, 100);
}

// ---------------------------------------------------------------------------
// Flights, both ways
// ---------------------------------------------------------------------------

TEST(Flight, FlightsMatchThePlainStepsOnRaysOfEveryKind) {
    Tally total;
    for (const NamedMesh& m : test_bodies()) {
        const SceneWithFlights F(m.facets);
        Tally t;
        compare_flights(F, 2024, 22000, &t);
        ASSERT_EQ(t.rays, 22000) << m.name;
        std::printf(
            "  %-26s grid %3d x %3d x %3d, %4zu always tested: %ld hits; %ld plain, "
            "%ld missed, %ld replayed, %ld walked, %ld fallback\n",
            m.name.c_str(), F.s.dims.nx, F.s.dims.ny, F.s.dims.nz, F.fs.always.size(), t.hits,
            t.stats.plain, t.stats.missed, t.stats.replayed, t.stats.walked, t.stats.fallback);
        total.hits += t.hits;
        total.add(t.stats);
    }
    // Every way of deciding a flight was taken, in numbers.
    EXPECT_GT(total.stats.missed, 10000);
    EXPECT_GT(total.stats.replayed, 10000);
    EXPECT_GT(total.stats.walked, 1000);
    EXPECT_GT(total.stats.plain, 1000);
    EXPECT_GT(total.stats.fallback, 10);
}

// Two triangles of a cube face share its diagonal; three or more facets meet
// at a corner. The plane test gives both triangles of a face the same t, so
// a path through the diagonal or a corner meets several facets at once and
// the hit is the one gathered first.
TEST(Flight, TiesOnSharedEdgesAndCornersTakeTheFirstCandidate) {
    const SceneWithFlights F(test_meshes::cube());
    std::vector<int> fast_storage(12, -1), plain_storage(12, -1);
    FlightState state;
    reset_flight_state(&state);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    long tied = 0;
    for (int n = 0; n < 4000; ++n) {
        // A dyadic point on a face's diagonal or a corner, seen from a random
        // dyadic start outside the cube.
        const int axis = n % 3, side = (n / 3) % 2;
        double T[3];
        const double lambda = std::ldexp((double)(rng() % 65), -6);
        T[axis] = side;
        T[(axis + 1) % 3] = lambda;
        T[(axis + 2) % 3] = (n % 5 == 0) ? 1.0 - lambda : lambda;  // either diagonal
        if (n % 7 == 0) T[(axis + 1) % 3] = T[(axis + 2) % 3] = (double)(rng() % 2);
        double P[3];
        for (int a = 0; a < 3; ++a) P[a] = std::ldexp(std::floor(u(rng) * 64) - 4, -5);
        P[axis] = side ? 1.0625 : -0.0625;
        const double V[3] = {(T[0] - P[0]) * 512, (T[1] - P[1]) * 512, (T[2] - P[2]) * 512};
        const Particle p = particle(P, V);
        double t_best;
        int ties[16];
        bool overflow;
        if (nearest_facets(&F.fs, P, V, &t_best, ties, 16, &overflow) > 1) ++tied;
        const Outcome got = scene_flight(F, &state, p, fast_storage);
        const Outcome want = plain_flight(F, p, plain_storage);
        ASSERT_TRUE(same(got, want)) << "ray " << n << ": hit " << got.hit << " instead of "
                                     << want.hit << "\n  " << describe(p);
    }
    EXPECT_GT(tied, 1000);
    EXPECT_EQ(state.stats.plain, 0);
}

// Many facets at one place: copies of one triangle (the same box and the
// same t for all of them, as many as the ties kept, and one more), a fan of
// triangles around one vertex and a stack of parallel layers a hair apart
// (boxes entered at nearly the same t). The hierarchy's children are then
// entered at equal or nearly equal entry t's, many at every level, and the
// least t is reached by many facets: every one of them must be found, and a
// flight with more than are kept takes the plain steps.
TEST(Flight, ManyFacetsAtTheSameTimeAndIdenticalBoxes) {
    const Vec3 a = {0.1, 0.2, 0.5}, b = {0.9, 0.3, 0.5}, c = {0.4, 0.8, 0.5};
    const Vec3 up = {0.0, 0.0, 1.0};
    auto copies = [&](int count) {
        return std::vector<Facet>((size_t)count, test_meshes::make_facet(up, a, b, c));
    };
    auto fan = [&](int count) {
        std::vector<Facet> out;
        for (int k = 0; k < count; ++k) {
            const double p = 2 * M_PI * k / count, q = 2 * M_PI * (k + 1) / count;
            out.push_back(test_meshes::make_facet(
                up, {0.5, 0.5, 0.5}, {0.5 + 0.4 * std::cos(p), 0.5 + 0.4 * std::sin(p), 0.5},
                {0.5 + 0.4 * std::cos(q), 0.5 + 0.4 * std::sin(q), 0.5}));
        }
        return out;
    };
    // Small facets in a plane below the pile, enough to give the hierarchy
    // eight children a node.
    auto with_beside = [&](std::vector<Facet> pile, int count) {
        for (int k = 0; k < count; ++k) {
            const double x = 0.05 * (k % 20), y = 0.05 * (k / 20);
            pile.push_back(test_meshes::make_facet(up, {x, y, 0.2}, {x + 0.02, y, 0.2},
                                                   {x, y + 0.02, 0.2}));
        }
        return pile;
    };
    std::vector<Facet> layers;
    for (int k = 0; k < 40; ++k) {
        const double z = 0.5 + 1e-9 * k;
        layers.push_back(test_meshes::make_facet(up, {a.x, a.y, z}, {b.x, b.y, z}, {c.x, c.y, z}));
    }
    struct Case {
        const char* name;
        std::vector<Facet> facets;
        Vec3 target;     // a point that many of the facets share
        bool many_ties;  // rays at it meet more than two facets at once
        bool overflow;   // ... more than the 16 that are kept
        int width;       // children a node of the hierarchy
    };
    const Case cases[] = {
        {"3 copies", copies(3), a, true, false, 4},
        {"16 copies", copies(16), {0.45, 0.4, 0.5}, true, false, 4},
        {"17 copies", copies(17), b, true, true, 4},
        {"fan of 12", fan(12), {0.5, 0.5, 0.5}, true, false, 4},
        {"fan of 24", fan(24), {0.5, 0.5, 0.5}, true, true, 4},
        {"40 layers", layers, {0.45, 0.4, 0.5}, false, false, 4},
        {"16 copies, 300 below", with_beside(copies(16), 300), {0.45, 0.4, 0.5}, true, false, 8},
        {"17 copies, 300 below", with_beside(copies(17), 300), b, true, true, 8},
        {"fan of 12, 300 below", with_beside(fan(12), 300), {0.5, 0.5, 0.5}, true, false, 8},
        {"fan of 300", fan(300), {0.5, 0.5, 0.5}, true, true, 8},
    };
    for (const Case& cs : cases) {
        // Two small facets away from the pile give the domain its depth.
        std::vector<Facet> facets = cs.facets;
        facets.push_back(test_meshes::make_facet({1, 1, 1}, {-0.5, -0.5, -0.5}, {-0.4, -0.5, -0.5},
                                                 {-0.5, -0.4, -0.5}));
        facets.push_back(test_meshes::make_facet({1, 1, 1}, {1.5, 1.5, 1.5}, {1.4, 1.5, 1.5},
                                                 {1.5, 1.4, 1.5}));
        const SceneWithFlights F(facets);
        ASSERT_TRUE(F.fs.enabled) << cs.name;
        EXPECT_EQ(F.fs.node_width, cs.width) << cs.name;
        std::vector<int> fast_storage((size_t)F.s.nfacets(), -1), plain_storage(fast_storage);
        FlightState state;
        reset_flight_state(&state);
        RayMaker maker(F.s, 404);
        long many = 0, overflowed = 0;
        for (int n = 0; n < 3000; ++n) {
            Particle p;
            if (n % 3 == 0) {
                // At the shared point, from above or below.
                double P[3], V[3];
                const double T[3] = {cs.target.x, cs.target.y, cs.target.z};
                maker.aim(T, P, V);
                p = particle(P, V);
            } else {
                p = maker.make((RayKind)(n % kNumKinds), nullptr);
            }
            const double P[3] = {p.x, p.y, p.z}, V[3] = {p.vx, p.vy, p.vz};
            if (ray_is_eligible(&F.fs, P, V)) {
                double best = 1e6;
                std::vector<int> want;
                for (int f = 0; f < F.s.nfacets(); ++f) {
                    double t;
                    if (!exact_test(F.s.facets[(size_t)f], P, V, &t) || t > best) continue;
                    if (t < best) best = t, want.clear();
                    want.push_back(f);
                }
                double t_best;
                int ties[64];
                bool overflow;
                const int count = nearest_facets(&F.fs, P, V, &t_best, ties, 64, &overflow);
                if (want.size() > 16) {
                    // More than are kept: the flight takes the plain steps.
                    ASSERT_TRUE(overflow) << cs.name << ", ray " << n << ": " << describe(p);
                    ASSERT_TRUE(oracle::same_bits(t_best, best)) << cs.name << ", ray " << n;
                    ++overflowed;
                } else {
                    ASSERT_FALSE(overflow) << cs.name << ", ray " << n;
                    std::vector<int> got(ties, ties + count);
                    std::sort(got.begin(), got.end());
                    ASSERT_EQ(got, want) << cs.name << ", ray " << n << ": " << describe(p);
                    if (count > 0) {
                        ASSERT_TRUE(oracle::same_bits(t_best, best)) << cs.name << ", ray " << n;
                    }
                }
                many += want.size() > 2;
            }
            const Outcome got = scene_flight(F, &state, p, fast_storage);
            const Outcome want = plain_flight(F, p, plain_storage);
            ASSERT_TRUE(same(got, want)) << cs.name << ", ray " << n << ": hit " << got.hit
                                         << " instead of " << want.hit << "\n  " << describe(p);
        }
        std::printf("  %-20s %ld rays meet more than two facets at once, %ld more than 16\n",
                    cs.name, many, overflowed);
        if (cs.many_ties) {
            EXPECT_GT(many, 100) << cs.name;
        }
        if (cs.overflow) {
            EXPECT_GT(overflowed, 100) << cs.name;
            EXPECT_GT(state.stats.fallback, 100) << cs.name;
        } else {
            EXPECT_EQ(overflowed, 0) << cs.name;
        }
    }
}

// A path exactly on a cell bound with no velocity across it finds no exit
// face: the walk repeats its start cell up to the 1000th entry, and only that
// cell's facets are candidates. The far side of the body is met by the
// hierarchy but never by the walk, so the flight takes the plain result.
TEST(Flight, WalkStuckOnACellBoundTakesThePlainResult) {
    // Tiles of 5/16 on [1/4, 3/2]^3 give the box [1/8, 13/8] and four cells
    // per axis, with bounds 1/8 + 3/8 m: every number here is exact.
    const SceneWithFlights F(tiled_cube(0.25, 1.5, 4));
    ASSERT_EQ(F.s.dims.nx, 4);
    ASSERT_EQ(F.s.cell(0, 2, 0).y_lo, 0.875);
    std::vector<int> fast_storage((size_t)F.s.nfacets(), -1), plain_storage(fast_storage);
    FlightState state;
    reset_flight_state(&state);
    for (int n = 0; n < 40; ++n) {
        // Inside the body, past its near face, on the bound y = 7/8.
        const double P[3] = {0.3, 0.875, 0.3 + n * 0.03};
        const double V[3] = {7000.0, 0.0, 0.0};
        const Particle p = particle(P, V);
        const oracle::Flight ref = oracle::production_flight(F.s, p, plain_storage);
        ASSERT_EQ(ref.path[CELLPATH_LEN - 1], ref.path[0]) << "the walk is not stuck";
        const Outcome got = scene_flight(F, &state, p, fast_storage);
        ASSERT_TRUE(same(got, {ref.hit, ref.after})) << describe(p);
    }
    EXPECT_EQ(state.stats.fallback, 40);
}

// Flights whose position or velocity the bounds cannot vouch for: a zero
// velocity, components that are infinite or not a number (a birth from a
// uniform deviate of exactly 0), speeds beyond 1e30 m/s, starts far outside.
TEST(Flight, IneligibleFlightsTakeThePlainSteps) {
    const SceneWithFlights F(test_meshes::satellite());
    std::vector<int> fast_storage((size_t)F.s.nfacets(), -1), plain_storage(fast_storage);
    FlightState state;
    reset_flight_state(&state);
    const double inf = INFINITY, nan = NAN;
    const double cases[][6] = {
        {F.s.box.x_lo, 0.1, 0.0, 0.0, 0.0, 0.0},   {F.s.box.x_lo, 0.1, 0.0, inf, 0.0, 0.0},
        {F.s.box.x_lo, 0.1, 0.0, 7000, -inf, 0.0}, {F.s.box.x_lo, 0.1, 0.0, nan, 1.0, 1.0},
        {F.s.box.x_lo, 0.1, 0.0, 3e30, 0.0, 0.0},  {-1e6, 0.1, 0.0, 7000, 0.0, 0.0},
        {nan, 0.1, 0.0, 7000, 0.0, 0.0},           {0.0, inf, 0.0, 0.0, -100, 0.0},
        {-0.5, 0.0, 0.0, 1.0, 0.0, 0.0},  // on the bus face, eligible, for contrast
    };
    for (const auto& c : cases) {
        const Particle p = particle(c, c + 3);
        ASSERT_TRUE(
            same(scene_flight(F, &state, p, fast_storage), plain_flight(F, p, plain_storage)))
            << describe(p);
    }
    EXPECT_EQ(state.stats.plain, 8);
}

// Facets the intercept can never accept are left out of the hierarchy;
// facets without a safe bound are tested on every flight; a mesh whose
// coordinates are out of the range of the bounds gets no flight scene. The
// flights are the plain ones in every case.
TEST(Flight, FacetsWithoutSafeBoundsAndMeshesOutOfRange) {
    std::vector<Facet> odd = test_meshes::icosphere(1);
    const Facet collinear = test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {0.5, 0, 0}, {1, 0, 0});
    const Facet no_normal =
        test_meshes::make_facet({0, 0, 0}, {0, 0, 0.1}, {1, 0, 0.1}, {0, 1, 0.1});
    Facet not_a_number =
        test_meshes::make_facet({0, 0, 1}, {0, 0, -0.1}, {1, 0, -0.1}, {0, 1, -0.1});
    not_a_number.vertex2[0] = NAN;
    odd.push_back(collinear);
    odd.push_back(no_normal);
    odd.push_back(not_a_number);
    odd.push_back(normal_in_plane_facet());
    odd.push_back(test_meshes::make_facet({0, 0, 1e-150}, {0, 0, 0.2}, {1, 0, 0.2}, {0, 1, 0.2}));
    struct Case {
        const char* name;
        std::vector<Facet> facets;
        bool enabled;
        size_t always;
    };
    const Case cases[] = {
        {"odd facets", odd, true, 2},
        {"coordinates of 1e20", test_meshes::transformed(test_meshes::icosphere(1), 1e20, 0, 0, 0),
         false, 0},
        {"coordinates of 1e-20",
         test_meshes::transformed(test_meshes::icosphere(1), 1e-20, 0, 0, 0), false, 0},
    };
    for (const Case& c : cases) {
        const SceneWithFlights F(c.facets);
        EXPECT_EQ(F.fs.enabled, c.enabled) << c.name;
        EXPECT_EQ(F.fs.always.size(), c.always) << c.name;
        if (c.enabled) {
            EXPECT_EQ(F.fs.tests.size(), c.facets.size() - 3 - c.always) << c.name;
        }
        Tally t;
        compare_flights(F, 77, 11000, &t);
        EXPECT_EQ(t.rays, 11000) << c.name;
        if (!c.enabled) {
            EXPECT_EQ(t.stats.plain, 11000) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Sample histories
// ---------------------------------------------------------------------------

// The particle loop of a sample (births, flights, re-emission by the
// interaction model) with every flight decided both ways: the histories
// stay the same as long as every flight does.
TEST(Flight, SampleHistoriesMatchFlightByFlight) {
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    struct Flow {
        int model;
        double U, yaw, pitch, Ts, Ta, p1, p2;
    };
    const Flow flows[] = {
        {0, 7500, 0.3, -0.2, 300, 1000, 0.2, 0.2},
        {1, 1500, 2.0, 0.7, 500, 900, 0.9, 0.9},
        {2, 7800, -2.8, 0.1, 350, 1200, 0.7, 1.3},
    };
    for (const NamedMesh& m : test_bodies()) {
        if (m.name == "soup") continue;  // no body: re-emission from odd normals
        const SceneWithFlights F(m.facets);
        const Scene& s = F.s;
        std::vector<int> fast_storage((size_t)s.nfacets(), -1), plain_storage(fast_storage);
        FlightState state;
        reset_flight_state(&state);
        long flights = 0, hits = 0;
        for (const Flow& w : flows) {
            FreeStream fs;
            std::memset(&fs, 0, sizeof fs);
            freestream_flow(&fs, w.U, w.yaw, w.pitch, fractions);
            freestream_face_areas(&fs, &s.box);
            freestream_fluxes(&fs, w.Ta, fractions);
            rk_generator g;
            rk_seed(31u + (unsigned)w.model, &g);
            Particle p;
            std::memset(&p, 0, sizeof p);
            int face = 0, species = 0;
            double reemitted[3];
            for (int j = 0; j < 6000; ++j) {
                entry_draw(fs.inflow_table, &g, &face, &species);
                pposition(&p, 0, face, &g, s.box.x_lo, s.box.y_lo, s.box.z_lo, s.box.x_hi,
                          s.box.y_hi, s.box.z_hi);
                pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face,
                          &p, 0, species, &g);
                for (int k = 0; k < 100000; ++k) {
                    const Outcome got = scene_flight(F, &state, p, fast_storage);
                    const Outcome want = plain_flight(F, p, plain_storage);
                    ASSERT_TRUE(same(got, want))
                        << m.name << ", model " << w.model << ", particle " << j << ", flight " << k
                        << ": hit " << got.hit << " instead of " << want.hit << "\n  "
                        << describe(p);
                    ++flights;
                    p = got.after;
                    if (got.hit < 0) break;
                    ++hits;
                    const double c_w = std::sqrt((ZARN_TWO_KB * w.Ts) / fs.species_mass[species]);
                    gsi(&p, 0, s.facets.data(), got.hit, reemitted, w.model, c_w, w.p2, w.p2, w.p1,
                        w.p2, &g);
                    p.vx = reemitted[0], p.vy = reemitted[1], p.vz = reemitted[2];
                }
            }
        }
        std::printf("  %-26s %ld flights, %ld hits; %ld missed, %ld walked, %ld fallback\n",
                    m.name.c_str(), flights, hits, state.stats.missed, state.stats.walked,
                    state.stats.fallback);
        EXPECT_GT(hits, 1000) << m.name;
    }
}

// A whole sample through testparticle against the particle loop written out
// with the plain walk, gather and intercept, on a concave body whose
// particles hit it again and again.
TEST(Flight, WholeSampleEqualsThePlainLoop) {
    // Keyed by the process id: test runs of other checkouts share the directory.
    const std::string path =
        ::testing::TempDir() + "zarn_" + std::to_string((long)getpid()) + "_flight_cup.stl";
    test_meshes::write_ascii_stl(path, cup());
    const double fractions[6] = {0.78, 0.01, 0.02, 0.14, 0.045, 0.005};
    const int model = 2;
    const double U = 7400, yaw = 0.4, pitch = -1.1, Ts = 300, Ta = 1000, p1 = 0.8, p2 = 0.6;

    rk_generator g;
    rk_seed(2027u, &g);
    const double cd =
        testparticle(path.c_str(), fractions, model, &g, U, yaw, pitch, Ts, Ta, p1, p2);

    rk_seed(2027u, &g);
    FreeStream fs;
    std::memset(&fs, 0, sizeof fs);
    freestream_flow(&fs, U, yaw, pitch, fractions);
    const std::shared_ptr<MeshSetup> setup = build_mesh_setup(path.c_str(), UINT64_MAX);
    const int n = setup->num_facets;
    const std::vector<Facet>& facets = setup->facets;
    const DomainBox box = setup->box;
    GridDims dims = setup->dims;
    const CellGrid& grid = setup->grid;
    freestream_face_areas(&fs, &box);
    const double area = projected_area(n, facets.data(), fs.bulk_velocity[0], fs.bulk_velocity[1],
                                       fs.bulk_velocity[2]);
    freestream_fluxes(&fs, Ta, fractions);
    std::vector<int> candidates((size_t)n, -1);
    int path_cells[CELLPATH_LEN];
    std::fill(path_cells, path_cells + CELLPATH_LEN, -1);
    Particle p;
    std::memset(&p, 0, sizeof p);
    int face = 0, species = 0, count = 0, hit = -1;
    double Px = 0, Py = 0, Pz = 0, reemitted[3];
    long hits = 0;
    for (int j = 0; j < ZARN_NUM_PARTICLES; ++j) {
        entry_draw(fs.inflow_table, &g, &face, &species);
        pposition(&p, 0, face, &g, box.x_lo, box.y_lo, box.z_lo, box.x_hi, box.y_hi, box.z_hi);
        pvelocity(fs.speed_ratio, fs.bulk_velocity, fs.face_sign, fs.thermal_speed, face, &p, 0,
                  species, &g);
        for (;;) {
            std::fill(path_cells, path_cells + CELLPATH_LEN, -1);
            cell_track(&p, 0, &grid, &dims, path_cells);
            compile_facet_list(&grid, path_cells, candidates.data(), &count);
            pf_intercept(&hit, facets.data(), &p, 0, n, candidates.data(), count);
            if (hit < 0) break;
            ++hits;
            const double c_w = std::sqrt((ZARN_TWO_KB * Ts) / fs.species_mass[species]);
            gsi(&p, 0, facets.data(), hit, reemitted, model, c_w, p2, p2, p1, p2, &g);
            const double weight = fs.species_mass[species] * fs.particle_weight;
            double dP = (p.vx - reemitted[0]) * weight;
            p.vx = reemitted[0];
            Px = Px + dP;
            dP = (p.vy - reemitted[1]) * weight;
            p.vy = reemitted[1];
            Py = Py + dP;
            dP = (p.vz - reemitted[2]) * weight;
            p.vz = reemitted[2];
            Pz = Pz + dP;
        }
    }
    const double want =
        compute_Cd(U, yaw, pitch, Px, Py, Pz, area, ZARN_NUMBER_DENSITY, fs.mean_mass);
    std::remove(path.c_str());
    EXPECT_GT(hits, (long)ZARN_NUM_PARTICLES / 10);
    EXPECT_TRUE(oracle::same_bits(cd, want)) << cd << " instead of " << want;
}

// A particle re-emitted from facet f: the certificate that lets it leave f
// without the hierarchy must never hide a facet the plain steps would hit.
// Rays start on the facet where the intercept put them (from a real hit
// near the facet's interior, edges and corners, down to 1e-16 of the edge),
// and leave with re-emission draws of every model at wall speeds from 1e-3
// to 5000 m/s, grazing the facet at angles down to 1e-12, or aimed anywhere
// in the box; on convex spheres, a tiled cube (coplanar neighbours), two
// spheres 0.05 apart (facets facing the other sphere) and a dimpled sphere
// (concave edges).
TEST(Flight, ReEmissionsLeavingAFacetMatchThePlainSteps) {
    std::vector<NamedMesh> meshes;
    meshes.push_back({"icosphere(3)", test_meshes::icosphere(3)});
    meshes.push_back({"icosphere(4)", test_meshes::icosphere(4)});
    meshes.push_back({"tiled cube", tiled_cube(0.25, 1.5, 8)});
    {
        std::vector<Facet> two = test_meshes::icosphere(3);
        const std::vector<Facet> b = test_meshes::icosphere(3, 1.0, 2.05, 0.3, 0.0);
        two.insert(two.end(), b.begin(), b.end());
        meshes.push_back({"two spheres 0.05 apart", two});
    }
    meshes.push_back({"dimpled sphere", test_meshes::dimpled_sphere(3)});
    long total_left = 0, total = 0;
    for (const NamedMesh& m : meshes) {
        const SceneWithFlights F(m.facets);
        ASSERT_FALSE(F.fs.exit_floor.empty()) << m.name << ": no certificates";
        std::vector<int> fast_storage((size_t)F.s.nfacets(), -1), plain_storage(fast_storage);
        FlightState state;
        reset_flight_state(&state);
        std::mt19937_64 rng(31);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        rk_generator gen;
        rk_seed(17, &gen);
        long hits = 0;
        for (int n = 0; n < 12000; ++n) {
            const Facet& f = F.s.facets[(size_t)(rng() % (uint64_t)F.s.nfacets())];
            double x = u(rng), y = u(rng);
            if (x + y > 1) x = 1 - x, y = 1 - y;
            switch (n % 4) {
                case 1: x = std::pow(10.0, -2.0 - 14.0 * u(rng)); break;               // near an edge
                case 2: x = std::pow(10.0, -2.0 - 14.0 * u(rng)), y = 1e-3 * u(rng); break;  // a corner
                case 3: y = 1.0 - x - std::pow(10.0, -2.0 - 14.0 * u(rng)); break;    // the third edge
                default: break;
            }
            double T[3], S[3], V[3];
            const double nl = std::sqrt(f.normal[0] * f.normal[0] + f.normal[1] * f.normal[1] +
                                        f.normal[2] * f.normal[2]);
            for (int d = 0; d < 3; ++d) {
                T[d] = f.vertex1[d] + x * (f.vertex2[d] - f.vertex1[d]) +
                       y * (f.vertex3[d] - f.vertex1[d]);
                S[d] = T[d] + 0.3 * f.normal[d] / nl + 0.05 * (u(rng) - 0.5);
                V[d] = (T[d] - S[d]) * 20000.0;
            }
            const Particle birth = particle(S, V);
            const Outcome first = scene_flight(F, &state, birth, fast_storage);
            ASSERT_TRUE(same(first, plain_flight(F, birth, plain_storage))) << m.name;
            if (first.hit < 0) continue;
            Particle q = first.after;
            const int h = first.hit;
            const Facet& g = F.s.facets[(size_t)h];
            const double gl = std::sqrt(g.normal[0] * g.normal[0] + g.normal[1] * g.normal[1] +
                                        g.normal[2] * g.normal[2]);
            double out[3];
            const int kind = (int)(rng() % 3);
            if (kind == 0) {
                const double speeds[] = {1e-3, 1.0, 300.0, 1000.0, 5000.0};
                const int model = (int)(rng() % 3);
                gsi(&q, 0, F.s.facets.data(), h, out, model, speeds[rng() % 5], 0.0, 0.9, 0.9,
                    0.9, &gen);
            } else if (kind == 1) {
                // Grazing: along an edge of the facet, just off its plane.
                const double eps[] = {1e-12, 1e-8, 1e-4, 1e-2};
                const double e = eps[rng() % 4];
                const double* a = g.vertex1;
                const double* b = (rng() % 2) ? g.vertex2 : g.vertex3;
                for (int d = 0; d < 3; ++d)
                    out[d] = ((b[d] - a[d]) * (rng() % 2 ? 1.0 : -1.0) + e * g.normal[d] / gl) *
                             3000.0;
            } else {
                for (int d = 0; d < 3; ++d) {
                    const double lo = d == 0 ? F.s.box.x_lo : d == 1 ? F.s.box.y_lo : F.s.box.z_lo;
                    const double hi = d == 0 ? F.s.box.x_hi : d == 1 ? F.s.box.y_hi : F.s.box.z_hi;
                    out[d] = (lo + (hi - lo) * u(rng) - (&q.x)[d]) * 2000.0;
                }
            }
            q.vx = out[0], q.vy = out[1], q.vz = out[2];
            Particle table[1] = {q};
            const int got = fly_particle_from(&F.fs, &state, F.s.facets.data(), F.s.nfacets(),
                                              table, 0, &F.s.grid, &F.s.dims, fast_storage.data(),
                                              h);
            const Outcome want = plain_flight(F, q, plain_storage);
            ASSERT_TRUE(same({got, table[0]}, want))
                << m.name << ", ray " << n << " leaving facet " << h << ": hit " << got
                << " instead of " << want.hit << "\n  " << describe(q);
            ++hits;
        }
        std::printf("  %-24s %ld re-emissions, %ld left by the certificate\n", m.name.c_str(),
                    hits, state.stats.left);
        total += hits;
        total_left += state.stats.left;
    }
    // Most of these rays are made to defeat the certificate (near edges,
    // grazing, aimed into the body); it must still have decided thousands.
    EXPECT_GT(total_left, 3000) << "of " << total;
}

}  // namespace
