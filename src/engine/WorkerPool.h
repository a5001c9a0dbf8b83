// Internal to the library; not installed. WorkerPool runs an engine's
// background work (resolutions for asynchronous lookups and refreshes ahead,
// and completions handed over by blocking threads) on threads of its own,
// in the order it was submitted.
//
// Threads are made on demand: a task submitted while no worker is idle
// starts one, up to the cap (the owner's ResolutionLimit() when one is set,
// else kDefaultCap). A worker that is running a caller's completion counts
// toward no cap, so a completion that blocks cannot starve the resolutions
// it waits for. A worker idle for kIdleMs ends.
//
// Thread safety: Submit, the completion marks and Quiesce may be called
// from any thread, including a worker. The pool's mutex is a leaf: no other
// lock is taken under it, and tasks run without it.
// Ownership: the pool owns its threads, never its tasks; a task is a caller's
// node that stays valid until its Run has returned.
#ifndef DNSRESOLVER_SRC_ENGINE_WORKERPOOL_H_
#define DNSRESOLVER_SRC_ENGINE_WORKERPOOL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "DNSResolver.h"
#include "Mutex.h"

namespace dnsresolver {

// A unit of work, linked into the pool's queue through `next`.
struct PoolTask {
  PoolTask* next = nullptr;
  void (*run)(PoolTask* task) = nullptr;
};

class WorkerPool {
 public:
  static constexpr int32_t kDefaultCap = 512;
  static constexpr int64_t kIdleMs = 5000;

  explicit WorkerPool(const DNSResolver& owner) : fOwner(owner) {}
  // REQUIRES: Stop() has returned, or the pool was abandoned in a forked
  // child (its threads do not exist there).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the condition variables: false when they cannot be made.
  bool Init();

  // Queues `task` to run on a worker: false, with nothing queued, when no
  // worker exists and none can be started (the caller then runs it).
  [[nodiscard]] bool Submit(PoolTask* task) DNSR_EXCLUDES(fMutex);

  // Brackets a caller's completion running on the current thread (a
  // worker or the deadline timer): it then counts toward no cap, and the
  // pool is not quiet while it runs.
  void CompletionStarted() DNSR_EXCLUDES(fMutex);
  void CompletionEnded() DNSR_EXCLUDES(fMutex);

  // Waits until no task is queued or running and no completion runs, then
  // ends every worker. Tasks submitted meanwhile (by completions) run first.
  // REQUIRES: no other thread submits except from inside the pool's work.
  void Stop() DNSR_EXCLUDES(fMutex);

  // Threads alive now, for tests and benchmarks.
  int32_t Threads() DNSR_EXCLUDES(fMutex);

 private:
  // A started thread, in fLive until it ends, then in fEnded until joined.
  struct Worker {
    WorkerPool* pool;
    pthread_t thread;
    Worker* prev = nullptr;
    Worker* next = nullptr;
  };

  static void* Main(void* worker);
  void Loop(Worker* self) DNSR_EXCLUDES(fMutex);
  // The quiet state Stop waits for.
  bool Quiet() const DNSR_REQUIRES(fMutex) {
    return fHead == nullptr && fRunning == 0 && fCompleting == 0;
  }
  // Moves `self` from fLive to fEnded; the caller's thread then ends.
  void End(Worker* self) DNSR_REQUIRES(fMutex);
  int32_t Cap() const {
    const int32_t limit = fOwner.ResolutionLimit();
    return limit > 0 ? limit : kDefaultCap;
  }
  // Starts a worker: false when the thread or its record cannot be made.
  bool Start() DNSR_REQUIRES(fMutex);
  // Joins and frees a list of ended workers (taken from fEnded).
  static void Reap(Worker* ended);

  Mutex fMutex;    // guards everything below; a leaf lock
  CondVar fWork;   // signalled when a task is queued or the pool stops
  CondVar fQuiet;  // broadcast when the pool may have become quiet
  const DNSResolver& fOwner;
  PoolTask* fHead DNSR_GUARDED_BY(fMutex) = nullptr;
  PoolTask* fTail DNSR_GUARDED_BY(fMutex) = nullptr;
  Worker* fLive DNSR_GUARDED_BY(fMutex) = nullptr;   // started and not yet ended
  Worker* fEnded DNSR_GUARDED_BY(fMutex) = nullptr;  // ended, to be joined
  int32_t fThreads DNSR_GUARDED_BY(fMutex) = 0;
  int32_t fIdle DNSR_GUARDED_BY(fMutex) = 0;
  int32_t fQueued DNSR_GUARDED_BY(fMutex) = 0;      // tasks in the queue
  int32_t fRunning DNSR_GUARDED_BY(fMutex) = 0;     // tasks being run
  int32_t fCompleting DNSR_GUARDED_BY(fMutex) = 0;  // completions being run
  bool fStopping DNSR_GUARDED_BY(fMutex) = false;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_WORKERPOOL_H_
