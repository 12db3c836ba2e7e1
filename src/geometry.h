// The mesh and the grid in one include: the facet table and its reader
// (mesh.h), the domain box, the cell grid and its facet lists (grid.h), and
// the ordered vector products (exact_order.h).
#ifndef ZARN_GEOMETRY_H
#define ZARN_GEOMETRY_H

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"

#endif
