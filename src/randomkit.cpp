#include "randomkit.h"
