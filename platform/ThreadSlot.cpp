#include "ThreadSlot.h"

#include <atomic>

__attribute__((tls_model("initial-exec"))) constinit thread_local uint32 tThreadSlotPlusOne = 0;

uint32 CurrentThreadSlotSlow() {
  static std::atomic<uint32> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}
