#include "Lookup.h"

#include <new>

namespace dnsresolver {

int32_t Engine::LookupFirst(const char* name, sockaddr_in* address) {
  return LookupCached<FirstAddress>(name, address);
}

bool Engine::AwaitOutcome(InProgressItem* item) {
  const int32_t limit = fOwner.WaitLimit();
  if (limit == 0) {
    item->AcquireWaitSem();
  } else if (item->AcquireWaitSem(int64_t{limit} * 1000) != 0) {
    DNSR_TEST_HOOK(kHookWaitExpired, item->HostName());
    {
      WriteLocker<SReaderSWriter> hold(fFinishLock);
      if (!item->Done()) {
        // The lead has not counted the waiters yet: leaving now means it
        // will release no unit for this thread and not wait for it to check
        // out.
        item->WaitCount(item->WaitCount() - 1);
        fTimeouts.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
    // Counted when the record was done: a unit is released for this thread
    // (now or in a moment), and the outcome is there to read.
    item->AcquireWaitSem();
  }
  return true;
}

int32_t Engine::ListLead(const NameKey& key, bool refresh, InProgressItem** listed,
                         AsyncWait* wait) {
  fInProgressLock->AssertHeld();
  InProgressItem* item = new (std::nothrow) InProgressItem();
  if (item == nullptr) return DNSResolver::kNoMemory;
  // The finish lock guards the wait count: the wait semaphore is all a lead
  // needs.
  if (item->InitWaitSem() != 0) {
    delete item;
    return DNSResolver::kNoMoreSems;
  }
  item->WaitCount(0);
  item->HostName(key.name);
  // A record that could not take the name would let nobody join it: give up
  // before anyone can see it. Listing it cannot fail.
  if (!item->MemOK()) {
    delete item;
    return DNSResolver::kNoMemory;
  }
  // The lead's own wait goes on before anyone can see the record.
  if (wait != nullptr) {
    wait->item = item;
    InProgressLinks::AsyncWaits(item) = wait;
  }
  fInProgressTable.Insert(item, key.hash);
  fLeads.fetch_add(1, std::memory_order_relaxed);
  if (refresh) fRefreshes.fetch_add(1, std::memory_order_relaxed);
  *listed = item;
  return 0;
}

Expired Engine::JudgeExpired(const CacheRecord* record, int64_t now) const {
  fCacheLock->AssertReaderHeld();
  // The whole policy, read again: a change since the hit path's read may
  // make the record fresh after all.
  const freshness::Decision decision =
      freshness::Decide(record->Result(), record->ResolvedAt(), record->FailedAt(), now,
                        fOwner.Expiry(), record->Ttl());
  const uint32_t answer = record->Kind() == kKindFirstV4
                              ? record->IPAddress()
                              : static_cast<uint32_t>(record->AddressCount());
  return Expired{decision.verdict == freshness::Verdict::kRefresh,
                 decision.verdict == freshness::Verdict::kServeStale,
                 decision.servable,
                 answer,
                 record->ResolvedAt(),
                 decision.ahead,
                 record->Ttl()};
}

namespace {
// Per thread, for every resolver: only the thread itself reads and writes it.
thread_local uint64_t tStaleAnswers = 0;
}  // namespace

void Engine::CountStaleAnswer() {
  fStaleAnswers.fetch_add(1, std::memory_order_relaxed);
  ++tStaleAnswers;
}

uint64_t Engine::StaleAnswersOnThisThread() { return tStaleAnswers; }

void Engine::CountStaleAnswerOnThisThread() { ++tStaleAnswers; }

void Engine::InsertRecord(const NameKey& key, CacheRecord* record) {
  const int32_t result = record->Result();
  CacheRecord* evicted = nullptr;
  bool listed;
  {
    WriteLocker<MReaderSWriter> hold(fCacheLock);
    // The heap slot is the only thing that can fail to be had; it is secured
    // before anything is evicted, so a failure leaves the cache as it was.
    listed = fAgeHeap.Reserve();
    if (listed) {
      while (!fAgeHeap.IsEmpty() && fAgeHeap.Count() >= fOwner.CacheSize()) {
        EvictOldest(&evicted);
      }
      listed = fAgeHeap.Push(record);  // cannot fail after Reserve
    }
    if (listed) {
      fHostTable.Insert(record, key.hash);  // cannot fail
      if (result != 0) fFailuresCached.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!listed) delete record;
  DestroyChain(evicted);
}

void Engine::Finish(InProgressItem* item) {
  int waiters;
  AsyncWait* waits;
  bool handOver;
  {
    WriteLocker<SReaderSWriter> finishHold(fFinishLock);
    // Unlisted under fFinishLock: every joiner that will ever read this
    // record has counted itself in by now, and no other can find it.
    {
      WriteLocker<SReaderSWriter> listingHold(fInProgressLock);
      fInProgressTable.Remove(item);
    }
    waiters = item->WaitCount();
    waits = TakeWaits(item);
    // The completions go to the completer, which reads the record as one
    // more reader.
    handOver = waits != nullptr;
    item->Readers(waiters + (handOver ? 2 : 1));  // the waiters and this thread
    item->Done(true);
  }
  DNSR_TEST_HOOK(kHookHandOff, item->HostName());
  // The record stays alive until this thread checks out below.
  if (waiters > 0) item->ReleaseWaitSem(waiters);
  if (handOver && !HandOver(item, waits)) {
    // No completer can be had: the completions run here rather than never.
    Deliver(item, waits);
    item->CheckOut();  // the completer's share; this thread still holds its own
  }
  if (item->CheckOut()) delete item;
}

}  // namespace dnsresolver
