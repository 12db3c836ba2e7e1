#include "interaction.h"
