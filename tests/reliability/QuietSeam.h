// The system resolver, clock and hook for the allocation-failure binary. The
// scripted resolver allocates on every call; this one allocates nothing, so
// every allocation an armed thread makes is the library's own. Linking this
// file's definitions keeps the scripted resolver out of the binary.
//
// Names beginning "missing-" fail with HOST_NOT_FOUND; every other name
// resolves to AddressOf(name) (platform_getaddrinfo: see QuietSeam.cpp).
// Both resolver functions count as calls and honour a hold. Thread-safe.
#ifndef DNSRESOLVER_TESTS_RELIABILITY_QUIETSEAM_H_
#define DNSRESOLVER_TESTS_RELIABILITY_QUIETSEAM_H_

#include "SupportDefs.h"

namespace quiet_seam {

// A non-zero address derived from the name.
uint32 AddressOf(const char* name);

// Resolutions started since the last Reset.
int Calls();
// Also sets the extra addresses back to 0.
void Reset();

// platform_getaddrinfo's IPv4 answers end with `n` (at most 6) more
// addresses, AddressOf(name) + 1 ... + n in host order, so that a refresh can
// change the size of an answer.
void ExtraAddresses(int n);

// Resolutions of `name` block until Release(); one name at a time.
void Hold(const char* name);
void Release();
// Waits up to 5 s until a resolution of the held name is blocked.
bool WaitBlocked();

// Called (on the joining thread) each time a joiner has found an
// in-progress record; null to remove.
void SetJoinHook(void (*hook)());

void AdvanceTime(int64 seconds);

}  // namespace quiet_seam

#endif  // DNSRESOLVER_TESTS_RELIABILITY_QUIETSEAM_H_
