// Internal to the library; not installed. The two answer types the cached
// path (Lookup.h) is written over, side by side. Each says what a record of
// its kind answers, how it is written out to the caller, what a lead
// resolves, publishes and hands its joiners, and how a refresh's old answer
// is served:
//   FirstAddress  Lookup: the first IPv4 address, written to sin_addr; the
//                 probe carries it, so the old answer of a record under
//                 refresh is served from that copy whatever has become of
//                 the record since.
//   EveryAddress  LookupAll: every address, each in a sockaddr_storage slot;
//                 too large to carry, so the old answer is read from the
//                 record again, and only while it still holds what the
//                 probe saw.
// Every member that touches a cache record REQUIRES the cache lock (shared
// for reads, exclusive for Refill::Store and OldAnswer::Take).
#ifndef DNSRESOLVER_SRC_ENGINE_ANSWERS_H_
#define DNSRESOLVER_SRC_ENGINE_ANSWERS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "AddressBlock.h"
#include "CacheRecord.h"
#include "DNSResolver.h"
#include "Engine.h"
#include "InProgressItem.h"
#include "NameHash.h"
#include "Sources.h"

namespace dnsresolver {

// The first 8 bytes of a sockaddr_in or sockaddr_in6 as a word in memory
// order: the family in bytes 0-1 (host order), the port 0, and `v4`
// (network order, as the address bytes lie in memory) in bytes 4-7.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr uint64_t HeadWord(sa_family_t family, uint32_t v4) {
  return kLittleEndian ? uint64_t{family} | uint64_t{v4} << 32 : uint64_t{family} << 48 | v4;
}

// A sockaddr_storage whose first 24 bytes are the words w0, w1 and w2 and
// whose other bytes are 0: eight 16-byte stores, so no byte is stored
// twice. (A memset of this size compiles to a string instruction whose
// start-up cost is most of a cached hit's copying, and word stores take
// twice as many instructions.)
inline void WriteStorage(sockaddr_storage* out, uint64_t w0, uint64_t w1, uint64_t w2) {
  typedef uint64_t Pair __attribute__((vector_size(16), may_alias, aligned(1)));
  static_assert(sizeof *out == 8 * sizeof(Pair));
  Pair* pairs = reinterpret_cast<Pair*>(out);
  pairs[0] = Pair{w0, w1};
  pairs[1] = Pair{w2, 0};
  for (int i = 2; i < 8; ++i) pairs[i] = Pair{0, 0};
}

// `address` as a sockaddr_in or sockaddr_in6 with port 0 and every other
// byte of the storage zeroed.
inline void WriteSockaddr(const HostAddress& address, sockaddr_storage* out) {
  uint64_t second = 0;
  uint64_t third = 0;
  uint32_t v4 = 0;
  if (address.length == 4) {
    memcpy(&v4, address.bytes, 4);  // sin_addr; sin_zero stays 0
  } else {
    memcpy(&second, address.bytes, 8);  // sin6_addr after a flow label of 0
    memcpy(&third, address.bytes + 8, 8);
  }
  WriteStorage(out, HeadWord(static_cast<sa_family_t>(address.Family()), v4), second, third);
}

// Writes the first `capacity` of `n` addresses and the count.
inline void WriteAll(const HostAddress* list, int32_t n, sockaddr_storage* addresses,
                     int32_t capacity, int32_t* count) {
  const int32_t written = n < capacity ? n : capacity;
  for (int32_t i = 0; i < written; ++i) WriteSockaddr(list[i], &addresses[i]);
  *count = n;
}

// An IPv4 address (network order, 4 bytes at `v4`) as a sockaddr_in with
// port 0 and every other byte of the storage zeroed.
inline void WriteSockaddrV4(const unsigned char* v4, sockaddr_storage* out) {
  uint32_t address;
  memcpy(&address, v4, 4);
  WriteStorage(out, HeadWord(AF_INET, address), 0, 0);
}

