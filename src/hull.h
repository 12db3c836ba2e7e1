// Convex hull of a point set in 3-D: the tightest closed convex surface
// around a body, on which test particles can be born instead of on the
// faces of the domain box.
//
// The hull is built by quickhull (Barber, Dobkin and Huhdanpaa, ACM TOMS 22,
// 1996) with every geometric decision (is a point strictly outside a facet's
// plane?) taken by the exact predicate orient3d_sign, so the result is the
// true hull of the given doubles whatever the rounding: every input point is
// inside or on it, exactly. Points on a facet's plane never make new facets,
// so coplanar box faces and flat panels come out as flat triangulations of
// the true faces; duplicate points are merged first.
//
// Input that spans no volume (fewer than four distinct points, all points on
// one line or in one plane: a flat mesh) yields a hull with `solid` false
// and a message saying why; callers fall back to births on the domain box.
#ifndef ZARN_HULL_H
#define ZARN_HULL_H

#include <cstddef>
#include <string>
#include <vector>

#include "mesh.h"

// One triangle of the hull, its vertices counter-clockwise seen from
// outside. Lengths in the input's unit.
struct HullFacet {
    double vertex[3][3];
    double normal[3];  // outward unit normal from the winding
    double area;       // length unit squared
};

struct ConvexHull {
    bool solid = false;   // the points span a volume and the facets close it
    std::string message;  // when not solid: why, for the caller's fallback note
    std::vector<HullFacet> facets;
    // Distinct points that are corners of the triangles. A point on an edge
    // or in a face of the true hull can be one (it was a corner before the
    // points beyond it came); its triangles are still proper, lying flat
    // beside their neighbours.
    int num_vertices = 0;
    double area = 0.0;                  // sum of the facet areas, length unit squared
    double volume = 0.0;                // enclosed volume, length unit cubed
    double lower[3] = {0.0, 0.0, 0.0};  // bounding box of the hull's corners
    double upper[3] = {0.0, 0.0, 0.0};
};

// Hull of `count` points stored as consecutive x, y, z triples. The facets
// come in a fixed order for a given set of points, whatever their order in
// the input, so births drawn on the hull are reproducible.
ConvexHull build_convex_hull(const double* xyz, size_t count);

// Hull of the vertices of a mesh's facets.
ConvexHull build_mesh_hull(const Facet* facets, int num_facets);

#endif
