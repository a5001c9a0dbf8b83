// The asynchronous side of the cached path: pending lookups wait on their
// name's in-progress record as a list of small records instead of blocked
// threads; the resolutions they lead (and refreshes ahead, and direct
// lookups) take a slot at the gate and run on the pool's workers; a
// record's hand-off, and the deadline timer for the waits past the wait
// limit, hand the waits to the completer, the one thread that calls every
// completion. Each task's record begins with its PoolTask, so the pool's
// pointer converts back to it.
#include <new>

#include "Answers.h"
#include "DnsChannel.h"
#include "Lookup.h"
#include "Mutex.h"

namespace dnsresolver {

// A resolution led on a worker, or through the DNS servers: the listed
// record, and the record it refreshes (for a refresh, or a refresh ahead).
struct ResolveJob {
  PoolTask task;           // first: the pool hands back this address
  SlotGate::Waiter place;  // at the gate, while it waits for a slot
  Engine* engine = nullptr;
  InProgressItem* item = nullptr;
  Expired refreshed{};
  bool refresh = false;
  DnsQuery query;  // through the DNS servers: from admission to the answer
};

namespace {

// A resolution without the cache, on a worker: the name is copied after
// the struct.
struct DirectJob {
  PoolTask task;
  SlotGate::Waiter place;
  SlotGate* gate;
  WorkerPool* completer;
  DNSResolverDone done;
  void* context;
  int family;
  // The outcome, from the resolution to the completion.
  int32_t result = 0;
  int32_t count = 0;
  sockaddr_storage* addresses = nullptr;
  Engine* engine = nullptr;
  DnsQuery query;  // through the DNS servers: from admission to the answer
  char* Name() { return reinterpret_cast<char*>(this + 1); }

  static void Resolve(PoolTask* task);
  static void Complete(PoolTask* task);
  // The answer's addresses kept for the completion, which the completer
  // is given (or, without it, which runs here).
  void Conclude(const HostAddressList& list);
};

void DirectJob::Complete(PoolTask* task) {
  DirectJob* job = reinterpret_cast<DirectJob*>(task);
  job->done(job->context, job->result, job->addresses, job->count);
  delete[] job->addresses;
  job->~DirectJob();
  ::operator delete(job);
}

// Completions handed to the completer: of a record's waits (`item` set), or
// of waits past their deadline.
struct DeliveryTask {
  PoolTask task;
  Engine* engine;
  InProgressItem* item;
  AsyncWait* waits;
};

// Completes `waits` with kTimedOut and frees them.
void TimeOut(AsyncWait* waits) {
  while (waits != nullptr) {
    AsyncWait* next = waits->next;
    waits->done(waits->context, DNSResolver::kTimedOut, nullptr, 0);
    delete waits;
    waits = next;
  }
}

int FamilyOfKind(uint32_t kind) {
  return kind == kKindAllV4 ? AF_INET : kind == kKindAllV6 ? AF_INET6 : AF_UNSPEC;
}

// The family a record's kind is asked for with (Lookup's is IPv4).
int QueriedFamily(uint32_t kind) { return kind == kKindFirstV4 ? AF_INET : FamilyOfKind(kind); }

// Addresses as a completion sees them: up to kInline in place, more in a
// block of their own.
class Delivered {
 public:
  static constexpr int32_t kInline = Engine::kAsyncRoom;
  // `result` becomes kNoMemory when the block cannot be had.
  Delivered(int32_t* result, const HostAddress* list, int32_t n) {
    if (*result != 0) return;
    if (n > kInline) {
      fHeap = new (std::nothrow) sockaddr_storage[static_cast<size_t>(n)];
      if (fHeap == nullptr) {
        *result = DNSResolver::kNoMemory;
        return;
      }
    }
    WriteAll(list, n, Storage(), n, &fCount);
  }
  ~Delivered() { delete[] fHeap; }
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;

  const sockaddr_storage* Addresses() { return fCount > 0 ? Storage() : nullptr; }
  int32_t Count() const { return fCount; }

