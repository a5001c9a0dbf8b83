#include "BulkRun.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Answer.h"
#include "OutputWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNoSlot = ~uint64_t{0};

// Addresses a LookupAll asks for at first with --all; a longer answer is
// asked again with room for all of it.
constexpr int32_t kFirstCapacity = 16;

// The first pass's answer for one name. A worker writes `answer`, then sets
// ready (release); the writing thread reads it after seeing ready (acquire).
struct Slot {
  Answer answer;
  std::atomic<bool> ready{false};
};

// What one worker counts, merged after it has been joined. `done` is read
// by the progress line while the worker runs, so it sits on its own lines.
struct alignas(128) WorkerTotals {
  std::atomic<uint64_t> done{0};
  alignas(128) uint64_t lookups = 0;
  uint64_t firstPass = 0;  // names of the first pass done
  bool anyFailed = false;
  FailureCounts failures;
  LatencyHistogram latency;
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
        fOut(out, config.json),
        fProgress(progress),
        fProgressBase(progressBase) {}

  BulkRunResult Execute();

 private:
  // The pieces of Execute, in the order it takes them.
  bool AllocateSlots();
  void StartWorkers();
  void WriteUntilDone();
  void JoinWorkers();
  BulkRunResult Summarise(double wallSeconds) const;

  // A worker: claims names and resolves them until the list is done.
  void Work(WorkerTotals& totals);
  void Resolve(const NameEntry& name, Answer* answer, WorkerTotals& totals);
  // One lookup through LookupAll; the addresses go to `answer` when not null.
  int32_t LookupAddresses(const char* name, Answer* answer);
  void Complete(uint64_t index, Answer&& answer);

  // The writing thread: lines of the slots that are ready, in order.
  void WriteReady();
  void ShowProgress();
  bool WorkersFinished();
  void WaitForNextSlot();
  uint64_t Done() const;

  const NameEntry* const fNames;
  DNSResolver& fResolver;
  const BulkRunConfig fConfig;
  const uint64_t fCount;    // names in the list
  const uint64_t fTotal;    // lookups over every pass, invalid names included
  const uint64_t fToPrint;  // slots: the first pass, when printed
  std::unique_ptr<Slot[]> fSlots;
  std::unique_ptr<WorkerTotals[]> fWorkers;
  std::unique_ptr<std::thread[]> fPool;
  uint64_t fPlanned = 0;  // threads asked for, set before any starts
  uint64_t fThreads = 0;  // threads that started; read by the writing thread only

  alignas(128) std::atomic<uint64_t> fNext{0};  // next work index to claim
  alignas(128) std::atomic<bool> fStop{false};
  // The slot the writing thread sleeps on, or kNoSlot. A worker that fills
  // that slot wakes it; the seq_cst store/load pairs on fWaitingFor and
  // Slot::ready make sure one of the two sides sees the other.
  alignas(128) std::atomic<uint64_t> fWaitingFor{kNoSlot};
  std::mutex fWakeLock;
  std::condition_variable fWake;
  uint64_t fRunning = 0;  // workers not yet finished; guarded by fWakeLock

  uint64_t fWritten = 0;  // slots written, in order
  OutputWriter fOut;
  ProgressLine* const fProgress;
  const uint64_t fProgressBase;
};

BulkRunResult Run::Execute() {
  if (!AllocateSlots()) {
    BulkRunResult result;
    result.noMemory = true;
    return result;
  }
  const auto start = Clock::now();
  StartWorkers();
  if (fThreads == 0) {
    // No thread could start: this thread does the work, then writes it.
    fThreads = 1;
    {
      std::lock_guard<std::mutex> hold(fWakeLock);
      fRunning = 1;
    }
    Work(fWorkers[0]);
  }
  try {
    WriteUntilDone();
  } catch (const std::bad_alloc&) {
    // Not expected (the writing pieces catch their own), but no exception
    // may leave while workers run: stop them and keep what was written.
    fStop.store(true);
  }
  JoinWorkers();
  return Summarise(std::chrono::duration<double>(Clock::now() - start).count());
}

bool Run::AllocateSlots() {
  const uint64_t threads =
      std::min<uint64_t>(static_cast<uint64_t>(std::max(fConfig.threads, 1)), fTotal);
  if (fToPrint > 0) fSlots.reset(new (std::nothrow) Slot[fToPrint]);
  fWorkers.reset(new (std::nothrow) WorkerTotals[threads]);
  fPool.reset(new (std::nothrow) std::thread[threads]);
  if ((fToPrint > 0 && !fSlots) || (threads > 0 && (!fWorkers || !fPool))) return false;
  fPlanned = threads;
  return true;
}

