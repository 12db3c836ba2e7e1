// The gas-surface interaction under its former name: see gsi.h.
#ifndef ZARN_INTERACTION_H
#define ZARN_INTERACTION_H

#include "gsi.h"

#endif
