#include "HostInfoItem.h"

#include <cstring>

#include "Clock.h"
#include "HostResolver.h"
#include "NameHash.h"

// The record with its index links and its two freshness seconds fits an
// 80-byte allocation (a 96-byte chunk in glibc's malloc), the bulk of the
// cache's memory per record.
static_assert(sizeof(HostInfoItem) <= 80, "a cache record outgrew its allocation size");

// Every field not named below keeps its default (see the header).
HostInfoItem::HostInfoItem() = default;

HostInfoItem::HostInfoItem(const char* name, uint32 address) : BString(name), fIPAddress(address) {}

// A copy holds the other's value, never its index links.
HostInfoItem::HostInfoItem(HostInfoItem& other)
    : BString(other),
      fIPAddress(other.fIPAddress),
      fResult(other.fResult),
      fTimeStamp(other.TimeStamp()),
      fResolvedAt(other.fResolvedAt),
      fFailedAt(other.fFailedAt) {}

void* HostInfoItem::operator new(size_t size) { return ::operator new(size); }

void* HostInfoItem::operator new(size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void HostInfoItem::operator delete(void* memory) noexcept { ::operator delete(memory); }

HostInfoItem* HostInfoItem::Place(const char* name, size_t length, size_t room) {
  const bool longName = length > static_cast<size_t>(kInlineCapacity);
  void* memory =
      ::operator new(sizeof(HostInfoItem) + room + (longName ? length + 1 : 0), std::nothrow);
  if (memory == nullptr) return nullptr;
  // The record's size keeps what follows it 8-byte aligned, like a malloc'ed
  // block.
  static_assert(sizeof(HostInfoItem) % 8 == 0);
  if (!longName) return ::new (memory) HostInfoItem(name, 0);  // an inline name cannot fail to copy
  char* text = static_cast<char*>(memory) + sizeof(HostInfoItem) + room;
  memcpy(text, name, length + 1);
  HostInfoItem* record = ::new (memory) HostInfoItem();
  record->SetToExternal(text, static_cast<int32>(length));
  return record;
}

HostInfoItem* HostInfoItem::Create(const char* name, uint32 address) {
  if (name == nullptr) name = "";
  const size_t length = strlen(name);
  // A name no BString can hold: an ordinary record, whose MemOK() says so.
  if (length > static_cast<size_t>(INT32_MAX - 1))
    return new (std::nothrow) HostInfoItem(name, address);
  HostInfoItem* record = Place(name, length, 0);
  if (record != nullptr) record->fIPAddress = address;
  return record;
}

HostInfoItem* HostInfoItem::CreateAll(const char* name, uint32 kind, const HostAddress* addresses,
                                      int32 count) {
  if (name == nullptr) name = "";
  const size_t length = strlen(name);
  if (count < 0 || static_cast<uint32>(count) >= kOwnBlock ||
      length > static_cast<size_t>(INT32_MAX - 1)) {
    return nullptr;
  }
  // The addresses come first, at a fixed place, so a hit finds them without
  // the name's length; the room is at least a pointer, for a block of their
  // own later.
  size_t room = static_cast<size_t>(count) * sizeof(HostAddress);
  if (room < sizeof(HostAddress*)) room = sizeof(HostAddress*);
  static_assert(sizeof(HostInfoItem) % alignof(HostAddress*) == 0);
  HostInfoItem* record = Place(name, length, room);
  if (record == nullptr) return nullptr;
  if (count > 0)
    memcpy(record->Tail(), addresses, static_cast<size_t>(count) * sizeof(HostAddress));
  record->fIPAddress = static_cast<uint32>(count);
  record->fNameHash = dnsresolver::KeyHash(0, kind);
  return record;
}

HostInfoItem::~HostInfoItem() {
  if (Kind() != dnsresolver::kKindFirstV4 && (fIPAddress & kOwnBlock) != 0) {
    FreeAddresses(const_cast<HostAddress*>(Addresses()));
  }
}

uint32 HostInfoItem::Kind() const { return dnsresolver::KindOfHash(fNameHash); }

void HostInfoItem::CopyAddresses(const HostAddress* addresses) {
  const int32 count = AddressCount();
  if (count > 0) {
    memcpy(const_cast<HostAddress*>(Addresses()), addresses,
           static_cast<size_t>(count) * sizeof(HostAddress));
  }
}

HostAddress* HostInfoItem::ReplaceAddresses(HostAddress* block, int32 count) {
  HostAddress* old = nullptr;
  if ((fIPAddress & kOwnBlock) != 0) memcpy(&old, Tail(), sizeof old);
  // The room in the chunk holds a pointer at least, so the block's address
  // always fits where the inline addresses were.
  memcpy(Tail(), &block, sizeof block);
  fIPAddress = static_cast<uint32>(count) | kOwnBlock;
  return old;
}

HostAddress* HostInfoItem::AllocateAddresses(int32 count) {
  if (count < 1 || static_cast<uint32>(count) >= kOwnBlock) return nullptr;
  return static_cast<HostAddress*>(
      ::operator new(static_cast<size_t>(count) * sizeof(HostAddress), std::nothrow));
}

void HostInfoItem::FreeAddresses(HostAddress* block) { ::operator delete(block); }

HostInfoItem& HostInfoItem::operator=(HostInfoItem& other) {
  SetTo(other);
  return *this;
}

void HostInfoItem::SetTo(HostInfoItem& other) {
  if (&other == this) return;
  (void)BString::SetTo(other.String());  // a failed copy shows in MemOK()
  fIPAddress = other.fIPAddress;
  fResult = other.fResult;
  TimeStamp(other.TimeStamp());
  fResolvedAt = other.fResolvedAt;
  fFailedAt = other.fFailedAt;
}

void HostInfoItem::UpdateTimeStamp() { UpdateTimeStamp(platform_time()); }

void HostInfoItem::UpdateTimeStamp(int64 now) {
  // Hits refresh the stamp under a shared lock from many threads; storing
  // only on a change keeps the record's cache line from bouncing. Relaxed:
  // the stamp orders nothing else; concurrent hits store the same second or
  // neighbouring ones, any of which is a right last-use time, and the
  // eviction that reads it holds the cache lock exclusively, which orders it
  // after every hit's store.
  if (fTimeStamp.load(std::memory_order_relaxed) != now) {
    fTimeStamp.store(now, std::memory_order_relaxed);
  }
}

int HostInfoItem::CompareTimeStamp(const HostInfoItem& other) const {
  int64 mine = TimeStamp();
  int64 theirs = other.TimeStamp();
  return (mine > theirs) - (mine < theirs);
}
