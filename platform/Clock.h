// The clock behind cache time stamps: whole seconds since the epoch, as
// time() gives them. Part of the link-time seam described in HostResolver.h:
// test builds link a clock they can step. Thread-safe.
#ifndef DNSRESOLVER_PLATFORM_CLOCK_H_
#define DNSRESOLVER_PLATFORM_CLOCK_H_

#include "SupportDefs.h"

int64 platform_time();

#endif  // DNSRESOLVER_PLATFORM_CLOCK_H_
