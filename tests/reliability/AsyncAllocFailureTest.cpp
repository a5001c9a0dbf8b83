// The allocation-failure loop over asynchronous lookups: an asynchronous
// lead, an asynchronous join of a blocking lead, and a hit that starts a
// refresh ahead. Their work runs on the resolver's own threads, so the
// failure is armed process-wide: allocation n of the whole process fails
// (once, or from then on), for n = 1, 2, ... until a run completes without
// reaching it. After every run: `done` ran exactly once, with the right
// answer or kNoMemory / kNoMoreSems; other threads can still look up (no
// lock left held); nothing is left in progress; and once the resolver is
// gone the live-block count is back at its baseline.
//
// Nothing the test does while armed allocates: `done` records into atomics,
// waits poll with sleeps, and the helper threads exist before the baseline.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "DNSResolver.h"
#include "FailingAllocator.h"
#include "QuietSeam.h"
#include "ResolverPeer.h"
#include "ThreadGroup.h"
#include "Worker.h"

namespace {

using failing_allocator::Mode;

constexpr int64_t kMaxN = 100000;
const char kFound[] = "async-host-whose-name-exceeds-any-inline-buffer.example";
const char kMissing[] = "missing-async-host-whose-name-exceeds-any-inline-buffer.example";
const char kOther[] = "other-async-host-whose-name-exceeds-any-inline-buffer.example";

// What one LookupAsync's `done` saw, recorded without allocating.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<int32_t> count{-1};
  std::atomic<uint32> v4{0};  // the IPv4 address among them, if any
};

void Record(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Seen* seen = static_cast<Seen*>(context);
  seen->result.store(result);
  seen->count.store(count);
  for (int32_t i = 0; i < count; ++i) {
    if (addresses[i].ss_family == AF_INET) {
      seen->v4.store(reinterpret_cast<const sockaddr_in*>(&addresses[i])->sin_addr.s_addr);
    }
  }
  seen->calls.fetch_add(1);
}

using failing_allocator::Within;

// The right completion of an AF_UNSPEC lookup of `name` (IPv6 first, then
// IPv4), or a resource failure when `mayFail`; a literal naming the fault
// otherwise.
const char* CheckSeen(const char* name, const Seen& seen, bool mayFail) {
  const int32_t result = seen.result.load();
  if (seen.calls.load() != 1) return seen.calls.load() == 0 ? "done never ran" : "done ran twice";
  if (mayFail && (result == DNSResolver::kNoMemory || result == DNSResolver::kNoMoreSems)) {
    return seen.count.load() == 0 ? nullptr : "addresses with a resource failure";
  }
  if (strncmp(name, "missing-", 8) == 0) {
    if (result != HOST_NOT_FOUND) return "not HOST_NOT_FOUND";
    return seen.count.load() == 0 ? nullptr : "addresses with a failure";
  }
  if (result != 0) return "a failure for a name that resolves";
  if (seen.count.load() != 2) return "not two addresses";
  return seen.v4.load() == quiet_seam::AddressOf(name) ? nullptr : "a wrong address";
}

const char* ModeName(Mode mode) { return mode == Mode::kOnce ? "once" : "from then on"; }
const Mode kModes[] = {Mode::kOnce, Mode::kFromThenOn};

class AsyncAllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_seam::Reset();
    // One unmeasured round first, so that lazily made process state (thread
    // buffers, the thread stacks the library's threads reuse) exists before
    // the first baseline.
    DNSResolver warm(4);
    ASSERT_TRUE(warm.Init());
    warm.WaitLimit(60000);
    Seen seen;
    ASSERT_EQ(warm.LookupAsync(kOther, AF_UNSPEC, true, &Record, &seen), 0);
    ASSERT_TRUE(Within([&] { return seen.calls.load() == 1; }));
    RunOn(fLead, [&] { (void)Blocking(warm, kFound); });
    RunOn(fChecker, [&] { (void)Blocking(warm, kMissing); });
  }

  static void RunOn(Worker& worker, std::function<void()> job) {
    worker.Start(std::move(job));
    worker.WaitOrAbort("a worker job");
  }

  static int32_t Blocking(DNSResolver& r, const char* name) {
    sockaddr_storage out[8];
    int32_t count = 0;
    return r.LookupAll(name, AF_UNSPEC, out, 8, &count, true);
  }

  // Another thread looks up a fresh name blocking and `name` asynchronously;
  // both must answer rightly.
  std::string CheckOthersCanLookUp(DNSResolver& r, const char* name) {
    std::string error;
    fChecker.Start([&] {
      if (Blocking(r, kOther) != 0) error = "a later blocking lookup failed";
      Seen seen;
      if (r.LookupAsync(name, AF_UNSPEC, true, &Record, &seen) != 0) {
        error = "a later asynchronous lookup was refused";
      } else if (!Within([&] { return seen.calls.load() >= 1; })) {
        error = "a later asynchronous lookup never completed";
      } else if (const char* e = CheckSeen(name, seen, false)) {
        error = std::string("a later asynchronous lookup: ") + e;
      }
    });
    fChecker.WaitOrAbort("lookups after the failure");
    return error;
  }

  // Runs `attempt` for n = 1, 2, ... until a run does not reach the failure.
  // `attempt` returns a literal naming a fault, or null; it sets *fired.
  template <typename Attempt>
  void Loop(const char* op, Attempt attempt) {
    for (Mode mode : kModes) {
      int64_t hit = 0;
      for (int64_t n = 1;; ++n) {
        ASSERT_LE(n, kMaxN) << op << ": still failing";
        const int64_t baseline = failing_allocator::LiveBlocks();
        bool fired = false;
        fWatchdog.Arm(op);
        std::string error = attempt(n, mode, &fired);
        fWatchdog.Disarm();
        const int64_t live = failing_allocator::LiveBlocks();
        if (error.empty() && live != baseline) {
          error = std::to_string(live - baseline) + " blocks leaked";
        }
        ASSERT_TRUE(error.empty())
            << op << ", fail " << ModeName(mode) << ", n = " << n << ": " << error;
        if (!fired) {
          std::printf("alloc-failure %-28s fail %-12s n reached %lld (%lld runs hit the failure)\n",
                      op, ModeName(mode), static_cast<long long>(n), static_cast<long long>(hit));
          break;
        }
        ++hit;
      }
    }
  }

  // What every run checks once its armed part is over: the completion, no
  // record left in progress, lookups by others, and no done after Uninit.
  std::string Finish(DNSResolver& r, const char* name, const Seen& seen) {
    if (const char* e = CheckSeen(name, seen, true)) return e;
    if (!Within([&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; })) {
      return "a record left in progress";
    }
    std::string error = CheckOthersCanLookUp(r, name);
    if (!error.empty()) return error;
    std::string why;
    if (!DNSResolverPeer::Consistent(r, &why)) return "cache inconsistent: " + why;
    r.Uninit();
    return seen.calls.load() == 1 ? "" : "done ran again by Uninit";
  }

  Worker fLead;     // leads the resolution an asynchronous lookup joins
  Worker fChecker;  // looks up after each run
  Watchdog fWatchdog;
};

