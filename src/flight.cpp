// The flights (see flight.h): the scene's build and the dispatch of one
// flight between the exit certificates, the hierarchy with the walk or its
// certified replay, and the plain steps.
#include "flight.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "cell_walk_inline.h"
#include "flight_bounds.h"
#include "flight_bvh_build.h"
#include "flight_bvh_traverse.h"
#include "flight_exit.h"
#include "flight_replay.h"
#include "memory_budget.h"
#include "thread_pieces.h"

using namespace zarn_flight;

namespace {

// ---------------------------------------------------------------------------
// The walk towards the facets at t*
// ---------------------------------------------------------------------------

// Stops at the first cell of the path that lists the facet met at t*.
struct FacetFinder {
    const int* cells;  // the cells that list it
    int count;
    bool found;

    bool enter(int /*entry*/, int cell) {
        for (int q = 0; q < count; ++q)
            if (cells[q] == cell) return found = true;
        return false;
    }
    // A cell without an exit face repeats itself to the cut: nothing new.
    void stuck(int, int) {}
};

// With several facets met at t*: stops at the first cell of the path that
// lists one of them and picks, of those, the first in the cell's list: the
// facet that comes first in candidate order (candidates are gathered cell by
// cell, in list order).
struct TieFinder {
    const FlightScene* scene;
    const CellGrid* grid;
    const int* ties;
    int count;
    int found;

    bool lists(int f, int cell) const {
        const int* c = scene->cells.data();
        for (int q = scene->cell_start[f], e = scene->cell_start[f + 1]; q < e; ++q)
            if (c[q] == cell) return true;
        return false;
    }

