// HostInfoItem is one cache record: a host name (the BString base), the
// outcome of its resolution and the time it was last used. Kept in the helper
// lists, the age list (HostInfoList) owns its records and the name index
// (HostNameList) holds the same pointers without owning them; the resolver
// keeps its own records in its internal name table and age heap instead.
//
// The record keeps the resolution's result code beside the address, so a hit
// on a cached failure reports that failure instead of success with address 0.
//
// The record also keeps the second of the resolution whose outcome it holds
// and of its last failed refresh, which the resolver's freshness policy
// judges it by (see DNSResolver.h).
//
// Thread safety: the name is written before the record is published and
// only read afterwards. The address, result and the two seconds are written
// before it is published and afterwards only under the exclusive side of
// the resolver's cache lock (a refresh replaces them in place); hits read
// them under the shared side. The time stamp is an atomic word, refreshed by
// cache hits under the shared side of the cache lock; it is stored only when
// the second has changed, so hits on one record do not keep writing its
// cache line.
//
// Those internal indexes keep their links inside the record (a hash chain
// link, the key's hash and the stamp the record was queued for eviction
// with). They belong to whichever index holds the record, are not part of
// its value and are never copied; a record's name must not change while an
// index holds it.
//
// Kinds (RecordKind, NameHash.h): a record made by the constructors or
// Create answers Lookup (one IPv4 address, IPAddress()). One made by
// CreateAll answers LookupAll for one family: its addresses follow the record
// in the same heap chunk, its count is kept where a single-address record
// keeps its address, and its kind sits in the top bits of the key's hash
// field from creation on (the name index stores the same bits). Such a
// record is never copied or assigned (the copy would be a single-address
// record). A refresh may give it a different number of addresses: those then
// live in a block of their own, which the record owns (ReplaceAddresses).
#ifndef DNSRESOLVER_SRC_HOSTINFOITEM_H_
#define DNSRESOLVER_SRC_HOSTINFOITEM_H_

#include <atomic>
#include <cstring>
#include <new>

#include "BString.h"
#include "SupportDefs.h"

struct HostAddress;
namespace dnsresolver {
class AgeHeap;
struct HostInfoLinks;
}  // namespace dnsresolver

class DNSRESOLVER_EXPORT HostInfoItem : public BString {
 public:
  // Empty name, address 0, result 0, stamp 0.
  HostInfoItem();
  // Copies `name` (check MemOK()) and sets the address; result 0, stamp 0.
  HostInfoItem(const char* name, uint32 address);
  // Copies name, address, result, stamp and the resolution and failure
  // seconds (no index links).
  HostInfoItem(HostInfoItem& other);

  // A record like HostInfoItem(name, address) in a single heap chunk: a name
  // too long for the inline buffer is kept right after the record instead of
  // in an allocation of its own. Null when the chunk cannot be allocated.
  // Destroyed with delete like any record; a later HostName(...) or SetTo on
  // it keeps its new name elsewhere, as for any record.
  static HostInfoItem* Create(const char* name, uint32 address);
  // A record of `kind` (not kKindFirstV4) holding `count` addresses (0 for a
  // failure) in the same chunk, and a long name too, as Create keeps it.
  // Null when the chunk cannot be allocated or count is negative.
  DNSRESOLVER_HIDDEN static HostInfoItem* CreateAll(const char* name, uint32 kind,
                                                    const HostAddress* addresses, int32 count);
  // Frees an address block of its own (an all-addresses record only).
  ~HostInfoItem();

  // Records are allocated and freed through these (so that Create's larger
  // chunks are freed whole); they forward to the global forms.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory) noexcept;

  // Copy name, address, result, stamp and the resolution and failure seconds
  // from `other`; self-assignment is a no-op.
  HostInfoItem& operator=(HostInfoItem& other);
  void SetTo(HostInfoItem& other);

  uint32 IPAddress() const { return fIPAddress; }
  void IPAddress(uint32 address) { fIPAddress = address; }

