#include "BulkRun.h"

#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ResultFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNoSlot = ~uint64_t{0};
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);
constexpr size_t kFlushBytes = 64 * 1024;

// The width of the terminal on `fd`, or 0 when it is not a terminal or does
// not say.
size_t TerminalColumns(int fd) {
  winsize size{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// The first pass's result for one name. A worker writes status and address,
// then sets ready (release); the writer thread reads them after seeing ready
// (acquire).
struct Slot {
  int32_t status = 0;
  uint32_t address = 0;
  std::vector<std::string> addresses;  // what LookupAll gave, as text
  std::atomic<bool> ready{false};
};

// Addresses a LookupAll asks for at first with --all; a longer answer is
// asked again with room for all of it.
constexpr int32_t kFirstCapacity = 16;

// What one worker counts, merged after it has been joined. `done` is read
// by the progress line while the worker runs, so it sits on its own lines.
struct alignas(128) WorkerTotals {
  std::atomic<uint64_t> done{0};
  alignas(128) uint64_t lookups = 0;
  bool anyFailed = false;
  std::map<int32_t, uint64_t> failures;
  LatencyHistogram latency;
};

class Run {
 public:
  Run(const std::vector<NameEntry>& names, DNSResolver& resolver, const BulkRunConfig& config)
      : fNames(names),
        fResolver(resolver),
        fConfig(config),
        fCount(names.size()),
        fTotal(names.size() * config.repeat),
        fSlots(config.print ? names.size() : 0) {}

  BulkRunResult Execute(FILE* out, FILE* progressOut);

 private:
  void Work(WorkerTotals& totals);
  // One lookup through LookupAll; the text of each address in *texts when
  // it is not null.
  int32_t LookupAddresses(const char* name, std::vector<std::string>* texts);
  void Complete(uint64_t index, int32_t status, uint32_t address,
                std::vector<std::string>&& addresses);
  // Writes the buffered lines; false (with fError set) on a write error.
  bool Flush(FILE* out);
  void DrawProgress(FILE* progressOut, bool last);

  const std::vector<NameEntry>& fNames;
  DNSResolver& fResolver;
  const BulkRunConfig fConfig;
  const uint64_t fCount;  // names in the list
  const uint64_t fTotal;  // lookups over every pass, invalid names included
  std::vector<Slot> fSlots;
  std::vector<std::unique_ptr<WorkerTotals>> fWorkers;

  alignas(128) std::atomic<uint64_t> fNext{0};  // next work index to claim
  alignas(128) std::atomic<bool> fStop{false};
  // The slot the writer thread sleeps on, or kNoSlot. A worker that fills
  // that slot wakes it; the seq_cst store/load pairs on fWaitingFor and
  // Slot::ready make sure one of the two sides sees the other.
  alignas(128) std::atomic<uint64_t> fWaitingFor{kNoSlot};
  std::mutex fWakeLock;
  std::condition_variable fWake;
  int fRunning = 0;  // workers not yet finished; guarded by fWakeLock

  std::string fBuffer;
  std::string fError;
  size_t fProgressWidth = 0;
  Clock::time_point fStart;
};

int32_t Run::LookupAddresses(const char* name, std::vector<std::string>* texts) {
  sockaddr_storage first[kFirstCapacity];
  std::vector<sockaddr_storage> more;
  sockaddr_storage* addresses = first;
  int32_t capacity = fConfig.all ? kFirstCapacity : 1;
  int32_t count = 0;
  int32_t status;
  for (;;) {
    status =
        fResolver.LookupAll(name, fConfig.family, addresses, capacity, &count, fConfig.useCache);
    if (status != 0 || !fConfig.all || count <= capacity) break;
    more.resize(static_cast<size_t>(count));
    addresses = more.data();
    capacity = count;
  }
  if (status == 0 && texts != nullptr) {
    const int32_t written = std::min(count, capacity);
    for (int32_t i = 0; i < written; ++i) texts->push_back(FormatSockaddr(addresses[i]));
  }
  return status;
}

void Run::Complete(uint64_t index, int32_t status, uint32_t address,
                   std::vector<std::string>&& addresses) {
  Slot& slot = fSlots[index];
  slot.status = status;
  slot.address = address;
  slot.addresses = std::move(addresses);
  slot.ready.store(true, std::memory_order_seq_cst);
  if (fWaitingFor.load(std::memory_order_seq_cst) == index) {
    std::lock_guard<std::mutex> hold(fWakeLock);
    fWake.notify_one();
  }
}

void Run::Work(WorkerTotals& totals) {
  const uint64_t threads = fWorkers.size();
  const bool byLookupAll = fConfig.all || fConfig.family != AF_INET;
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
      const NameEntry& name = fNames[entry];
      int32_t status = kStatusInvalidName;
      uint32_t address = 0;
      std::vector<std::string> addresses;
      const bool printed = i < fCount && fConfig.print;
      if (name.valid) {
        sockaddr_in sa{};
        const auto t0 = Clock::now();
        if (byLookupAll) {
          status = LookupAddresses(name.name.c_str(), printed ? &addresses : nullptr);
        } else {
          status = fResolver.Lookup(name.name.c_str(), &sa, fConfig.useCache);
        }
        const auto t1 = Clock::now();
        totals.latency.Add(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        ++totals.lookups;
        if (status == 0) address = sa.sin_addr.s_addr;
      }
      if (status != 0) {
        totals.anyFailed = true;
        ++totals.failures[status];
      }
      if (printed) Complete(i, status, address, std::move(addresses));
      totals.done.store(++done, std::memory_order_relaxed);
      if (++entry == fCount) entry = 0;
    }
  }
  std::lock_guard<std::mutex> hold(fWakeLock);
  --fRunning;
  fWake.notify_one();
}

bool Run::Flush(FILE* out) {
  if (!fBuffer.empty() && fError.empty()) {
    const size_t written = std::fwrite(fBuffer.data(), 1, fBuffer.size(), out);
    if (written != fBuffer.size() || std::fflush(out) != 0) {
      fError = std::string("cannot write output: ") + std::strerror(errno);
    }
  }
  fBuffer.clear();
  return fError.empty();
}

void Run::DrawProgress(FILE* progressOut, bool last) {
  // Asked on every draw, so that the line follows a resized window.
  const size_t columns = TerminalColumns(fileno(progressOut));
  std::string line;
  if (!last) {
    uint64_t done = 0;
    for (const auto& w : fWorkers) done += w->done.load(std::memory_order_relaxed);
    const double elapsed = std::chrono::duration<double>(Clock::now() - fStart).count();
    line = FormatProgress(done, fTotal, elapsed, columns);
  }
  // Pad with blanks over the previous text rather than using terminal
  // escapes, so the line also reads right on a dumb terminal; the padding
  // stays off the last column too.
  const size_t width = line.size();
  size_t pad = std::max(fProgressWidth, width);
  if (columns > 0) pad = std::min(pad, columns - 1);
  if (line.size() < pad) line.append(pad - line.size(), ' ');
  std::fprintf(progressOut, "\r%s", line.c_str());
  if (last) std::fputc('\r', progressOut);
  std::fflush(progressOut);
  fProgressWidth = width;
}

BulkRunResult Run::Execute(FILE* out, FILE* progressOut) {
  BulkRunResult result;
  result.summary.useCache = fConfig.useCache;
  fStart = Clock::now();
  // The line shows at once, however short the run.
  if (fConfig.progress) DrawProgress(progressOut, false);
  auto lastDraw = Clock::now();
  const uint64_t threads =
      std::min<uint64_t>(static_cast<uint64_t>(std::max(fConfig.threads, 1)), fTotal);
  for (uint64_t t = 0; t < threads; ++t) fWorkers.push_back(std::make_unique<WorkerTotals>());

  std::vector<std::thread> pool;
  pool.reserve(threads);
  fRunning = static_cast<int>(threads);
  for (uint64_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(&Run::Work, this, std::ref(*fWorkers[t]));
    } catch (const std::system_error& e) {
      fError = std::string("cannot start worker threads: ") + e.what();
      fStop.store(true);
      std::lock_guard<std::mutex> hold(fWakeLock);
      fRunning -= static_cast<int>(threads - t);
      break;
    }
  }

  uint64_t next = 0;  // next slot to write
  const uint64_t toPrint = fSlots.size();
  for (;;) {
    while (next < toPrint && fSlots[next].ready.load(std::memory_order_acquire)) {
      const Slot& s = fSlots[next];
      const std::string& name = fNames[next].name;
      if (fConfig.all || fConfig.family != AF_INET) {
        if (fConfig.json) {
          AppendJsonLineAll(fBuffer, name, s.status, s.addresses, fConfig.all);
        } else {
          AppendTsvLineAll(fBuffer, name, s.status, s.addresses);
        }
      } else if (fConfig.json) {
        AppendJsonLine(fBuffer, name, s.status, s.address);
      } else {
        AppendTsvLine(fBuffer, name, s.status, s.address);
      }
      ++next;
      if (fBuffer.size() >= kFlushBytes) break;
    }
    if (fBuffer.size() >= kFlushBytes && !Flush(out)) fStop.store(true);

    std::unique_lock<std::mutex> hold(fWakeLock);
    const bool finished = fRunning == 0;
    hold.unlock();
    if (finished && (next == toPrint || !fError.empty() || fStop.load())) break;

    if (fConfig.progress) {
      const auto now = Clock::now();
      if (now - lastDraw >= kProgressPeriod) {
        // Output and the progress line may share a terminal: take the line
        // away, write what is ready, put the line back.
        if (!fBuffer.empty()) {
          DrawProgress(progressOut, true);
          if (!Flush(out)) fStop.store(true);
        }
        DrawProgress(progressOut, false);
        lastDraw = now;
      }
    } else if (!Flush(out)) {
      fStop.store(true);
    }
    if (next < toPrint && fSlots[next].ready.load(std::memory_order_acquire)) continue;

    fWaitingFor.store(next < toPrint ? next : kNoSlot, std::memory_order_seq_cst);
    hold.lock();
    auto ready = [&] {
      return fRunning == 0 ||
             (next < toPrint && fSlots[next].ready.load(std::memory_order_seq_cst));
    };
    if (fConfig.progress) {
      fWake.wait_until(hold, lastDraw + kProgressPeriod, ready);
    } else {
      fWake.wait(hold, ready);
    }
    hold.unlock();
    fWaitingFor.store(kNoSlot, std::memory_order_relaxed);
  }
  for (std::thread& t : pool) t.join();
  const auto end = Clock::now();
  if (fConfig.progress) DrawProgress(progressOut, true);
  if (fError.empty()) Flush(out);

  RunSummary& summary = result.summary;
  summary.wallSeconds = std::chrono::duration<double>(end - fStart).count();
  for (const auto& w : fWorkers) {
    summary.lookups += w->lookups;
    for (const auto& [status, count] : w->failures) summary.failures[status] += count;
    summary.latency.Merge(w->latency);
    result.anyFailed = result.anyFailed || w->anyFailed;
  }
  result.error = fError;
  return result;
}

}  // namespace

BulkRunResult RunBulk(const std::vector<NameEntry>& names, DNSResolver& resolver,
                      const BulkRunConfig& config, FILE* out, FILE* progressOut) {
  Run run(names, resolver, config);
  return run.Execute(out, progressOut);
}
