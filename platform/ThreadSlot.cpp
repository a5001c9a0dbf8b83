#include "ThreadSlot.h"

#include <atomic>

__attribute__((tls_model("initial-exec"))) constinit thread_local uint32 tThreadSlotPlusOne = 0;

uint32 CurrentThreadSlotSlow() {
  static std::atomic<uint32> next{0};
  // Relaxed: a slot only has to differ from the slots other threads drew,
  // which the read-modify-write alone guarantees; nothing is published
  // through it.
  return next.fetch_add(1, std::memory_order_relaxed);
}
