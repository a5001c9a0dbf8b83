#include "ForkRegistry.h"

#include <pthread.h>

#include "Engine.h"
#ifdef DNSRESOLVER_HAVE_CARES
#include "DnsChannel.h"
#endif
#include "Semaphore.h"

namespace dnsresolver {

namespace {

// gForkMutex guards the list and the registration flag.
pthread_mutex_t gForkMutex = PTHREAD_MUTEX_INITIALIZER;
Engine* gForkList = nullptr;
bool gForkHandlersSet = false;

}  // namespace

bool ForkRegistry::Register(Engine* engine) {
  pthread_mutex_lock(&gForkMutex);
  if (!gForkHandlersSet) gForkHandlersSet = pthread_atfork(&Prepare, &Parent, &Child) == 0;
  const bool ok = gForkHandlersSet;
  if (ok) {
    engine->fForkPrev = nullptr;
    engine->fForkNext = gForkList;
    if (gForkList != nullptr) gForkList->fForkPrev = engine;
    gForkList = engine;
  }
  pthread_mutex_unlock(&gForkMutex);
  return ok;
}

void ForkRegistry::Unregister(Engine* engine) {
  pthread_mutex_lock(&gForkMutex);
  // Only the head of the list has no predecessor.
  if (engine->fForkPrev != nullptr || gForkList == engine) Unlink(engine);
  pthread_mutex_unlock(&gForkMutex);
}

void ForkRegistry::Unlink(Engine* engine) {
  if (engine->fForkPrev != nullptr) {
    engine->fForkPrev->fForkNext = engine->fForkNext;
  } else {
    gForkList = engine->fForkNext;
  }
  if (engine->fForkNext != nullptr) engine->fForkNext->fForkPrev = engine->fForkPrev;
  engine->fForkPrev = engine->fForkNext = nullptr;
}

// Holding every lock across the fork means no other thread is inside any
// lock's critical section at that moment, so the child inherits the data
// they guard in a consistent state. The locks are taken in their order,
// engine by engine; a lookup never holds locks of two engines.
void ForkRegistry::Prepare() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&gForkMutex);
  for (Engine* e = gForkList; e != nullptr; e = e->fForkNext) {
    e->fFinishLock->WriteLock();
    e->fInProgressLock->WriteLock();
    e->fCacheLock->WriteLock();
  }
  // Semaphores are created and deleted under the engines' locks or with
  // none held, never the other way round.
  sem_table_fork_prepare();
}

void ForkRegistry::Parent() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  sem_table_fork_release();
  for (Engine* e = gForkList; e != nullptr; e = e->fForkNext) {
    e->fCacheLock->WriteUnlock();
    e->fInProgressLock->WriteUnlock();
    e->fFinishLock->WriteUnlock();
  }
  pthread_mutex_unlock(&gForkMutex);
}

void ForkRegistry::Child() {
  // This thread took the table's mutex and gForkMutex itself, so it may
  // release them; nothing else runs in the child yet.
  sem_table_fork_release();
  for (Engine* e = gForkList; e != nullptr;) {
    Engine* next = e->fForkNext;
    ResetInChild(e);
    e = next;
  }
  pthread_mutex_unlock(&gForkMutex);
}

namespace {
void AbandonDnsServers(DnsChannel* channel) {
#ifdef DNSRESOLVER_HAVE_CARES
  if (channel != nullptr) channel->AbandonInChild();  // and leaked: see there
#else
  (void)channel;
#endif
}
}  // namespace

void ForkRegistry::ResetInChild(Engine* engine) DNSR_NO_THREAD_SAFETY_ANALYSIS {
  // Every in-progress record is orphaned: its lead and its waiters were
  // other threads. None is referenced by a thread of this process, so each
  // is unlisted and destroyed here (ForEach has read the next link first).
  InProgressTable* table = &engine->fInProgressTable;
  // Their asynchronous waits are the parent's to complete: freed here
  // without a call, as are the deadlines and the pool's queue.
  table->ForEach([table](InProgressItem* item) {
    table->Remove(item);
    Engine::FreeWaits(item);
    delete item;
  });
  engine->fEarliest = engine->fLatest = nullptr;
  // The old locks are held by this thread, and may count waiters that do
  // not exist here, so they can neither be released into a sane state nor
  // destroyed (a condition variable with such waiters may never finish
  // destruction): they are abandoned for new ones. So is the slot gate,
  // whose slots and waiters were other threads' (it is never held across a
  // fork by the forking thread, which is in fork(), not in a resolution).
  // The pool and the timer go the same way: their threads are the parent's.
  engine->fGate = nullptr;
  engine->fPool = nullptr;
  engine->fCompleter = nullptr;
  // The DNS-server channel's thread and sockets are the parent's: the child
  // makes its own at its first lookup through it.
  DnsChannel* channel = engine->fChannel.exchange(nullptr, std::memory_order_relaxed);
  AbandonDnsServers(channel);
  engine->fTimer = nullptr;
  engine->fCacheLock = nullptr;
  engine->fInProgressLock = nullptr;
  engine->fFinishLock = nullptr;
  if (engine->MakeLocks()) return;
  // No locks: the owner can only go direct now, and the engine is
  // abandoned with the cache it holds.
  Unlink(engine);
  engine->fOwner.fEngine = nullptr;
}

}  // namespace dnsresolver
