// Test-particle transport in one include: the free stream and the births
// (freestream.h), and the walk, the candidate gather and the intercept
// (grid_walk.h).
#ifndef ZARN_TRANSPORT_H
#define ZARN_TRANSPORT_H

#include "freestream.h"
#include "grid_walk.h"

#endif
