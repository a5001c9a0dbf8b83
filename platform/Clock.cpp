/*
 * Reads the wall clock, which can jump when system time is set.
 */
#include "Clock.h"

#include <ctime>

int64 platform_time() { return static_cast<int64>(time(nullptr)); }
