#include "Semaphore.h"

#include <pthread.h>

#include <climits>

namespace {

// An id is (generation << kIndexBits) | index, always >= 0. Bumping a slot's
// generation on delete makes every earlier id for it stale.
constexpr int kIndexBits = 14;
static_assert((1 << kIndexBits) == kSemTableSlots, "index bits must cover the table");
constexpr uint32 kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32 kGenerationMask = (1u << (31 - kIndexBits)) - 1;

// Slots are static and never destroyed, so a thread still inside
// release_sem after the semaphore was deleted touches valid memory; the
// generation check turns its late access into B_BAD_SEM_ID.
struct Slot {
  pthread_mutex_t fMutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t fCond = PTHREAD_COND_INITIALIZER;
  uint32 fGeneration = 0;  // guarded by fMutex
  bool fLive = false;      // guarded by fMutex
  int32 fCount = 0;        // guarded by fMutex
};

Slot gSlots[kSemTableSlots];

// The table's free list and limits; guarded by gTableMutex. Slots above
// gHighWater have never been used; freed slots are stacked in gFree.
pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t gFree[kSemTableSlots];
int32 gFreeCount = 0;
int32 gHighWater = 0;
int32 gLive = 0;
int32 gCapacity = kSemTableSlots;

// Locks the slot an id names; null (nothing locked) when the id is invalid
// or stale.
Slot* LockSlot(sem_id id) {
  if (id < 0) return nullptr;
  Slot* slot = &gSlots[static_cast<uint32>(id) & kIndexMask];
  pthread_mutex_lock(&slot->fMutex);
  uint32 generation = (static_cast<uint32>(id) >> kIndexBits) & kGenerationMask;
  if (!slot->fLive || slot->fGeneration != generation) {
    pthread_mutex_unlock(&slot->fMutex);
    return nullptr;
  }
  return slot;
}

}  // namespace

sem_id create_sem(int32 count, const char* /*name*/) {
  pthread_mutex_lock(&gTableMutex);
  int32 index = -1;
  if (gLive < gCapacity) {
    if (gFreeCount > 0) {
      index = gFree[--gFreeCount];
    } else if (gHighWater < kSemTableSlots) {
      index = gHighWater++;
    }
  }
  if (index >= 0) ++gLive;
  pthread_mutex_unlock(&gTableMutex);
  if (index < 0) return B_NO_MORE_SEMS;

  Slot* slot = &gSlots[index];
  pthread_mutex_lock(&slot->fMutex);
  slot->fLive = true;
  slot->fCount = count > 0 ? count : 0;
  sem_id id = static_cast<sem_id>((slot->fGeneration << kIndexBits) | static_cast<uint32>(index));
  pthread_mutex_unlock(&slot->fMutex);
  return id;
}

status_t acquire_sem(sem_id id) {
  Slot* slot = LockSlot(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  uint32 generation = slot->fGeneration;
  while (slot->fCount == 0) {
    pthread_cond_wait(&slot->fCond, &slot->fMutex);
    if (!slot->fLive || slot->fGeneration != generation) {
      pthread_mutex_unlock(&slot->fMutex);
      return B_BAD_SEM_ID;  // deleted while we waited
    }
  }
  --slot->fCount;
  pthread_mutex_unlock(&slot->fMutex);
  return B_OK;
}

status_t release_sem(sem_id id) {
  Slot* slot = LockSlot(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  if (slot->fCount < INT32_MAX) ++slot->fCount;
  pthread_cond_signal(&slot->fCond);
  pthread_mutex_unlock(&slot->fMutex);
  return B_OK;
}

status_t delete_sem(sem_id id) {
  Slot* slot = LockSlot(id);
  if (slot == nullptr) return B_BAD_SEM_ID;
  slot->fLive = false;
  slot->fGeneration = (slot->fGeneration + 1) & kGenerationMask;
  slot->fCount = 0;
  pthread_cond_broadcast(&slot->fCond);
  pthread_mutex_unlock(&slot->fMutex);

  uint32 index = static_cast<uint32>(id) & kIndexMask;
  pthread_mutex_lock(&gTableMutex);
  gFree[gFreeCount++] = static_cast<uint16_t>(index);
  --gLive;
  pthread_mutex_unlock(&gTableMutex);
  return B_OK;
}

void set_sem_capacity(int32 capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity > kSemTableSlots) capacity = kSemTableSlots;
  pthread_mutex_lock(&gTableMutex);
  gCapacity = capacity;
  pthread_mutex_unlock(&gTableMutex);
}

int32 count_sems() {
  pthread_mutex_lock(&gTableMutex);
  int32 live = gLive;
  pthread_mutex_unlock(&gTableMutex);
  return live;
}