void Run::StartWorkers() {
  std::lock_guard<std::mutex> hold(fWakeLock);
  for (fThreads = 0; fThreads < fPlanned; ++fThreads) {
    try {
      fPool[fThreads] = std::thread(&Run::Work, this, std::ref(fWorkers[fThreads]));
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
    ++fRunning;
  }
  // With fewer threads than asked the run goes on with those that started,
  // and with none, on the calling thread (see Execute).
}

void Run::Work(WorkerTotals& totals) {
  const uint64_t threads = fPlanned;
  uint64_t done = 0;
  while (!fStop.load(std::memory_order_relaxed)) {
    // One name at a time in the first pass, so that results arrive in about
    // input order and a slow name holds up no others; later passes claim
    // shrinking runs to keep the shared counter off the hit path.
    const uint64_t seen = fNext.load(std::memory_order_relaxed);
    if (seen >= fTotal) break;
    const uint64_t claim =
        seen < fCount ? 1 : std::clamp<uint64_t>((fTotal - seen) / (threads * 4), 1, 64);
    const uint64_t begin = fNext.fetch_add(claim, std::memory_order_relaxed);
    if (begin >= fTotal) break;
    const uint64_t end = std::min(begin + claim, fTotal);
    uint64_t entry = begin % fCount;
    for (uint64_t i = begin; i < end; ++i) {
      const bool printed = i < fToPrint;
      Answer answer;
      Resolve(fNames[entry], printed ? &answer : nullptr, totals);
      if (i < fCount) ++totals.firstPass;
      if (printed) Complete(i, std::move(answer));
      totals.done.store(++done, std::memory_order_relaxed);
      if (++entry == fCount) entry = 0;
    }
  }
  std::lock_guard<std::mutex> hold(fWakeLock);
  --fRunning;
  fWake.notify_one();
}

void Run::Resolve(const NameEntry& name, Answer* answer, WorkerTotals& totals) {
  int32_t status = kStatusInvalidName;
  if (name.valid) {
    const uint64_t staleBefore = fConfig.markStale ? DNSResolver::StaleAnswersOnThisThread() : 0;
    const auto t0 = Clock::now();
    if (fConfig.all || fConfig.family != AF_INET) {
      status = LookupAddresses(name.name.c_str(), answer);
    } else {
      sockaddr_in sa{};
      status = fResolver.Lookup(name.name.c_str(), &sa, fConfig.useCache);
      if (status == 0 && answer != nullptr) {
        answer->first = FromIpv4(sa.sin_addr.s_addr);
        answer->count = 1;
      }
    }
    const auto t1 = Clock::now();
    totals.latency.Add(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    ++totals.lookups;
    if (fConfig.markStale && answer != nullptr && status == 0) {
      answer->stale = DNSResolver::StaleAnswersOnThisThread() != staleBefore;
    }
    if (fConfig.reportTtl && answer != nullptr) {
      answer->ttl = AnswerTtl(fResolver, name.name.c_str(), fConfig.family,
                              !fConfig.all && fConfig.family == AF_INET, status);
    }
  }
  if (status != 0) {
    totals.anyFailed = true;
    totals.failures.Add(status);
  }
  if (answer != nullptr) answer->status = status;
}

int32_t Run::LookupAddresses(const char* name, Answer* answer) {
  sockaddr_storage first[kFirstCapacity];
  std::unique_ptr<sockaddr_storage[]> more;
  sockaddr_storage* addresses = first;
  int32_t capacity = fConfig.all ? kFirstCapacity : 1;
  int32_t count = 0;
  int32_t status;
  for (;;) {
    status =
        fResolver.LookupAll(name, fConfig.family, addresses, capacity, &count, fConfig.useCache);
    if (status != 0 || !fConfig.all || count <= capacity) break;
    more.reset(new (std::nothrow) sockaddr_storage[static_cast<size_t>(count)]);
    if (!more) return DNSResolver::kNoMemory;
    addresses = more.get();
    capacity = count;
  }
  if (status == 0 && answer != nullptr && !answer->Hold(addresses, std::min(count, capacity))) {
    return DNSResolver::kNoMemory;
  }
  return status;
}

void Run::Complete(uint64_t index, Answer&& answer) {
  Slot& slot = fSlots[index];
  slot.answer = std::move(answer);
  slot.ready.store(true, std::memory_order_seq_cst);
  if (fWaitingFor.load(std::memory_order_seq_cst) == index) {
    std::lock_guard<std::mutex> hold(fWakeLock);
    fWake.notify_one();
  }
}

void Run::WriteUntilDone() {
  if (fProgress != nullptr) fProgress->Draw(fProgressBase + Done(), true);
  for (;;) {
    WriteReady();
    if (!fOut.ok()) fStop.store(true);
    if (WorkersFinished()) {
      WriteReady();  // whatever the last workers completed
      return;
    }
    ShowProgress();
    WaitForNextSlot();
  }
}

void Run::WriteReady() {
  while (fWritten < fToPrint && fSlots[fWritten].ready.load(std::memory_order_acquire)) {
    Slot& s = fSlots[fWritten];
    fOut.Line(fNames[fWritten].name, s.answer);
    s.answer.rest.reset();  // the line is out: its addresses are no longer needed
    ++fWritten;
    if (!fOut.ok()) return;
  }
  // Without a progress line every wake-up flushes, so that a stream's lines
  // show as they are answered; with one, ShowProgress flushes.
  if (fProgress == nullptr) fOut.Flush();
}

void Run::ShowProgress() {
  if (fProgress == nullptr) return;
  // Output and the progress line may share a terminal: take the line away,
  // write what is ready, put the line back.
  if (fOut.Pending()) {
    fProgress->Clear();
    fOut.Flush();
    fProgress->Draw(fProgressBase + Done(), true);
  } else {
    fProgress->Draw(fProgressBase + Done());
  }
}

bool Run::WorkersFinished() {
  std::lock_guard<std::mutex> hold(fWakeLock);
  return fRunning == 0;
}

void Run::WaitForNextSlot() {
  const uint64_t next = fWritten;
  auto ready = [&] {
    return fRunning == 0 || (next < fToPrint && fSlots[next].ready.load(std::memory_order_seq_cst));
  };
  fWaitingFor.store(next < fToPrint ? next : kNoSlot, std::memory_order_seq_cst);
  std::unique_lock<std::mutex> hold(fWakeLock);
  if (fProgress != nullptr) {
    fWake.wait_for(hold, ProgressLine::kPeriod, ready);
  } else {
    fWake.wait(hold, ready);
  }
  hold.unlock();
  fWaitingFor.store(kNoSlot, std::memory_order_relaxed);
}

uint64_t Run::Done() const {
  uint64_t done = 0;
  for (uint64_t t = 0; t < fThreads; ++t) done += fWorkers[t].done.load(std::memory_order_relaxed);
  return done;
}

void Run::JoinWorkers() {
  for (uint64_t t = 0; t < fThreads; ++t) {
    if (fPool[t].joinable()) fPool[t].join();  // not when the calling thread did the work
  }
  if (fProgress != nullptr) fProgress->Draw(fProgressBase + Done(), true);
  fOut.Flush();
}

BulkRunResult Run::Summarise(double wallSeconds) const {
  BulkRunResult result;
  RunSummary& summary = result.summary;
  summary.useCache = fConfig.useCache;
  summary.wallSeconds = wallSeconds;
  uint64_t firstPass = 0;
  for (uint64_t t = 0; t < fThreads; ++t) {
    const WorkerTotals& w = fWorkers[t];
    summary.lookups += w.lookups;
    summary.failures.Merge(w.failures);
    summary.latency.Merge(w.latency);
    result.anyFailed = result.anyFailed || w.anyFailed;
    firstPass += w.firstPass;
  }
  summary.answered = fConfig.print ? fWritten : firstPass;
  if (!fOut.ok()) result.error = std::string("cannot write output: ") + std::strerror(fOut.Errno());
  return result;
}

}  // namespace

BulkRunResult RunBulk(const NameEntry* names, size_t count, DNSResolver& resolver,
                      const BulkRunConfig& config, FILE* out, ProgressLine* progress,
                      uint64_t progressBase) {
  if (count == 0) return BulkRunResult{};
  Run run(names, count, resolver, config, out, progress, progressBase);
  return run.Execute();
}

int32_t AnswerTtl(const DNSResolver& resolver, const char* name, int family, bool first,
                  int32_t status) {
  if (status != 0) return -1;
  const int32_t ttl = first ? resolver.TimeToLive(name) : resolver.TimeToLive(name, family);
  // Answered, and not kept: a TTL of 0 (or already dropped).
  if (ttl == DNSResolver::kNotCached) return 0;
  return ttl >= 0 ? ttl : -1;
}
