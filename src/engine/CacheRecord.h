// Internal to the library; not installed.
// CacheRecord is the resolver's cache record: the outcome of one resolution
// of a name for one kind of answer (RecordKind), the links of the two
// indexes that hold it, and the name itself, all in one heap chunk:
//
//   offset  0  chain link (HostTable)        8  key hash   12  queue stamp
//          16  last-use stamp (atomic)      24  result     28  resolved at
//          32  failed at                    36  name length, name offset
//          40  the answer's own TTL         44  the address (Lookup), or the
//                                               address count (LookupAll)
//          48  a LookupAll record's addresses, then the name and its NUL
//
// so a hit reads one cache line for a short name, and the first address
// lies in the first 64 bytes whatever the name's length. A LookupAll record
// of AF_INET keeps 4 bytes per address; AF_INET6 and AF_UNSPEC records keep
// HostAddress entries (17 bytes: the length tells the family).
//
// A refresh that gives a LookupAll record a different number of addresses
// moves them to a block of their own (AllocateAddresses), which the record
// owns and frees; the chunk's room then holds the block's pointer.
//
// Thread safety: the name and kind are written before the record is
// published and only read afterwards. The outcome (result, addresses, the
// two seconds) is written before publication and afterwards only under the
// exclusive side of the resolver's cache lock; hits read it under the
// shared side. The last-use stamp is an atomic word that hits refresh under
// the shared side. The links belong to the index that holds the record
// (HostTable, AgeHeap) and change under the exclusive side.
#ifndef DNSRESOLVER_SRC_ENGINE_CACHERECORD_H_
#define DNSRESOLVER_SRC_ENGINE_CACHERECORD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AddressBlock.h"
#include "NameHash.h"
#include "Seconds.h"

namespace dnsresolver {

class CacheRecord {
 public:
  // A Lookup record (kKindFirstV4) of `name` with `address`; result 0, stamp
  // 0. Null when the chunk cannot be allocated or the name is longer than
  // kMaxNameBytes.
  static CacheRecord* Create(const char* name, uint32_t address);
  // A LookupAll record of `kind` (not kKindFirstV4) holding `count`
  // addresses (0 for a failure). Null when the chunk cannot be allocated,
  // the name is too long or count is negative; for kKindAllV4, every
  // address must be an IPv4 one.
  static CacheRecord* CreateAll(const char* name, uint32_t kind, const HostAddress* addresses,
                                int32_t count);
  // Frees an address block of the record's own.
  ~CacheRecord();
  CacheRecord(const CacheRecord&) = delete;
  CacheRecord& operator=(const CacheRecord&) = delete;
  // The whole chunk goes back at once.
  static void operator delete(void* memory) noexcept { ::operator delete(memory); }

  static constexpr size_t kMaxNameBytes = 60000;

  // The name, NUL-terminated, and its length.
  const char* HostName() const { return reinterpret_cast<const char*>(this) + fNameOffset; }
  size_t NameLength() const { return fNameLength; }
  bool IsKeyName(const NameKey& key) const {
    return fNameLength == key.length && memcmp(HostName(), key.name, key.length) == 0;
  }
  // What the record answers (RecordKind).
  uint32_t Kind() const { return KindOfHash(fNameHash); }

  // A Lookup record's address (network order). REQUIRES: kKindFirstV4.
  uint32_t IPAddress() const { return fAnswer; }
  void IPAddress(uint32_t address) { fAnswer = address; }

  // A LookupAll record's address count (0 for a failure).
  // REQUIRES: Kind() != kKindFirstV4.
  int32_t AddressCount() const { return static_cast<int32_t>(fAnswer & ~kOwnBlock); }
  // An AF_INET record's addresses, 4 bytes each in network order (unaligned
  // words: read them with memcpy). REQUIRES: Kind() == kKindAllV4.
  const unsigned char* V4Addresses() const { return Room(); }
  // Any other LookupAll record's addresses. REQUIRES: Kind() is kKindAllV6
  // or kKindAllBoth.
  const HostAddress* Addresses() const { return reinterpret_cast<const HostAddress*>(Room()); }
  // Copies the addresses out as HostAddress entries (AddressCount() of them).
  void CopyAddressesTo(HostAddress* to) const;
  // Overwrites the addresses with as many others.
  // REQUIRES: Kind() != kKindFirstV4, count == AddressCount().
  void CopyAddresses(const HostAddress* addresses);
  // Moves `count` addresses into `block` (AllocateAddresses(count) bytes,
  // owned by the record from now on) and makes them the record's; count
  // may be 0 with a null block. Returns the block the record owned before,
  // or null, for the caller to free with FreeAddresses (after the lock that
  // guards the record). REQUIRES: Kind() != kKindFirstV4.
  HostAddress* ReplaceAddresses(HostAddress* block, const HostAddress* addresses, int32_t count);
  // Sets the count to 0, keeping the room (a failure outcome).
  // REQUIRES: Kind() != kKindFirstV4.
  void ClearAddresses() { fAnswer &= kOwnBlock; }

