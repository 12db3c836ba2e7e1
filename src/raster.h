// The projected area and its raster under their former name: see area.h.
#ifndef ZARN_RASTER_H
#define ZARN_RASTER_H

#include "area.h"

#endif
