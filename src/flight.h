// Flights: the same hit as the cell walk, the candidate gather and the
// ray-facet intercept give, found without gathering or testing candidates
// for most flights.
//
// The intercept's test of a facet depends on the particle and that facet
// alone, and its choice is the first candidate, in candidate order, whose t
// is the least valid t among the candidates. So:
//  - the least valid t over the whole mesh, t*, and the facets that reach it
//    are found first, through a bounding-volume hierarchy whose boxes are
//    enlarged beyond every rounding error of the test, so that no facet the
//    test would accept is ever pruned;
//  - a flight with no valid facet anywhere hits no candidate either: no walk;
//  - otherwise the walk runs cell by cell until it reaches a cell that lists
//    a facet at t*: no later candidate can be nearer, and the first such
//    facet in candidate order is the hit;
//  - a walk that never lists one (a facet missing from the crossed cells, a
//    path cut at 1000 entries) and every flight the bounds cannot vouch for
//    (positions or velocities not finite or out of range) take the plain
//    walk, gather and intercept, unchanged.
//
// One file a mechanism: flight_bounds (each facet's safe box and the exact
// test), flight_bvh_build and flight_bvh_traverse (the hierarchy),
// flight_replay (the certified replay of the walk), flight_exit (the
// certificates of flights that leave a facet); flight.cpp builds the scene
// and dispatches each flight.
#ifndef ZARN_FLIGHT_H
#define ZARN_FLIGHT_H

#include <vector>

#include "constants.h"
#include "grid.h"
#include "grid_walk.h"
#include "mesh.h"

// Constants of the intercept's test of one facet, computed from the facet
// with the same expressions, in the same order, as the intercept computes
// them, so that they are the same doubles. Sixteen doubles, one pair of
// cache lines: the plane test reads the first line only.
struct alignas(64) FacetTest {
    double a[3];   // vertex1
    double n[3];   // normal, as stored
    double e1[3];  // vertex2 - vertex1
    double e2[3];  // vertex3 - vertex1
    double uu, uv, vv, D;
};

// Up to eight child boxes of the hierarchy, as floats rounded outwards:
// bounds[axis][0 low, 1 high][child]. A child is an inner node (>= 0) or a
// leaf, ~(8 * first + count - 1) for `count` (1 to 8) tests from `first` on.
// An empty slot has an inverted box, which no ray enters. A node fills four
// aligned cache lines; `spare` is zero (the second engine's own scene
// marks small subtrees there: mark_leaf_nodes, flight_bvh_eager.h). Eight
// children a node make the hierarchy of 20,000 facets about five levels
// deep instead of seven (fewer dependent loads per ray: 4.3 nodes per birth
// instead of 6.2); the hierarchy of a small mesh, which stays in the nearest
// cache, uses the first four slots only (FlightScene::node_width).
constexpr int kBvhWidth = 8;
struct alignas(64) BvhNode8 {
    float bounds[3][2][kBvhWidth];
    int child[kBvhWidth];
    int spare[kBvhWidth];
};

