// The sample: ZARN_NUM_PARTICLES test particles on a mesh, from birth through
// every flight and re-emission, and the drag coefficient of their momentum.
#ifndef ZARN_SAMPLE_H
#define ZARN_SAMPLE_H

#include <atomic>

#include "randomkit.h"

extern "C" {

double compute_Cd(double U, double yaw, double pitch, double Px, double Py, double Pz,
                  double area, double n, double mean_mass);

// One sample of ZARN_NUM_PARTICLES test particles; returns its drag
// coefficient. param1 and param2 reach the gas-surface model as described at
// GsiModel (gsi.h): a model's last parameter is param2 and, for a model of
// two, its first is param1; so Maxwell takes epsilon from param2 and ignores
// param1.
double testparticle(const char* mesh_file, const double* fractions, int model,
                    rk_generator* state, double U, double yaw, double pitch, double Ts,
                    double Ta, double param1, double param2);

}  // extern "C"

// How a running sample is stopped early: `cancel` is polled every few
// thousand particles; once it is non-zero the sample throws SampleCancelled
// (the canceller records why). `poll`, if given, is called every few
// thousand particles on the thread that runs the sample (the host's thread
// uses it to look for a user interrupt).
struct SampleControl {
    std::atomic<int>* cancel = nullptr;
    void (*poll)(void* data) = nullptr;
    void* poll_data = nullptr;
};

double testparticle_controlled(const char* mesh_file, const double* fractions, int model,
                               rk_generator* state, double U, double yaw, double pitch,
                               double Ts, double Ta, double param1, double param2,
                               const SampleControl* control);

#endif
