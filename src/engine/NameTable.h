// Internal to the library; not installed.
// NameTable is an intrusive hash index of records by name, grown by linear
// hashing: each insertion that takes the load above one record per bucket
// splits exactly one bucket, so no insertion ever rehashes the whole table
// and none costs more than a short chain walk. Buckets live in fixed-size
// segments listed in a small directory; growth adds a segment and, rarely,
// copies the directory (one pointer per kSegmentSize buckets), but never
// moves a bucket. The table never shrinks: a cache that was full once will
// be full again.
//
// Costs: Find, Insert and Remove walk one chain, of expected length below 2.
// Memory: one bucket pointer per record (load <= 1), plus one directory slot
// per segment; the chain link and the hash live in the record itself.
//
// The table does not own its records. A record may be in one table at a
// time. Two records may carry the same name: Find returns one of them, and
// each is removed by pointer.
//
// `Links` gives the table its access to a record:
//   static Record*& Next(Record*);    the chain link, kept in the record
//   static uint32_t& Hash(Record*);     the key's hash, kept in the record
//   static bool NameIs(const Record*, const NameKey&);  exact name equality
//
// Not thread-safe. Find and the other const members only read, so any number
// of threads may call them at once while no thread changes the table; every
// change needs the caller's exclusion (the resolver's locks).
//
// Allocation: Init() makes the first segment. Insert never fails: when a
// split cannot get memory it is skipped and tried again on a later insert,
// so the chains are only longer meanwhile.
#ifndef DNSRESOLVER_SRC_ENGINE_NAMETABLE_H_
#define DNSRESOLVER_SRC_ENGINE_NAMETABLE_H_

#include <cstring>
#include <new>

#include <cstdint>
#include "NameHash.h"

namespace dnsresolver {

// `SegmentBits` sets the segment size; tests use small segments to reach
// splits, split rounds and directory growth with few records.
template <typename Record, typename Links, int SegmentBits = 9>
class NameTable {
 public:
  static constexpr int kSegmentBits = SegmentBits;
  static constexpr uint32_t kSegmentSize = 1u << kSegmentBits;  // buckets per segment

  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  // Frees the buckets; the records are not touched.
  ~NameTable() {
    for (uint32_t i = 0; i < fSegmentCount; ++i) delete[] fDirectory[i];
    delete[] fDirectory;
  }

  // Makes the first segment; true at once when it exists. False when it
  // cannot be allocated: then only Init (again) and destruction are allowed.
  [[nodiscard]] bool Init() {
    if (fSegmentCount > 0) return true;
    if (fDirectory == nullptr) {
      fDirectory = new (std::nothrow) Record**[kDirectoryStart]();
      if (fDirectory == nullptr) return false;
      fDirectoryCapacity = kDirectoryStart;
    }
    fDirectory[0] = new (std::nothrow) Record*[kSegmentSize]();
    if (fDirectory[0] == nullptr) return false;
    fSegmentCount = 1;
    fLowMask = kSegmentSize - 1;
    return true;
  }

  // A record named `key.name` stored under `key.hash`, or null: the key's
  // kind, carried in the hash, tells records of one name apart. Only reads.
  Record* Find(const NameKey& key) const {
    for (Record* r = Bucket(key.hash); r != nullptr; r = Links::Next(r)) {
      if (Links::Hash(r) == key.hash && Links::NameIs(r, key)) return r;
    }
    return nullptr;
  }

  // Adds `record` under `hash`, which must be its key's hash (KeyHash of its
  // name's hash and its kind).
  // REQUIRES: Init() succeeded; `record` is in no table.
  void Insert(Record* record, uint32_t hash) {
    Links::Hash(record) = hash;
    Record*& head = Bucket(hash);
    Links::Next(record) = head;
    head = record;
    ++fCount;
    // One split per insert keeps the load at or below one; a second one
    // catches up after a split that found no memory.
    for (int i = 0; i < 2 && static_cast<uint32_t>(fCount) > BucketCount(); ++i) {
      if (!Split()) break;
    }
  }

