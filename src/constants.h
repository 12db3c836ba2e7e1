// Physical constants and the fixed sizes of a sample.
#ifndef ZARN_CONSTANTS_H
#define ZARN_CONSTANTS_H

// Twice the Boltzmann constant, J/K: most probable speed is sqrt(2 k T / m).
#define ZARN_TWO_KB 2.7613e-23
// Free-stream number density, 1/m^3; it cancels out of the drag coefficient.
#define ZARN_NUMBER_DENSITY 7.5e14
// Test particles injected per sample.
#define ZARN_NUM_PARTICLES 1000000
// Slots of one cell's facet list; a cell reaching this count stops the batch.
#define MAXFACETS 5000
// Entries of the list of cells crossed by one flight.
#define CELLPATH_LEN 1000
// The intercept's window of the time parameter of a hit: a facet met at t at
// or below the least is the one the flight starts on, or indistinguishable
// from it; none is met at or beyond the greatest.
#define ZARN_MIN_HIT_TIME 1e-15
#define ZARN_MAX_HIT_TIME 1e6
// Number of gas species: O, O2, N, N2, He, H.
#define ZARN_NUM_SPECIES 6

#ifdef __cplusplus
// 2 pi, the full turn of the angles drawn at a birth and a re-emission.
static constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
// The projected area's raster: samples per axis, bins per axis (each holds
// 64 x 64 samples), and the bin-list nodes its tables start with.
static constexpr int kAreaRaster = 4096;
static constexpr int kAreaBins = 64;
static constexpr int kAreaInitialNodes = 1 << 16;
// Species masses in kg, in species order O, O2, N, N2, He, H.
static constexpr double ZARN_SPECIES_MASS[ZARN_NUM_SPECIES] = {
    2.65676e-26, 5.31352e-26, 2.32586e-26, 4.65173e-26, 6.65327e-27, 1.67372e-27};
#endif

#endif
