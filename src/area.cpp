// Projected area: the reference area of the drag coefficient is the body's
// shadow on the y'-z' plane of the flow frame. It is counted on a 4096 x 4096
// raster of cell centres spread over the shadow's bounding rectangle; a
// 64 x 64 grid of bins, each listing the facets whose projected bounding
// rectangle reaches it, keeps the point-in-triangle tests per sample few. The
// counting itself is in area_raster.cpp.
#include "area.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "fatal.h"
#include "thread_pieces.h"

namespace {

// The running bounds start at a finite +-1e6 (mesh length unit), not at
// infinities: a body lying wholly beyond them gets a raster stretched out to
// the starting bound, measured at a coarser resolution.
constexpr double kAreaStartBound = 1000000.0;

double count_projected_area(int num_facets, const Facet* facets, double yaw, double pitch,
                            RasterKernel kernel, int threads) {
    const int n = num_facets > 0 ? num_facets : 0;
    // Every field of every facet is written below (by one thread each): the
    // six projected coordinates, 48 bytes a facet, all the count keeps of the
    // table (its fresh pages are a good part of a large mesh's time).
    std::unique_ptr<ProjectedFacet[]> proj(new ProjectedFacet[std::size_t(n)]);

    // Rotation: turn about y by the pitch, then about z by the yaw. Only the
    // y' and z' rows are needed, the shadow being seen along x'. With both
    // angles exactly 0 the vertices are taken as they are, bit for bit.
    const bool rotate = !(yaw == 0.0 && pitch == 0.0);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double r_yx = sy * cp, r_yy = cy, r_yz = sy * sp;
    const double r_zx = -sp, r_zy = 0.0, r_zz = cp;

    // The facets in consecutive pieces, each with its own running bounds;
    // the pieces' bounds are then merged in piece order by the same strict
    // comparisons, which gives the bounds of one pass in table order (the
    // first of equal values, a signed zero included, wins either way).
    const int pieces = (threads > 1 && n >= 16384) ? 4 * threads : 1;
    std::vector<double> bounds(4 * std::size_t(pieces));
    run_pieces(threads, pieces, [&](int, int k) {
        double y_lo = kAreaStartBound, y_hi = -kAreaStartBound;
        double z_lo = kAreaStartBound, z_hi = -kAreaStartBound;
        const int b = int((long long)n * k / pieces), e = int((long long)n * (k + 1) / pieces);
        for (int f = b; f < e; ++f) {
            const double* vertex[3] = {facets[f].vertex1, facets[f].vertex2, facets[f].vertex3};
            double Y[3], Z[3];
            for (int v = 0; v < 3; ++v) {
                const double x = vertex[v][0], y = vertex[v][1], z = vertex[v][2];
                if (rotate) {
                    // Summed from 0 in the order of the x, y and z terms; the
                    // zero coefficient of y in z' is kept so that a
                    // non-finite y still propagates.
                    double yr = 0.0;
                    yr += r_yx * x;
                    yr += r_yy * y;
                    yr += r_yz * z;
                    double zr = 0.0;
                    zr += r_zx * x;
                    zr += r_zy * y;
                    zr += r_zz * z;
                    Y[v] = yr;
                    Z[v] = zr;
                } else {
                    Y[v] = y;
                    Z[v] = z;
                }
                if (Y[v] < y_lo) y_lo = Y[v];
                if (Y[v] > y_hi) y_hi = Y[v];
                if (Z[v] < z_lo) z_lo = Z[v];
                if (Z[v] > z_hi) z_hi = Z[v];
            }
            ProjectedFacet& p = proj[std::size_t(f)];
            p.Y1 = Y[0];
            p.Y2 = Y[1];
            p.Y3 = Y[2];
            p.Z1 = Z[0];
            p.Z2 = Z[1];
            p.Z3 = Z[2];
        }
        double* out = &bounds[4 * std::size_t(k)];
        out[0] = y_lo, out[1] = y_hi, out[2] = z_lo, out[3] = z_hi;
    });
    double y_min = kAreaStartBound, y_max = -kAreaStartBound;
    double z_min = kAreaStartBound, z_max = -kAreaStartBound;
    for (int k = 0; k < pieces; ++k) {
        const double* b = &bounds[4 * std::size_t(k)];
        if (b[0] < y_min) y_min = b[0];
        if (b[1] > y_max) y_max = b[1];
        if (b[2] < z_min) z_min = b[2];
        if (b[3] > z_max) z_max = b[3];
    }

    const double dy = y_max - y_min;
    const double dz = z_max - z_min;
    // An edge-on body (or none) has no extent: its area is 0 whatever the
    // count, and the bin scale 64/0 would make every bin undefined.
    if (!(dy > 0.0) || !(dz > 0.0)) return 0.0;

    const double y_step = dy / kAreaRaster;
    const double z_step = dz / kAreaRaster;
    const double y_scale = kAreaBins / dy;
    const double z_scale = kAreaBins / dz;

    // Raster sample coordinates (cell centres).
    std::vector<double> ys(kAreaRaster), zs(kAreaRaster);
    for (int i = 0; i < kAreaRaster; ++i) ys[std::size_t(i)] = (i + 0.5) * y_step + y_min;
    for (int k = 0; k < kAreaRaster; ++k) zs[std::size_t(k)] = (k + 0.5) * z_step + z_min;

    const RasterFrame frame = {y_min,   z_min,  y_max,  z_max,     y_scale,
                               z_scale, y_step, z_step, ys.data(), zs.data()};
    const long long total = raster_count(kernel, frame, proj.get(), n, threads);
    return double(total) * (y_step * z_step);
}

}  // namespace

void projected_area_angles(double Ux, double Uy, double Uz, double* yaw, double* pitch) {
    // With no horizontal component the yaw is 0 by convention, so that
    // atan2(0, 0) is never taken. A zero velocity has no direction; its
    // shadow is taken along x (its drag coefficient is non-finite anyway).
    *yaw = 0.0;
    *pitch = 0.0;
    if (!(Ux == 0.0 && Uy == 0.0 && Uz == 0.0)) {
        if (!(Ux == 0.0 && Uy == 0.0)) *yaw = std::atan2(Uy, Ux);
        const double speed = std::sqrt((Uy * Uy + Ux * Ux) + Uz * Uz);
        *pitch = std::asin(Uz / speed);
    }
}

double projected_area_at(int num_facets, const Facet* facets, double yaw, double pitch,
                         RasterKernel kernel, int threads) {
    try {
        return count_projected_area(num_facets, facets, yaw, pitch, kernel,
                                    threads < 1 ? 1 : threads);
    } catch (const std::bad_alloc&) {
        throw ZarnFatal(kAreaAllocMessage);
    } catch (const std::length_error&) {
        throw ZarnFatal(kAreaAllocMessage);
    }
}

extern "C" double projected_area(int num_facets, const Facet* facets, double Ux, double Uy,
                                 double Uz) {
    double yaw, pitch;
    projected_area_angles(Ux, Uy, Uz, &yaw, &pitch);
    return projected_area_at(num_facets, facets, yaw, pitch, RasterKernel::spans);
}
