// The cell walk of one straight flight, as an inline template: the cells are
// handed to a visitor one by one in path order, so that the walk that fills a
// cell path and a walk that only looks for a given facet's cells (and may
// stop early) are the same arithmetic, step for step and bit for bit.
#ifndef ZARN_CELL_WALK_INLINE_H
#define ZARN_CELL_WALK_INLINE_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "constants.h"
#include "grid.h"
#include "grid_walk.h"

namespace zarn_walk {

// Half-width (mesh length unit) of the band around the grid's far faces
// within which a start index of n is taken as the last cell.
constexpr double kFarFaceTolerance = 2e-15;
// Step (in the time parameter) past an exit face, so that the moved position
// lies in the next cell rather than on the shared bound.
constexpr double kFaceStep = 1e-15;

// Cell index of a coordinate along one axis, truncated toward zero as an int
// conversion would, but without converting a value out of the int range (or
// not a number): such values become -1 or n + 1, which are outside the grid
// as the converted value would be. Exactly n is kept, for the far-face rules.
inline int axis_index(double coord, double origin, double width, int n) {
    const double q = std::trunc((coord - origin) / width);
    if (!(q >= 0.0)) return -1;  // negative, or not a number
    if (q > (double)n) return n + 1;
    return (int)q;
}

// Start index n on a far face becomes n - 1 when the coordinate lies strictly
// within the absolute band around the far face, or (because the last cell's
// stored upper bound is (1.0 x extent) + lower bound and can sit a rounding
// step below the box's own bound, and an absolute band is lost in the
// rounding of coordinates of a few tens of units) when it exceeds that stored
// bound by no more than a relative rounding allowance.
inline int far_face_index(int index, int n, double coord, double origin, double width,
                          double last_hi) {
    if (index != n) return index;
    const double face = origin + n * width;
    if (coord > face - kFarFaceTolerance && coord < face + kFarFaceTolerance) return n - 1;
    if (coord - last_hi <= kFarFaceTolerance * std::max(1.0, std::fabs(last_hi))) return n - 1;
    return index;
}

// A start position outside its start cell's stored bounds (past a far face by
// a rounding step, or below the grid's origin by less than a cell) would
// otherwise leave through the face it lies beyond; the walk starts on that
// bound instead.
inline double clamp_to_cell(double coord, double lo, double hi) {
    if (coord > hi) return hi;
    if (coord < lo) return lo;
    return coord;
}

// A hint to load array element `index` into the cache. The address is formed
// as an integer, so an index just outside the array (the cell beyond the
// grid's last) is harmless: a prefetch never faults.
template <typename T>
inline void prefetch(const T* base, int index) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                                     (uintptr_t)(intptr_t)index * sizeof(T)));
#else
    (void)base, (void)index;
#endif
}

// Exit test of one cell face: the plane A on axis a, with the crossing
// point on the other two axes b and c checked against the cell's half-open
// rectangle (lo, hi]. On success *t is (A - Pa) / Va.
inline bool exit_time(double A, double Pa, double Va, double Pb, double Vb, double lo_b,
                      double hi_b, double Pc, double Vc, double lo_c, double hi_c, double* t) {
    const double d = A - Pa;
    // The quotient can be positive only when d and Va share a strict sign;
    // otherwise it is negative, zero or not a number, and the division is
    // skipped. A zero component (t infinite or not a number) fails here too.
    if (!((d > 0.0 && Va > 0.0) || (d < 0.0 && Va < 0.0))) return false;
    const double q = d / Va;
    if (!(q > 0.0)) return false;  // underflow to 0
    const double cb = Pb + Vb * q;
    if (!(cb > lo_b && cb <= hi_b)) return false;
    const double cc = Pc + Vc * q;
    if (!(cc > lo_c && cc <= hi_c)) return false;
    *t = q;
    return true;
}

// Where a walk starts: the start cell's indices along x, y and z, its index
// in the grid, and the private copy of the position, moved onto the cell's
// bounds where it lay outside them.
struct WalkStart {
    int ijk[3];
    int cell;
    double P[3];
};

