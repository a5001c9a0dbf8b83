// A small, stable index per thread, for spreading per-thread counters and
// reader slots over separate cache lines. Threads get 0, 1, 2, ... in the
// order they first ask; callers reduce it modulo their own slot count, so
// threads beyond that count share slots. Thread-safe; the first call on a
// thread costs one atomic increment, later calls a thread-local read.
#ifndef DNSRESOLVER_PLATFORM_THREADSLOT_H_
#define DNSRESOLVER_PLATFORM_THREADSLOT_H_

#include "SupportDefs.h"

uint32 CurrentThreadSlotSlow();

// The calling thread's slot plus one; 0 until its first CurrentThreadSlot().
// Initial-exec TLS: read at a fixed offset from the thread pointer instead of
// through __tls_get_addr, which matters on the cache-hit path. (It costs four
// bytes of the static TLS area that glibc reserves for such objects.)
extern __attribute__((tls_model("initial-exec"))) constinit thread_local uint32 tThreadSlotPlusOne;

inline uint32 CurrentThreadSlot() {
  uint32 slot = tThreadSlotPlusOne;
  if (__builtin_expect(slot == 0, 0)) slot = tThreadSlotPlusOne = CurrentThreadSlotSlow() + 1;
  return slot - 1;
}

// Size of the padding that keeps two slots off one cache line (two lines, as
// adjacent-line prefetch pairs them).
constexpr int kCacheLinePad = 128;

#endif  // DNSRESOLVER_PLATFORM_THREADSLOT_H_
