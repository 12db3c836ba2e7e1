// Births of test particles on the body's convex hull.
//
// Why: free-molecular flow needs only a closed control surface around the
// body, and the tightest one is its convex hull. The free stream enters any
// closed convex surface element with the flux-weighted drifting Maxwellian
// of that element's orientation, and a molecule that enters the hull crosses
// it exactly once inwards; a molecule that leaves it never comes back (no
// straight line re-enters a convex set). So births on the hull give the same
// expected force as births on the domain box, while far fewer of them miss
// the body: on a convex body every one hits.
//
// The variance per particle is never larger than with births on the box:
// the molecules that cross the hull are a share p of those that cross the
// box, the others never reach the body, and with F the total inflow and y
// one molecule's history the box gives F_box^2 p E[y^2] - mean^2 =
// F_hull^2 E[y^2] / p - mean^2 against the hull's F_hull^2 E[y^2] - mean^2.
// The ratio is at least 1/p, the box's inflow over the hull's (1.4 to 2.6 on
// the example meshes; 3.6 to 14 measured, as the hull's histories vary
// little about their mean), and near 1 where the hull nearly fills the box
// (a long body along an axis). The fraction of hull births that hit tells
// how much work still goes to misses (a mesh with parts far apart). Per
// unit of CPU time the hull's particles also cost more, since more of them
// hit and fly again.
//
// Plugging it into a sample engine:
//  - Once per mesh: hull = build_mesh_hull(facets, n) and
//    surface = build_hull_surface(hull) (the hull itself may then go). If
//    !surface.solid, births stay on the domain box and the engine reports
//    surface.message (flat or degenerate meshes). The surface is read-only
//    and shared by every row and thread.
//  - Once per condition: table = build_hull_births(&surface, bulk_velocity,
//    Ta, masses, fractions, num_species, number_density); if !table.usable,
//    the same fallback with table.message. The table points at the surface,
//    which must outlive it; it holds 24 bytes per facet and 12 per (facet,
//    species) pair.
//  - Particle weight: table.total_flux / particles (real molecules per
//    second per test particle), as the box births' total flux / particles.
//    table.total_flux_per_density is the same rate per unit number density.
//  - Per particle: draw_hull_birth(&table, state, &particle, &species,
//    &facet). The particle then flies as any other: its first hit is found
//    by the ordinary nearest-facet search, and a flight that hits nothing
//    (it has left the hull, or never met the body inside it) ends the
//    particle. The start point lies a little outside the hull on the line
//    of flight through the drawn point (see draw_hull_birth), so the body
//    facet that coincides with the hull facet is a regular hit at a
//    positive time, not one the flight starts on. A nearly grazing particle
//    starts far back along its line (the standoff over the sine of its
//    angle to the plane), possibly outside the domain box: the flight must
//    not assume a start inside the box.
//  - Diagnostics: the fraction of births whose first flight hits the body
//    (1 on a convex body, less on a concave body or one with distant
//    parts); it is the share of the work that pays. The rate of molecules
//    striking the body, total_flux times that fraction, is the same as with
//    births on the box: a check of the two set-ups against each other.
//  - Streams: every draw is a runi on the caller's generator, in the order
//    given at draw_hull_birth, so a block's stream gives the same births on
//    any thread.
//
// Velocity: in the facet's frame (inward unit normal n, tangents t1, t2),
// the normal speed ratio w = v.n / c >= 0 is drawn from the density
// proportional to w exp(-(w - S)^2), S = (U.n) / c, by the same acceptance-
// rejection as the box faces (uniform candidates, acceptance ratio the
// density over its maximum at w = (S + sqrt(S^2 + 2)) / 2), with two
// changes that matter away from the flow: candidates are drawn on
// [max(0, S - 3), S + 3] for S >= 0 and on [0, min(3, 10/|S|)] for S < 0, so
// no draw is spent on w < 0 and a facet that faces away from the flow
// (S < -2) still gets its whole density, which lies within about 1/|S| of
// 0. The cut loses at most exp(-9), about 1.2e-4, of the density's mass
// (at S = 0; about 2e-5 for S >= 3 and 4e-8 at S = -10), the same cut as
// the box faces make. The tangential components are normal deviates of
// standard deviation c / sqrt(2) about U.t1 and U.t2.
#ifndef ZARN_HULL_BIRTHS_H
#define ZARN_HULL_BIRTHS_H

#include <string>
#include <vector>