inline uint32_t KindOfFamily(int family) {
  return family == AF_INET ? kKindAllV4 : family == AF_INET6 ? kKindAllV6 : kKindAllBoth;
}

// A copy of `n` addresses, or null without memory.
inline HostAddress* CopyOf(const HostAddress* list, int32_t n) {
  HostAddress* copy = AllocateAddresses(n);
  if (copy != nullptr) memcpy(copy, list, static_cast<size_t>(n) * sizeof(HostAddress));
  return copy;
}

struct FirstAddress {
  typedef sockaddr_in* Out;
  typedef uint32_t Resolved;  // network order; 0 for a failure
  static constexpr bool kCarried = true;

  static uint32_t Kind(Out /*out*/) { return kKindFirstV4; }
  static constexpr bool Repeated(Out /*out*/) { return false; }
  static void WriteRecord(Out out, const CacheRecord* record) {
    out->sin_addr.s_addr = record->IPAddress();
  }
  static void WriteJoined(Out out, const InProgressItem* item) {
    out->sin_addr.s_addr = item->IPAddress();
  }
  static void WriteResolved(Out out, Resolved address) { out->sin_addr.s_addr = address; }
  // Never kNoMemory (only the four resolver codes).
  static int32_t Resolve(const NameKey& key, Out /*out*/, Resolved* address) {
    return ResolveFirst(key.name, address);
  }
  // The carried copy is what is served, so the record always "holds" it.
  static bool Holds(const CacheRecord* /*record*/, const Expired& /*expired*/) { return true; }
  static void HandOn(InProgressItem* item, int32_t result, Resolved address) {
    item->Result(result);
    if (result == 0) item->IPAddress(address);
  }
  static CacheRecord* Create(const NameKey& key, int32_t /*result*/, Resolved address) {
    return CacheRecord::Create(key.name, address);
  }

  // A failed refresh's old answer: the carried address.
  class OldAnswer {
   public:
    OldAnswer(const Expired& expired, const InProgressItem* /*item*/) : fAddress(expired.address) {}
    void Take(const CacheRecord* /*record*/, Out /*out*/) {}
    void Serve(Out out, InProgressItem* item) {
      out->sin_addr.s_addr = fAddress;
      if (item != nullptr) HandOn(item, 0, fAddress);
    }

   private:
    uint32_t fAddress;
  };

  // A refresh's new outcome, stored in place.
  class Refill {
   public:
    Refill(int32_t result, Resolved address, const Expired& /*refreshed*/)
        : fAddress(result == 0 ? address : 0) {}
    bool Store(CacheRecord* record) {
      record->IPAddress(fAddress);
      return true;
    }

   private:
    uint32_t fAddress;
  };
};

// LookupAll's family and where its answer goes.
struct AllRequest {
  int family;
  sockaddr_storage* addresses;
  int32_t capacity;
  int32_t* count;
  // A second pass of one lookup, made only to copy out an answer larger
  // than the first pass had room for: it counts no hit or stale answer and
  // starts no refresh ahead (the first pass did).
  bool repeated = false;

  void Write(const HostAddress* list, int32_t n) const {
    WriteAll(list, n, addresses, capacity, count);
  }
  // The record's addresses, as many as it holds.
  void Write(const CacheRecord* record) const {
    const int32_t n = record->AddressCount();
    if (record->Kind() != kKindAllV4) {
      WriteAll(record->Addresses(), n, addresses, capacity, count);
      return;
    }
    const int32_t written = n < capacity ? n : capacity;
    const unsigned char* v4 = record->V4Addresses();
    for (int32_t i = 0; i < written; ++i) WriteSockaddrV4(v4 + 4 * i, &addresses[i]);
    *count = n;
  }
};

struct EveryAddress {
  typedef const AllRequest& Out;
  // The resolving thread's own list, valid until its next resolution: the
  // cache and the joiners get copies of their own.
  typedef HostAddressList Resolved;
  static constexpr bool kCarried = false;

