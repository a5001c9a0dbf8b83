#include "HostInfoItem.h"

#include <cstring>

#include "Clock.h"

// Every field not named below keeps its default (see the header).
HostInfoItem::HostInfoItem() = default;

HostInfoItem::HostInfoItem(const char* name, uint32 address) : BString(name), fIPAddress(address) {}

HostInfoItem::HostInfoItem(HostInfoItem& other)
    : BString(other),
      fIPAddress(other.fIPAddress),
      fResult(other.fResult),
      fTimeStamp(other.TimeStamp()) {}

void* HostInfoItem::operator new(size_t size) { return ::operator new(size); }

void* HostInfoItem::operator new(size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void HostInfoItem::operator delete(void* memory) noexcept { ::operator delete(memory); }

HostInfoItem* HostInfoItem::Place(const char* name, size_t length) {
  const bool longName = length > static_cast<size_t>(kInlineCapacity);
  void* memory = ::operator new(sizeof(HostInfoItem) + (longName ? length + 1 : 0), std::nothrow);
  if (memory == nullptr) return nullptr;
  if (!longName) return ::new (memory) HostInfoItem(name, 0);  // an inline name cannot fail to copy
  char* text = static_cast<char*>(memory) + sizeof(HostInfoItem);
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
  HostInfoItem* record = Place(name, length);
  if (record != nullptr) record->fIPAddress = address;
  return record;
}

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
}

void HostInfoItem::UpdateTimeStamp() { UpdateTimeStamp(platform_time()); }

void HostInfoItem::UpdateTimeStamp(int64 now) {
  // Storing only on a change keeps a record used from many threads from
  // bouncing its cache line. Relaxed: the stamp orders nothing else;
  // concurrent calls store the same second or neighbouring ones, any of
  // which is a right last-use time.
  if (fTimeStamp.load(std::memory_order_relaxed) != now) {
    fTimeStamp.store(now, std::memory_order_relaxed);
  }
}

int HostInfoItem::CompareTimeStamp(const HostInfoItem& other) const {
  int64 mine = TimeStamp();
  int64 theirs = other.TimeStamp();
  return (mine > theirs) - (mine < theirs);
}
