#include "libvesk.h"
