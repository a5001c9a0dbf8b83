// A small, stable index per thread, for spreading per-thread counters and
// reader slots over separate cache lines. Threads get 0, 1, 2, ... in the
// order they first ask; callers reduce it modulo their own slot count, so
// threads beyond that count share slots. Thread-safe; the first call on a
// thread costs one atomic increment, later calls a thread-local read.
#ifndef DNSRESOLVER_PLATFORM_THREADSLOT_H_
#define DNSRESOLVER_PLATFORM_THREADSLOT_H_

#include "SupportDefs.h"

DNSRESOLVER_EXPORT uint32 CurrentThreadSlotSlow();

inline uint32 CurrentThreadSlot() {
  static thread_local uint32 slot = CurrentThreadSlotSlow();
  return slot;
}

// Size of the padding that keeps two slots off one cache line (two lines, as
// adjacent-line prefetch pairs them).
constexpr int kCacheLinePad = 128;

#endif  // DNSRESOLVER_PLATFORM_THREADSLOT_H_