  static uint32_t Kind(Out out) { return KindOfFamily(out.family); }
  static bool Repeated(Out out) { return out.repeated; }
  static void WriteRecord(Out out, const CacheRecord* record) { out.Write(record); }
  static void WriteJoined(Out out, const InProgressItem* item) {
    out.Write(item->Addresses(), item->AddressCount());
  }
  static void WriteResolved(Out out, const Resolved& list) {
    out.Write(list.addresses, list.count);
  }
  static int32_t Resolve(const NameKey& key, Out out, Resolved* list) {
    return ResolveAll(key.name, out.family, list);
  }
  // The probe saw the address count; the same result and resolution second
  // with the same count is the same answer.
  static bool Holds(const CacheRecord* record, const Expired& expired) {
    return static_cast<uint32_t>(record->AddressCount()) == expired.address;
  }
  // A joiner whose copy cannot be had gets kNoMemory.
  static void HandOn(InProgressItem* item, int32_t result, const Resolved& list) {
    if (result != 0) {
      item->Result(result);
      return;
    }
    HostAddress* copy = CopyOf(list.addresses, list.count);
    item->Addresses(copy, list.count);
    item->Result(copy != nullptr ? 0 : DNSResolver::kNoMemory);
  }
  static CacheRecord* Create(const NameKey& key, int32_t result, const Resolved& list) {
    return CacheRecord::CreateAll(key.name, key.Kind(), list.addresses,
                                  result == 0 ? list.count : 0);
  }

  // A failed refresh's old answer, copied from the record under the lock;
  // the joiners' copy is allocated before it (for the count the probe saw).
  class OldAnswer {
   public:
    OldAnswer(const Expired& expired, const InProgressItem* item)
        : fCount(static_cast<int32_t>(expired.address)),
          fCopy(item != nullptr ? AllocateAddresses(fCount) : nullptr) {}
    ~OldAnswer() { FreeAddresses(fCopy); }
    OldAnswer(const OldAnswer&) = delete;
    OldAnswer& operator=(const OldAnswer&) = delete;

    // REQUIRES: Holds(record, the probe's Expired).
    void Take(const CacheRecord* record, Out out) {
      out.Write(record);
      if (fCopy != nullptr) record->CopyAddressesTo(fCopy);
    }
    void Serve(Out /*out*/, InProgressItem* item) {
      if (item == nullptr) return;
      item->Result(fCopy != nullptr ? 0 : DNSResolver::kNoMemory);
      item->Addresses(fCopy, fCount);
      fCopy = nullptr;
    }

   private:
    int32_t fCount;
    HostAddress* fCopy;
  };

  // A refresh's new outcome. An answer of another size needs a block of its
  // own, allocated before the lock for the size the probe saw; without one
  // the old answer stays as it was (expired, so it is refreshed again). The
  // block a record gives up is freed after the lock.
  class Refill {
   public:
    Refill(int32_t result, const Resolved& list, const Expired& refreshed)
        : fAddresses(list.addresses),
          fCount(result == 0 ? list.count : 0),
          fSpare(fCount > 0 && static_cast<uint32_t>(fCount) != refreshed.address
                     ? AllocateAddresses(fCount)
                     : nullptr),
          fDropped(nullptr) {}
    ~Refill() {
      FreeAddresses(fSpare);
      FreeAddresses(fDropped);
    }
    Refill(const Refill&) = delete;
    Refill& operator=(const Refill&) = delete;

    // False when the record keeps its old answer.
    bool Store(CacheRecord* record) {
      if (fCount == 0) {
        record->ClearAddresses();
      } else if (record->AddressCount() == fCount) {
        record->CopyAddresses(fAddresses);
      } else if (fSpare != nullptr) {
        fDropped = record->ReplaceAddresses(fSpare, fAddresses, fCount);
        fSpare = nullptr;
      } else {
        return false;
      }
      return true;
    }

   private:
    const HostAddress* fAddresses;
    int32_t fCount;
    HostAddress* fSpare;
    HostAddress* fDropped;
  };
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_ANSWERS_H_
