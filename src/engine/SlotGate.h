// Internal to the library; not installed. SlotGate bounds how many system
// resolutions of one engine run at once. Enter takes a slot, or waits for
// one in arrival order; EnterOrQueue does the same for a task without a
// thread waiting (the gate hands it on when its turn comes); Leave gives the
// slot back to the longest waiter, thread or task. A limit of
// 0 lets every resolution through. Slots in use are counted at every limit,
// so a limit set while resolutions run counts them at once; lowering it
// cancels none of them.
//
// Thread safety: every member may be called from any thread. The gate's
// mutex is a leaf: it is taken with no engine lock held, and no other lock
// is taken under it. A thread waits here holding no lock. With no limit set
// and nobody waiting, Enter and Leave take no lock: the slots in use are an
// atomic count, and a waiter and a leaving thread each publish their change
// before reading the other's (sequentially consistent), so a slot that
// frees while a waiter queues is never missed.
#ifndef DNSRESOLVER_SRC_ENGINE_SLOTGATE_H_
#define DNSRESOLVER_SRC_ENGINE_SLOTGATE_H_

#include <atomic>
#include <cstdint>

#include "DNSResolver.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"
#include "WorkerPool.h"

namespace dnsresolver {

class SlotGate {
 public:
  // Where the gate sends a queued task once a slot is its (with the slot
  // taken): called with no lock held, by the thread that freed the slot.
  typedef void (*Handoff)(void* arg, PoolTask* task);

  // A place in the queue: on a waiting thread's stack, or in a queued task's
  // record (`task` set), until admitted or given up.
  struct Waiter {
    Waiter* next = nullptr;
    bool admitted = false;
    PoolTask* task = nullptr;
  };

  // The limit is the owner's ResolutionLimit(), read under the gate's mutex.
  SlotGate(const DNSResolver& owner, Handoff handoff, void* arg)
      : fOwner(owner), fHandoff(handoff), fHandoffArg(arg) {}
  ~SlotGate();
  SlotGate(const SlotGate&) = delete;
  SlotGate& operator=(const SlotGate&) = delete;

  // Makes the condition variable waiters sleep on: false when it cannot be
  // made (the gate is then unusable and only to be destroyed).
  bool Init();

  // Takes a slot: at once when one is free and nobody waits, otherwise after
  // the waiters that came first (*queued is then set). With waitMs > 0 it
  // waits at most that long and returns false, with no slot taken, when the
  // time runs out first.
  bool Enter(int32_t waitMs, bool* queued) DNSR_EXCLUDES(fMutex);
  // The same for `task` without waiting: true with the slot taken (the
  // caller runs the task), or false with `place` queued; the task then goes
  // to the handoff when admitted. A queued task never gives up.
  bool EnterOrQueue(Waiter* place, PoolTask* task) DNSR_EXCLUDES(fMutex);
  // Gives back a slot taken by Enter, admitting the next waiter.
  void Leave() DNSR_EXCLUDES(fMutex);
  // Admits the waiters that the owner's limit lets through now: called after
  // each change of it, so the last change is the one applied.
  void Admit() DNSR_EXCLUDES(fMutex);

  // Slots in use and waiters now, for tests.
  int32_t Active() DNSR_EXCLUDES(fMutex);
  int32_t Waiting() DNSR_EXCLUDES(fMutex);

 private:
  bool Free() const DNSR_REQUIRES(fMutex) {
    const int32_t limit = fOwner.ResolutionLimit();
    return limit == 0 || fActive.load() < limit;
  }
  // No limit and nobody queued: the unlocked path may take a slot.
  bool Open() const { return fOwner.ResolutionLimit() == 0 && fWaiting.load() == 0; }
  void Queue(Waiter* place) DNSR_REQUIRES(fMutex);
  // Admits waiters from the front while slots are free; the tasks admitted
  // are chained on *admitted (through their `next`) for Hand.
  void AdmitWaiters(PoolTask** admitted) DNSR_REQUIRES(fMutex);
  // Sends admitted tasks to the handoff. REQUIRES: fMutex not held.
  void Hand(PoolTask* admitted) DNSR_EXCLUDES(fMutex);
  // Takes `waiter`, not admitted, out of the queue.
  void Unqueue(Waiter* waiter) DNSR_REQUIRES(fMutex);

  Mutex fMutex;       // guards the queue; a leaf lock (see above)
  CondVar fAdmitted;  // broadcast when a waiting thread is admitted
  const DNSResolver& fOwner;
  const Handoff fHandoff;
  void* const fHandoffArg;
  // Slots in use, and waiters: changed under fMutex, except a slot taken or
  // given back on the unlocked path (see above).
  std::atomic<int32_t> fActive{0};
  std::atomic<int32_t> fWaiting{0};
  Waiter* fHead DNSR_GUARDED_BY(fMutex) = nullptr;  // the longest waiter
  Waiter* fTail DNSR_GUARDED_BY(fMutex) = nullptr;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_SLOTGATE_H_
