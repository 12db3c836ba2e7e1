// Straightforward reference versions of the flight steps, written for
// clarity rather than speed, against which the walk, the gather and the
// intercept (grid_walk) are checked bit for bit:
//  - the cell walk as the rules read (start cell from cell 0's bounds, the
//    absolute far-face band, the six faces in their fixed order), with the
//    two start mends for particles on the far faces as an option;
//  - a gather that clears the whole path before the walk and removes
//    duplicates by a linear scan of the candidates so far;
//  - an intercept that keeps per-facet parallel / inside / t scratch, reset
//    on every call, and chooses the hit in a second pass.
// Also a scene builder (mesh -> box, grid, lists) and a scripted generator.
#ifndef ZARN_GRID_WALK_ORACLES_H
#define ZARN_GRID_WALK_ORACLES_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "constants.h"
#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "randomkit.h"
#include "setup.h"
#include "freestream.h"
#include "grid_walk.h"

namespace oracle {

// ---------------------------------------------------------------------------
// Scene: a mesh with its domain box, grid and cell lists, built by the
// set-up sequence exactly as a sample builds them.
// ---------------------------------------------------------------------------
struct Scene {
    std::vector<Facet> facets;
    DomainBox box{};
    GridDims dims{};
    CellGrid grid;

    explicit Scene(std::vector<Facet> f) {
        MeshSetup setup;
        setup.num_facets = (int)f.size();
        setup.facets = std::move(f);
        complete_mesh_setup(&setup, "the test mesh", UINT64_MAX);
        facets = std::move(setup.facets);
        box = setup.box;
        dims = setup.dims;
        grid = std::move(setup.grid);
    }
    int nfacets() const { return (int)facets.size(); }
    int index(int i, int j, int k) const { return (i * dims.ny + j) * dims.nz + k; }
    const GridCell& cell(int i, int j, int k) const { return grid.cells[index(i, j, k)]; }
    std::vector<int> list(int c) const {
        return std::vector<int>(grid.list_begin(c), grid.list_end(c));
    }
};

// ---------------------------------------------------------------------------
// Cell walk
// ---------------------------------------------------------------------------

// An int conversion by truncation toward zero; values the conversion cannot
// represent give INT_MIN, as the hardware conversion does.
inline int trunc_to_int(double q) {
    if (!(q > -2147483649.0 && q < 2147483648.0)) return INT_MIN;
    return (int)q;
}

// Fills path (already all -1) for a particle at P with velocity V. With
// `mend`, a start index of n on a far face within a relative rounding
// allowance of the last cell's stored upper bound becomes n - 1, and a start
// position outside the start cell's stored bounds is moved onto them.
inline void walk(const double* P_in, const double* V, const CellGrid& grid, const GridDims& d,
                 int* path, bool mend) {
    const int nx = d.nx, ny = d.ny, nz = d.nz;
    const auto& C = grid.cells;
    const double x0 = C[0].x_lo, dx = C[0].x_hi - C[0].x_lo;
    const double y0 = C[0].y_lo, dy = C[0].y_hi - C[0].y_lo;
    const double z0 = C[0].z_lo, dz = C[0].z_hi - C[0].z_lo;
    double P[3] = {P_in[0], P_in[1], P_in[2]};

    int i = trunc_to_int((P[0] - x0) / dx);
    int j = trunc_to_int((P[1] - y0) / dy);
    int k = trunc_to_int((P[2] - z0) / dz);
    if (i == nx && P[0] > x0 + nx * dx - 2e-15 && P[0] < x0 + nx * dx + 2e-15) i = nx - 1;
    if (j == ny && P[1] > y0 + ny * dy - 2e-15 && P[1] < y0 + ny * dy + 2e-15) j = ny - 1;
    if (k == nz && P[2] > z0 + nz * dz - 2e-15 && P[2] < z0 + nz * dz + 2e-15) k = nz - 1;
    if (mend) {
        const double hx = C[(size_t)(nx - 1) * ny * nz].x_hi;
        const double hy = C[(size_t)(ny - 1) * nz].y_hi;
        const double hz = C[(size_t)(nz - 1)].z_hi;
        if (i == nx && !(P[0] - hx > 2e-15 * std::max(1.0, std::fabs(hx)))) i = nx - 1;
        if (j == ny && !(P[1] - hy > 2e-15 * std::max(1.0, std::fabs(hy)))) j = ny - 1;
        if (k == nz && !(P[2] - hz > 2e-15 * std::max(1.0, std::fabs(hz)))) k = nz - 1;
    }
    if (i < 0 || i >= nx || j < 0 || j >= ny || k < 0 || k >= nz) return;
    if (mend) {
        const GridCell& s = C[(size_t)(i * ny + j) * nz + k];
        const double lo[3] = {s.x_lo, s.y_lo, s.z_lo}, hi[3] = {s.x_hi, s.y_hi, s.z_hi};
        for (int a = 0; a < 3; ++a) {
            if (P[a] > hi[a]) P[a] = hi[a];
            if (P[a] < lo[a]) P[a] = lo[a];
        }
    }

    for (int e = 0; e < CELLPATH_LEN; ++e) {
        const int idx = (i * ny + j) * nz + k;
        path[e] = idx;
        if (e == CELLPATH_LEN - 1) break;
        const GridCell& c = C[(size_t)idx];
        const double lo[3] = {c.x_lo, c.y_lo, c.z_lo}, hi[3] = {c.x_hi, c.y_hi, c.z_hi};
        struct Face {
            int a;
            double A;
            int b, c, di, dj, dk;
        };
        const Face faces[6] = {
            {0, hi[0], 1, 2, 1, 0, 0},  {2, hi[2], 0, 1, 0, 0, 1}, {2, lo[2], 0, 1, 0, 0, -1},
            {1, hi[1], 0, 2, 0, 1, 0},  {1, lo[1], 0, 2, 0, -1, 0}, {0, lo[0], 1, 2, -1, 0, 0},
        };
        int found = -1;
        double tf = 0.0;
        for (int f = 0; f < 6; ++f) {
            const Face& F = faces[f];
            const double t = (F.A - P[F.a]) / V[F.a];
            if (!(t > 0)) continue;
            const double pb = P[F.b] + V[F.b] * t;
            const double pc = P[F.c] + V[F.c] * t;
            if (pb > lo[F.b] && pb <= hi[F.b] && pc > lo[F.c] && pc <= hi[F.c]) {
                found = f;
                tf = t;
                break;
            }
        }
        if (found >= 0) {
            for (int a = 0; a < 3; ++a) P[a] = P[a] + (tf + 1e-15) * V[a];
            i += faces[found].di;
            j += faces[found].dj;
            k += faces[found].dk;
        }
        if (i < 0 || i >= nx || j < 0 || j >= ny || k < 0 || k >= nz) break;
    }
}

// ---------------------------------------------------------------------------
// Gather
// ---------------------------------------------------------------------------
inline int gather(const CellGrid& grid, const int* path, int* candidates) {
    int count = 0;
    for (int e = 0; e < CELLPATH_LEN; ++e) {
        const int c = path[e];
        if (c < 0) break;
        for (const int* it = grid.list_begin(c); it != grid.list_end(c); ++it) {
            const int f = *it;
            if (f < 0) break;
            bool seen = false;
            for (int q = 0; q < count; ++q)
                if (candidates[q] == f) seen = true;
            if (!seen) candidates[count++] = f;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Intercept
// ---------------------------------------------------------------------------
inline double dot3(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// Returns the hit (or -1) and moves p on a hit. With `degenerate_mend`, a
// facet whose D is exactly 0 is not inside.
inline int intercept(const Facet* facets, int num_facets, Particle* p, const int* candidates,
                     int count, bool degenerate_mend = true) {
    std::vector<int> parallel((size_t)num_facets, 0), inside((size_t)num_facets, 0);
    std::vector<double> tt((size_t)num_facets, 1e6);
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};
    for (int q = 0; q < count; ++q) {
        const int f = candidates[q];
        const Facet& F = facets[f];
        const double *n = F.normal, *a = F.vertex1, *b = F.vertex2, *c = F.vertex3;
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double w[3] = {P[0] - a[0], P[1] - a[1], P[2] - a[2]};
        const double num = -dot3(n, w);
        const double den = dot3(n, V);
        if (num == 0 || den == 0) {
            parallel[f] = 1;
            continue;
        }
        tt[f] = num / den;
        if (tt[f] < 0) {
            inside[f] = 0;
            continue;
        }
        const double Q[3] = {P[0] + tt[f] * V[0], P[1] + tt[f] * V[1], P[2] + tt[f] * V[2]};
        const double wq[3] = {Q[0] - a[0], Q[1] - a[1], Q[2] - a[2]};
        const double uu = dot3(e1, e1), uv = dot3(e1, e2), vv = dot3(e2, e2);
        const double wu = dot3(wq, e1), wv = dot3(wq, e2);
        const double D = uv * uv - uu * vv;
        if (degenerate_mend && D == 0) {
            inside[f] = 0;
            continue;
        }
        const double s = (uv * wv - vv * wu) / D;
        if (s < 0 || s > 1) {
            inside[f] = 0;
            continue;
        }
        const double r = (uv * wu - uu * wv) / D;
        if (r < 0 || s + r > 1) {
            inside[f] = 0;
            continue;
        }
        inside[f] = 1;
    }
    int hit = -1;
    double best = 1e6;
    for (int q = 0; q < count; ++q) {
        const int f = candidates[q];
        if (!parallel[f] && inside[f] && tt[f] > 0 && tt[f] > 1e-15 && tt[f] < best) {
            hit = f;
            best = tt[f];
        }
    }
    if (hit != -1) {
        p->x = P[0] + best * V[0];
        p->y = P[1] + best * V[1];
        p->z = P[2] + best * V[2];
    }
    return hit;
}

// ---------------------------------------------------------------------------
// One flight, both ways
// ---------------------------------------------------------------------------
struct Flight {
    int path[CELLPATH_LEN];
    std::vector<int> candidates;
    int count = 0;
    int hit = -1;
    int written = -1;  // entries the production walk reported (-1 for the oracle)
    Particle after{};
};

inline Flight oracle_flight(const Scene& s, const Particle& p, bool mend = true) {
    Flight F;
    std::fill(F.path, F.path + CELLPATH_LEN, -1);
    const double P[3] = {p.x, p.y, p.z}, V[3] = {p.vx, p.vy, p.vz};
    walk(P, V, s.grid, s.dims, F.path, mend);
    F.candidates.assign((size_t)std::max(1, s.nfacets()), -1);
    F.count = gather(s.grid, F.path, F.candidates.data());
    F.after = p;
    F.hit = intercept(s.facets.data(), s.nfacets(), &F.after, F.candidates.data(), F.count);
    return F;
}

// The production steps as the sample driver calls them. `candidates` is the
// sample's reused storage, passed in so that leftovers of earlier gathers are
// present as they would be.
inline Flight production_flight(const Scene& s, const Particle& p, std::vector<int>& candidates) {
    Flight F;
    std::fill(F.path, F.path + CELLPATH_LEN, -1);
    Particle table[1] = {p};
    F.written = cell_walk(&table[0], &s.grid, &s.dims, F.path);
    compile_facet_list(&s.grid, F.path, candidates.data(), &F.count);
    F.candidates.assign(candidates.begin(), candidates.end());
    pf_intercept(&F.hit, s.facets.data(), table, 0, s.nfacets(), candidates.data(), F.count);
    F.after = table[0];
    return F;
}

// Nearest hit over every facet of the mesh, in index order.
inline int brute_force(const Scene& s, Particle* p) {
    std::vector<int> all((size_t)s.nfacets());
    for (int f = 0; f < s.nfacets(); ++f) all[(size_t)f] = f;
    return intercept(s.facets.data(), s.nfacets(), p, all.data(), s.nfacets());
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(const Particle& a, const Particle& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// Scripted generator: the next draws return chosen 32-bit outputs. The
// tempering of MT19937 is a bijection, so a word that tempers to a wanted
// output always exists; the generator hands out words from `position` on.
// ---------------------------------------------------------------------------
inline uint32_t undo_right(uint32_t y, int shift) {
    uint32_t x = y;
    for (int n = 0; n < 32; n += shift) x = y ^ (x >> shift);
    return x;
}
inline uint32_t undo_left(uint32_t y, int shift, uint32_t mask) {
    uint32_t x = y;
    for (int n = 0; n < 32; n += shift) x = y ^ ((x << shift) & mask);
    return x;
}
inline uint32_t untemper(uint32_t y) {
    y = undo_right(y, 18);
    y = undo_left(y, 15, 0xefc60000u);
    y = undo_left(y, 7, 0x9d2c5680u);
    return undo_right(y, 11);
}

inline rk_generator scripted(std::initializer_list<uint32_t> outputs) {
    rk_generator g;
    rk_seed(1u, &g);  // a valid state for whatever follows the script
    int pos = 0;
    for (uint32_t o : outputs) g.words[pos++] = untemper(o);
    g.position = 0;
    return g;
}

// The deviate runi gives for a 32-bit output.
inline double deviate(uint32_t out) { return (double)out / 4294967295.0; }

}  // namespace oracle

#endif
