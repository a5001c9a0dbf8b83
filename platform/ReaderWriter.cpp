#include "ReaderWriter.h"

MReaderSWriter::MReaderSWriter() : fLock(), fInitOK(false) {}

MReaderSWriter::~MReaderSWriter() {
  if (fInitOK) pthread_rwlock_destroy(&fLock);
}

bool MReaderSWriter::InitLock() {
  if (fInitOK) return true;
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) return false;
  // glibc's default kind lets new readers overtake a waiting writer; this
  // kind queues them behind it, so writers cannot starve.
  bool ok = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0 &&
            pthread_rwlock_init(&fLock, &attr) == 0;
  pthread_rwlockattr_destroy(&attr);
  fInitOK = ok;
  return ok;
}

// The annotations describe the lock to its callers; the bodies are the
// primitive itself, which the analysis cannot follow.
void MReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_rdlock(&fLock); }
void MReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_wrlock(&fLock); }
void MReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_unlock(&fLock); }
void MReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_unlock(&fLock); }

SReaderSWriter::SReaderSWriter() : fMutex(), fInitOK(false) {}

SReaderSWriter::~SReaderSWriter() {
  if (fInitOK) pthread_mutex_destroy(&fMutex);
}

bool SReaderSWriter::InitLock() {
  if (fInitOK) return true;
  fInitOK = pthread_mutex_init(&fMutex, nullptr) == 0;
  return fInitOK;
}

void SReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&fMutex); }
void SReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&fMutex); }
void SReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&fMutex); }
void SReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&fMutex); }
