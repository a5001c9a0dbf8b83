// Replacements of the global allocation functions; see FailingAllocator.h.
// The replacements forward to glibc's own allocator (__libc_malloc and
// friends), so every block stays a normal glibc block and the counting never
// recurses.
#include "FailingAllocator.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define FA_REPLACE_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FA_REPLACE_MALLOC 0
#endif
#endif
#ifndef FA_REPLACE_MALLOC
// Without ThreadSanitizer the C allocation functions are replaced too. ThreadSanitizer brings its
// own malloc, so under it only operator new and delete count blocks and inject failures.
#define FA_REPLACE_MALLOC 1
#endif

#if FA_REPLACE_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}
#endif

namespace {

// Constant-initialised and trivial, so reading it needs no allocation and
// works from the first malloc of a thread.
struct ThreadFault {
  // While set, this thread follows its own count and leaves the process-wide one alone.
  bool armed;
  bool sticky;
  bool fired;
  // Allocations tried since Arm, failed ones included. The first is number 1, to match failAt.
  int64_t seen;
  int64_t failAt;
};
thread_local ThreadFault tFault;

// Blocks handed out and not yet freed, over all threads. A block may be freed by another thread
// than the one that allocated it, so this cannot be per thread.
std::atomic<int64_t> gLive{0};

// The process-wide fault: counted with atomics, as any thread may allocate.
std::atomic<bool> gProcessArmed{false};
std::atomic<bool> gProcessSticky{false};
std::atomic<bool> gProcessFired{false};
std::atomic<int64_t> gProcessSeen{0};
std::atomic<int64_t> gProcessFailAt{0};

// Numbers the allocations of all threads in one sequence. With n = 3, allocations 1 and 2 succeed
// and 3 fails; 4 succeeds in mode kOnce and fails in kFromThenOn.
bool ProcessShouldFail() {
  // Pairs with the release store in ArmProcess: a thread that sees the flag set also sees the new
  // limit and mode.
  if (!gProcessArmed.load(std::memory_order_acquire)) return false;
  // The atomic increment gives each allocation its own number, so exactly one thread can match the
  // limit.
  const int64_t seen = gProcessSeen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (gProcessFired.load(std::memory_order_relaxed) && gProcessSticky.load()) return true;
  if (seen == gProcessFailAt.load(std::memory_order_relaxed)) {
    gProcessFired.store(true);
    return true;
  }
  return false;
}

// Decides for one allocation and counts it, so an entry point must ask exactly once per request.
// Asking twice would shift every later number.
bool ShouldFail() {
  ThreadFault& f = tFault;
  if (!f.armed) return ProcessShouldFail();
  ++f.seen;
  if (f.fired && f.sticky) return true;
  if (f.seen == f.failAt) {
    f.fired = true;
    return true;
  }
  return false;
}

// Null passes through uncounted, so a failed allocation leaves the live count unchanged.
void* Counted(void* block) {
  if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void Uncount(void* block) {
  if (block != nullptr) gLive.fetch_sub(1, std::memory_order_relaxed);
}

#if FA_REPLACE_MALLOC
void* RawAlloc(size_t size) { return __libc_malloc(size); }
void* RawAligned(size_t alignment, size_t size) { return __libc_memalign(alignment, size); }
void RawFree(void* block) { __libc_free(block); }
#else
void* RawAlloc(size_t size) { return std::malloc(size); }
void* RawAligned(size_t alignment, size_t size) {
  // Rounds the size up to a multiple of the alignment, as aligned_alloc may require: 20 bytes at
  // alignment 16 become 32.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void RawFree(void* block) { std::free(block); }
#endif

// Goes to RawAlloc and not to the replaced malloc, which would count the block and number the
// request a second time. Size 0 becomes 1 because operator new must return a real pointer even
// then.
void* NewBlock(size_t size) {
  if (ShouldFail()) return nullptr;
  return Counted(RawAlloc(size == 0 ? 1 : size));
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  if (ShouldFail()) return nullptr;
  return Counted(RawAligned(static_cast<size_t>(alignment), size == 0 ? 1 : size));
}

// An injected failure and a real one look the same here. No new-handler is called.
void* NewOrThrow(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void DeleteBlock(void* block) {
  Uncount(block);
  RawFree(block);
}

}  // namespace

namespace failing_allocator {

void Arm(int64_t n, Mode mode) {
  // Replaces the whole state, so the count restarts at 0 and an earlier failure is forgotten.
  tFault = ThreadFault{true, mode == Mode::kFromThenOn, false, 0, n};
}

bool Disarm() {
  // Read before the reset below clears it.
  bool fired = tFault.fired;
  tFault = ThreadFault{};
  return fired;
}

void ArmProcess(int64_t n, Mode mode) {
  gProcessSeen.store(0);
  gProcessFired.store(false);
  gProcessFailAt.store(n);
  gProcessSticky.store(mode == Mode::kFromThenOn);
  // Set last, so that no thread starts counting against a half-written setup.
  gProcessArmed.store(true, std::memory_order_release);
}

bool DisarmProcess() {
  gProcessArmed.store(false);
  // The flag outlives disarming and is cleared by the next ArmProcess.
  return gProcessFired.load();
}

int64_t LiveBlocks() { return gLive.load(std::memory_order_relaxed); }

bool CoversMalloc() { return FA_REPLACE_MALLOC != 0; }

}  // namespace failing_allocator

void* operator new(size_t size) { return NewOrThrow(NewBlock(size)); }
void* operator new[](size_t size) { return NewOrThrow(NewBlock(size)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewBlock(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewBlock(size); }
void* operator new(size_t size, std::align_val_t a) { return NewOrThrow(NewAligned(size, a)); }
void* operator new[](size_t size, std::align_val_t a) { return NewOrThrow(NewAligned(size, a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewAligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewAligned(size, a);
}

void operator delete(void* block) noexcept { DeleteBlock(block); }
void operator delete[](void* block) noexcept { DeleteBlock(block); }
// The sized and aligned forms ignore their extra arguments, since the underlying free needs only
// the pointer.
void operator delete(void* block, size_t) noexcept { DeleteBlock(block); }
void operator delete[](void* block, size_t) noexcept { DeleteBlock(block); }
void operator delete(void* block, std::align_val_t) noexcept { DeleteBlock(block); }
void operator delete[](void* block, std::align_val_t) noexcept { DeleteBlock(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { DeleteBlock(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { DeleteBlock(block); }
// The language calls the nothrow forms when a constructor throws after a nothrow new.
void operator delete(void* block, const std::nothrow_t&) noexcept { DeleteBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { DeleteBlock(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  DeleteBlock(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  DeleteBlock(block);
}

#if FA_REPLACE_MALLOC
extern "C" {

void* malloc(size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return Counted(__libc_malloc(size));
}

void free(void* block) noexcept { DeleteBlock(block); }

void* calloc(size_t count, size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  // If count times size overflows, glibc returns null and nothing is counted.
  return Counted(__libc_calloc(count, size));
}

void* realloc(void* block, size_t size) noexcept {
  if (block == nullptr) return malloc(size);
  // Size 0 acts as a free: it lowers the live count and is not numbered as an allocation.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;  // the old block stays valid and counted
  }
  // One block goes in and one comes out, so the live count stays as it is, whether or not the
  // block moves.
  return __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) noexcept {
  size_t bytes = 0;
  // An overflowing product is refused before it reaches realloc, so it takes no allocation number
  // and the old block stays valid.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

void* memalign(size_t alignment, size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return Counted(__libc_memalign(alignment, size));
}

// Numbering and counting happen in memalign.
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // The second test rejects values that are not powers of two: 24 is a multiple of 8, but 24 & 23
  // is 16.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  // The error is the return value, unlike in the functions above, and *out is left untouched.
  if (ShouldFail()) return ENOMEM;
  void* block = Counted(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return Counted(__libc_valloc(size));
}

void* pvalloc(size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return Counted(__libc_pvalloc(size));
}

}  // extern "C"
#endif
