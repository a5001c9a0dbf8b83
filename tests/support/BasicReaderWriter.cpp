#include "BasicReaderWriter.h"

BasicReaderWriter::BasicReaderWriter() : fLock(), fInitOK(false), fHolder(0) {}

BasicReaderWriter::~BasicReaderWriter() {
  if (fInitOK) pthread_rwlock_destroy(&fLock);
}

bool BasicReaderWriter::InitLock() {
  if (fInitOK) return true;
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) return false;
  // glibc's default kind lets new readers overtake a waiting writer; this
  // kind queues them behind it, so writers cannot starve.
  bool ok =
      pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0 &&
      pthread_rwlock_init(&fLock, &attr) == 0;
  pthread_rwlockattr_destroy(&attr);
  fInitOK = ok;
  return ok;
}

// The annotations describe the lock to its callers; the bodies are the
// primitive itself, which the analysis cannot follow.
void BasicReaderWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_rdlock(&fLock); }
void BasicReaderWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_wrlock(&fLock);
  MarkLockHolder(fHolder, true);
}
void BasicReaderWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_unlock(&fLock);
}
void BasicReaderWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  MarkLockHolder(fHolder, false);
  pthread_rwlock_unlock(&fLock);
}

bool BasicReaderWriter::HeldByCaller() const { return IsLockHolder(fHolder); }
