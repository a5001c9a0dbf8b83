#include "SlotGate.h"

namespace dnsresolver {

SlotGate::~SlotGate() = default;

bool SlotGate::Init() { return fAdmitted.Init(); }

bool SlotGate::Enter(int32_t waitMs, bool* queued) {
  // No limit: a slot at once, counted so that a limit set later sees it. A
  // waiter queued under an earlier limit is admitted by the change itself.
  if (fOwner.ResolutionLimit() == 0 && fWaiting.load() == 0) {
    fActive.fetch_add(1);
    return true;
  }
  MutexLock hold(&fMutex);
  if (fHead == nullptr && Free()) {
    fActive.fetch_add(1);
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
  // Published before Free() is read again: a slot given back meanwhile on
  // the unlocked path is either seen here or sees this waiter (see above).
  fWaiting.fetch_add(1);
  AdmitWaiters();
  const int64_t deadline = MonotonicMs() + waitMs;
  while (!self.admitted) {
    if (waitMs <= 0) {
      fAdmitted.Wait(&fMutex);
    } else if (!fAdmitted.WaitUntil(&fMutex, deadline) && !self.admitted) {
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
  fActive.fetch_sub(1);
  if (fWaiting.load() == 0) return;
  MutexLock hold(&fMutex);
  AdmitWaiters();
}

void SlotGate::Admit() {
  MutexLock hold(&fMutex);
  AdmitWaiters();
}

int32_t SlotGate::Active() { return fActive.load(); }

int32_t SlotGate::Waiting() { return fWaiting.load(); }

void SlotGate::AdmitWaiters() {
  bool admitted = false;
  while (fHead != nullptr && Free()) {
    Waiter* front = fHead;
    Unqueue(front);
    front->admitted = true;
    fActive.fetch_add(1);
    admitted = true;
  }
  if (admitted) fAdmitted.Broadcast();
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
  fWaiting.fetch_sub(1);
}

}  // namespace dnsresolver
