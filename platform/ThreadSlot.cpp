#include "ThreadSlot.h"

#include <atomic>

uint32 CurrentThreadSlotSlow() {
  static std::atomic<uint32> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}
