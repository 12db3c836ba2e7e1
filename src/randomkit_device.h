// The random-device operations of the generator with the device path as an
// argument. The exported rk_devfill, rk_randomseed and rk_altfill call these
// with "/dev/random" or "/dev/urandom"; the unit tests call them with a path
// that does not exist, to reach the fallbacks on a machine that has both
// devices. Also the time-based fallback seed, from its four readings.
#ifndef ZARN_RANDOMKIT_DEVICE_H
#define ZARN_RANDOMKIT_DEVICE_H

#include <stdint.h>

#include "randomkit.h"

namespace zarn_rk {

int32_t devfill_from(const char* path, void* buffer, uint64_t size);
int32_t randomseed_from(const char* path, rk_generator* state);
int32_t altfill_from(const char* path, void* buffer, uint64_t size, rk_generator* state);

// Integer mixing step applied to each reading before they are combined.
uint64_t seed_mix(uint64_t x);
// Seed from the time of day (seconds, microseconds), process id and processor
// clock: the exclusive-or of their mixed values, cut to 32 bits.
uint64_t clock_seed(uint64_t seconds, uint64_t microseconds, uint64_t pid, uint64_t ticks);

}  // namespace zarn_rk

#endif
