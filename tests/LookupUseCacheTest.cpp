// The cached, coalescing lookup.
#include <gtest/gtest.h>

#include "DNSResolver.h"
