#include "Semaphore.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "ThreadAnnotations.h"

namespace {

// An id is (generation << kIndexBits) | index, always >= 0. Deleting a
// semaphore advances its slot's generation, which makes every earlier id
// for the slot stale.
constexpr int kIndexBits = 22;
constexpr int kGenerationBits = 31 - kIndexBits;
static_assert((1 << kIndexBits) == kSemTableSlots, "index bits must cover the table");
constexpr uint32 kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32 kGenerationMask = (1u << kGenerationBits) - 1;

// The table is a fixed directory of chunks of kChunkSlots slots each. A
// chunk is allocated when the first of its slots is needed and is never
// freed or moved, so a pointer to a slot stays valid for the process.
constexpr int kChunkBits = 10;
constexpr uint32 kChunkSlots = 1u << kChunkBits;
constexpr uint32 kChunks = static_cast<uint32>(kSemTableSlots) / kChunkSlots;

// Freed slots wait in a queue and are handed out again, oldest first, only
// while more than this many are queued (or no fresh slot can be had). A
// stale id thus meets its own slot again only after the slot has gone round
// the queue 2^kGenerationBits times.
constexpr uint32 kReuseAfter = 64;

// A slot's state word: the tag in the high half, the count in the low half.
// A live slot's tag is its id. A free slot's tag is kFreeTag | the id its next
// semaphore will get, which no id (all >= 0) can equal.
constexpr uint32 kFreeTag = 0x80000000u;
constexpr uint32 kNoSlot = 0xffffffffu;

constexpr uint64 Pack(uint32 tag, uint32 count) { return (static_cast<uint64>(tag) << 32) | count; }
constexpr uint32 TagOf(uint64 state) { return static_cast<uint32>(state >> 32); }
constexpr uint32 CountOf(uint64 state) { return static_cast<uint32>(state); }

constexpr uint32 NextId(uint32 id) {
  uint32 generation = ((id >> kIndexBits) + 1) & kGenerationMask;
  return (generation << kIndexBits) | (id & kIndexMask);
}

class DNSR_CAPABILITY("mutex") TableMutex {
 public:
  void Lock() DNSR_ACQUIRE() { pthread_mutex_lock(&fMutex); }
  void Unlock() DNSR_RELEASE() { pthread_mutex_unlock(&fMutex); }

 private:
  pthread_mutex_t fMutex = PTHREAD_MUTEX_INITIALIZER;
};

// Guards the free queue, the fresh-slot mark and the counters below. A leaf
// lock: held only inside create_sem, delete_sem and the test seams, with no
// other lock taken under it (a chunk allocation is the only call made while
// holding it), and never by acquire or release. So it comes last in any lock
// order, for instance in a fork handler that takes every lock first.
constinit TableMutex gTableMutex;

class DNSR_THREAD_ANNOTATION(scoped_lockable) TableGuard {
 public:
  TableGuard() DNSR_ACQUIRE(gTableMutex) { gTableMutex.Lock(); }
  ~TableGuard() DNSR_RELEASE() { gTableMutex.Unlock(); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
};

// One semaphore. Waiters sleep on fWakeSeq, a futex word that every release
// and delete advances, so a sleeper whose view of fState is out of date
// cannot miss the change. fSleepers lets a release skip the wake-up system
// call when nobody sleeps; it may overcount, never undercount, a sleeper
// that could miss a wake-up (see Acquire).
//
// Why the orders below suffice, in steps that each atomic access names:
//  1. Chunks. A chunk's slots are set up before the release store that
//     publishes it in gChunks, and SlotAt loads it with an acquire, so a
//     slot found is a slot set up.
//  2. Ids. fState holds tag and count in one word, and every change of it
//     is one exchange or store, so an operation acts only on the id whose
//     tag it read. An id reaches the semaphore's users only through the
//     caller of create_sem, whose own synchronisation orders the creating
//     store before their first operation; nothing else is published with it.
//  3. Units. Adding units and deleting are releases, taking a unit and
//     finding the semaphore gone are acquires, and every change of fState
//     is a read-modify-write that continues the release sequence: what a
//     releaser (or deleter) did happens before the acquire that takes its
//     unit (or finds the id gone).
//  4. No lost wake-up (Dekker's pattern). A waker advances fWakeSeq, then
//     reads fSleepers; a sleeper raises fSleepers, then reads fWakeSeq, all
//     four seq_cst. Either the waker sees the sleeper counted and wakes the
//     futex (which the kernel does not let pass a sleeper whose word has
//     moved on), or the sleeper reads the advanced word; that read acquires
//     the advance, a release that the waker made after changing fState, so
//     the sleeper's next look at fState sees the change and it does not
//     sleep.
struct Slot {
  std::atomic<uint64> fState{0};
  std::atomic<uint32> fWakeSeq{0};
  std::atomic<uint32> fSleepers{0};
  uint32 fNextFree DNSR_GUARDED_BY(gTableMutex) = kNoSlot;
};
static_assert(std::atomic<uint64>::is_always_lock_free && std::atomic<uint32>::is_always_lock_free,
              "slot words must be plain memory words");
static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32), "futex word must be 32 bits");
static_assert(sizeof(Slot) == 24, "Semaphore.h states the size of a slot");

