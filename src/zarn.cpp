#include "zarn.h"