 private:
  sockaddr_storage* Storage() { return fHeap != nullptr ? fHeap : fInline; }
  sockaddr_storage fInline[kInline];
  sockaddr_storage* fHeap = nullptr;
  int32_t fCount = 0;
};

void DirectJob::Resolve(PoolTask* task) {
  DirectJob* job = reinterpret_cast<DirectJob*>(task);
  // Its slot was taken when it was scheduled.
  HostAddressList list{};
  job->result = ResolveAll(job->Name(), job->family, &list);
  job->Conclude(list);
}

void DirectJob::Conclude(const HostAddressList& list) {
  gate->Leave();
  if (result == 0) {
    addresses = new (std::nothrow) sockaddr_storage[static_cast<size_t>(list.count)];
    if (addresses != nullptr) {
      WriteAll(list.addresses, list.count, addresses, list.count, &count);
    } else {
      result = DNSResolver::kNoMemory;
    }
  }
  task.run = &DirectJob::Complete;
  task.handsOn = false;
  // Without the completer, completed here rather than never.
  if (!completer->Submit(&task)) Complete(&task);
}

}  // namespace

bool Engine::Reserve(AsyncRequest* async) {
  if (async->wait == nullptr) {
    async->wait = new (std::nothrow) AsyncWait{async->done, async->context};
    if (async->wait == nullptr) return false;
  }
  return true;
}

bool Engine::ReserveJob(AsyncRequest* async) {
  if (async->job == nullptr) async->job = new (std::nothrow) ResolveJob();
  return async->job != nullptr;
}

void Engine::CountAsyncLookup() {
  fHitStripes[CurrentThreadSlot() % kHitStripes].fAsyncLookups.fetch_add(1,
                                                                         std::memory_order_relaxed);
}

void Engine::LookupAsync(const char* name, int family, bool useCache, DNSResolverDone done,
                         void* context, bool again) {
  if (!useCache) {
    CountAsyncLookup();
    const size_t length = strlen(name);
    if (Overlong(length)) {
      done(context, HOST_NOT_FOUND, nullptr, 0);
      return;
    }
    void* memory = ::operator new(sizeof(DirectJob) + length + 1, std::nothrow);
    if (memory == nullptr) {
      done(context, DNSResolver::kNoMemory, nullptr, 0);
      return;
    }
    DirectJob* job = new (memory) DirectJob{
        PoolTask{}, SlotGate::Waiter{}, fGate, fCompleter, done, context, family, 0, 0, nullptr,
        this,       DnsQuery{}};
    memcpy(job->Name(), name, length + 1);
    job->task.handsOn = ViaDnsServers();
    job->task.run = job->task.handsOn ? &StartDnsDirect : &DirectJob::Resolve;
    Schedule(&job->place, &job->task);
    return;
  }

  LookupAsyncCached(name, family, done, context, again);
}

void Engine::ReleaseReserved(AsyncRequest* async) {
  delete async->wait;
  delete async->job;
  async->wait = nullptr;
  async->job = nullptr;
}

void Engine::ContinueAsync(const char* name, int family, AsyncRequest* async, int32_t result,
                           int32_t count) {
  if (!async->countedHit && !async->again) CountAsyncLookup();
  // An answer of `count` addresses, more than the first pass had room for,
  // is asked for again with room for all of it. It may have grown by then,
  // or the record may be gone: the pass then leads or joins like any.
  sockaddr_storage* room = nullptr;
  while (result == 0) {
    delete[] room;
    const int32_t capacity = count;
    room = new (std::nothrow) sockaddr_storage[static_cast<size_t>(capacity)];
    if (room == nullptr) {
      result = DNSResolver::kNoMemory;
      break;
    }
    result =
        LookupCached<EveryAddress>(name, AllRequest{family, room, capacity, &count, true}, async);
    if (result != 0 || count <= capacity) break;
  }
  if (result != kPending) {
    async->done(async->context, result, result == 0 ? room : nullptr, result == 0 ? count : 0);
  }
  delete[] room;
  Release(async);
}

int64_t Engine::Attach(InProgressItem* item, AsyncRequest* async) {
  fFinishLock->AssertHeld();
  AsyncWait* wait = async->wait;
  async->wait = nullptr;
  wait->item = item;
  wait->next = InProgressLinks::AsyncWaits(item);
  InProgressLinks::AsyncWaits(item) = wait;
  return AddDeadline(wait);
}

int64_t Engine::AddDeadline(AsyncWait* wait) {
  fFinishLock->AssertHeld();
  const int32_t limit = fOwner.WaitLimit();
  if (limit == 0) return 0;
  wait->deadlineMs = MonotonicMs() + limit;
  // Sorted from the latest end: with one wait limit, deadlines come in order.
  AsyncWait* before = fLatest;
  while (before != nullptr && before->deadlineMs > wait->deadlineMs) before = before->earlier;
  wait->earlier = before;
  wait->later = before != nullptr ? before->later : fEarliest;
  if (wait->later != nullptr) {
    wait->later->earlier = wait;
  } else {
    fLatest = wait;
  }
  if (before != nullptr) {
    before->later = wait;
  } else {
    fEarliest = wait;
  }
  return wait->deadlineMs;
}

void Engine::RemoveDeadline(AsyncWait* wait) {
  if (wait->deadlineMs == 0) return;
  if (wait->earlier != nullptr) {
    wait->earlier->later = wait->later;
  } else {
    fEarliest = wait->later;
  }
  if (wait->later != nullptr) {
    wait->later->earlier = wait->earlier;
  } else {
    fLatest = wait->earlier;
  }
  wait->earlier = wait->later = nullptr;
  wait->deadlineMs = 0;
}

void Engine::ArmDeadline(int64_t deadlineMs) {
  // Without a timer thread the wait lasts until the resolution ends.
  (void)fTimer->Arm(deadlineMs);
}

void Engine::Launch(InProgressItem* item, ResolveJob* job, AsyncWait* leadWait,
                    const Expired* refreshed, bool ahead) {
  int64_t deadline = 0;
  if (leadWait != nullptr && fOwner.WaitLimit() > 0) {
    // Nobody can finish the record before the job runs, so the lead's wait
    // is still on it.
    WriteLocker<SReaderSWriter> hold(fFinishLock);
    deadline = AddDeadline(leadWait);
  }
  if (deadline != 0) ArmDeadline(deadline);
  // The source is read as the lookup starts: one that starts once Source()
  // has returned uses the new one.
  job->task.handsOn = ViaDnsServers();
  job->task.run = job->task.handsOn ? &StartDnsJob : &RunJob;
  job->engine = this;
  job->item = item;
  job->refresh = refreshed != nullptr;
  if (refreshed != nullptr) {
    job->refreshed = *refreshed;
    job->refreshed.ahead = ahead;
  }
  Schedule(&job->place, &job->task);
}

void Engine::Schedule(SlotGate::Waiter* place, PoolTask* task) {
  // Once queued, the task may run and be freed at any moment: only the
  // answer is used.
  if (fGate->EnterOrQueue(place, task)) {
    Admitted(this, task);
  } else {
    fQueued.fetch_add(1, std::memory_order_relaxed);
  }
}

void Engine::Admitted(void* engine, PoolTask* task) {
  // A query for the DNS servers is handed on here; no worker at all: the
  // resolution runs on this thread.
  if (task->handsOn || !static_cast<Engine*>(engine)->fPool->Submit(task)) task->run(task);
}

void Engine::SubmitDnsJob(PoolTask* task, DnsQuery* query, void (*refused)(PoolTask* task)) {
  fPool->OutsideWorkStarted();
  if (SubmitToDnsServers(query)) return;
  // Refused: ended on a worker, so that a run of refusals at the gate does
  // not nest one answer inside the next on this stack.
  task->run = refused;
  task->handsOn = false;
  if (!fPool->Submit(task)) refused(task);
}

void Engine::StartDnsJob(PoolTask* task) {
  ResolveJob* job = reinterpret_cast<ResolveJob*>(task);
  InProgressItem* item = job->item;
  // The record's name lives until its hand-off, after the answer.
  job->query.name = item->HostName();
  const uint32_t kind = KindOfHash(InProgressLinks::KeyHash(item));
  job->query.family = QueriedFamily(kind);
  job->query.unsorted = kind == kKindFirstV4;  // Lookup's first address, as listed
  job->query.done = &OnDnsJobAnswer;
  job->query.context = job;
  job->engine->SubmitDnsJob(task, &job->query, &RefusedDns<ResolveJob>);
}

template <class Job>
void Engine::RefusedDns(PoolTask* task) {
  DnsQuery* query = &reinterpret_cast<Job*>(task)->query;
  query->done(query, TRY_AGAIN, HostAddressList{}, 0);
}

void Engine::OnDnsJobAnswer(DnsQuery* query, int32_t result, const HostAddressList& list,
                            int32_t seconds) {
  ResolveJob* job = static_cast<ResolveJob*>(query->context);
  Engine* engine = job->engine;
  InProgressItem* item = job->item;
  const Expired refreshed = job->refreshed;
  const bool refresh = job->refresh;
  delete job;
  const NameKey key(item->HostName(), KindOfHash(InProgressLinks::KeyHash(item)));
  const Expired* expired = refresh ? &refreshed : nullptr;
  const uint32_t ttl = TtlOfDnsAnswer(result, seconds);
  if (key.Kind() == kKindFirstV4) {
    uint32_t address = 0;
    result = FirstOfDnsAnswer(result, list, &address);
    sockaddr_in unused{};
    (void)engine->Conclude<FirstAddress>(key, item, &unused, expired, result, address, ttl);
  } else {
    int32_t unused = 0;
    (void)engine->Conclude<EveryAddress>(
        key, item, AllRequest{FamilyOfKind(key.Kind()), nullptr, 0, &unused}, expired, result,
        result == 0 ? list : HostAddressList{}, ttl);
  }
  // After the hand-off, which gave the completer its work.
  engine->fPool->OutsideWorkEnded();
}

void Engine::StartDnsDirect(PoolTask* task) {
  DirectJob* job = reinterpret_cast<DirectJob*>(task);
  job->query.name = job->Name();
  job->query.family = job->family;
  job->query.done = &OnDnsDirectAnswer;
  job->query.context = job;
  job->engine->SubmitDnsJob(task, &job->query, &RefusedDns<DirectJob>);
}

void Engine::OnDnsDirectAnswer(DnsQuery* query, int32_t result, const HostAddressList& list,
                               int32_t /*seconds*/) {
  DirectJob* job = static_cast<DirectJob*>(query->context);
  Engine* engine = job->engine;
  job->result = result;
  job->Conclude(list);  // may free the job
  engine->fPool->OutsideWorkEnded();
}

void Engine::RunJob(PoolTask* task) {
  ResolveJob* job = reinterpret_cast<ResolveJob*>(task);
  Engine* engine = job->engine;
  InProgressItem* item = job->item;
  const Expired refreshed = job->refreshed;
  const bool refresh = job->refresh;
  delete job;
  // The record's name lives until its hand-off, which ends the lead.
  const NameKey key(item->HostName(), KindOfHash(InProgressLinks::KeyHash(item)));
  const Expired* expired = refresh ? &refreshed : nullptr;
  if (key.Kind() == kKindFirstV4) {
    sockaddr_in unused{};
    (void)engine->Lead<FirstAddress>(key, item, &unused, expired, true);
  } else {
    int32_t unused = 0;
    (void)engine->Lead<EveryAddress>(
        key, item, AllRequest{FamilyOfKind(key.Kind()), nullptr, 0, &unused}, expired, true);
  }
}

void Engine::RefreshAhead(const NameKey& key, const Expired& expired) {
  ResolveJob* job = nullptr;
  InProgressItem* item = nullptr;
  {
    WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
    // One at a time: a resolution of the name under way refreshes it anyway.
    // Allocated under the lock, as a lead's record is, so that the hits
    // that find one under way allocate nothing. Without memory the record
    // expires as it would have.
    if (fInProgressTable.Find(key) != nullptr) return;
    job = new (std::nothrow) ResolveJob();
    if (job == nullptr) return;
    if (ListLead(key, false, &item) != 0) {
      delete job;
      return;
    }
    fRefreshesAhead.fetch_add(1, std::memory_order_relaxed);
  }
  Launch(item, job, nullptr, &expired, true);
}

AsyncWait* Engine::TakeWaits(InProgressItem* item) {
  fFinishLock->AssertHeld();
  AsyncWait* waits = InProgressLinks::AsyncWaits(item);
  InProgressLinks::AsyncWaits(item) = nullptr;
  for (AsyncWait* w = waits; w != nullptr; w = w->next) RemoveDeadline(w);
  return waits;
}

bool Engine::HandOver(InProgressItem* item, AsyncWait* waits) {
  DeliveryTask* task = new (std::nothrow) DeliveryTask{PoolTask{}, this, item, waits};
  if (task == nullptr) return false;
  task->task.run = &RunDelivery;
  if (fCompleter->Submit(&task->task)) return true;
  delete task;
  return false;
}

void Engine::RunDelivery(PoolTask* task) {
  DeliveryTask* delivery = reinterpret_cast<DeliveryTask*>(task);
  Engine* engine = delivery->engine;
  InProgressItem* item = delivery->item;
  AsyncWait* waits = delivery->waits;
  delete delivery;
  if (item == nullptr) {
    TimeOut(waits);
    return;
  }
  engine->Deliver(item, waits);
  if (item->CheckOut()) delete item;
}

void Engine::Deliver(InProgressItem* item, AsyncWait* waits) {
  int32_t result = item->Result();
  if (result == kLeadAgain) {
    // The lead gave up waiting for a slot: each lookup starts again.
    const int family = FamilyOfKind(KindOfHash(InProgressLinks::KeyHash(item)));
    while (waits != nullptr) {
      AsyncWait* next = waits->next;
      LookupAsync(item->HostName(), family, true, waits->done, waits->context, true);
      delete waits;
      waits = next;
    }
  } else {
    Delivered answer(&result, item->Addresses(), result == 0 ? item->AddressCount() : 0);
    // Each completion of an old answer sees it among the stale answers
    // served to its thread (StaleAnswersOnThisThread), as a blocking lookup
    // does; the resolver's statistic counted it once, where it was served.
    const bool stale = result == 0 && InProgressLinks::ServedStale(item);
    while (waits != nullptr) {
      AsyncWait* next = waits->next;
      if (stale) CountStaleAnswerOnThisThread();
      waits->done(waits->context, result, answer.Addresses(), answer.Count());
      delete waits;
      waits = next;
    }
  }
}

int64_t Engine::ExpireDeadlines(void* owner) {
  Engine* engine = static_cast<Engine*>(owner);
  // Outside work of the completer's from before the waits are taken, so that
  // it is never quiet while one of them is still to be handed to it.
  engine->fCompleter->OutsideWorkStarted();
  AsyncWait* due = nullptr;
  int64_t next = 0;
  {
    WriteLocker<SReaderSWriter> hold(engine->fFinishLock);
    const int64_t now = MonotonicMs();
    while (engine->fEarliest != nullptr && engine->fEarliest->deadlineMs <= now) {
      AsyncWait* wait = engine->fEarliest;
      engine->RemoveDeadline(wait);
      // Out of its record's list: this thread owns it now.
      AsyncWait** link = &InProgressLinks::AsyncWaits(wait->item);
      while (*link != wait) link = &(*link)->next;
      *link = wait->next;
      wait->next = due;
      due = wait;
      engine->fTimeouts.fetch_add(1, std::memory_order_relaxed);
    }
    if (engine->fEarliest != nullptr) next = engine->fEarliest->deadlineMs;
  }
  if (due != nullptr) {
    DeliveryTask* task = new (std::nothrow) DeliveryTask{PoolTask{}, engine, nullptr, due};
    if (task != nullptr) task->task.run = &RunDelivery;
    // Without the completer, completed here rather than never.
    if (task == nullptr || !engine->fCompleter->Submit(&task->task)) {
      delete task;
      TimeOut(due);
    }
  }
  engine->fCompleter->OutsideWorkEnded();
  return next;
}

void Engine::FreeWaits(InProgressItem* item) {
  AsyncWait* waits = InProgressLinks::AsyncWaits(item);
  InProgressLinks::AsyncWaits(item) = nullptr;
  while (waits != nullptr) {
    AsyncWait* next = waits->next;
    delete waits;
    waits = next;
  }
}

void Engine::Drain() {
  // Resolutions make completions and completions may start resolutions:
  // both pools quiet at one moment, with nothing submitted to either since
  // the count was read, means neither can be given work again (no caller's
  // call is in flight, and the timer's work counts as the completer's).
  for (;;) {
    const uint64_t submitted = fPool->Submitted() + fCompleter->Submitted();
    fPool->WaitQuiet();
    fCompleter->WaitQuiet();
    fPool->WaitQuiet();
    if (fPool->Submitted() + fCompleter->Submitted() == submitted) break;
  }
  fPool->Stop();
  fCompleter->Stop();
  fTimer->Stop();
  StopDnsServers();
}

}  // namespace dnsresolver
