// Exact orientation predicates for the convex hull: the sign of a 2x2 or
// 3x3 determinant of point differences, never wrong through rounding.
//
// Each predicate first evaluates the determinant in plain double arithmetic
// together with a bound on its rounding error (Shewchuk, "Adaptive precision
// floating-point arithmetic and fast robust geometric predicates", Discrete
// Comput. Geom. 18, 1997). When the value is larger than the bound its sign
// is certain; otherwise (nearly or exactly degenerate input: coplanar box
// faces, collinear panel edges) the determinant is recomputed exactly as a
// floating-point expansion, a sum of non-overlapping doubles whose largest
// term carries the sign.
//
// Exactness needs round-to-nearest IEEE double arithmetic without fused
// multiply-add (the builds pass -ffp-contract=off) and no underflow or
// overflow in the products: coordinates must be 0 or of magnitude between
// kHullMinCoordinate and kHullMaxCoordinate (hull_coordinate_in_range).
#ifndef ZARN_HULL_PREDICATES_H
#define ZARN_HULL_PREDICATES_H

// Least and greatest magnitude of a non-zero coordinate for which every
// product the exact evaluation forms stays a normal double.
constexpr double kHullMinCoordinate = 1e-60;
constexpr double kHullMaxCoordinate = 1e60;

// True for 0 and for finite values whose magnitude lies in
// [kHullMinCoordinate, kHullMaxCoordinate].
bool hull_coordinate_in_range(double x);

// Sign (+1, 0, -1) of the determinant | a-d ; b-d ; c-d |: positive when d
// lies below the plane through a, b, c, "below" being the side from which
// a, b, c are seen clockwise. A triangle a, b, c wound counter-clockwise seen
// from outside a convex body gives +1 for every point inside the body.
int orient3d_sign(const double* a, const double* b, const double* c, const double* d);

// Sign of (a - c) x (b - c) in the plane of coordinates i and j (0 x, 1 y,
// 2 z): positive when a, b, c turn counter-clockwise in that plane.
int orient2d_sign(const double* a, const double* b, const double* c, int i, int j);

// True when a, b, c lie on one line (or coincide): (b - a) x (c - a) is the
// zero vector, tested exactly in the three coordinate planes.
bool points_collinear(const double* a, const double* b, const double* c);

// The cross product (b - a) x (c - a), each component within a few units in
// the last place of its exact value: evaluated in double, and again exactly
// (then rounded) where the two products it subtracts cancel. A triangle
// that is not degenerate in exact arithmetic, however thin, gets a non-zero
// vector in the right direction.
void accurate_cross(const double* a, const double* b, const double* c, double* out);

// The determinant of orient3d_sign with its exact sign: the plain value
// where it is larger than its rounding bound, otherwise the exact value
// rounded. Six times the signed volume of the tetrahedron a, b, c, d.
double orient3d_value(const double* a, const double* b, const double* c, const double* d);

// The determinant of orient3d_sign in plain double arithmetic (not exact),
// for ranking points by their distance from a plane.
double orient3d_approx(const double* a, const double* b, const double* c, const double* d);

#endif
