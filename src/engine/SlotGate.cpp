#include "SlotGate.h"

namespace dnsresolver {

SlotGate::~SlotGate() = default;

bool SlotGate::Init() { return fAdmitted.Init(); }

void SlotGate::Queue(Waiter* place) {
  if (fTail != nullptr) {
    fTail->next = place;
  } else {
    fHead = place;
  }
  fTail = place;
  // Published before Free() is read again: a slot given back meanwhile on
  // the unlocked path is either seen by the caller's next AdmitWaiters or
  // sees this waiter (see above).
  fWaiting.fetch_add(1);
}

bool SlotGate::Enter(int32_t waitMs, bool* queued) {
  // No limit: a slot at once, counted so that a limit set later sees it. A
  // waiter queued under an earlier limit is admitted by the change itself.
  if (Open()) {
    fActive.fetch_add(1);
    return true;
  }
  fMutex.Lock();
  if (fHead == nullptr && Free()) {
    fActive.fetch_add(1);
    fMutex.Unlock();
    return true;
  }
  *queued = true;
  Waiter self;
  Queue(&self);
  const int64_t deadline = MonotonicMs() + waitMs;
  for (;;) {
    // Tasks admitted ahead of this thread are handed on before it sleeps:
    // they hold their slots, and only running frees them.
    PoolTask* admitted = nullptr;
    AdmitWaiters(&admitted);
    if (admitted != nullptr) {
      fMutex.Unlock();
      Hand(admitted);
      fMutex.Lock();
      continue;
    }
    if (self.admitted) break;  // the admitting thread unqueued it and counted its slot
    if (waitMs <= 0) {
      fAdmitted.Wait(&fMutex);
    } else if (!fAdmitted.WaitUntil(&fMutex, deadline) && !self.admitted) {
      Unqueue(&self);
      // The waiters behind may be let in now that this one has left the
      // front.
      AdmitWaiters(&admitted);
      fMutex.Unlock();
      Hand(admitted);
      return false;
    }
  }
  fMutex.Unlock();
  return true;
}

bool SlotGate::EnterOrQueue(Waiter* place, PoolTask* task) {
  if (Open()) {
    fActive.fetch_add(1);
    return true;
  }
  PoolTask* admitted = nullptr;
  {
    MutexLock hold(&fMutex);
    if (fHead == nullptr && Free()) {
      fActive.fetch_add(1);
      return true;
    }
    place->next = nullptr;
    place->admitted = false;
    place->task = task;
    Queue(place);
    AdmitWaiters(&admitted);
  }
  // Possibly this very task, admitted at once: it goes the queued way all
  // the same, so the caller's answer stays "queued".
  Hand(admitted);
  return false;
}

void SlotGate::Leave() {
  fActive.fetch_sub(1);
  if (fWaiting.load() == 0) return;
  PoolTask* admitted = nullptr;
  {
    MutexLock hold(&fMutex);
    AdmitWaiters(&admitted);
  }
  Hand(admitted);
}

void SlotGate::Admit() {
  PoolTask* admitted = nullptr;
  {
    MutexLock hold(&fMutex);
    AdmitWaiters(&admitted);
  }
  Hand(admitted);
}

int32_t SlotGate::Active() { return fActive.load(); }

int32_t SlotGate::Waiting() { return fWaiting.load(); }

void SlotGate::AdmitWaiters(PoolTask** admitted) {
  bool woken = false;
  PoolTask** tail = admitted;
  while (*tail != nullptr) tail = &(*tail)->next;
  while (fHead != nullptr && Free()) {
    Waiter* front = fHead;
    Unqueue(front);
    fActive.fetch_add(1);
    if (front->task != nullptr) {
      // The task's record may be run and freed as soon as it is handed on:
      // nothing of `front` is read after this.
      PoolTask* task = front->task;
      task->next = nullptr;
      *tail = task;
      tail = &task->next;
    } else {
      front->admitted = true;
      woken = true;
    }
  }
  if (woken) fAdmitted.Broadcast();
}

void SlotGate::Hand(PoolTask* admitted) {
  while (admitted != nullptr) {
    PoolTask* next = admitted->next;
    fHandoff(fHandoffArg, admitted);
    admitted = next;
  }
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
