// Internal to the library; not installed. WorkerPool runs tasks on threads
// of its own, in the order they were submitted. An engine has two: its
// resolvers (resolutions of asynchronous lookups and refreshes ahead) and
// its completer (one thread that calls the callers' completions, so that no
// completion ever holds up a resolution).
//
// Threads are made on demand: a task submitted while no worker is idle
// starts one, up to the cap (a fixed one, or the owner's ResolutionLimit()
// when one is set, else kDefaultCap). A worker idle for kIdleMs ends.
//
// Thread safety: every member but the destructor may be called from any
// thread, including a worker. The pool's mutex is a leaf: no other lock is
// taken under it, and tasks run without it.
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
  // The task only hands its work on and never blocks (a query given to the
  // DNS-server channel): whoever admits it runs it, with no worker.
  bool handsOn = false;
};

class WorkerPool {
 public:
  static constexpr int32_t kDefaultCap = 128;
  static constexpr int64_t kIdleMs = 5000;

  // `fixedCap` > 0 caps the threads at that; 0 caps them by the owner's
  // limit (see above).
  WorkerPool(const DNSResolver& owner, int32_t fixedCap) : fOwner(owner), fFixedCap(fixedCap) {}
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

  // Brackets work done outside a task that will submit to this pool (the
  // deadline timer's): the pool is not quiet meanwhile.
  void OutsideWorkStarted() DNSR_EXCLUDES(fMutex);
  void OutsideWorkEnded() DNSR_EXCLUDES(fMutex);

  // Tasks submitted so far. Unchanged across a stretch of time in which the
  // pool was quiet at some moment means nothing ran in it since.
  uint64_t Submitted() DNSR_EXCLUDES(fMutex);
  // Waits until no task is queued or running and no outside work runs.
  void WaitQuiet() DNSR_EXCLUDES(fMutex);
  // Ends and joins every worker. REQUIRES: the pool is quiet and nothing
  // will submit to it.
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
    return fHead == nullptr && fRunning == 0 && fOutside == 0;
  }
  // Moves `self` from fLive to fEnded; the caller's thread then ends.
  void End(Worker* self) DNSR_REQUIRES(fMutex);
  int32_t Cap() const {
    if (fFixedCap > 0) return fFixedCap;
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
  const int32_t fFixedCap;
  PoolTask* fHead DNSR_GUARDED_BY(fMutex) = nullptr;
  PoolTask* fTail DNSR_GUARDED_BY(fMutex) = nullptr;
  Worker* fLive DNSR_GUARDED_BY(fMutex) = nullptr;   // started and not yet ended
  Worker* fEnded DNSR_GUARDED_BY(fMutex) = nullptr;  // ended, to be joined
  int32_t fThreads DNSR_GUARDED_BY(fMutex) = 0;
  int32_t fIdle DNSR_GUARDED_BY(fMutex) = 0;
  int32_t fQueued DNSR_GUARDED_BY(fMutex) = 0;   // tasks in the queue
  int32_t fRunning DNSR_GUARDED_BY(fMutex) = 0;  // tasks being run
  int32_t fOutside DNSR_GUARDED_BY(fMutex) = 0;  // outside work running
  uint64_t fSubmitted DNSR_GUARDED_BY(fMutex) = 0;
  bool fStopping DNSR_GUARDED_BY(fMutex) = false;
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_WORKERPOOL_H_
