// Scoped holds of the library's locks. A guard takes its lock when it is
// made and releases it when it goes out of scope, so no return path can
// leave a lock held. Release() ends the hold early, for a path that must let
// go before the end of the scope (the lock order sometimes releases an outer
// lock while an inner one is still held); the destructor then does nothing.
// Each guard is a scoped capability for clang's analysis, which checks that
// the guarded data is used only inside the hold and that no hold is
// released twice.
//
// Guards are not copyable or movable, and belong to the thread that made
// them.
#ifndef DNSRESOLVER_PLATFORM_SCOPEDLOCKS_H_
#define DNSRESOLVER_PLATFORM_SCOPEDLOCKS_H_

#include "ThreadAnnotations.h"

// The exclusive side of `Lock` (MReaderSWriter, BasicReaderWriter or
// SReaderSWriter).
template <typename Lock>
class DNSR_SCOPED_CAPABILITY WriteLocker {
 public:
  explicit WriteLocker(Lock* lock) DNSR_ACQUIRE(lock) : fLock(lock) { fLock->WriteLock(); }
  WriteLocker(const WriteLocker&) = delete;
  WriteLocker& operator=(const WriteLocker&) = delete;
  ~WriteLocker() DNSR_RELEASE() {
    if (fLock != nullptr) fLock->WriteUnlock();
  }

  // Releases the lock now. REQUIRES: not released yet.
  void Release() DNSR_RELEASE() {
    fLock->WriteUnlock();
    fLock = nullptr;
  }

 private:
  Lock* fLock;  // null once released
};

// The shared side of `Lock`.
template <typename Lock>
class DNSR_SCOPED_CAPABILITY ReadLocker {
 public:
  explicit ReadLocker(Lock* lock) DNSR_ACQUIRE_SHARED(lock) : fLock(lock) { fLock->ReadLock(); }
  ReadLocker(const ReadLocker&) = delete;
  ReadLocker& operator=(const ReadLocker&) = delete;
  ~ReadLocker() DNSR_RELEASE() {
    if (fLock != nullptr) fLock->ReadUnlock();
  }

  void Release() DNSR_RELEASE() {
    fLock->ReadUnlock();
    fLock = nullptr;
  }

 private:
  Lock* fLock;
};

#endif  // DNSRESOLVER_PLATFORM_SCOPEDLOCKS_H_
