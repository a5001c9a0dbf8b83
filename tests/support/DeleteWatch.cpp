// See DeleteWatch.h.
#include "DeleteWatch.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define DW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested in its own #if because a compiler without __has_feature could not parse the call if it
// shared a line with the defined() test.
#define DW_ASAN 1
#endif
#endif

#ifdef DW_ASAN
#include <sanitizer/asan_interface.h>

namespace delete_watch {
bool Watch(const void*) { return true; }
bool Freed(const void* block) { return __asan_address_is_poisoned(block) != 0; }
void Reset() {}
}  // namespace delete_watch

#else

namespace {

// Constant-initialised, so that the replacements below work from the first
// allocation of the process, before any constructor has run.
std::atomic<const void*> gWatched[delete_watch::kMaxWatched];
// Slot i belongs to the block in gWatched[i].
std::atomic<bool> gFreed[delete_watch::kMaxWatched];

// Null returns early because empty slots hold null and would match it. The scan goes on after a
// match, since a block watched twice has two slots. It runs inside operator delete, so it must not
// allocate or free through new and delete.
void NoteDelete(const void* block) {
  if (block == nullptr) return;
  for (int i = 0; i < delete_watch::kMaxWatched; ++i) {
    if (gWatched[i].load(std::memory_order_acquire) == block) {
      gFreed[i].store(true, std::memory_order_release);
    }
  }
}

// malloc(0) may return null, which the callers would take for a failure, so a zero size asks for
// one byte.
void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The note comes before the free: afterwards another thread could be given the same address and
// watch it, and its live block would be marked.
void Release(void* block) {
  NoteDelete(block);
  std::free(block);
}

}  // namespace

namespace delete_watch {

// Claims the first empty slot. `expected` is set anew on each pass because a failed exchange
// overwrites it. The block must not be deleted before this returns, or the store of false could
// erase the note.
bool Watch(const void* block) {
  for (int i = 0; i < kMaxWatched; ++i) {
    const void* expected = nullptr;
    if (gWatched[i].compare_exchange_strong(expected, block, std::memory_order_acq_rel)) {
      gFreed[i].store(false, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// Compares the address only and never reads the block, so it may be called after the delete. The
// mark stays until Reset, even if the address is reused.
bool Freed(const void* block) {
  for (int i = 0; i < kMaxWatched; ++i) {
    if (gWatched[i].load(std::memory_order_acquire) == block) {
      return gFreed[i].load(std::memory_order_acquire);
    }
  }
  return false;
}

void Reset() {
  for (int i = 0; i < kMaxWatched; ++i) {
    gWatched[i].store(nullptr, std::memory_order_release);
    gFreed[i].store(false, std::memory_order_relaxed);
  }
}

}  // namespace delete_watch

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

#endif  // DW_ASAN
