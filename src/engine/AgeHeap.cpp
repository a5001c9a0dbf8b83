/*
 * Orders cache records by fQueueStamp in an array heap split into chunks. Push stamps a record and
 * sifts it up; PopOldest refreshes outdated keys at the top until one matches its record's time
 * stamp, then refills the top from the last slot. Both sifts read only the stored keys, so a time
 * stamp that changes does not disturb the heap.
 */
#include "AgeHeap.h"

#include <cstring>
#include <new>

namespace dnsresolver {

AgeHeap::~AgeHeap() {
  for (int32_t i = 0; i < fChunkCount; ++i) delete[] fChunks[i];
  delete[] fChunks;
}

bool AgeHeap::Reserve() {
  // The product is taken in 64 bits because the chunks' total slots can exceed the int32_t range.
  if (fCount < static_cast<int64_t>(fChunkCount) * kChunkSize) return true;
  if (fCount == INT32_MAX) return false;
  if (fChunkCount == fChunkCapacity) {
    int32_t capacity = fChunkCapacity == 0 ? kDirectoryStart : fChunkCapacity * 2;
    CacheRecord*** chunks = new (std::nothrow) CacheRecord**[capacity]();
    if (chunks == nullptr) return false;
    if (fChunkCount > 0) memcpy(chunks, fChunks, sizeof(*chunks) * fChunkCount);
    delete[] fChunks;
    fChunks = chunks;
    fChunkCapacity = capacity;
  }
  // A failure here may leave a larger directory, but the chunks, count and order are as before.
  CacheRecord** chunk = new (std::nothrow) CacheRecord*[kChunkSize];
  if (chunk == nullptr) return false;
  fChunks[fChunkCount++] = chunk;
  return true;
}

bool AgeHeap::Push(CacheRecord* record) {
  if (!Reserve()) return false;
  record->fQueueStamp = Clamp(record->TimeStamp());
  int32_t i = fCount++;
  Slot(i) = record;
  SiftUp(i);
  return true;
}

CacheRecord* AgeHeap::PopOldest() {
  if (fCount == 0) return nullptr;
  // For example, a top with key 5 and time stamp 9 is re-keyed to 9 and sinks below a record with
  // key 7, which is returned if its own stamp is still 7.
  for (;;) {
    CacheRecord* top = Slot(0);
    uint32_t now = Clamp(top->TimeStamp());
    if (now == top->fQueueStamp) break;
    // Used since it was placed: re-key with the stamp it has now and look
    // again. A stamp that moved back (the clock stepped) sinks nowhere and is
    // taken on the next pass.
    top->fQueueStamp = now;
    SiftDown(0);
  }
  CacheRecord* oldest = Slot(0);
  CacheRecord* last = Slot(--fCount);
  if (fCount > 0) {
    Slot(0) = last;
    SiftDown(0);
  }
  return oldest;
}

bool AgeHeap::Remove(CacheRecord* record) {
  int32_t i = 0;
  while (i < fCount && Slot(i) != record) ++i;
  if (i == fCount) return false;
  CacheRecord* last = Slot(--fCount);
  if (i < fCount) {
    // The last record takes the hole and moves whichever way its key says.
    Slot(i) = last;
    // At most one of these moves anything: if the record rises, slot i receives its former parent,
    // whose key is no larger than those below.
    SiftUp(i);
    SiftDown(i);
  }
  return true;
}

void AgeHeap::SiftUp(int32_t i) {
  CacheRecord* moving = Slot(i);
  uint32_t key = Key(moving);
  while (i > 0) {
    int32_t parent = (i - 1) / 2;
    CacheRecord* above = Slot(parent);
    if (Key(above) <= key) break;
    Slot(i) = above;
    i = parent;
  }
  Slot(i) = moving;
}

void AgeHeap::SiftDown(int32_t i) {
  CacheRecord* moving = Slot(i);
  uint32_t key = Key(moving);
  for (;;) {
    int32_t child = 2 * i + 1;
    if (child >= fCount || child < 0) break;
    CacheRecord* smaller = Slot(child);
    if (child + 1 < fCount) {
      CacheRecord* right = Slot(child + 1);
      if (Key(right) < Key(smaller)) {
        smaller = right;
        ++child;
      }
    }
    if (key <= Key(smaller)) break;
    Slot(i) = smaller;
    i = child;
  }
  Slot(i) = moving;
}

}  // namespace dnsresolver
