#include "SlotGate.h"

#include <cerrno>
#include <ctime>

namespace dnsresolver {

namespace {

// The monotonic time `ms` milliseconds from now.
timespec DeadlineIn(int32_t ms) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  return deadline;
}

class DNSR_SCOPED_CAPABILITY GateLocker {
 public:
  explicit GateLocker(GateMutex* mutex) DNSR_ACQUIRE(mutex) : fMutex(mutex) { fMutex->Lock(); }
  ~GateLocker() DNSR_RELEASE() { fMutex->Unlock(); }
  GateLocker(const GateLocker&) = delete;
  GateLocker& operator=(const GateLocker&) = delete;

 private:
  GateMutex* fMutex;
};

}  // namespace

SlotGate::~SlotGate() {
  if (fCondMade) pthread_cond_destroy(&fAdmitted);
  pthread_mutex_destroy(fMutex.Native());
}

bool SlotGate::Init() {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  // Monotonic: a wait limit is not stretched or cut by a change of the wall clock.
  fCondMade = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&fAdmitted, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return fCondMade;
}

bool SlotGate::Enter(int32_t waitMs, bool* queued) {
  GateLocker hold(&fMutex);
  if (fHead == nullptr && Free()) {
    ++fActive;
    return true;
  }
  *queued = true;
  Waiter self;
  if (fTail != nullptr) {
    fTail->next = &self;
  } else {
    fHead = &self;
  }
  fTail = &self;
  ++fWaiting;
  const timespec deadline = DeadlineIn(waitMs);
  while (!self.admitted) {
    if (waitMs <= 0) {
      pthread_cond_wait(&fAdmitted, fMutex.Native());
    } else if (pthread_cond_timedwait(&fAdmitted, fMutex.Native(), &deadline) == ETIMEDOUT &&
               !self.admitted) {
      Unqueue(&self);
      // The waiters behind may be let in now that this one has left the front.
      AdmitWaiters();
      return false;
    }
  }
  // Admitted: the admitting thread unqueued this waiter and counted its slot.
  return true;
}

void SlotGate::Leave() {
  GateLocker hold(&fMutex);
  --fActive;
  AdmitWaiters();
}

void SlotGate::Admit() {
  GateLocker hold(&fMutex);
  AdmitWaiters();
}

int32_t SlotGate::Active() {
  GateLocker hold(&fMutex);
  return fActive;
}

int32_t SlotGate::Waiting() {
  GateLocker hold(&fMutex);
  return fWaiting;
}

void SlotGate::AdmitWaiters() {
  bool admitted = false;
  while (fHead != nullptr && Free()) {
    Waiter* front = fHead;
    Unqueue(front);
    front->admitted = true;
    ++fActive;
    admitted = true;
  }
  if (admitted) pthread_cond_broadcast(&fAdmitted);
}

void SlotGate::Unqueue(Waiter* waiter) {
  Waiter* prev = nullptr;
  for (Waiter* w = fHead; w != waiter; w = w->next) prev = w;
  if (prev != nullptr) {
    prev->next = waiter->next;
  } else {
    fHead = waiter->next;
  }
  if (fTail == waiter) fTail = prev;
  waiter->next = nullptr;
  --fWaiting;
}

}  // namespace dnsresolver
