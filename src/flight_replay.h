// The certified replay of a walk: decides, from the exact straight line
// through a uniform grid, whether the rounded cell walk certainly reaches a
// cell that lists a given facet.
#ifndef ZARN_FLIGHT_REPLAY_H
#define ZARN_FLIGHT_REPLAY_H

#include "flight.h"

namespace zarn_flight {

// M, the replay's margin, relative to the scale (see flight_replay.cpp); the
// exit certificates measure depths in the same unit.
constexpr double kPathMargin = 1e-9;

struct BuildRunner;

// Fills the scene's axis bounds when every cell's bounds are those of its
// indices; leaves them empty (no replay) otherwise. `runner`: threads to
// share the cells and facets out over (the same tables).
void set_axis_bounds(FlightScene* scene, const CellGrid* grid, const GridDims* dims,
                     double scale, const BuildRunner* runner = nullptr);

// The certified replay for the cells that list facet f: 1 the walk of `p`
// reaches one of them, 0 not decided (also when the scene has no axis
// bounds or the start lies in no cell).
int replay_for_facet(const FlightScene* scene, const Particle* p, const CellGrid* grid,
                     const GridDims* dims, int f);

}  // namespace zarn_flight

#endif