  // 0 for a successful resolution, else its failure code.
  int32_t Result() const { return fResult; }
  void Result(int32_t result) { fResult = result; }

  // Seconds of the cache clock of the last use; 0 never stamped. Relaxed:
  // the stamp orders nothing else, and a reader that must see every hit's
  // stamp (an eviction) holds the cache lock exclusively.
  int64_t TimeStamp() const { return fTimeStamp.load(std::memory_order_relaxed); }
  void TimeStamp(int64_t stamp) { fTimeStamp.store(stamp, std::memory_order_relaxed); }
  // Sets the stamp to `now`, storing only when the second has changed, so
  // hits on one record do not keep writing its cache line. Safe against
  // concurrent calls: they store the same second or neighbouring ones, any
  // of which is a right last-use time.
  void UpdateTimeStamp(int64_t now) {
    if (fTimeStamp.load(std::memory_order_relaxed) != now) {
      fTimeStamp.store(now, std::memory_order_relaxed);
    }
  }

  // The second of the resolution whose outcome the record holds, and of its
  // last failed refresh (0: none), as ClampSeconds keeps them.
  uint32_t ResolvedAt() const { return fResolvedAt; }
  void ResolvedAt(uint32_t seconds) { fResolvedAt = seconds; }
  uint32_t FailedAt() const { return fFailedAt; }
  void FailedAt(uint32_t seconds) { fFailedAt = seconds; }

  // The TTL the DNS servers gave the answer (seconds), which the policy's
  // minAge and maxAge bound when it is judged; kNoTtl for an answer without
  // one (the system resolver's, the hosts file's, a failure). Written and
  // read like the outcome.
  static constexpr uint32_t kNoTtl = kNoTtlSeconds;
  uint32_t Ttl() const { return fTtl; }
  void Ttl(uint32_t seconds) { fTtl = seconds; }

 private:
  friend class AgeHeap;
  friend struct CacheRecordLinks;

  // In a LookupAll record's count: the addresses live in a block of their
  // own, whose pointer sits at the start of the room.
  static constexpr uint32_t kOwnBlock = 0x80000000u;

  CacheRecord(uint32_t kind, size_t nameLength, size_t nameOffset);
  // One chunk: the record, `room` bytes for addresses and the name.
  static CacheRecord* Place(const char* name, uint32_t kind, size_t room);
  static size_t AddressWidth(uint32_t kind) { return kind == kKindAllV4 ? 4 : sizeof(HostAddress); }
  void StoreAddresses(unsigned char* to, const HostAddress* addresses, int32_t count) const;

  // Where the addresses are: in the chunk, or in the block of the record's
  // own.
  unsigned char* Room() {
    unsigned char* inChunk = reinterpret_cast<unsigned char*>(this) + kRoomOffset;
    if ((fAnswer & kOwnBlock) == 0) return inChunk;
    unsigned char* block;
    memcpy(&block, inChunk, sizeof block);
    return block;
  }
  const unsigned char* Room() const { return const_cast<CacheRecord*>(this)->Room(); }

  CacheRecord* fNextInBucket = nullptr;  // HostTable's chain link
  uint32_t fNameHash;                    // the key's hash (KeyHash); its kind from creation on
  uint32_t fQueueStamp = 0;              // AgeHeap's key
  std::atomic<int64_t> fTimeStamp{0};
  int32_t fResult = 0;
  uint32_t fResolvedAt = 0;
  uint32_t fFailedAt = 0;
  uint16_t fNameLength;
  uint16_t fNameOffset;  // from the record's start
  uint32_t fTtl = kNoTtl;
  uint32_t fAnswer = 0;  // the address; or the count (and kOwnBlock)
  // The first bytes of the room, which goes on past the record's end.
  [[maybe_unused]] unsigned char fRoomStart[8];

 public:
  // Where the room starts; the record's size is 8 more (its alignment).
  static constexpr size_t kRoomOffset = 48;
};

// The links HostTable reads a record through.
struct CacheRecordLinks {
  static CacheRecord*& Next(CacheRecord* r) { return r->fNextInBucket; }
  static uint32_t& Hash(CacheRecord* r) { return r->fNameHash; }
  static bool NameIs(const CacheRecord* r, const NameKey& key) { return r->IsKeyName(key); }
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_CACHERECORD_H_
