// Counting of the projected-area raster: how many of the 4096 x 4096 raster
// samples some projected facet covers, each facet tested only at the samples
// of its 64 x 64 bin rectangle.
#ifndef ZARN_AREA_RASTER_H
#define ZARN_AREA_RASTER_H

#include <cmath>

#include "constants.h"
#include "mesh.h"

extern const char kAreaAllocMessage[];

// A facet's projection: vertex coordinates and edge differences, computed once
// so that each point-in-triangle test is only the three edge functions, and
// the facet's bin rectangle (y' bins by_lo .. by_hi, z' bins bz_lo .. bz_hi;
// empty, by_lo > by_hi, for a facet that gets no bin).
struct ProjectedFacet {
    double Y1, Y2, Y3;
    double Z1, Z2, Z3;
    double dY12, dY23, dY31;  // Y2 - Y1, Y3 - Y2, Y1 - Y3
    double dZ12, dZ23, dZ31;  // Z2 - Z1, Z3 - Z2, Z1 - Z3
    int by_lo, by_hi, bz_lo, bz_hi;
};

// The raster of one call: the corners of the shadow's bounding
// rectangle, the bin scales 64/extent, the sample spacing extent/4096 and the
// sample coordinates (kAreaRaster each, cell centres).
struct RasterFrame {
    double y_min, z_min;
    double y_max, z_max;
    double y_scale, z_scale;
    double y_step, z_step;
    const double* ys;
    const double* zs;
};

// The bin of a coordinate, truncated toward zero, kept as a double so that a
// non-finite or far out-of-range value is never converted to int.
inline double raster_bin(double v, double lo, double scale) {
    return std::trunc((v - lo) * scale);
}

enum class RasterKernel {
    // Every sample of a bin against the bin's facet list, in list order.
    samples,
    // Per facet and raster row, the covered run of samples found from the
    // sign changes of the edge functions; the count is the same.
    spans,
};

// Number of covered samples. A sample is covered when a facet whose bin
// rectangle holds the sample's bin has e1*e2 > 0 and e1*e3 > 0 there. Both
// kernels give the same count; `spans` falls back to the sample-by-sample
// test wherever its assumptions (finite edge values, products that do not
// underflow) could fail. Throws ZarnFatal when the bin lists would outgrow
// the sample's memory. `spans` counts the bands of rows on up to `threads`
// threads; the count is the same on any number.
long long raster_count(RasterKernel kernel, const RasterFrame& frame,
                       const ProjectedFacet* facets, int num_facets, int threads = 1);

#endif
