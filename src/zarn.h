// The library's operations in one include: the projected area (area.h), the
// sample and its drag coefficient (sample.h) and the batch entry points
// (batch.h).
#ifndef ZARN_ZARN_H
#define ZARN_ZARN_H

#include "area.h"
#include "batch.h"
#include "geometry.h"
#include "randomkit.h"
#include "sample.h"

#endif