// An asynchronous lookup that leads: its pending record, the job, the
// worker it may start, the cache record and the copy handed to `done`.
TEST_F(AsyncAllocFailureTest, AsyncLead) {
  for (const char* name : {kFound, kMissing}) {
    Loop(name == kFound ? "async lead" : "async lead, failure",
         [&](int64_t n, Mode mode, bool* fired) -> std::string {
           DNSResolver r(8);
           if (!r.Init()) return "Init failed";
           Seen seen;
           failing_allocator::ArmProcess(n, mode);
           const int32_t accepted = r.LookupAsync(name, AF_UNSPEC, true, &Record, &seen);
           const bool completed = Within([&] { return seen.calls.load() >= 1; });
           const bool settled =
               Within([&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; });
           *fired = failing_allocator::DisarmProcess();
           if (accepted != 0) return "LookupAsync refused a valid lookup";
           if (!completed) return "done never ran";
           if (!settled) return "a record left in progress";
           return Finish(r, name, seen);
         });
  }
}

// An asynchronous lookup that joins a blocking lead: its wait on the
// record, and the lead's hand-over of the answer to a worker for `done`.
TEST_F(AsyncAllocFailureTest, AsyncJoinOfABlockingLead) {
  Loop("async join", [&](int64_t n, Mode mode, bool* fired) -> std::string {
    DNSResolver r(8);
    if (!r.Init()) return "Init failed";
    int32_t leadResult = -1;
    quiet_seam::Hold(kFound);
    fLead.Start([&] { leadResult = Blocking(r, kFound); });
    if (!quiet_seam::WaitBlocked()) {
      quiet_seam::Release();
      fLead.WaitOrAbort("the lead");
      return "the lead never reached the resolver";
    }
    Seen seen;
    failing_allocator::ArmProcess(n, mode);
    const int32_t accepted = r.LookupAsync(kFound, AF_UNSPEC, true, &Record, &seen);
    quiet_seam::Release();
    const bool completed = Within([&] { return seen.calls.load() >= 1; });
    fLead.WaitOrAbort("the lead");
    const bool settled = Within([&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; });
    *fired = failing_allocator::DisarmProcess();
    if (accepted != 0) return "LookupAsync refused a valid lookup";
    if (!completed) return "done never ran";
    if (!settled) return "a record left in progress";
    if (leadResult != 0 && leadResult != DNSResolver::kNoMemory &&
        leadResult != DNSResolver::kNoMoreSems) {
      return "the lead failed";
    }
    return Finish(r, kFound, seen);
  });
}

// A hit in the refresh-ahead window: answered inline from the record, with
// the background refresh's record, job, worker and publication failing at
// each point. The record keeps an answer whatever fails.
TEST_F(AsyncAllocFailureTest, HitThatRefreshesAhead) {
  Loop("refresh ahead", [&](int64_t n, Mode mode, bool* fired) -> std::string {
    DNSResolver r(8);
    r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 10, 0});
    if (!r.Init()) return "Init failed";
    if (Blocking(r, kFound) != 0) return "the first lookup failed";
    quiet_seam::AdvanceTime(55);
    const int callsBefore = quiet_seam::Calls();
    Seen seen;
    failing_allocator::ArmProcess(n, mode);
    const int32_t accepted = r.LookupAsync(kFound, AF_UNSPEC, true, &Record, &seen);
    const int inlineCalls = seen.calls.load();
    const bool settled = Within([&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; });
    *fired = failing_allocator::DisarmProcess();
    if (accepted != 0) return "LookupAsync refused a valid lookup";
    if (inlineCalls != 1) return "the hit did not complete inline";
    if (!settled) return "the refresh left its record in progress";
    if (quiet_seam::Calls() > callsBefore + 1) return "more than one refresh";
    if (DNSResolverPeer::Find(r, kFound, kKindAllBoth) == nullptr) return "the record was lost";
    return Finish(r, kFound, seen);
  });
}

}  // namespace
