/*
 * Builds and edits cache records whose addresses and name share one heap chunk. Both factories
 * size the address room and call Place, which allocates the chunk, puts the name behind the room
 * and constructs the header; the factory then fills in the answer. Later changes of addresses go
 * through StoreAddresses, which picks the layout from the record's kind, so the kind must be set
 * first.
 */
#include "CacheRecord.h"

#include <new>

namespace dnsresolver {

static_assert(sizeof(CacheRecord) == CacheRecord::kRoomOffset + 8,
              "the room must start right after the header");
static_assert(alignof(CacheRecord) == 8);

CacheRecord::CacheRecord(uint32_t kind, size_t nameLength, size_t nameOffset)
    : fNameHash(KeyHash(0, kind)),
      fNameLength(static_cast<uint16_t>(nameLength)),
      fNameOffset(static_cast<uint16_t>(nameOffset)) {}

CacheRecord::~CacheRecord() {
  if (Kind() != kKindFirstV4 && (fAnswer & kOwnBlock) != 0) {
    FreeAddresses(reinterpret_cast<HostAddress*>(Room()));
  }
}

CacheRecord* CacheRecord::Place(const char* name, uint32_t kind, size_t room) {
  const size_t length = strlen(name);
  if (length > kMaxNameBytes) return nullptr;
  const size_t nameOffset = kRoomOffset + room;
  size_t size = nameOffset + length + 1;
  // A Lookup name of four letters needs 48 + 4 + 1 = 53 bytes, less than the 56 of the header, so
  // the chunk is raised to 56.
  if (size < sizeof(CacheRecord)) size = sizeof(CacheRecord);
  void* memory = ::operator new(size, std::nothrow);
  if (memory == nullptr) return nullptr;
  memcpy(static_cast<char*>(memory) + nameOffset, name, length + 1);
  return ::new (memory) CacheRecord(kind, length, nameOffset);
}

CacheRecord* CacheRecord::Create(const char* name, uint32_t address) {
  CacheRecord* record = Place(name, kKindFirstV4, 0);
  if (record != nullptr) record->fAnswer = address;
  return record;
}

CacheRecord* CacheRecord::CreateAll(const char* name, uint32_t kind, const HostAddress* addresses,
                                    int32_t count) {
  if (count < 0 || static_cast<uint32_t>(count) >= kOwnBlock || kind == kKindFirstV4) {
    return nullptr;
  }
  // The addresses come first, at a fixed place, so a hit finds them without
  // the name's length; the room holds at least a pointer, for a block of
  // their own later.
  size_t room = static_cast<size_t>(count) * AddressWidth(kind);
  // One AF_INET address takes 4 bytes and is raised to 8; three take 12, which puts the name at
  // offset 60.
  if (room < sizeof(unsigned char*)) room = sizeof(unsigned char*);
  CacheRecord* record = Place(name, kind, room);
  if (record == nullptr) return nullptr;
  record->StoreAddresses(record->Room(), addresses, count);
  record->fAnswer = static_cast<uint32_t>(count);
  return record;
}

void CacheRecord::StoreAddresses(unsigned char* to, const HostAddress* addresses,
                                 int32_t count) const {
  if (count <= 0) return;
  if (Kind() != kKindAllV4) {
    memcpy(to, addresses, static_cast<size_t>(count) * sizeof(HostAddress));
    return;
  }
  for (int32_t i = 0; i < count; ++i) memcpy(to + 4 * i, addresses[i].bytes, 4);
}

void CacheRecord::CopyAddressesTo(HostAddress* to) const {
  const int32_t count = AddressCount();
  if (Kind() != kKindAllV4) {
    if (count > 0) memcpy(to, Room(), static_cast<size_t>(count) * sizeof(HostAddress));
    return;
  }
  const unsigned char* from = Room();
  for (int32_t i = 0; i < count; ++i) {
    // Clears the bytes past the four that an IPv4 address fills.
    to[i] = HostAddress{};
    to[i].length = 4;
    memcpy(to[i].bytes, from + 4 * i, 4);
  }
}

void CacheRecord::CopyAddresses(const HostAddress* addresses) {
  StoreAddresses(Room(), addresses, AddressCount());
}

HostAddress* CacheRecord::ReplaceAddresses(HostAddress* block, const HostAddress* addresses,
                                           int32_t count) {
  HostAddress* old = nullptr;
  // Not Room(), which would follow the flag into the old block. The old pointer must be read
  // before the new one overwrites it; it is found even after ClearAddresses, which keeps the flag.
  unsigned char* inChunk = reinterpret_cast<unsigned char*>(this) + kRoomOffset;
  if ((fAnswer & kOwnBlock) != 0) memcpy(&old, inChunk, sizeof old);
  StoreAddresses(reinterpret_cast<unsigned char*>(block), addresses, count);
  // The room holds a pointer at least, so the block's address always fits
  // where the addresses were.
  memcpy(inChunk, &block, sizeof block);
  fAnswer = static_cast<uint32_t>(count) | kOwnBlock;
  return old;
}

}  // namespace dnsresolver
