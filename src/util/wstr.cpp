// Placeholder until the formatted print lands.
#include "util/wstr.h"
