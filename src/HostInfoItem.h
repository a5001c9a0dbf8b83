// HostInfoItem is one cache record of the helper lists: a host name (the
// BString base), the outcome of its resolution and the time it was last
// used. In the helper lists, the age list (HostInfoList) owns its records
// and the name index (HostNameList) holds the same pointers without owning
// them. The resolver keeps records of its own kind instead; it does not use
// this class.
//
// The record keeps the resolution's result code beside the address, so a
// hit on a cached failure can report that failure instead of success with
// address 0.
//
// No virtual operations and no destructor of its own: a record is destroyed
// as a BString. Not thread-safe, except that UpdateTimeStamp and the stamp
// accessors may run concurrently with each other (the stamp is an atomic
// word).
#ifndef DNSRESOLVER_SRC_HOSTINFOITEM_H_
#define DNSRESOLVER_SRC_HOSTINFOITEM_H_

#include <atomic>
#include <new>

#include "BString.h"
#include "SupportDefs.h"

class DNSRESOLVER_EXPORT HostInfoItem : public BString {
 public:
  // Empty name, address 0, result 0, stamp 0.
  HostInfoItem();
  // Copies `name` (check MemOK()) and sets the address; result 0, stamp 0.
  HostInfoItem(const char* name, uint32 address);
  // Copies name, address, result and stamp.
  HostInfoItem(HostInfoItem& other);

  // A record like HostInfoItem(name, address) in a single heap chunk: a name
  // too long for the inline buffer is kept right after the record instead of
  // in an allocation of its own. Null when the chunk cannot be allocated.
  // Destroyed with delete like any record; a later HostName(...) or SetTo on
  // it keeps its new name elsewhere, as for any record.
  static HostInfoItem* Create(const char* name, uint32 address);

  // Records are allocated and freed through these (so that Create's larger
  // chunks are freed whole); they forward to the global forms.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory) noexcept;

  // Copy name, address, result and stamp from `other`; self-assignment is a
  // no-op.
  HostInfoItem& operator=(HostInfoItem& other);
  void SetTo(HostInfoItem& other);

  uint32 IPAddress() const { return fIPAddress; }
  void IPAddress(uint32 address) { fIPAddress = address; }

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
  // Relaxed, as in UpdateTimeStamp: the stamp orders nothing else; a reader
  // that must see every use's stamp holds the lock the users take.
  int64 TimeStamp() const { return fTimeStamp.load(std::memory_order_relaxed); }
  void TimeStamp(int64 stamp) { fTimeStamp.store(stamp, std::memory_order_relaxed); }

  // Sets the stamp to the current time (or to `now`, a reading of the same
  // clock). Safe against concurrent calls.
  void UpdateTimeStamp();
  void UpdateTimeStamp(int64 now);

  // 1 when this stamp is newer than `other`'s, -1 when older, 0 when equal.
  int CompareTimeStamp(const HostInfoItem& other) const;

 private:
  // One heap chunk for Create: the record and, after it, a name too long
  // for the inline buffer. Null without memory.
  // REQUIRES: length <= INT32_MAX - 1.
  DNSRESOLVER_HIDDEN static HostInfoItem* Place(const char* name, size_t length);

  uint32 fIPAddress = 0;
  status_t fResult = 0;
  std::atomic<int64> fTimeStamp{0};
};

#endif  // DNSRESOLVER_SRC_HOSTINFOITEM_H_