    bool enter(int /*entry*/, int cell) {
        bool any = false;
        for (int q = 0; q < count && !any; ++q) any = lists(ties[q], cell);
        if (!any) return false;
        for (const int *it = grid->list_begin(cell), *end = grid->list_end(cell); it != end;
             ++it) {
            const int f = *it;
            if (f < 0) break;
            for (int q = 0; q < count; ++q)
                if (ties[q] == f) {
                    found = f;
                    return true;
                }
        }
        return false;
    }
    void stuck(int, int) {}
};

int plain_flight(FlightState* state, const Facet* facets, int num_facets, Particle* particles,
                 int j, const CellGrid* grid, const GridDims* dims, int* candidates) {
    // The path must read -1 past what this walk writes; only the entries of
    // the previous walk can hold anything else.
    for (int k = 0; k < state->path_written; k++) state->cell_path[k] = -1;
    state->path_written = cell_walk(&particles[j], grid, dims, state->cell_path);
    int count = 0;
    compile_facet_list(grid, state->cell_path, candidates, &count);
    int hit = -1;
    pf_intercept(&hit, facets, particles, j, num_facets, candidates, count);
    return hit;
}

// Facets from which their classification (and the cells of each facet) are
// shared out over the build's threads.
constexpr int kParallelClassify = 16384;

// The scene's cells of each facet (cell_start, cells), from the cells'
// lists: ascending cell order, each cell once (a list can repeat a facet).
// With a runner of several threads the facets are shared out in ranges,
// each piece passing over all lists for its own facets only (the same
// tables).
void list_cells_of_facets(FlightScene* scene, const CellGrid* grid, int num_facets,
                          const BuildRunner* runner) {
    const int ncells = grid->ncells();
    const int* lf = grid->list_facets.data();
    const int pieces =
        runner != nullptr && runner->threads > 1 && num_facets >= kParallelClassify
            ? runner->threads
            : 1;
    scene->cell_start.assign((size_t)num_facets + 1, 0);
    std::vector<int> last_cell((size_t)num_facets, -1);
    std::vector<int> next;
    // pass 0: the count of each facet's cells; pass 1: the cells.
    for (int pass = 0; pass < 2; ++pass) {
        auto body = [&](int k) {
            const int lo = (int)((long long)num_facets * k / pieces);
            const int hi = (int)((long long)num_facets * (k + 1) / pieces);
            for (int c = 0; c < ncells; ++c)
                for (int q = grid->list_start[c]; q < grid->list_start[c + 1]; ++q) {
                    const int f = lf[q];
                    if (f < lo || f >= hi || last_cell[(size_t)f] == c) continue;
                    last_cell[(size_t)f] = c;
                    if (pass == 0)
                        ++scene->cell_start[(size_t)f + 1];
                    else
                        scene->cells[(size_t)next[(size_t)f]++] = c;
                }
        };
        run_pieces_on(runner, pieces, body);
        if (pass == 1) break;
        for (int f = 0; f < num_facets; ++f)
            scene->cell_start[(size_t)f + 1] += scene->cell_start[(size_t)f];
        scene->cells.assign((size_t)scene->cell_start[(size_t)num_facets], 0);
        next.assign(scene->cell_start.begin(), scene->cell_start.end() - 1);
        std::fill(last_cell.begin(), last_cell.end(), -1);
    }
}

// Facets from which the hierarchy's build computes each leaf's test again
// rather than copying it from a table of all the tests: the copy is a
// little quicker, but on large meshes its memory (128 bytes a facet, 168 MB
// at 1.3 million) counts more.
constexpr int kRecomputeTestsFrom = 1 << 18;

// Sorts facets [begin, end) into the scene's facets tested on every flight
// and the items of the hierarchy (appended, each with its rank among the
// bounded facets so far); false when more facets than kMaxAlways have no
// safe bound.
bool classify_facets(const Facet* facets, int begin, int end, double scale, FlightScene* scene,
                     ItemList* items, std::vector<FacetTest>* bounded) {
    for (int f = begin; f < end; ++f) {
        FacetTest T;
        Item it;
        switch (classify_facet(facets[f], scale, &T, it.lo, it.hi)) {
            case FacetKind::kNever: break;
            case FacetKind::kAlways:
                if ((int)scene->always.size() == kMaxAlways) return false;
                scene->always.push_back(T);
                scene->always_facets.push_back(f);
                break;
            case FacetKind::kBounded:
                for (int d = 0; d < 3; ++d) it.centre[d] = 0.5 * it.lo[d] + 0.5 * it.hi[d];
                it.test = (int)items->size();
                it.facet = f;
                items->push_back(it);
                if (bounded != nullptr) bounded->push_back(T);
                break;
        }
    }
    return true;
}

// The same on the runner's threads, without the tests: each facet
// classified into its own slot, then the slots gathered in facet order (the
// same lists).
bool classify_on_threads(const Facet* facets, int n, double scale, const BuildRunner* runner,
                         FlightScene* scene, ItemList* items) {
    items->resize((size_t)n);
    std::vector<unsigned char> kind((size_t)n);
    struct Work {
        const Facet* facets;
        double scale;
        Item* items;
        unsigned char* kind;
        int n, pieces;
    } work{facets, scale, items->data(), kind.data(), n, 4 * runner->threads};
    auto body = [](void* data, int k) {
        const Work* w = static_cast<const Work*>(data);
        const int b = (int)((long long)w->n * k / w->pieces);
        const int e = (int)((long long)w->n * (k + 1) / w->pieces);
        for (int f = b; f < e; ++f) {
            FacetTest T;
            Item& it = w->items[f];
            const FacetKind c = classify_facet(w->facets[f], w->scale, &T, it.lo, it.hi);
            w->kind[f] = (unsigned char)c;
            if (c == FacetKind::kBounded)
                for (int d = 0; d < 3; ++d) it.centre[d] = 0.5 * it.lo[d] + 0.5 * it.hi[d];
        }
    };
    runner->run(runner->ctx, work.pieces, body, &work);
    // Facets up to the first that is not bounded keep their slots (test
    // and facet are their index): those are numbered on the threads, the
    // rest gathered after them in facet order.
    int kept = 0;
    while (kept < n && (FacetKind)kind[(size_t)kept] == FacetKind::kBounded) ++kept;
    {
        struct Number {
            Item* items;
            int n, pieces;
        } number{items->data(), kept, 4 * runner->threads};
        auto name = [](void* data, int k) {
            const Number* w = static_cast<const Number*>(data);
            const int b = (int)((long long)w->n * k / w->pieces);
            const int e = (int)((long long)w->n * (k + 1) / w->pieces);
            for (int f = b; f < e; ++f) w->items[f].test = w->items[f].facet = f;
        };
        runner->run(runner->ctx, number.pieces, name, &number);
    }
    for (int f = kept; f < n; ++f) {
        const FacetKind c = (FacetKind)kind[(size_t)f];
        if (c == FacetKind::kBounded) {
            Item it = (*items)[(size_t)f];
            it.test = kept;
            it.facet = f;
            (*items)[(size_t)kept++] = it;
        } else if (c == FacetKind::kAlways) {
            if ((int)scene->always.size() == kMaxAlways) return false;
            FacetTest T;
            double lo[3], hi[3];
            classify_facet(facets[f], scale, &T, lo, hi);
            scene->always.push_back(T);
            scene->always_facets.push_back(f);
        }
    }
    items->resize((size_t)kept);
    return true;
}

}  // namespace

