#include "texcode.h"
