// The resolver's two lock types. Both are two-phase: construction cannot fail,
// InitLock() makes the lock usable and reports whether it could; an object
// whose InitLock() failed may only be destroyed. The lock operations are
// virtual so that another implementation can stand in behind the same
// interface. Neither lock is recursive: no thread acquires a lock it holds.
// Copying and moving are deleted.
#ifndef DNSRESOLVER_PLATFORM_READERWRITER_H_
#define DNSRESOLVER_PLATFORM_READERWRITER_H_

#include <pthread.h>

#include "SupportDefs.h"
#include "ThreadAnnotations.h"

// MReaderSWriter admits many holders of its shared side at once, or one
// holder of its exclusive side. Writers are preferred: once a writer waits,
// new readers wait behind it, so a constant stream of readers cannot starve a
// writer. Built on a writer-preferring pthread rwlock.
class DNSR_CAPABILITY("mutex") DNSRESOLVER_EXPORT MReaderSWriter {
 public:
  MReaderSWriter();
  MReaderSWriter(const MReaderSWriter&) = delete;
  MReaderSWriter& operator=(const MReaderSWriter&) = delete;
  virtual ~MReaderSWriter();

  // True when the lock is usable. Calling it again on a usable lock is a no-op.
  bool InitLock();

  virtual void ReadLock() DNSR_ACQUIRE_SHARED();
  virtual void WriteLock() DNSR_ACQUIRE();
  virtual void ReadUnlock() DNSR_RELEASE_SHARED();
  virtual void WriteUnlock() DNSR_RELEASE();

 private:
  pthread_rwlock_t fLock;
  bool fInitOK;
};

// SReaderSWriter admits one holder at a time, on either side: ReadLock and
// WriteLock both take the same exclusive mutex. The resolver uses only the
// exclusive side.
class DNSR_CAPABILITY("mutex") DNSRESOLVER_EXPORT SReaderSWriter {
 public:
  SReaderSWriter();
  SReaderSWriter(const SReaderSWriter&) = delete;
  SReaderSWriter& operator=(const SReaderSWriter&) = delete;
  virtual ~SReaderSWriter();

  bool InitLock();

  virtual void ReadLock() DNSR_ACQUIRE();
  virtual void WriteLock() DNSR_ACQUIRE();
  virtual void ReadUnlock() DNSR_RELEASE();
  virtual void WriteUnlock() DNSR_RELEASE();

 private:
  pthread_mutex_t fMutex;
  bool fInitOK;
};

#endif  // DNSRESOLVER_PLATFORM_READERWRITER_H_
