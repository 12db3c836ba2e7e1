// The safe box of each facet (see flight.h for how the flights use it).
//
// Why the hierarchy never prunes a facet that the intercept would accept:
// the intercept accepts facet f when the computed meeting point Q lies, by
// its computed triangle parameters s and r, inside the triangle. Rounding
// lets Q stray from the triangle by an amount bounded in terms of the
// facet's conditioning (|e1|^2 |e2|^2 / |D|), the tilt of its stored normal
// against the plane of its vertices (the stored normal defines the plane
// that Q is put on) and the scale of the coordinates; each facet's box is
// the box of its vertices grown by a generous multiple of that bound. The
// ray-box test is done in single precision on boxes rounded outwards and
// grown by a further 1e-5 of the scale, many times the error of a float
// slab test, and a box is passed over only when it lies wholly beyond the
// best t found so far (never when it merely touches it, so that facets met
// at the same t are all found). A facet for which no such bound is safe
// (an ill-conditioned triangle, a normal nearly in the triangle's plane,
// magnitudes out of range) is tested on every flight instead; a facet that
// the intercept can never accept (D zero or not finite, a zero or
// non-finite normal) is left out.
#include "flight_bounds.h"

#include <algorithm>
#include <cmath>

namespace zarn_flight {

FacetKind classify_facet(const Facet& F, double scale, FacetTest* T, double* lo, double* hi) {
    const double* a = F.vertex1;
    const double* b = F.vertex2;
    const double* c = F.vertex3;
    fill_facet_test(F, T);

    // No point is ever inside a facet of no area or with vertices that are
    // not finite; a normal that is zero puts every start point in the plane
    // (num is 0), and one that is not finite makes t not a number.
    if (T->D == 0.0 || !std::isfinite(T->D)) return FacetKind::kNever;
    double nmax = 0.0, n1 = 0.0;
    for (int d = 0; d < 3; ++d) {
        if (!std::isfinite(T->n[d])) return FacetKind::kNever;
        nmax = std::max(nmax, std::fabs(T->n[d]));
        n1 += std::fabs(T->n[d]);
    }
    if (nmax == 0.0) return FacetKind::kNever;
    // Under- or overflow in the plane test would escape the bounds below.
    if (nmax < 1e-100 || nmax > 1e100) return FacetKind::kAlways;
    double vmax = 0.0;
    for (int d = 0; d < 3; ++d)
        vmax = std::max(vmax, std::max(std::fabs(a[d]),
                                       std::max(std::fabs(b[d]), std::fabs(c[d]))));
    if (!(vmax <= scale)) return FacetKind::kAlways;

    const double nlen = std::sqrt(dot3(T->n, T->n));
    const double L1 = std::sqrt(T->uu), L2 = std::sqrt(T->vv);
    // Conditioning of the triangle parameters: rounding errors in s and r
    // grow with it (1 for a right isosceles triangle, large for a sliver).
    const double kappa = (T->uu * T->vv) / std::fabs(T->D);
    if (!(kappa <= 1e10)) return FacetKind::kAlways;
    // Tilt of the stored normal against the vertices' plane: Q lies on the
    // plane through vertex1 with the stored normal, and strays from the
    // triangle's own plane by up to the tilt times the edges' rise along n.
    double m[3];
    m[0] = T->e1[1] * T->e2[2] - T->e1[2] * T->e2[1];
    m[1] = T->e1[2] * T->e2[0] - T->e1[0] * T->e2[2];
    m[2] = T->e1[0] * T->e2[1] - T->e1[1] * T->e2[0];
    const double mlen = std::sqrt(dot3(m, m));
    const double cos_tilt = std::fabs(dot3(T->n, m)) / (nlen * mlen);
    if (!(cos_tilt >= 1e-6)) return FacetKind::kAlways;
    const double tilt = 1.0 / cos_tilt;
    const double rise1 = std::fabs(dot3(T->n, T->e1)) / nlen + 10.0 * kEps * L1;
    const double rise2 = std::fabs(dot3(T->n, T->e2)) / nlen + 10.0 * kEps * L2;
    // Distance of the computed Q from the stored plane, from the rounding of
    // num, den, t and Q for positions within twice the scale.
    const double off_plane = 1000.0 * kEps * scale * (n1 / nlen);
    const double h = 1.2 * tilt * (off_plane + 1.5 * (rise1 + rise2));
    // Error of the computed s and r (in units of the triangle parameters).
    const double wq = 1.6 * (L1 + L2) + h;
    const double eta = 12.5 * kEps * kappa * wq * (1.0 / L1 + 1.0 / L2) + 3.0 * kEps;
    if (!(eta <= 1e-3)) return FacetKind::kAlways;
    const double in_plane = (3.0 * eta + 30.0 * kEps * kappa) * (L1 + L2);
    const double margin = 2.0 * (in_plane + h) + 1e-7 * (L1 + L2) + 1e-9 * scale;
    if (!(margin <= scale)) return FacetKind::kAlways;
    for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(a[d], std::min(b[d], c[d])) - margin;
        hi[d] = std::max(a[d], std::max(b[d], c[d])) + margin;
    }
    return FacetKind::kBounded;
}

}  // namespace zarn_flight