  // What the record answers (RecordKind).
  DNSRESOLVER_HIDDEN uint32 Kind() const;
  // An all-addresses record's addresses, in the resolver's order, and how
  // many (0 for a failure). REQUIRES: Kind() != kKindFirstV4.
  int32 AddressCount() const { return static_cast<int32>(fIPAddress & ~kOwnBlock); }
  const HostAddress* Addresses() const {
    if ((fIPAddress & kOwnBlock) == 0) return reinterpret_cast<const HostAddress*>(Tail());
    const HostAddress* block;
    memcpy(&block, Tail(), sizeof block);
    return block;
  }
  // Overwrites the addresses with as many others.
  // REQUIRES: Kind() != kKindFirstV4, count == AddressCount().
  DNSRESOLVER_HIDDEN void CopyAddresses(const HostAddress* addresses);
  // Makes `block` (holding `count` addresses, allocated with
  // AllocateAddresses) the record's addresses; `count` may be 0 with a null
  // block. Returns the block the record owned before, or null, for the
  // caller to free with FreeAddresses (after the lock that guards the
  // record). REQUIRES: Kind() != kKindFirstV4.
  DNSRESOLVER_HIDDEN HostAddress* ReplaceAddresses(HostAddress* block, int32 count);
  // A block for ReplaceAddresses, or null without memory; and its release.
  DNSRESOLVER_HIDDEN static HostAddress* AllocateAddresses(int32 count);
  DNSRESOLVER_HIDDEN static void FreeAddresses(HostAddress* block);
  // Sets the count to 0, keeping the room (a failure outcome).
  // REQUIRES: Kind() != kKindFirstV4.
  void ClearAddresses() { fIPAddress &= kOwnBlock; }

  // 0 for a successful resolution, else its failure code.
  status_t Result() const { return fResult; }
  void Result(status_t result) { fResult = result; }

  // The name; "" when empty, never null.
  const char* HostName() const { return String(); }
  // Replaces the name; check MemOK() afterwards.
  void HostName(const char* name) { (void)BString::SetTo(name); }

  // Sign of strcmp(this name, other name).
  int CompareHostName(const HostInfoItem& other) const { return Compare(other); }
  int CompareHostName(const char* name) const { return Compare(name); }

  // Seconds since the epoch of the last use; larger is newer, 0 never stamped.
  // Relaxed, as in UpdateTimeStamp: the stamp orders nothing else, and a
  // reader that must see every hit's stamp (an eviction) holds the cache
  // lock exclusively.
  int64 TimeStamp() const { return fTimeStamp.load(std::memory_order_relaxed); }
  void TimeStamp(int64 stamp) { fTimeStamp.store(stamp, std::memory_order_relaxed); }

  // Sets the stamp to the current time (or to `now`, a reading of the same
  // clock). Safe against concurrent calls.
  void UpdateTimeStamp();
  void UpdateTimeStamp(int64 now);

  // The second of the resolution whose outcome the record holds, and of its
  // last failed refresh (0: none); both clamped to [0, 2^32 - 1] like the
  // age heap's stamps. Copied with the outcome.
  uint32 ResolvedAt() const { return fResolvedAt; }
  void ResolvedAt(uint32 seconds) { fResolvedAt = seconds; }
  uint32 FailedAt() const { return fFailedAt; }
  void FailedAt(uint32 seconds) { fFailedAt = seconds; }

  // 1 when this stamp is newer than `other`'s, -1 when older, 0 when equal.
  int CompareTimeStamp(const HostInfoItem& other) const;

 private:
  friend class dnsresolver::AgeHeap;
  friend struct dnsresolver::HostInfoLinks;

  // In an all-addresses record's count: its addresses live in a block of
  // their own, whose pointer sits where the first inline address would.
  static constexpr uint32 kOwnBlock = 0x80000000u;
  // One heap chunk for Create and CreateAll: the record, `room` bytes after
  // it, and a name too long for the inline buffer after those. Null without
  // memory. REQUIRES: length <= INT32_MAX - 1.
  DNSRESOLVER_HIDDEN static HostInfoItem* Place(const char* name, size_t length, size_t room);
  char* Tail() { return reinterpret_cast<char*>(this) + sizeof(HostInfoItem); }
  const char* Tail() const { return reinterpret_cast<const char*>(this) + sizeof(HostInfoItem); }

  uint32 fIPAddress = 0;  // the address; for an all-addresses record, the count (and kOwnBlock)
  status_t fResult = 0;
  std::atomic<int64> fTimeStamp{0};
  // Owned by the indexes that hold the record (see above).
  HostInfoItem* fNextInBucket = nullptr;  // the name index's hash chain
  uint32 fNameHash = 0;                   // the key's hash (KeyHash), set by the name index
  uint32 fQueueStamp = 0;                 // the age heap's key
  uint32 fResolvedAt = 0;
  uint32 fFailedAt = 0;
};

#endif  // DNSRESOLVER_SRC_HOSTINFOITEM_H_
