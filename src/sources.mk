# The C++ core: every source of the package but the three that include R
# (host_r.cpp, r_api.cpp, init.cpp), in layer order. CMake (CMakeLists.txt)
# and the Makefile's fuzz build both read this list; R builds every source in
# src/.
ZARN_CORE_SOURCES = \
  src/exact_order.cpp \
  src/randomkit.cpp \
  src/rand_draws.cpp \
  src/console.cpp \
  src/mesh_read.cpp \
  src/grid.cpp \
  src/mesh_io.cpp \
  src/mesh_formats.cpp \
  src/mesh_checks.cpp \
  src/mesh_snapshot.cpp \
  src/grid_walk.cpp \
  src/flight_bounds.cpp \
  src/flight_bvh_build.cpp \
  src/flight_bvh_traverse.cpp \
  src/flight_bvh_eager.cpp \
  src/flight_replay.cpp \
  src/flight_exit.cpp \
  src/flight.cpp \
  src/area_raster.cpp \
  src/area.cpp \
  src/freestream.cpp \
  src/hull_predicates.cpp \
  src/hull.cpp \
  src/hull_births.cpp \
  src/gsi.cpp \
  src/setup.cpp \
  src/setup_cache.cpp \
  src/sample.cpp \
  src/batch_guard.cpp \
  src/batch.cpp \
  src/engine_setup.cpp \
  src/engine_sides.cpp \
  src/engine_area.cpp \
  src/engine_block.cpp \
  src/engine_batch.cpp \
  src/engine_surface.cpp \
  src/kept_setup.cpp
