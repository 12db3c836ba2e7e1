// The certified replay of a walk (see flight_replay.h).
#include "flight_replay.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "cell_walk_inline.h"
#include "exact_order.h"
#include "flight_bvh_build.h"
#include "thread_pieces.h"

namespace zarn_flight {
namespace {

// The certified replay of a walk
//
// A hitting flight must confirm that its walk reaches a cell listing the
// facet met at t*. The walk moves a private copy of the position from exit
// face to exit face, rounding at every step; between the box of a birth and
// the body it crosses some twenty cells. The replay follows instead the
// exact straight line from the walk's start point through the uniform grid,
// stepping from one bound crossing to the next (a three-axis digital
// differential analyser), and vouches for the walk only while every step is
// one that the rounded walk cannot take differently:
//
//  1. Every bound crossing of the line is far from every other bound: at a
//     crossing of axis a at time ta, each other axis b is at least
//     M (1 + |Vb| / |Va|) (mesh units) away from both of its current cell
//     bounds, i.e. its crossing times differ from ta by more than
//     M / |Va| + M / |Vb| (plus the face step 2e-15 s, see 3).
//  2. The walk's copy never strays from the line by more than a small
//     fraction of M. Each step computes P + (t + 1e-15) V with two
//     roundings per component, each at most 2^-53 of a magnitude below
//     3.5 S (S: the scale, the largest coordinate magnitude of grid and
//     mesh; a step moves less than a cell), so after k <= 1000 steps the
//     copy lies on a line parallel to the exact one, offset by less than
//     3500 * 2^-53 * S < 4e-13 S per axis; rounding t only moves it along
//     the line. Seen in the plane of a crossing, an offset e shifts the
//     crossing point by at most e (1 + |Vb| / |Va|) along b, and the exit
//     test's own arithmetic (A - Pa, the quotient, Pb + Vb q) errs by less
//     than 8 * 2^-53 * S (1 + |Vb| / |Va|) plus 5 * 2^-53 of the distance
//     it measures. With M = 1e-9 S, far above both, every comparison of
//     the walk's exit tests has the sign it has on the exact line: the exit
//     face is the exact line's (no other face passes its test, and no face
//     lies so near an edge that the fixed face order would matter), and no
//     cell is left without an exit face.
//  3. The copy starts every cell on the right side of the face it entered
//     by: it is moved (t + 1e-15) V, so 1e-15 |Va| past the face, less
//     rounding below 10 * 2^-53 S; the replay requires |Va| >= 8 S (per
//     second), so the step always clears the rounding, and requires every
//     crossing of the line to be more than 2e-15 s from the next, so the
//     step never carries the copy past another bound.
//  4. The start (indices, far-face rules, the copy moved onto the cell's
//     bounds) is the walk's own code (walk_start); the replay requires the
//     start point to be more than the margins before every bound ahead, so
//     the walk's first tests see it inside its cell. On the bounds behind,
//     the start may lie exactly: there d = bound - P is 0 or of the wrong
//     sign and no face behind passes.
//
// When all of this holds up to a cell that lists the facet, the walk visits
// the same cells in the same order up to there, and meets the facet: the
// hit is certain. Anything else (a crossing within the margins, a velocity
// component below the least speed, a zero component, the grid left, the
// path cut at 1000 entries) decides nothing, and the walk itself runs. On
// ordinary flights the margins fail about once in ten million crossings.
constexpr double kPathMinSpeed = 8.0;    // least |V| component, times the scale
constexpr double kPathFaceStep = 2e-15;  // the walk's face step, with room

// 1: the walk reaches one of `cells` (count of them), whose indices lie in
// the index box `ibox` (lowest i, j, k, then highest); 0: not decided.
//
// The replay's own arithmetic only decides whether the margins hold. Its
// crossing times start from (bound - P0) * (1 / V) and then grow by one
// cell's width times |1 / V| per crossing; after k <= 1000 crossings they
// are within (k + 4) 2^-53 of their size plus 4 * 2^-53 S / |V| of the exact
// times at the stored bounds (the stored bounds of a uniform grid are
// within a rounding step of their uniform positions), below 3e-13 S / |V|,
// far inside the margins. It applies one margin to all axes,
// W = 2 M / (least |V| component) + the face step, which is at least the
// one each pair of axes needs; and since crossings come in order of time,
// the latest crossing before the next one is the previous one.
int replay_reaches(const FlightScene* scene, const zarn_walk::WalkStart& start,
                   const double* V, const int* cells, int count, const int* ibox) {
    if (count <= 0) return 0;
    const double* P0 = start.P;
    double t_next[3], delta[3];
    int sidx[3], lo[3], hi[3], step[3];
    const int n[3] = {scene->axis_cells[0], scene->axis_cells[1], scene->axis_cells[2]};
    const int stride[3] = {n[1] * n[2], n[2], 1};
    double least_speed = DBL_MAX, last = -DBL_MAX;
    for (int d = 0; d < 3; ++d)
        if (!(std::fabs(V[d]) >= scene->path_min_speed)) return 0;  // slow, zero or NaN
    double invs[3];
#ifdef ZARN_SSE
    // Two of the reciprocals in one packed division.
    _mm_storeu_pd(invs, _mm_div_pd(_mm_set1_pd(1.0), _mm_loadu_pd(V)));
    invs[2] = 1.0 / V[2];
#else
    for (int d = 0; d < 3; ++d) invs[d] = 1.0 / V[d];
#endif
    for (int d = 0; d < 3; ++d) {
        const double v = V[d];
        const double speed = std::fabs(v);
        least_speed = std::min(least_speed, speed);
        const double* B = scene->axis_bounds[d].data();
        const double inv = invs[d];
        const int i = start.ijk[d];
        const double ahead = v > 0.0 ? B[i + 1] : B[i];
        const double behind = v > 0.0 ? B[i] : B[i + 1];
        t_next[d] = (ahead - P0[d]) * inv;
        last = std::max(last, (behind - P0[d]) * inv);
        delta[d] = scene->axis_width[d] * std::fabs(inv);
        // Indices counted along the direction of travel, so that they only
        // grow: once past the box of the listed cells along one axis (which
        // includes leaving the grid), the path never meets them.
        if (v > 0.0) {
            sidx[d] = i, lo[d] = ibox[d], hi[d] = ibox[3 + d], step[d] = stride[d];
        } else {
            sidx[d] = -i, lo[d] = -ibox[3 + d], hi[d] = -ibox[d], step[d] = -stride[d];
        }
    }
    const double W = 2.0 * scene->path_margin / least_speed + kPathFaceStep;
    double x = t_next[0], y = t_next[1], z = t_next[2];
    // The start lies more than the margin before every bound ahead.
    if (!(min_of(x, min_of(y, z)) > W)) return 0;
    int cell = start.cell;
#ifdef ZARN_SSE
    // The same steps in SSE2 registers: the comparisons give masks that
    // select the crossed axis's increment directly, which keeps the chain
    // from one crossing to the next short.
    {
        __m128d X = _mm_set_sd(x), Y = _mm_set_sd(y), Z = _mm_set_sd(z);
        const __m128d DX = _mm_set_sd(delta[0]), DY = _mm_set_sd(delta[1]),
                      DZ = _mm_set_sd(delta[2]), WW = _mm_set_sd(W);
        __m128d LAST = _mm_set_sd(last);
        for (int entry = 0; entry < CELLPATH_LEN; ++entry) {
            if (sidx[0] > hi[0] || sidx[1] > hi[1] || sidx[2] > hi[2]) return 0;
            if (sidx[0] >= lo[0] && sidx[1] >= lo[1] && sidx[2] >= lo[2])
                for (int q = 0; q < count; ++q)
                    if (cells[q] == cell) return 1;
            const __m128d mxy = _mm_min_sd(X, Y);
            const __m128d TA = _mm_min_sd(mxy, Z);
            const __m128d SEC = _mm_max_sd(mxy, _mm_min_sd(_mm_max_sd(X, Y), Z));
            const __m128d ok = _mm_and_pd(_mm_cmpgt_sd(_mm_sub_sd(SEC, TA), WW),
                                          _mm_cmpgt_sd(_mm_sub_sd(TA, LAST), WW));
            if ((_mm_movemask_pd(ok) & 1) == 0) return 0;
            LAST = TA;
            const __m128d ex = _mm_cmpeq_sd(X, TA), ey = _mm_cmpeq_sd(Y, TA),
                          ez = _mm_cmpeq_sd(Z, TA);
            X = _mm_add_sd(X, _mm_and_pd(ex, DX));
            Y = _mm_add_sd(Y, _mm_and_pd(ey, DY));
            Z = _mm_add_sd(Z, _mm_and_pd(ez, DZ));
            const int ax = _mm_movemask_pd(ex) & 1, ay = _mm_movemask_pd(ey) & 1,
                      az = _mm_movemask_pd(ez) & 1;
            sidx[0] += ax, sidx[1] += ay, sidx[2] += az;
            cell += ax * step[0] + ay * step[1] + az * step[2];
        }
        return 0;  // cut at 1000 entries
    }
#endif
    for (int entry = 0; entry < CELLPATH_LEN; ++entry) {
        if (sidx[0] > hi[0] || sidx[1] > hi[1] || sidx[2] > hi[2]) return 0;
        if (sidx[0] >= lo[0] && sidx[1] >= lo[1] && sidx[2] >= lo[2])
            for (int q = 0; q < count; ++q)
                if (cells[q] == cell) return 1;
        // The next crossing ta and the one after it: both more than W from
        // their neighbours in time.
        const double ta = min_of(x, min_of(y, z));
        const double second = max_of(min_of(x, y), min_of(max_of(x, y), z));
        if (!(second - ta > W && ta - last > W)) return 0;
        last = ta;
        // The axis crossed is the one whose time is ta (the margins leave no
        // tie), selected without branches: the walk's turns are
        // unpredictable.
        const int ax = x == ta, ay = y == ta, az = z == ta;
        x = x + and_if(ax, delta[0]);
        y = y + and_if(ay, delta[1]);
        z = z + and_if(az, delta[2]);
        sidx[0] += ax, sidx[1] += ay, sidx[2] += az;
        cell += ax * step[0] + ay * step[1] + az * step[2];
    }
    return 0;  // cut at 1000 entries
}

}  // namespace

void set_axis_bounds(FlightScene* scene, const CellGrid* grid, const GridDims* dims,
                     double scale, const BuildRunner* runner) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    std::vector<double> bx((size_t)nx + 1), by((size_t)ny + 1), bz((size_t)nz + 1);
    const GridCell* cells = grid->cells.data();
    for (int i = 0; i < nx; ++i) {
        bx[(size_t)i] = cells[(size_t)i * ny * nz].x_lo;
        bx[(size_t)i + 1] = cells[(size_t)i * ny * nz].x_hi;
    }
    for (int j = 0; j < ny; ++j) {
        by[(size_t)j] = cells[(size_t)j * nz].y_lo;
        by[(size_t)j + 1] = cells[(size_t)j * nz].y_hi;
    }
    for (int k = 0; k < nz; ++k) {
        bz[(size_t)k] = cells[k].z_lo;
        bz[(size_t)k + 1] = cells[k].z_hi;
    }
    // Whole x slabs a piece, or facet ranges below, on the runner's threads
    // when there is much to do.
    const bool shared = runner != nullptr && runner->threads > 1 &&
                        (size_t)nx * ny * nz + scene->cell_start.size() >= (size_t)1 << 16;
    const int slabs = shared ? std::min(nx, 4 * runner->threads) : 1;
    std::vector<char> off((size_t)slabs, 0);
    auto check = [&](int p) {
        const int i0 = (int)((long long)nx * p / slabs),
                  i1 = (int)((long long)nx * (p + 1) / slabs);
        for (int i = i0; i < i1; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k) {
                    const GridCell& g = cells[((size_t)i * ny + j) * nz + k];
                    if (g.x_lo != bx[(size_t)i] || g.x_hi != bx[(size_t)i + 1] ||
                        g.y_lo != by[(size_t)j] || g.y_hi != by[(size_t)j + 1] ||
                        g.z_lo != bz[(size_t)k] || g.z_hi != bz[(size_t)k + 1]) {
                        off[(size_t)p] = 1;
                        return;
                    }
                }
    };
    run_pieces_on(runner, slabs, check);
    for (const char o : off)
        if (o) return;
    // Bounds strictly increasing: each cell has room inside.
    for (const std::vector<double>* b : {&bx, &by, &bz})
        for (size_t q = 0; q + 1 < b->size(); ++q)
            if (!((*b)[q] < (*b)[q + 1])) return;
    // Index box of the cells that list each facet.
    const size_t nf = scene->cell_start.empty() ? 0 : scene->cell_start.size() - 1;
    std::vector<int> box(6 * scene->cell_start.size(), 0);
    const int ranges = shared ? 4 * runner->threads : 1;
    auto boxes = [&](int p) {
        const size_t f0 = nf * (size_t)p / (size_t)ranges,
                     f1 = nf * (size_t)(p + 1) / (size_t)ranges;
        for (size_t f = f0; f < f1; ++f) {
            int* b = &box[6 * f];
            b[0] = b[1] = b[2] = INT_MAX;
            b[3] = b[4] = b[5] = INT_MIN;
            for (int q = scene->cell_start[f]; q < scene->cell_start[f + 1]; ++q) {
                const int c = scene->cells[(size_t)q];
                const int ijk[3] = {c / (ny * nz), (c / nz) % ny, c % nz};
                for (int d = 0; d < 3; ++d) {
                    b[d] = std::min(b[d], ijk[d]);
                    b[3 + d] = std::max(b[3 + d], ijk[d]);
                }
            }
        }
    };
    run_pieces_on(runner, ranges, boxes);
    scene->cell_box = std::move(box);
    scene->axis_bounds[0] = std::move(bx);
    scene->axis_bounds[1] = std::move(by);
    scene->axis_bounds[2] = std::move(bz);
    scene->axis_cells[0] = nx;
    scene->axis_cells[1] = ny;
    scene->axis_cells[2] = nz;
    for (int d = 0; d < 3; ++d)
        scene->axis_width[d] = (scene->axis_bounds[d].back() - scene->axis_bounds[d].front()) /
                               scene->axis_cells[d];
    scene->path_margin = kPathMargin * scale;
    scene->path_min_speed = kPathMinSpeed * scale;
}

int replay_for_facet(const FlightScene* scene, const Particle* p, const CellGrid* grid,
                     const GridDims* dims, int f) {
    if (scene->axis_cells[0] == 0) return 0;
    zarn_walk::WalkStart start;
    if (!zarn_walk::walk_start(p, grid, dims, &start)) return 0;
    const double V[3] = {p->vx, p->vy, p->vz};
    const int first = scene->cell_start[f];
    return replay_reaches(scene, start, V, scene->cells.data() + first,
                          scene->cell_start[f + 1] - first, &scene->cell_box[6 * (size_t)f]);
}

}  // namespace zarn_flight
