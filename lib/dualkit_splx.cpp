#include "dualkit_splx.h"
