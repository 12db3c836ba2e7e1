// Projected area: the reference area of the drag coefficient, the body's
// shadow seen along the flow, counted on a raster (area_raster.h).
#ifndef ZARN_AREA_H
#define ZARN_AREA_H

#include "area_raster.h"
#include "mesh.h"

extern "C" {

// Area of the body's shadow seen along the rotated x' axis of the flow frame,
// counted on a 4096 x 4096 raster.
double projected_area(int num_facets, const Facet* facets, double Ux, double Uy, double Uz);

}  // extern "C"

// The two halves of projected_area: the flow angles of a velocity, and the
// area seen at those angles, counted with the given kernel on up to
// `threads` threads (the same double on any number). The area depends on the
// velocity only through the two angles.
void projected_area_angles(double Ux, double Uy, double Uz, double* yaw, double* pitch);
double projected_area_at(int num_facets, const Facet* facets, double yaw, double pitch,
                         RasterKernel kernel, int threads = 1);

#endif
