// The shared set-up under its former name: see setup_cache.h.
#ifndef ZARN_MESH_CACHE_H
#define ZARN_MESH_CACHE_H

#include "setup_cache.h"

#endif
