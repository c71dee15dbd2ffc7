#include "features_double.h"