// What one sample's flights share: built once from the facet table and the
// cell lists, read-only afterwards.
struct FlightScene {
    bool enabled = false;  // false: every flight takes the plain steps
    double scale = 0.0;    // largest coordinate magnitude of grid and mesh
    // The nodes and the tests are written once each by the build (on its
    // threads), so they are not zeroed first (hundreds of MB on a large
    // mesh, on one thread).
    std::vector<BvhNode8, DefaultInitAllocator<BvhNode8>> nodes;  // node 0 is the root (when there are tests)
    int node_width = kBvhWidth;     // slots used per node: 4 or 8
    std::vector<FacetTest, DefaultInitAllocator<FacetTest>> tests;  // bounded facets, in leaf order
    std::vector<int> test_facets;   // the facet index of each of `tests`
    std::vector<FacetTest> always;  // facets without a safe bound: tested every flight
    std::vector<int> always_facets; // the facet index of each of `always`
    // Cells whose lists hold facet f: cells[cell_start[f] .. cell_start[f+1]),
    // ascending and distinct.
    std::vector<int> cell_start;
    std::vector<int> cells;
    // The grid's bounds along x, y and z (n + 1 values each) when every
    // cell's stored bounds are the bounds of its indices (as create_grid
    // makes them); empty otherwise, and every hitting flight walks.
    std::vector<double> axis_bounds[3];
    int axis_cells[3] = {0, 0, 0};
    double axis_width[3] = {0.0, 0.0, 0.0};  // mean cell width along each axis
    // Per facet, the lowest and highest (i, j, k) of the cells that list it.
    std::vector<int> cell_box;
    // Flights that leave a facet (see flight_exit.cpp). For facet f with a
    // certificate (exit_floor[f] is a number): its own bounded test
    // exit_test[f], the constants of the flight conditions, and the planes
    // of its neighbours, exit_planes[4 exit_start[f] .. 4 exit_start[f + 1])
    // as unit normal and offset in single precision.
    std::vector<int> exit_start;
    std::vector<float> exit_planes;
    std::vector<int> exit_test;
    std::vector<double> exit_floor, exit_rise, exit_clear;
    // The hierarchy of a mesh of few bounded facets, flattened: the boxes
    // of its leaves (as the nodes hold them) in one list of flat_stride
    // slots, flat_bounds[(2 axis + 0 low / 1 high) flat_stride + slot],
    // and each slot's leaf code (see BvhNode8). Empty unless built
    // (flatten_flight_scene); slots past the leaves have inverted boxes.
    std::vector<float> flat_bounds;
    std::vector<int> flat_child;
    int flat_stride = 0;
    // The flattened scene's tests by constant, for two tests at once: the
    // k-th double of FacetTest (a, n, e1, e2, uu, uv, vv, D) of test q at
    // flat_tests[k flat_pitch + q]; the slots past the tests hold zeros (a
    // test of no normal, which accepts nothing).
    std::vector<double> flat_tests;
    int flat_pitch = 0;
    // Margins of the walk's certified replay (see flight_replay.cpp): a distance in
    // mesh units and the least velocity component it accepts.
    double path_margin = 0.0;
    double path_min_speed = 0.0;
};

// Counts of how flights were decided.
struct FlightStats {
    long plain = 0;     // not eligible: the plain steps
    long left = 0;      // left a facet, certified to meet nothing else
    long missed = 0;    // no valid facet in the mesh: no walk
    long walked = 0;    // hit found by the walk towards a facet at t*
    long replayed = 0;  // hit found by the certified replay of that walk
    long fallback = 0;  // facet at t* not met: the plain steps
};

// Working state of the flights of one sample.
struct FlightState {
    int cell_path[CELLPATH_LEN];
    int path_written = 0;  // entries of the last plain walk (the rest are -1)
    FlightStats stats;
};

namespace zarn_flight {
struct BuildRunner;
}

// Builds the scene of a sample. The grid must have its lists (sort_facets).
// `exit_certificates`: also build the per-facet certificates of flights
// that leave a facet (worth their cost when the scene serves several
// samples). `runner`: threads for the hierarchy's build (the same
// hierarchy; see flight_bvh_build.h).
void build_flight_scene(FlightScene* scene, const Facet* facets, int num_facets,
                        const CellGrid* grid, const GridDims* dims,
                        bool exit_certificates = true,
                        const zarn_flight::BuildRunner* runner = nullptr);

// Sets all entries of the state's cell path to -1 and clears the counts.
void reset_flight_state(FlightState* state);

// One flight of particle j: the hit index, or -1, exactly as cell_walk,
// compile_facet_list and pf_intercept give it; on a hit particle j is moved
// onto the facet exactly as pf_intercept moves it. `candidates` is the
// sample's candidate storage (one int per facet), used by the plain steps.
int fly_particle(const FlightScene* scene, FlightState* state, const Facet* facets,
                 int num_facets, Particle* particles, int j, const CellGrid* grid,
                 const GridDims* dims, int* candidates);

// The least valid t over the whole mesh for a ray, as the intercept would
// compute it for each facet, and the facets that reach it (at most
// `max_ties`; more sets *overflow). Returns the number of such facets (0:
// none is valid). Only for rays that the scene accepts (ray_is_eligible).
int nearest_facets(const FlightScene* scene, const double* P, const double* V, double* t_best,
                   int* ties, int max_ties, bool* overflow);

// The same flight for a particle that has just been re-emitted from facet
// `from` (-1: a birth, or not known).
int fly_particle_from(const FlightScene* scene, FlightState* state, const Facet* facets,
                      int num_facets, Particle* particles, int j, const CellGrid* grid,
                      const GridDims* dims, int* candidates, int from);

// Whether the walk of `particle` certainly reaches a cell that lists facet
// f, decided by the certified replay alone: 1 it does, 0 not decided (the
// walk itself must tell). For tests.
int certified_walk_reaches(const FlightScene* scene, const Particle* particle,
                           const CellGrid* grid, const GridDims* dims, int f);

// Whether the hierarchy's bounds hold for a ray from P with velocity V.
bool ray_is_eligible(const FlightScene* scene, const double* P, const double* V);

#endif
