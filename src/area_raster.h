// Counting of the projected-area raster: how many of the 4096 x 4096 raster
// samples some projected facet covers, each facet tested only at the samples
// of its 64 x 64 bin rectangle.
#ifndef ZARN_AREA_RASTER_H
#define ZARN_AREA_RASTER_H

#include <cmath>

#include "constants.h"
#include "mesh.h"

extern const char kAreaAllocMessage[];

// A facet's projection: the y' and z' coordinates of its vertices, as the
// rotation into the flow frame gives them. Everything else the count needs
// of a facet (its edges, its bins) is worked out from these where it is
// needed, so that the table of a large mesh stays small.
struct ProjectedFacet {
    double Y1, Y2, Y3;
    double Z1, Z2, Z3;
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

// v truncated toward zero: std::trunc's value for every double (the sign of
// a zero included), without the library call that the baseline instruction
// set makes of it. Below 2^52 in magnitude the conversion to a 64-bit
// integer drops exactly the fraction; from 2^52 on, and for infinities and
// NaNs, v is its own truncation.
inline double truncate_toward_zero(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return v;  // 2^52
    return std::copysign(double((long long)v), v);
}

// The bin of a coordinate, truncated toward zero, kept as a double so that a
// non-finite or far out-of-range value is never converted to int.
inline double raster_bin(double v, double lo, double scale) {
    return truncate_toward_zero((v - lo) * scale);
}

enum class RasterKernel {
    // Every sample of a bin against the bin's facet list, in list order.
    samples,
    // Per facet and raster row, the covered run of samples found from the
    // sign changes of the edge functions; the count is the same.
    spans,
};

// Number of covered samples. A facet's bin rectangle spans the bins of its
// vertices (raster_bin of each coordinate, clipped to 0 .. 63; none for a
// vertex whose bin is not finite). A sample is covered when a facet whose bin
// rectangle holds the sample's bin has e1*e2 > 0 and e1*e3 > 0 there. Both
// kernels give the same count; `spans` falls back to the sample-by-sample
// test wherever its assumptions (finite edge values, products that do not
// underflow) could fail. Throws ZarnFatal when the bin lists would outgrow
// the sample's memory. `spans` counts the bands of rows on up to `threads`
// threads; the count is the same on any number.
long long raster_count(RasterKernel kernel, const RasterFrame& frame,
                       const ProjectedFacet* facets, int num_facets, int threads = 1);

#endif