struct Chunk {
  Slot fSlots[kChunkSlots];
};

// Written once per entry under gTableMutex, read without it.
constinit std::atomic<Chunk*> gChunks[kChunks] = {};

uint32 gFreshSlots DNSR_GUARDED_BY(gTableMutex) = 0;  // slots [0, gFreshSlots) handed out
uint32 gFreeHead DNSR_GUARDED_BY(gTableMutex) = kNoSlot;
uint32 gFreeTail DNSR_GUARDED_BY(gTableMutex) = kNoSlot;
uint32 gFreeCount DNSR_GUARDED_BY(gTableMutex) = 0;
int32 gLive DNSR_GUARDED_BY(gTableMutex) = 0;
int32 gCapacity DNSR_GUARDED_BY(gTableMutex) = kSemTableSlots;

// The slot an index names, or null when its chunk was never allocated.
Slot* SlotAt(uint32 index) {
  // Step 1: acquire, pairing with the publishing store in
  // TakeFreshSlotLocked.
  Chunk* chunk = gChunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk->fSlots[index & (kChunkSlots - 1)];
}

Slot* SlotOf(sem_id id) { return id < 0 ? nullptr : SlotAt(static_cast<uint32>(id) & kIndexMask); }

// The next never-used slot, allocating its chunk when it is the chunk's
// first; false when the id space is used up or the chunk cannot be allocated.
bool TakeFreshSlotLocked(uint32* index) DNSR_REQUIRES(gTableMutex) {
  if (gFreshSlots == static_cast<uint32>(kSemTableSlots)) return false;
  if (gFreshSlots % kChunkSlots == 0) {
    Chunk* chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) return false;
    for (uint32 i = 0; i < kChunkSlots; ++i) {
      // Relaxed: the chunk is not visible to any other thread yet (step 1).
      chunk->fSlots[i].fState.store(Pack(kFreeTag | (gFreshSlots + i), 0),
                                    std::memory_order_relaxed);
    }
    // Step 1: release, so a thread that finds the chunk sees its slots set
    // up.
    gChunks[gFreshSlots >> kChunkBits].store(chunk, std::memory_order_release);
  }
  *index = gFreshSlots++;
  return true;
}

uint32 PopFreeLocked() DNSR_REQUIRES(gTableMutex) {
  uint32 index = gFreeHead;
  Slot* slot = SlotAt(index);
  gFreeHead = slot->fNextFree;
  if (gFreeHead == kNoSlot) gFreeTail = kNoSlot;
  slot->fNextFree = kNoSlot;
  --gFreeCount;
  return index;
}

