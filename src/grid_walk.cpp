// The walk of a straight flight through the cell grid, the gather of the
// facets listed in the crossed cells and the ray-facet intercept that ends
// the flight.
//
// Every formula is evaluated in the order in which it is written (plain IEEE
// double, no contraction), because a sample must be reproducible bit for bit.
#include "grid_walk.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cell_walk_inline.h"
#include "exact_order.h"

namespace {

constexpr double kMinHitTime = ZARN_MIN_HIT_TIME;
constexpr double kMaxHitTime = ZARN_MAX_HIT_TIME;

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Cell walk and candidate facets
// ---------------------------------------------------------------------------

void cell_track(const Particle* particles, int j, const CellGrid* grid, const GridDims* dims,
                int* cell_path) {
    cell_walk(&particles[j], grid, dims, cell_path);
}

void compile_facet_list(const CellGrid* grid, const int* cell_path, int* candidates,
                        int* count) {
    gather_candidates(grid, cell_path, candidates, count, &thread_gather_scratch());
}

// ---------------------------------------------------------------------------
// Ray-facet intercept
// ---------------------------------------------------------------------------

void pf_intercept(int* hit, const Facet* facets, Particle* particles, int j, int num_facets,
                  const int* candidates, int count) {
    (void)num_facets;  // no per-facet scratch: each candidate is tested once
    *hit = -1;
    Particle* p = &particles[j];
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};

    int best = -1;
    double best_t = kMaxHitTime;
    for (int idx = 0; idx < count; ++idx) {
        const int f = candidates[idx];
        const Facet& F = facets[f];
        const double* a = F.vertex1;
        const double w[3] = {P[0] - a[0], P[1] - a[1], P[2] - a[2]};
        const double num = -dot3(F.normal, w);
        const double den = dot3(F.normal, V);
        // Start point in the plane, or a path parallel to it: never a hit.
        if (num == 0.0 || den == 0.0) continue;
        const double t = num / den;
        if (t < 0.0) continue;  // behind the particle
        // Only a nearer meeting can change the hit, and a meeting at t at or
        // below the step past the start is the facet the flight starts on.
        // Skipping the triangle test otherwise leaves the choice unchanged.
        if (!(t > 0.0 && t > kMinHitTime && t < best_t)) continue;

        const double* b = F.vertex2;
        const double* cv = F.vertex3;
        const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double e2[3] = {cv[0] - a[0], cv[1] - a[1], cv[2] - a[2]};
        const double Q[3] = {P[0] + t * V[0], P[1] + t * V[1], P[2] + t * V[2]};
        const double wq[3] = {Q[0] - a[0], Q[1] - a[1], Q[2] - a[2]};
        const double uu = dot3(e1, e1);
        const double uv = dot3(e1, e2);
        const double vv = dot3(e2, e2);
        const double wu = dot3(wq, e1);
        const double wv = dot3(wq, e2);
        const double D = uv * uv - uu * vv;
        // Coincident or collinear vertices: no area, and s and r below would
        // be infinite or not a number (which the range tests let through).
        // A vertex that is not a number, or products beyond the double
        // range, leave D not finite: no point can be inside such a facet.
        if (D == 0.0 || !std::isfinite(D)) continue;
        // Barycentric parameters along e1 and e2; the triangle is closed.
        const double s = (uv * wv - vv * wu) / D;
        if (s < 0.0 || s > 1.0) continue;
        const double r = (uv * wu - uu * wv) / D;
        if (r < 0.0 || s + r > 1.0) continue;
        // Strictly nearer: of two facets met at the same t the earlier
        // candidate stays the hit.
        best = f;
        best_t = t;
    }

    *hit = best;
    if (best != -1) {
        p->x = P[0] + best_t * V[0];
        p->y = P[1] + best_t * V[1];
        p->z = P[2] + best_t * V[2];
    }
}

}  // extern "C"

int cell_walk(const Particle* particle, const CellGrid* grid, const GridDims* dims,
              int* cell_path) {
    // Every entry the walk passes is written; a cell without an exit face
    // fills the rest of the path, up to the cut.
    struct PathWriter {
        int* path;
        bool filled;
        bool enter(int entry, int cell) {
            path[entry] = cell;
            return false;
        }
        void stuck(int next_entry, int cell) {
            std::fill(path + next_entry, path + CELLPATH_LEN, cell);
            filled = true;
        }
    } writer{cell_path, false};
    const int n = zarn_walk::walk_cells(particle, grid, dims, writer);
    return writer.filled ? CELLPATH_LEN : n;
}

void gather_candidates(const CellGrid* grid, const int* cell_path, int* candidates, int* count,
                       GatherScratch* scratch) {
    int n = 0;
    *count = 0;
    // A fresh visit mark per gather makes the duplicate test one comparison.
    // When the counter wraps to 0, old marks could equal new ones: clear them
    // (once every 2^32 gathers).
    std::vector<unsigned>& marks = scratch->facet_mark;
    unsigned mark = ++scratch->mark;
    if (mark == 0) {
        std::fill(marks.begin(), marks.end(), 0u);
        mark = scratch->mark = 1;
    }
    for (int e = 0; e < CELLPATH_LEN; ++e) {
        const int c = cell_path[e];
        if (c < 0) break;
        // A cell repeated right after itself (a walk that found no exit face)
        // adds nothing new.
        if (e > 0 && c == cell_path[e - 1]) continue;
        for (const int* it = grid->list_begin(c), *end = grid->list_end(c); it != end; ++it) {
            const int f = *it;
            if (f < 0) break;
            // The marks grow on first use to the largest facet index met;
            // new entries are 0, a mark no gather takes.
            if ((size_t)f >= marks.size()) marks.resize((size_t)f + 1, 0u);
            if (marks[(size_t)f] != mark) {
                marks[(size_t)f] = mark;
                candidates[n++] = f;
            }
        }
    }
    *count = n;
}

namespace {
thread_local GatherScratch tls_gather_scratch;
}  // namespace

GatherScratch& thread_gather_scratch() { return tls_gather_scratch; }

void size_thread_gather_scratch(int num_facets) {
    // New entries are 0, below every mark still to come.
    std::vector<unsigned>& marks = tls_gather_scratch.facet_mark;
    if (num_facets > 0 && marks.size() < (size_t)num_facets) marks.resize((size_t)num_facets, 0u);
}

void release_thread_gather_scratch() {
    // The counter is kept: marks sized again start at 0, below every mark
    // still to come (the wrap clears whatever is there).
    std::vector<unsigned>().swap(tls_gather_scratch.facet_mark);
}
