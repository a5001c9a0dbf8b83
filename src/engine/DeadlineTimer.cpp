#include "DeadlineTimer.h"

namespace dnsresolver {

bool DeadlineTimer::Arm(int64_t deadlineMs) {
  MutexLock hold(&fMutex);
  if (!fStarted) {
    if (fStopping || pthread_create(&fThread, nullptr, &Main, this) != 0) return false;
    fStarted = true;
  }
  if (fNext == 0 || deadlineMs < fNext) {
    fNext = deadlineMs;
    fWake.Signal();
  }
  return true;
}

void DeadlineTimer::Stop() {
  bool started;
  {
    MutexLock hold(&fMutex);
    fStopping = true;
    started = fStarted;
    fWake.Signal();
  }
  if (started) pthread_join(fThread, nullptr);
}

void* DeadlineTimer::Main(void* timer) {
  static_cast<DeadlineTimer*>(timer)->Loop();
  return nullptr;
}

void DeadlineTimer::Loop() {
  MutexLock hold(&fMutex);
  while (!fStopping) {
    if (fNext == 0) {
      fWake.Wait(&fMutex);
      continue;
    }
    if (fNext > MonotonicMs()) {
      fWake.WaitUntil(&fMutex, fNext);
      continue;
    }
    // Due. A deadline armed while the owner expires is kept as well: the
    // earlier of the two is waited for next.
    fNext = 0;
    fMutex.Unlock();
    const int64_t next = fExpire(fOwner);
    fMutex.Lock();
    if (next != 0 && (fNext == 0 || next < fNext)) fNext = next;
  }
}

}  // namespace dnsresolver
