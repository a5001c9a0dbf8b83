// Internal to the library; not installed. DeadlineTimer calls its owner's
// expiry function on a thread of its own whenever the earliest deadline it
// has been told of passes. The owner keeps the deadlines; the timer only
// knows the earliest one and asks the owner, each time it is due, to expire
// what is due and name the next one.
//
// Thread safety: Arm may be called from any thread with no lock held that
// the expiry function takes; its mutex is a leaf. Stop ends the thread.
#ifndef DNSRESOLVER_SRC_ENGINE_DEADLINETIMER_H_
#define DNSRESOLVER_SRC_ENGINE_DEADLINETIMER_H_

#include <pthread.h>

#include <cstdint>

#include "Mutex.h"

namespace dnsresolver {

class DeadlineTimer {
 public:
  // Expires everything due at MonotonicMs() and returns the next deadline
  // (MonotonicMs() scale), or 0 when none is left.
  typedef int64_t (*Expire)(void* owner);

  DeadlineTimer(Expire expire, void* owner) : fExpire(expire), fOwner(owner) {}
  // REQUIRES: Stop() has returned, or the timer was abandoned in a forked
  // child (its thread does not exist there).
  ~DeadlineTimer() = default;
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  bool Init() { return fWake.Init(); }
  // Makes sure `deadlineMs` is expired when due, starting the thread on the
  // first call: false when the thread cannot be started (then nothing will
  // expire it).
  [[nodiscard]] bool Arm(int64_t deadlineMs) DNSR_EXCLUDES(fMutex);
  // Ends and joins the thread; deadlines still pending are not expired.
  void Stop() DNSR_EXCLUDES(fMutex);

 private:
  static void* Main(void* timer);
  void Loop() DNSR_EXCLUDES(fMutex);

  const Expire fExpire;
  void* const fOwner;
  Mutex fMutex;  // guards everything below; a leaf lock
  CondVar fWake;
  int64_t fNext DNSR_GUARDED_BY(fMutex) = 0;  // the earliest deadline known; 0: none
  bool fStarted DNSR_GUARDED_BY(fMutex) = false;
  bool fStopping DNSR_GUARDED_BY(fMutex) = false;
  pthread_t fThread{};
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_DEADLINETIMER_H_
