#include "WorkerPool.h"

#include <new>

namespace dnsresolver {

WorkerPool::~WorkerPool() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  // After Stop every worker is joined. In a forked child the records of the
  // parent's workers are freed without joining (those threads are not here).
  for (Worker* list : {fLive, fEnded}) {
    while (list != nullptr) {
      Worker* next = list->next;
      delete list;
      list = next;
    }
  }
}

bool WorkerPool::Init() { return fWork.Init() && fQuiet.Init(); }

bool WorkerPool::Submit(PoolTask* task) {
  Worker* ended;
  {
    MutexLock hold(&fMutex);
    // A pool with no thread that cannot start one leaves the task to the
    // caller; one with threads queues it, and they will reach it.
    if (fQueued >= fIdle && fThreads < Cap() && !Start() && fThreads == 0) {
      return false;
    }
    task->next = nullptr;
    if (fTail != nullptr) {
      fTail->next = task;
    } else {
      fHead = task;
    }
    fTail = task;
    ++fQueued;
    ++fSubmitted;
    fWork.Signal();
    ended = fEnded;
    fEnded = nullptr;
  }
  Reap(ended);
  return true;
}

bool WorkerPool::Start() {
  Worker* worker = new (std::nothrow) Worker{this, pthread_t{}};
  if (worker == nullptr) return false;
  // Listed first: the new thread may end and unlist itself at once.
  worker->next = fLive;
  if (fLive != nullptr) fLive->prev = worker;
  fLive = worker;
  ++fThreads;
  if (pthread_create(&worker->thread, nullptr, &Main, worker) != 0) {
    fLive = worker->next;
    if (fLive != nullptr) fLive->prev = nullptr;
    --fThreads;
    delete worker;
    return false;
  }
  return true;
}

void* WorkerPool::Main(void* worker) {
  Worker* self = static_cast<Worker*>(worker);
  self->pool->Loop(self);
  return nullptr;
}

void WorkerPool::Loop(Worker* self) {
  MutexLock hold(&fMutex);
  for (;;) {
    if (fHead == nullptr) {
      if (fStopping) break;
      ++fIdle;
      const bool woken = fWork.WaitUntil(&fMutex, MonotonicMs() + kIdleMs);
      --fIdle;
      // Idle for kIdleMs: this worker ends (a later task starts another).
      if (!woken && fHead == nullptr && !fStopping) break;
      continue;
    }
    PoolTask* task = fHead;
    fHead = task->next;
    if (fHead == nullptr) fTail = nullptr;
    --fQueued;
    ++fRunning;
    fMutex.Unlock();
    task->run(task);
    fMutex.Lock();
    --fRunning;
    if (Quiet()) fQuiet.Broadcast();
  }
  End(self);
}

void WorkerPool::End(Worker* self) {
  if (self->prev != nullptr) {
    self->prev->next = self->next;
  } else {
    fLive = self->next;
  }
  if (self->next != nullptr) self->next->prev = self->prev;
  self->prev = nullptr;
  self->next = fEnded;
  fEnded = self;
  --fThreads;
  fQuiet.Broadcast();
}

void WorkerPool::Reap(Worker* ended) {
  while (ended != nullptr) {
    Worker* next = ended->next;
    pthread_join(ended->thread, nullptr);
    delete ended;
    ended = next;
  }
}

void WorkerPool::OutsideWorkStarted() {
  MutexLock hold(&fMutex);
  ++fOutside;
}

void WorkerPool::OutsideWorkEnded() {
  MutexLock hold(&fMutex);
  --fOutside;
  if (Quiet()) fQuiet.Broadcast();
}

uint64_t WorkerPool::Submitted() {
  MutexLock hold(&fMutex);
  return fSubmitted;
}

void WorkerPool::WaitQuiet() {
  MutexLock hold(&fMutex);
  while (!Quiet()) fQuiet.Wait(&fMutex);
}

void WorkerPool::Stop() {
  Worker* ended;
  {
    MutexLock hold(&fMutex);
    fStopping = true;
    fWork.Broadcast();
    while (fThreads > 0) fQuiet.Wait(&fMutex);
    ended = fEnded;
    fEnded = nullptr;
  }
  Reap(ended);
}

int32_t WorkerPool::Threads() {
  MutexLock hold(&fMutex);
  return fThreads;
}

}  // namespace dnsresolver