// The start of the walk of `particle`; false when its position lies in no
// cell (the path is empty).
inline bool walk_start(const Particle* particle, const CellGrid* grid, const GridDims* dims,
                       WalkStart* start) {
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    const GridCell* cells = grid->cells.data();
    if (grid->cells.empty() || nx <= 0 || ny <= 0 || nz <= 0) return false;

    // The grid is uniform: origin and widths from cell (0, 0, 0).
    const GridCell& c0 = cells[0];
    const double x0 = c0.x_lo, dx = c0.x_hi - c0.x_lo;
    const double y0 = c0.y_lo, dy = c0.y_hi - c0.y_lo;
    const double z0 = c0.z_lo, dz = c0.z_hi - c0.z_lo;

    double* P = start->P;
    P[0] = particle->x;
    P[1] = particle->y;
    P[2] = particle->z;

    // Start cell; a quotient between -1 and 0 truncates to index 0.
    int i = axis_index(P[0], x0, dx, nx);
    int jj = axis_index(P[1], y0, dy, ny);
    int k = axis_index(P[2], z0, dz, nz);
    // Stored upper bounds of the last cells along x, y and z.
    i = far_face_index(i, nx, P[0], x0, dx, cells[(nx - 1) * ny * nz].x_hi);
    jj = far_face_index(jj, ny, P[1], y0, dy, cells[(ny - 1) * nz].y_hi);
    k = far_face_index(k, nz, P[2], z0, dz, cells[nz - 1].z_hi);
    if (i < 0 || i >= nx || jj < 0 || jj >= ny || k < 0 || k >= nz) return false;

    const int cell = (i * ny + jj) * nz + k;
    const GridCell& g = cells[cell];
    P[0] = clamp_to_cell(P[0], g.x_lo, g.x_hi);
    P[1] = clamp_to_cell(P[1], g.y_lo, g.y_hi);
    P[2] = clamp_to_cell(P[2], g.z_lo, g.z_hi);
    start->ijk[0] = i;
    start->ijk[1] = jj;
    start->ijk[2] = k;
    start->cell = cell;
    return true;
}

// Walks the cells that the flight of `particle` crosses, in the order of its
// cell path. For every entry it calls visitor.enter(entry, cell); an enter
// that returns true ends the walk there. When a cell has no exit face, every
// later entry up to the cut would repeat it: visitor.stuck(next_entry, cell)
// is called once instead, and the walk ends. Returns the number of entries
// passed to enter.
template <class Visitor>
inline int walk_cells(const Particle* particle, const CellGrid* grid, const GridDims* dims,
                      Visitor& visitor) {
    WalkStart start;
    if (!walk_start(particle, grid, dims, &start)) return 0;
    const int nx = dims->nx, ny = dims->ny, nz = dims->nz;
    const GridCell* cells = grid->cells.data();
    double* P = start.P;
    const double V[3] = {particle->vx, particle->vy, particle->vz};
    int i = start.ijk[0], jj = start.ijk[1], k = start.ijk[2];
    int cell = start.cell;
    const int step_i = ny * nz, step_j = nz;

    // Index steps towards the cells ahead (0 along an axis the path does
    // not move on); used only to prefetch.
    const int sx = V[0] > 0.0 ? step_i : V[0] < 0.0 ? -step_i : 0;
    const int sy = V[1] > 0.0 ? step_j : V[1] < 0.0 ? -step_j : 0;
    const int sz = V[2] > 0.0 ? 1 : V[2] < 0.0 ? -1 : 0;

    int n = 0;
    for (;;) {
        if (visitor.enter(n++, cell)) return n;
        if (n == CELLPATH_LEN) return n;

        const GridCell& g = cells[cell];
        // The next cell is one of the three ahead along the signs of V; a
        // long walk crosses cells far apart in memory, so fetch them early.
        prefetch(cells, cell + sx);
        prefetch(cells, cell + sy);
        prefetch(cells, cell + sz);
        // The six faces in a fixed order; the first that the path crosses at
        // t > 0 with the crossing point in the face's half-open rectangle
        // (lo, hi] is the exit. At an edge or corner the earlier face wins.
        // A zero velocity component never gives an exit along its axis.
        int face = 0;
        double t = 0.0;
        if (exit_time(g.x_hi, P[0], V[0], P[1], V[1], g.y_lo, g.y_hi, P[2], V[2], g.z_lo,
                      g.z_hi, &t))
            face = 1;
        else if (exit_time(g.z_hi, P[2], V[2], P[0], V[0], g.x_lo, g.x_hi, P[1], V[1], g.y_lo,
                           g.y_hi, &t))
            face = 2;
        else if (exit_time(g.z_lo, P[2], V[2], P[0], V[0], g.x_lo, g.x_hi, P[1], V[1], g.y_lo,
                           g.y_hi, &t))
            face = 3;
        else if (exit_time(g.y_hi, P[1], V[1], P[0], V[0], g.x_lo, g.x_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 4;
        else if (exit_time(g.y_lo, P[1], V[1], P[0], V[0], g.x_lo, g.x_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 5;
        else if (exit_time(g.x_lo, P[0], V[0], P[1], V[1], g.y_lo, g.y_hi, P[2], V[2], g.z_lo,
                           g.z_hi, &t))
            face = 6;

        if (face == 0) {
            // Nothing changes from here on: every further entry is this cell.
            visitor.stuck(n, cell);
            return n;
        }

        // Just past the face, so that the next cell's tests start inside it.
        const double step = t + kFaceStep;
        P[0] = P[0] + step * V[0];
        P[1] = P[1] + step * V[1];
        P[2] = P[2] + step * V[2];
        switch (face) {
            case 1: if (++i >= nx) return n; cell += step_i; break;
            case 2: if (++k >= nz) return n; cell += 1; break;
            case 3: if (--k < 0) return n; cell -= 1; break;
            case 4: if (++jj >= ny) return n; cell += step_j; break;
            case 5: if (--jj < 0) return n; cell -= step_j; break;
            default: if (--i < 0) return n; cell -= step_i; break;
        }
    }
}

}  // namespace zarn_walk

#endif
