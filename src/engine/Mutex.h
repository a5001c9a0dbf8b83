// Internal to the library; not installed. A pthread mutex and condition
// variable as clang capabilities, for the engine's own leaf locks (the slot
// gate, the worker pool, the deadline timer), and the monotonic clock their
// timed waits use.
//
// Thread safety: a Mutex is what it guards; a CondVar is waited on with its
// Mutex held. Neither allocates; CondVar::Init reports whether it could be
// made (a CondVar that could not is only to be destroyed).
#ifndef DNSRESOLVER_SRC_ENGINE_MUTEX_H_
#define DNSRESOLVER_SRC_ENGINE_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "ThreadAnnotations.h"

namespace dnsresolver {

class DNSR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&fMutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() DNSR_ACQUIRE() { pthread_mutex_lock(&fMutex); }
  void Unlock() DNSR_RELEASE() { pthread_mutex_unlock(&fMutex); }
  pthread_mutex_t* Native() { return &fMutex; }

 private:
  pthread_mutex_t fMutex = PTHREAD_MUTEX_INITIALIZER;
};

class DNSR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) DNSR_ACQUIRE(mutex) : fMutex(mutex) { fMutex->Lock(); }
  ~MutexLock() DNSR_RELEASE() { fMutex->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* fMutex;
};

// Milliseconds on CLOCK_MONOTONIC: wait limits are neither stretched nor cut
// by a change of the wall clock.
inline int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

class CondVar {
 public:
  CondVar() = default;
  ~CondVar() {
    if (fMade) pthread_cond_destroy(&fCond);
  }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Makes the condition variable, on CLOCK_MONOTONIC: false when it cannot.
  bool Init() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    fMade = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(&fCond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return fMade;
  }

  void Wait(Mutex* mutex) DNSR_REQUIRES(mutex) { pthread_cond_wait(&fCond, mutex->Native()); }
  // Waits until MonotonicMs() reaches `deadlineMs` at the latest: false when
  // it did (the caller checks its condition either way).
  bool WaitUntil(Mutex* mutex, int64_t deadlineMs) DNSR_REQUIRES(mutex) {
    timespec deadline;
    deadline.tv_sec = static_cast<time_t>(deadlineMs / 1000);
    deadline.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000L;
    return pthread_cond_timedwait(&fCond, mutex->Native(), &deadline) != ETIMEDOUT;
  }
  void Signal() { pthread_cond_signal(&fCond); }
  void Broadcast() { pthread_cond_broadcast(&fCond); }

 private:
  pthread_cond_t fCond;
  bool fMade = false;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_MUTEX_H_