#include "grid_walk.h"
#include "hull.h"
#include "randomkit.h"

// One hull facet as the births use it (mesh length unit).
struct HullSurfaceFacet {
    double origin[3];                 // first corner
    double edge1[3];                  // second corner - first corner
    double edge2[3];                  // third corner - first corner
    double inward[3];                 // inward unit normal
    double tangent1[3], tangent2[3];  // unit tangents: t1 x t2 = inward
    double area;                      // length unit squared
};

// The birth surface of a mesh: its hull's facets with their frames.
struct HullSurface {
    bool solid = false;   // a closed hull with volume
    std::string message;  // when not solid: why
    std::vector<HullSurfaceFacet> facets;
    // The start point of a birth lies at least this far outside the hull
    // facet's plane: a 1e-7 part of the hull's extent, and no less than
    // 2^16 units in the last place of the largest coordinate, far above the
    // rounding of the drawn point.
    double standoff = 0.0;
};

HullSurface build_hull_surface(const ConvexHull& hull);

// The bulk velocity in one facet's frame, m/s.
struct HullFacetDrift {
    double normal, tangent1, tangent2;
};

// The birth table of one free stream on a hull surface.
struct HullBirths {
    bool usable = false;  // there is a positive, finite inflow to draw from
    std::string message;  // when not usable: why
    const HullSurface* surface = nullptr;
    int num_species = 0;
    double bulk_velocity[3] = {0.0, 0.0, 0.0};  // m/s
    std::vector<double> thermal_speed;          // m/s by species, sqrt(2 k Ta / m)
    std::vector<HullFacetDrift> drift;          // by facet
    // Facet-major pairs (k = num_species * facet + species): the share of
    // the inflow of pairs 0 to k, and guide[i], the first pair whose share
    // exceeds i / pairs, so that a draw starts its search next to its answer.
    std::vector<double> cumulative;
    std::vector<int> guide;
    int last_pair = 0;                    // last pair with a positive inflow
    double total_flux = 0.0;              // 1/s, real molecules entering the hull
    double total_flux_per_density = 0.0;  // total_flux / number density
};

// The birth table of one free stream on a hull surface. bulk_velocity in
// m/s (the gas relative to the body), Ta in K, species masses in kg, mole
// fractions as the free stream uses them (not normalised), number density
// in 1/m^3. Per facet and species: S = (U.n_in) / c with
// c = sqrt((Ta 2k) / m) and the inflow
// (erfc(-S) (S sqrt(pi)) + exp(-S^2)) G / (2 sqrt(pi)), G = c (fraction n)
// area, the one-sided flux of a drifting Maxwellian through the facet.
// erfc(-S) is 1 + erf(S) without the cancellation that would leave facets
// facing away from the flow a flux of the wrong size or sign.
HullBirths build_hull_births(const HullSurface* surface, const double* bulk_velocity, double Ta,
                             const double* species_mass, const double* fractions,
                             int num_species, double number_density);

// Inflow of pair k (1/s), from the table's shares.
double hull_pair_inflow(const HullBirths* table, int k);

// One birth: a (facet, species) pair in proportion to its inflow, a point
// uniform on the facet, the velocity drawn in the facet's frame, and the
// start point put on the line of flight through that point, outside the
// hull by at least the surface's standoff along the normal and by a flight
// time of at least 1000 times the least hit time of the intercept (a
// particle with no speed into the hull starts at the point itself). The
// table must be usable; facet may be null.
//
// Draws, in order: 1 for the pair; 2 for the point (u1, u2; u1 + u2 > 1 is
// folded back into the triangle as 1 - u1, 1 - u2); 1 for the angle of the
// tangential pair; the normal component (see draw_facet_velocity); 1 for
// the radius of the tangential pair. Where a deviate of exactly 0 would
// give an infinite speed (the radius, and w without drift) it is drawn
// again.
void draw_hull_birth(const HullBirths* table, rk_generator* state, Particle* particle,
                     int* species, int* facet);

// The velocity part of a birth on the given facet (m/s into v[3]).
// Draws, in order: 1 for the angle; then for |U.n| <= 1e-6 m/s one for
// w = sqrt(-ln u), else per candidate of the acceptance-rejection one for
// the candidate and one for its test (the 1000th candidate is taken
// untested); then 1 for the radius.
void draw_facet_velocity(const HullBirths* table, int facet, int species, rk_generator* state,
                         double* v);

#endif
