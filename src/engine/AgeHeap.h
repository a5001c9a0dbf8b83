// Internal to the library; not installed.
// AgeHeap keeps the cache records in age order for eviction: a binary
// min-heap keyed by each record's queue stamp q, the value its time stamp s
// had when the record was placed in the heap. Hits change only s (the
// record's atomic stamp), never the heap, so a hit stays a read of shared
// state plus, once a second, a store to its own record.
//
// Eviction is lazy re-keying: while the top record's s differs from its q it
// has been used since it was placed, so q is set to s and the record sinks to
// its place; a top whose s equals q has the oldest stamp of all, because
// every other record has s' >= q' >= q. Each hit that moved a stamp causes at
// most one such sift later, so PopOldest costs amortised O(log n); Push costs
// O(log n) and, for a record stamped now, O(1) in practice.
//
// Stamps: q is kept in 32 bits, as seconds clamped to [0, 2^32 - 1] (the
// epoch to the year 2106); s is compared through the same clamp. Stamps
// outside that range all order as its nearest end. If the clock steps
// backwards, a record used since then has s < q. It is still treated as used
// since it was placed (s != q) and re-keyed when it reaches the top, where it
// is then evicted; until then it may outlive records whose stamps are newer
// than its own. Records not used since the step keep their exact order.
//
// Storage: a directory of fixed-size chunks of record pointers (8 bytes per
// record); growth adds a chunk and, rarely, copies the directory, never the
// slots. Chunks are kept when the heap shrinks.
//
// The heap does not own its records; a record is in at most one heap. Not
// thread-safe: every member needs the caller's exclusion except that hits may
// refresh the records' stamps concurrently with the const members (the
// resolver holds the exclusive side of its cache lock for every change, so
// PopOldest never runs beside a hit).
#ifndef DNSRESOLVER_SRC_ENGINE_AGEHEAP_H_
#define DNSRESOLVER_SRC_ENGINE_AGEHEAP_H_

#include <cstdint>
#include "CacheRecord.h"
#include "Seconds.h"

namespace dnsresolver {

class AgeHeap {
 public:
  static constexpr int kChunkBits = 10;
  static constexpr int32_t kChunkSize = 1 << kChunkBits;  // slots per chunk

  AgeHeap() = default;
  AgeHeap(const AgeHeap&) = delete;
  AgeHeap& operator=(const AgeHeap&) = delete;
  // Frees the slots; the records are not touched.
  ~AgeHeap();

  // Makes sure one more Push cannot fail. False when the slot for it cannot
  // be allocated; the heap is then unchanged.
  [[nodiscard]] bool Reserve();

  // Places `record` with q = its stamp now. False when there is no room and
  // none can be allocated; the heap is then unchanged. Never fails after a
  // successful Reserve() with no Push since.
  // REQUIRES: `record` is in no heap.
  [[nodiscard]] bool Push(CacheRecord* record);

  // Removes and returns a record with the oldest stamp (ties in any order),
  // re-keying on the way the records used since they were placed. Null when
  // the heap is empty.
  CacheRecord* PopOldest();

  // Removes `record` if it is in the heap (true), keeping the others in
  // order. Finds it by a scan, so it costs O(n): for dropping a named record
  // (DNSResolver::Forget), not for eviction.
  bool Remove(CacheRecord* record);
  // Removes every record (the slots are kept).
  void Clear() { fCount = 0; }

  int32_t Count() const { return fCount; }
  bool IsEmpty() const { return fCount == 0; }

  // The record in slot i (0 is the top) and its queue stamp, for consistency
  // checks and for walking every record. REQUIRES: 0 <= i < Count().
  CacheRecord* At(int32_t i) const { return Slot(i); }
  uint32_t QueueStampAt(int32_t i) const { return Slot(i)->fQueueStamp; }

  // A stamp as the heap orders it.
  static uint32_t Clamp(int64_t stamp) { return ClampSeconds(stamp); }

 private:
  static constexpr int32_t kDirectoryStart = 8;

  CacheRecord*& Slot(int32_t i) const { return fChunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
  static uint32_t Key(const CacheRecord* r) { return r->fQueueStamp; }
  void SiftUp(int32_t i);
  void SiftDown(int32_t i);

  CacheRecord*** fChunks = nullptr;  // fChunkCount chunks of kChunkSize slots
  int32_t fChunkCapacity = 0;
  int32_t fChunkCount = 0;
  int32_t fCount = 0;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_AGEHEAP_H_
