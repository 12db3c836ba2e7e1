// The console routines under their former name: see console.h.
#ifndef ZARN_RHELP_H
#define ZARN_RHELP_H

#include "console.h"

#endif