void PushFreeLocked(uint32 index) DNSR_REQUIRES(gTableMutex) {
  if (gFreeTail == kNoSlot) {
    gFreeHead = index;
  } else {
    SlotAt(gFreeTail)->fNextFree = index;
  }
  gFreeTail = index;
  ++gFreeCount;
}

// Advances the futex word and wakes up to `count` sleepers. Called after the
// change to fState they must see. The slot may meanwhile have been deleted
// and reused; its new waiters then wake once for nothing and sleep again.
void Wake(Slot* slot, int count) {
  // Step 4: seq_cst, with the load below and the sleeper's increment and
  // load in Acquire; the advance is also the release that the sleeper's
  // read of the word acquires.
  slot->fWakeSeq.fetch_add(1, std::memory_order_seq_cst);
  if (slot->fSleepers.load(std::memory_order_seq_cst) == 0) return;
  syscall(SYS_futex, reinterpret_cast<uint32*>(&slot->fWakeSeq), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// Sleeps while *word == expected, until woken or `deadline` (CLOCK_MONOTONIC,
// null for none) passes. True when the deadline passed.
bool Sleep(std::atomic<uint32>* word, uint32 expected, const timespec* deadline) {
  long rc =
      syscall(SYS_futex, reinterpret_cast<uint32*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc != 0 && errno == ETIMEDOUT;
}

// Takes a unit of `id`. With `expired` set it never sleeps; otherwise it
// sleeps until a unit comes or `deadline` passes (null: no deadline). A
// deadline that passes only makes it look once more and return
// B_TIMED_OUT if that look finds no unit, so a unit whose wake-up arrived
// with the timeout is taken rather than lost.
status_t Acquire(sem_id id, const timespec* deadline, bool expired) {
  Slot* slot = SlotOf(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  const uint32 tag = static_cast<uint32>(id);
  // Step 3: acquire, for a return of B_BAD_SEM_ID on this look; a unit is
  // taken by the exchange below, which acquires it itself.
  uint64 state = slot->fState.load(std::memory_order_acquire);
  for (;;) {
    if (TagOf(state) != tag) return B_BAD_SEM_ID;
    if (CountOf(state) > 0) {
      // Step 3: acquire on success, pairing with the release that added the
      // unit; on failure, for the B_BAD_SEM_ID the next pass may return.
      if (slot->fState.compare_exchange_weak(state, state - 1, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
        return B_OK;
      }
      continue;
    }
    if (expired) return B_TIMED_OUT;
    // Step 4: seq_cst, counted before the word is read, so a release that
    // advances the word after this read sees this sleeper (see Wake).
    slot->fSleepers.fetch_add(1, std::memory_order_seq_cst);
    uint32 seq = slot->fWakeSeq.load(std::memory_order_seq_cst);
    // A release or delete that advanced the word before the read above has
    // already changed fState, and happens before this load through the
    // word (step 4), so this load sees it and sleeping is skipped. Relaxed:
    // that happens-before, not the load's order, is what shows it.
    if (slot->fState.load(std::memory_order_relaxed) == state) {
      expired = Sleep(&slot->fWakeSeq, seq, deadline);
    }
    // Relaxed: leaving cannot hide another sleeper; a stale count only costs
    // a release one unneeded wake-up call (step 4).
    slot->fSleepers.fetch_sub(1, std::memory_order_relaxed);
    // Step 3: acquire, as for the first look.
    state = slot->fState.load(std::memory_order_acquire);
  }
}

}  // namespace

sem_id create_sem(int32 count, const char* /*name*/) {
  TableGuard guard;
  if (gLive >= gCapacity) return B_NO_MORE_SEMS;
  // Fresh slots are preferred while few freed ones wait, so that a freed
  // slot sits out at least kReuseAfter other deletions first; a freed slot
  // is taken whenever no fresh one can be had.
  uint32 index = kNoSlot;
  if (gFreeCount > kReuseAfter || !TakeFreshSlotLocked(&index)) {
    if (gFreeCount == 0) return B_NO_MORE_SEMS;
    index = PopFreeLocked();
  }
  ++gLive;
  Slot* slot = SlotAt(index);
  // Relaxed: a free slot's state was last written by chunk setup or by its
  // deleter, both before the slot was queued under this mutex.
  uint32 id = TagOf(slot->fState.load(std::memory_order_relaxed)) & ~kFreeTag;
  // Relaxed: tag and count are one word, and the id reaches the users only
  // through this call's caller (step 2).
  slot->fState.store(Pack(id, count > 0 ? static_cast<uint32>(count) : 0),
                     std::memory_order_relaxed);
  return static_cast<sem_id>(id);
}

status_t acquire_sem(sem_id id) { return Acquire(id, nullptr, false); }

status_t acquire_sem_timeout(sem_id id, int64 timeout_us) {
  if (timeout_us <= 0) return Acquire(id, nullptr, true);
  // Far beyond any wait a caller means, and small enough not to overflow.
  constexpr int64 kMaxTimeoutUs = int64{100} * 365 * 24 * 3600 * 1000000;
  if (timeout_us > kMaxTimeoutUs) timeout_us = kMaxTimeoutUs;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_us / 1000000);
  deadline.tv_nsec += static_cast<long>(timeout_us % 1000000) * 1000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  return Acquire(id, &deadline, false);
}

status_t release_sem(sem_id id) { return release_sem_count(id, 1); }

status_t release_sem_count(sem_id id, int32 count) {
  Slot* slot = SlotOf(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  const uint32 tag = static_cast<uint32>(id);
  // Relaxed: only a guess for the CAS, which checks it.
  uint64 state = slot->fState.load(std::memory_order_relaxed);
  for (;;) {
    if (TagOf(state) != tag) return B_BAD_SEM_ID;
    if (count <= 0) return B_OK;
    const uint32 room = static_cast<uint32>(INT32_MAX) - CountOf(state);
    if (room == 0) break;  // saturated
    const uint32 added = static_cast<uint32>(count) < room ? static_cast<uint32>(count) : room;
    // Step 3: release, so what the releaser did before happens before the
    // acquire that takes one of these units. A failure only reloads the
    // guess.
    if (slot->fState.compare_exchange_weak(state, state + added, std::memory_order_release,
                                           std::memory_order_relaxed)) {
      break;
    }
  }
  // One system call wakes the crowd; a sleeper that loses the race for a
  // unit sleeps again.
  Wake(slot, count);
  return B_OK;
}

status_t delete_sem(sem_id id) {
  Slot* slot = SlotOf(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  const uint32 tag = static_cast<uint32>(id);
  const uint64 freed = Pack(kFreeTag | NextId(tag), 0);
  // Relaxed: only a guess for the CAS, which checks it.
  uint64 state = slot->fState.load(std::memory_order_relaxed);
  do {
    if (TagOf(state) != tag) return B_BAD_SEM_ID;
    // Step 3: release, so a waiter that wakes to find the semaphore gone sees
    // what the deleter did before deleting it. A failure only reloads the
    // guess.
  } while (!slot->fState.compare_exchange_weak(state, freed, std::memory_order_release,
                                               std::memory_order_relaxed));
  Wake(slot, INT_MAX);
  TableGuard guard;
  PushFreeLocked(static_cast<uint32>(id) & kIndexMask);
  --gLive;
  return B_OK;
}

void sem_table_fork_prepare() DNSR_NO_THREAD_SAFETY_ANALYSIS { gTableMutex.Lock(); }

void sem_table_fork_release() DNSR_NO_THREAD_SAFETY_ANALYSIS { gTableMutex.Unlock(); }

void set_sem_capacity(int32 capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity > kSemTableSlots) capacity = kSemTableSlots;
  TableGuard guard;
  gCapacity = capacity;
}

int32 count_sems() {
  TableGuard guard;
  return gLive;
}
