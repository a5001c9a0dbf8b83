#include "AsyncRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Answer.h"
#include "OutputWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

class Run;

// The count of stale answers the current thread had seen when it last
// completed a lookup: a completion whose thread's count rose since is a
// stale answer. Each resolver worker starts at 0 with the library's own
// count; the calling thread starts from its count at the start of a run.
thread_local uint64_t tStaleSeen = 0;

// One pending lookup and, once it completed, its outcome. From submission to
// completion only the completing thread touches it (after LookupAsync took
// it); from then on only the calling thread, until it is submitted again.
struct Slot {
  Run* run = nullptr;
  Clock::time_point start;
  uint64_t latencyNs = 0;
  bool lookedUp = false;       // false for an invalid name (not looked up)
  bool ready = false;          // guarded by Run::fLock
  const char* name = nullptr;  // the name looked up (the list's own string)
  Answer answer;
};

class Run {
 public:
  Run(const NameEntry* names, size_t count, DNSResolver& resolver, const BulkRunConfig& config,
      FILE* out, ProgressLine* progress, uint64_t progressBase)
      : fNames(names),
        fResolver(resolver),
        fConfig(config),
        fCount(count),
        fTotal(count * config.repeat),
        fToPrint(config.print ? count : 0),
        fWindow(std::min<uint64_t>(static_cast<uint64_t>(config.async), fTotal)),
        fOut(out, config.json),
        fProgress(progress),
        fProgressBase(progressBase) {}

  BulkRunResult Execute();

 private:
  static void Done(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count);
  void Complete(Slot& slot, int32_t result, const sockaddr_storage* addresses, int32_t count);

  // Submits lookups until the window is full or the list is done.
  void SubmitWhileRoom();
  void Submit(uint64_t index);
  // Writes (and counts) the slots ready in order; false when none was.
  bool RetireReady();
  void Retire(Slot& slot, uint64_t index);
  void WaitForNext();
  void ShowProgress();
  BulkRunResult Summarise(double wallSeconds) const;

  const NameEntry* const fNames;
  DNSResolver& fResolver;
  const BulkRunConfig fConfig;
  const uint64_t fCount;    // names in the list
  const uint64_t fTotal;    // lookups over every pass, invalid names included
  const uint64_t fToPrint;  // the first pass, when printed
  const uint64_t fWindow;   // lookups pending at most; the ring's size
  std::unique_ptr<Slot[]> fRing;

  // Guards Slot::ready and fAwaited. A completion takes it last of all its
  // accesses to the run, so once the calling thread has seen every slot
  // ready under it, no completion touches the run again. Taken by no one
  // who holds another lock; the resolver holds none of its own while it
  // calls `done`.
  std::mutex fLock;
  std::condition_variable fWake;
  // The slot the calling thread sleeps on fWake for, or null; guarded by
  // fLock. Only its completion wakes the thread: the lines after it wait
  // for it, and so does room in the window.
  const Slot* fAwaited = nullptr;

  // The calling thread's alone.
  uint64_t fSubmitted = 0;  // lookups submitted, in index order
  uint64_t fRetired = 0;    // lookups completed and written, in index order
  bool fStop = false;       // an output failure: submit no more, drain
  uint64_t fLookups = 0;
  uint64_t fFirstPass = 0;
  bool fAnyFailed = false;
  FailureCounts fFailures;
  LatencyHistogram fLatency;
  uint64_t fWritten = 0;
  OutputWriter fOut;
  ProgressLine* const fProgress;
  const uint64_t fProgressBase;
};

BulkRunResult Run::Execute() {
  fRing.reset(new (std::nothrow) Slot[fWindow]);
  if (!fRing) {
    BulkRunResult result;
    result.noMemory = true;
    return result;
  }
  tStaleSeen = DNSResolver::StaleAnswersOnThisThread();
  const auto start = Clock::now();
  if (fProgress != nullptr) fProgress->Draw(fProgressBase, true);
  while (fRetired < fTotal && !(fStop && fRetired == fSubmitted)) {
    if (!fStop) SubmitWhileRoom();
    if (RetireReady()) {
      ShowProgress();
    } else {
      WaitForNext();
    }
  }
  if (fProgress != nullptr) fProgress->Draw(fProgressBase + fRetired, true);
  fOut.Flush();
  return Summarise(std::chrono::duration<double>(Clock::now() - start).count());
}

void Run::SubmitWhileRoom() {
  while (fSubmitted < fTotal && fSubmitted - fRetired < fWindow) Submit(fSubmitted++);
}