  // Unlinks `record` (by pointer). False when it is not in the table.
  bool Remove(Record* record) {
    if (fSegmentCount == 0) return false;
    for (Record** link = &Bucket(Links::Hash(record)); *link != nullptr;
         link = &Links::Next(*link)) {
      if (*link == record) {
        *link = Links::Next(record);
        Links::Next(record) = nullptr;
        --fCount;
        return true;
      }
    }
    return false;
  }

  // True when `record` itself (not just its name) is in the table.
  bool Contains(Record* record) const {
    if (fSegmentCount == 0) return false;
    for (Record* r = Bucket(Links::Hash(record)); r != nullptr; r = Links::Next(r)) {
      if (r == record) return true;
    }
    return false;
  }

  int32_t Count() const { return fCount; }
  uint32_t BucketCount() const { return fLowMask + 1 + fSplit; }

  // Calls f(record) for every record, in no particular order. `f` may
  // destroy the record it is given (the link is read before the call), but
  // must not change the table otherwise.
  template <typename F>
  void ForEach(F f) const {
    uint32_t buckets = fSegmentCount > 0 ? BucketCount() : 0;
    for (uint32_t b = 0; b < buckets; ++b) {
      for (Record* r = BucketAt(b); r != nullptr;) {
        Record* next = Links::Next(r);
        f(r);
        r = next;
      }
    }
  }

 private:
  static constexpr uint32_t kDirectoryStart = 8;

  // The bucket for `hash`: the low bits under the current round's mask, one
  // more bit for buckets already split in this round.
  uint32_t Address(uint32_t hash) const {
    uint32_t b = hash & fLowMask;
    if (b < fSplit) b = hash & (fLowMask << 1 | 1);
    return b;
  }
  Record*& BucketAt(uint32_t b) const {
    return fDirectory[b >> kSegmentBits][b & (kSegmentSize - 1)];
  }
  Record*& Bucket(uint32_t hash) const { return BucketAt(Address(hash)); }

  // Splits bucket fSplit into itself and fSplit + fLowMask + 1. False (and
  // nothing changed) when a needed segment or directory cannot be had.
  bool Split() {
    uint32_t target = fSplit + fLowMask + 1;
    if (target < fSplit) return false;  // 2^32 buckets: stop growing
    uint32_t segment = target >> kSegmentBits;
    if (segment >= fSegmentCount && !AddSegment()) return false;
    uint32_t highBit = fLowMask + 1;
    Record** from = &BucketAt(fSplit);
    Record** to = &BucketAt(target);
    while (*from != nullptr) {
      Record* r = *from;
      if (Links::Hash(r) & highBit) {
        *from = Links::Next(r);
        Links::Next(r) = *to;
        *to = r;
      } else {
        from = &Links::Next(r);
      }
    }
    if (++fSplit == highBit) {  // the round is complete: double the mask
      fLowMask = fLowMask << 1 | 1;
      fSplit = 0;
    }
    return true;
  }

  bool AddSegment() {
    if (fSegmentCount == fDirectoryCapacity) {
      uint32_t capacity = fDirectoryCapacity * 2;
      Record*** directory = new (std::nothrow) Record**[capacity]();
      if (directory == nullptr) return false;
      memcpy(directory, fDirectory, sizeof(*directory) * fSegmentCount);
      delete[] fDirectory;
      fDirectory = directory;
      fDirectoryCapacity = capacity;
    }
    Record** segment = new (std::nothrow) Record*[kSegmentSize]();
    if (segment == nullptr) return false;
    fDirectory[fSegmentCount++] = segment;
    return true;
  }

  Record*** fDirectory = nullptr;  // fSegmentCount segments of kSegmentSize buckets
  uint32_t fDirectoryCapacity = 0;
  uint32_t fSegmentCount = 0;
  uint32_t fLowMask = 0;  // this round's bucket count minus 1 (a power of 2 minus 1)
  uint32_t fSplit = 0;    // the next bucket to split; buckets below it use one more bit
  int32_t fCount = 0;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_NAMETABLE_H_