void build_flight_scene(FlightScene* scene, const Facet* facets, int num_facets,
                        const CellGrid* grid, const GridDims* dims, bool exit_certificates,
                        const BuildRunner* runner) {
    *scene = FlightScene();
    const int ncells = grid->ncells();
    if (num_facets <= 0 || ncells <= 0 || dims->nx <= 0 || dims->ny <= 0 || dims->nz <= 0 ||
        (size_t)ncells != (size_t)dims->nx * dims->ny * dims->nz ||
        grid->list_start.size() != (size_t)ncells + 1)
        return;
    // Leaf codes hold 8 x the first test index in an int.
    if (num_facets > (1 << 27)) return;

    // What the tables take, checked against what this sample may still use
    // beside its set-up; without room the flights take the plain steps.
    const double need =
        (double)num_facets * (sizeof(FacetTest) * 2 + sizeof(Item) + sizeof(BvhNode8) / 2 +
                              2 * sizeof(int) +
                              2 * sizeof(int)) +
        (double)grid->list_facets.size() * 2 * sizeof(int);
    const double budget = (double)zarn_memory::current_sample_budget_bytes();
    if (need + zarn_memory::setup_bytes(num_facets, ncells) > budget) return;

    // Scale: the largest finite coordinate magnitude of the grid and the mesh.
    const GridCell& first = grid->cells.front();
    const GridCell& last = grid->cells.back();
    const double box[6] = {first.x_lo, first.y_lo, first.z_lo, last.x_hi, last.y_hi, last.z_hi};
    double scale = 0.0;
    for (double v : box) {
        if (!std::isfinite(v)) return;
        scale = std::max(scale, std::fabs(v));
    }
    {
        // The largest magnitude of the vertices' finite coordinates, in
        // ranges of facets on the runner's threads (a maximum of magnitudes
        // is the same in any grouping).
        const int pieces =
            runner != nullptr && runner->threads > 1 && num_facets >= kParallelClassify
                ? 4 * runner->threads
                : 1;
        std::vector<double> largest((size_t)pieces, 0.0);
        auto body = [&](int k) {
            const int b = (int)((long long)num_facets * k / pieces);
            const int e = (int)((long long)num_facets * (k + 1) / pieces);
            double m = 0.0;
            for (int f = b; f < e; ++f) {
                const double* v[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
                for (int q = 0; q < 3; ++q)
                    for (int d = 0; d < 3; ++d)
                        if (std::isfinite(v[q][d])) m = std::max(m, std::fabs(v[q][d]));
            }
            largest[(size_t)k] = m;
        };
        run_pieces_on(runner, pieces, body);
        for (double m : largest) scale = std::max(scale, m);
    }
    if (!(scale >= kMinScale && scale <= kMaxScale)) return;

    try {
        ItemList items;
        std::vector<FacetTest> bounded;
        const bool threaded =
            runner != nullptr && runner->threads > 1 && num_facets >= kParallelClassify;
        const bool copy_tests = !threaded && num_facets < kRecomputeTestsFrom;
        if (!threaded) items.reserve((size_t)num_facets);
        if (copy_tests) bounded.reserve((size_t)num_facets);
        if (!(threaded ? classify_on_threads(facets, num_facets, scale, runner, scene, &items)
                       : classify_facets(facets, 0, num_facets, scale, scene, &items,
                                         copy_tests ? &bounded : nullptr))) {
            *scene = FlightScene();
            return;
        }
        if (!items.empty()) {
            scene->node_width = (int)items.size() >= kWideFrom ? 8 : 4;
            const int levels =
                build_bvh(items, facets, scale, copy_tests ? &bounded : nullptr,
                          kSlabMargin * scale, scene->node_width, scene, runner);
            // The splits bound the depth well within the stack; a tree that
            // somehow went deeper gets no hierarchy rather than an overrun.
            if ((scene->node_width - 1) * (levels + 1) + scene->node_width >
                kStackSize) {
                *scene = FlightScene();
                return;
            }
        }

        list_cells_of_facets(scene, grid, num_facets, runner);
    } catch (const std::bad_alloc&) {
        *scene = FlightScene();
        return;
    }

    try {
        set_axis_bounds(scene, grid, dims, scale, runner);
    } catch (const std::bad_alloc&) {
        // Without the bounds every hitting flight walks.
    }
    try {
        if (exit_certificates) build_exit_certificates(scene, facets, num_facets, scale);
    } catch (const std::bad_alloc&) {
        // Without certificates every flight asks the hierarchy.
        scene->exit_floor.clear();
    }
    scene->scale = scale;
    scene->enabled = true;
}

void reset_flight_state(FlightState* state) {
    for (int k = 0; k < CELLPATH_LEN; ++k) state->cell_path[k] = -1;
    state->path_written = 0;
    state->stats = FlightStats();
}

bool ray_is_eligible(const FlightScene* scene, const double* P, const double* V) {
    return eligible(scene, P, V);
}

int nearest_facets(const FlightScene* scene, const double* P, const double* V, double* t_best,
                   int* ties, int max_ties, bool* overflow) {
    Nearest r;
    find_nearest(scene, P, V, &r);
    *t_best = r.best;
    *overflow = r.overflow || r.count > max_ties;
    const int n = std::min(r.count, max_ties);
    for (int q = 0; q < n; ++q) ties[q] = r.ties[q];
    return r.count;
}

int fly_particle(const FlightScene* scene, FlightState* state, const Facet* facets,
                 int num_facets, Particle* particles, int j, const CellGrid* grid,
                 const GridDims* dims, int* candidates) {
    return fly_particle_from(scene, state, facets, num_facets, particles, j, grid, dims,
                             candidates, -1);
}

int fly_particle_from(const FlightScene* scene, FlightState* state, const Facet* facets,
                      int num_facets, Particle* particles, int j, const CellGrid* grid,
                      const GridDims* dims, int* candidates, int from) {
    Particle* p = &particles[j];
    const double P[3] = {p->x, p->y, p->z};
    const double V[3] = {p->vx, p->vy, p->vz};
    if (!eligible(scene, P, V)) {
        ++state->stats.plain;
        return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
    }
    Nearest r;
    if (leave_facet(scene, from, P, V, &r))
        ++state->stats.left;
    else
        find_nearest(scene, P, V, &r);
    if (r.count == 0) {
        // No facet of the mesh is met: none of the candidates either.
        ++state->stats.missed;
        return -1;
    }
    int found = -1;
    if (r.count == 1) {
        const int f = r.ties[0];
        if (replay_for_facet(scene, p, grid, dims, f) == 1) {
            ++state->stats.replayed;
            found = f;
        } else {
            const int first = scene->cell_start[f];
            FacetFinder finder{scene->cells.data() + first, scene->cell_start[f + 1] - first,
                               false};
            zarn_walk::walk_cells(p, grid, dims, finder);
            if (finder.found) {
                ++state->stats.walked;
                found = f;
            }
        }
    } else if (!r.overflow) {
        TieFinder finder{scene, grid, r.ties, r.count, -1};
        zarn_walk::walk_cells(p, grid, dims, finder);
        found = finder.found;
        if (found >= 0) ++state->stats.walked;
    }
    if (found >= 0) {
        p->x = P[0] + r.best * V[0];
        p->y = P[1] + r.best * V[1];
        p->z = P[2] + r.best * V[2];
        return found;
    }
    ++state->stats.fallback;
    return plain_flight(state, facets, num_facets, particles, j, grid, dims, candidates);
}

int certified_walk_reaches(const FlightScene* scene, const Particle* particle,
                           const CellGrid* grid, const GridDims* dims, int f) {
    if (!scene->enabled || f < 0 || (size_t)f + 1 >= scene->cell_start.size()) return 0;
    return replay_for_facet(scene, particle, grid, dims, f);
}