void Run::Submit(uint64_t index) {
  Slot& slot = fRing[index % fWindow];
  const NameEntry& name = fNames[index % fCount];
  slot.run = this;
  slot.answer = Answer();
  slot.lookedUp = name.valid;
  if (!name.valid) {
    slot.answer.status = kStatusInvalidName;
    std::lock_guard<std::mutex> hold(fLock);
    slot.ready = true;
    return;
  }
  slot.name = name.name.c_str();
  slot.start = Clock::now();
  const int32_t accepted =
      fResolver.LookupAsync(name.name.c_str(), fConfig.family, fConfig.useCache, &Run::Done, &slot);
  // Not accepted: `done` is never called, so the refusal is the outcome.
  if (accepted != 0) Complete(slot, accepted, nullptr, 0);
}

void Run::Done(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Slot& slot = *static_cast<Slot*>(context);
  slot.run->Complete(slot, result, addresses, count);
}

void Run::Complete(Slot& slot, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  slot.latencyNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slot.start).count());
  if (fConfig.markStale) {
    const uint64_t seen = DNSResolver::StaleAnswersOnThisThread();
    slot.answer.stale = result == 0 && seen != tStaleSeen;
    tStaleSeen = seen;
  }
  slot.answer.status = result;
  // Read in the completion, before a later lookup can drop the record.
  if (fConfig.reportTtl) {
    slot.answer.ttl = AnswerTtl(fResolver, slot.name, fConfig.family, false, result);
  }
  // Without --all only the first address is shown: only it is kept.
  if (result == 0 && !slot.answer.Hold(addresses, fConfig.all ? count : std::min(count, 1))) {
    slot.answer.status = DNSResolver::kNoMemory;
    slot.answer.stale = false;
  }
  std::lock_guard<std::mutex> hold(fLock);
  slot.ready = true;
  if (fAwaited == &slot) fWake.notify_one();
}

bool Run::RetireReady() {
  uint64_t ready = fRetired;
  {
    std::lock_guard<std::mutex> hold(fLock);
    while (ready < fSubmitted && fRing[ready % fWindow].ready) ++ready;
  }
  if (ready == fRetired) return false;
  for (; fRetired < ready; ++fRetired) Retire(fRing[fRetired % fWindow], fRetired);
  // Without a progress line every wake-up flushes, so that a stream's lines
  // show as they are answered; with one, ShowProgress flushes.
  if (fProgress == nullptr) fOut.Flush();
  if (!fOut.ok()) fStop = true;
  return true;
}

void Run::Retire(Slot& slot, uint64_t index) {
  slot.ready = false;  // no completion is due for it: the lock is not needed
  const int32_t status = slot.answer.status;
  if (slot.lookedUp) {
    ++fLookups;
    fLatency.Add(slot.latencyNs);
  }
  if (status != 0) {
    fAnyFailed = true;
    fFailures.Add(status);
  }
  if (index < fCount) ++fFirstPass;
  if (index < fToPrint && fOut.ok()) {
    fOut.Line(fNames[index].name, slot.answer);
    ++fWritten;
  }
  slot.answer.rest.reset();  // the line is out: its addresses are no longer needed
}

void Run::WaitForNext() {
  Slot& next = fRing[fRetired % fWindow];
  std::unique_lock<std::mutex> hold(fLock);
  fAwaited = &next;
  if (fProgress != nullptr) {
    fWake.wait_for(hold, ProgressLine::kPeriod, [&] { return next.ready; });
  } else {
    fWake.wait(hold, [&] { return next.ready; });
  }
  fAwaited = nullptr;
  hold.unlock();
  if (fProgress != nullptr) fProgress->Draw(fProgressBase + fRetired);
}

void Run::ShowProgress() {
  if (fProgress == nullptr) return;
  // Output and the progress line may share a terminal: take the line away,
  // write what is ready, put the line back.
  if (fOut.Pending()) {
    fProgress->Clear();
    fOut.Flush();
    fProgress->Draw(fProgressBase + fRetired, true);
  } else {
    fProgress->Draw(fProgressBase + fRetired);
  }
  if (!fOut.ok()) fStop = true;
}

BulkRunResult Run::Summarise(double wallSeconds) const {
  BulkRunResult result;
  RunSummary& summary = result.summary;
  summary.useCache = fConfig.useCache;
  summary.wallSeconds = wallSeconds;
  summary.lookups = fLookups;
  summary.failures = fFailures;
  summary.latency.Merge(fLatency);
  result.anyFailed = fAnyFailed;
  summary.answered = fConfig.print ? fWritten : fFirstPass;
  if (!fOut.ok()) result.error = std::string("cannot write output: ") + std::strerror(fOut.Errno());
  return result;
}

}  // namespace

BulkRunResult RunAsync(const NameEntry* names, size_t count, DNSResolver& resolver,
                       const BulkRunConfig& config, FILE* out, ProgressLine* progress,
                       uint64_t progressBase) {
  if (count == 0) return BulkRunResult{};
  Run run(names, count, resolver, config, out, progress, progressBase);
  return run.Execute();
}
