// Allocation-failure loop: for each operation, fail the calling thread's nth
// allocation (once, or from then on) for n = 1, 2, 3 ... until the operation
// completes without reaching the failure. After every run: no exception
// escaped; the result is right, or B_NO_MEMORY / B_NO_MORE_SEMS with the
// address untouched; another thread can still look up (no lock left held, no
// in-progress record left behind); the cache is consistent; and once the
// resolver is gone the live-block count is back at its baseline.
//
// The failure is armed only around the call under test, because GoogleTest
// itself allocates when an assertion fails. Names are longer than any inline
// string buffer, so storing one always allocates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "FailingAllocator.h"
#include "HostResolver.h"
#include "NameHash.h"
#include "QuietSeam.h"
#include "ResolverPeer.h"
#include "Semaphore.h"
#include "ThreadGroup.h"
#include "Worker.h"

namespace {

using failing_allocator::Mode;

constexpr uint32 kUntouched = 0xa5a5a5a5u;
constexpr int64_t kMaxN = 100000;

const char kFoundName[] = "lead-host-whose-name-exceeds-any-inline-buffer.example";
const char kMissingName[] = "missing-host-whose-name-exceeds-any-inline-buffer.example";
const char kOtherName[] = "other-host-whose-name-exceeds-any-inline-buffer.example";

sockaddr_in Untouched() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4242);
  a.sin_addr.s_addr = kUntouched;
  return a;
}

// The right answer for `name`, or the empty string when `result` / `a` is it.
std::string CheckAnswer(const char* name, status_t result, const sockaddr_in& a,
                        bool mayFailForMemory) {
  bool missing = strncmp(name, "missing-", 8) == 0;
  if (a.sin_port != htons(4242) || a.sin_family != AF_INET)
    return "a field besides sin_addr changed";
  if (mayFailForMemory && (result == B_NO_MEMORY || result == B_NO_MORE_SEMS)) {
    return a.sin_addr.s_addr == kUntouched ? "" : "address written on a resource failure";
  }
  if (missing) {
    if (result != HOST_NOT_FOUND)
      return "result " + std::to_string(result) + ", not HOST_NOT_FOUND";
    return a.sin_addr.s_addr == kUntouched ? "" : "address written on a failed lookup";
  }
  if (result != 0) return "result " + std::to_string(result) + ", not 0";
  return a.sin_addr.s_addr == quiet_seam::AddressOf(name) ? "" : "wrong address";
}

const char* ModeName(Mode mode) { return mode == Mode::kOnce ? "once" : "from then on"; }

struct Outcome {
  bool fired = false;
  std::string error;  // empty when every check passed
};

enum class Via { kLookup, kLookupAll };

class AllocFailureTest : public ::testing::Test {
 protected:
  // The cached lookup the tests measure: LookupUseCache here, or LookupAll
  // (see CachedAllocFailureTest).
  virtual status_t Ask(DNSResolver& r, const char* name, sockaddr_in* a) {
    return r.LookupUseCache(name, a);
  }
  virtual uint32 Kind() const { return kKindFirstV4; }
  // What the last Ask found wrong beyond what CheckAnswer sees, or null.
  // A literal, so that recording it allocates nothing.
  std::atomic<const char*> fAskError{nullptr};

  void SetUp() override {
    quiet_seam::Reset();
    // One unmeasured round first, so lazily made process state (thread
    // buffers, locale, ...) exists before the first baseline.
    DNSResolver warm(4);
    ASSERT_TRUE(warm.Init());
    // Their results do not matter: only the state they leave behind.
    sockaddr_in a = Untouched();
    (void)warm.LookupUseCache(kFoundName, &a);
    RunOn(fLead, [&] { (void)warm.LookupUseCache(kOtherName, &a); });
    RunOn(fChecker, [&] { (void)warm.LookupUseCache(kMissingName, &a); });
  }

  static void RunOn(Worker& worker, std::function<void()> job) {
    worker.Start(std::move(job));
    worker.WaitOrAbort("a worker job");
  }

  // Another thread looks up a fresh name and `name` through `r`; both answers
  // must be right and arrive within the liveness bound.
  std::string CheckOthersCanLookUp(DNSResolver& r, const char* name) {
    std::string error;
    fChecker.Start([&] {
      for (const char* n : {kOtherName, name}) {
        sockaddr_in a = Untouched();
        status_t result = Ask(r, n, &a);
        std::string e = CheckAnswer(n, result, a, false);
        if (e.empty() && fAskError.load() != nullptr) e = fAskError.load();
        if (!e.empty() && error.empty()) error = std::string("later lookup of ") + n + ": " + e;
      }
    });
    fChecker.WaitOrAbort("a lookup after the failure");
    return error;
  }

  // The counters after one lead: a lead counts as a system resolution only
  // once its in-progress record exists, so a resource failure counts none;
  // a failure record counts only when it was cached.
  static std::string CheckCounters(const DNSResolver& r, status_t result, const CacheRecord* cached,
                                   int32 count) {
    const DNSResolverStatistics s = r.Statistics();
    const bool resourceFailure = result == B_NO_MEMORY || result == B_NO_MORE_SEMS;
    if (s.leads != (resourceFailure ? 0u : 1u)) {
      return std::to_string(s.leads) + " leads counted for result " + std::to_string(result);
    }
    if (s.hits != 0 || s.joins != 0 || s.evictions != 0) return "a hit, join or eviction counted";
    const uint64 failures = cached != nullptr && cached->Result() != 0 ? 1 : 0;
    if (s.failuresCached != failures) {
      return std::to_string(s.failuresCached) + " failures cached counted, " +
             std::to_string(failures) + " cached";
    }
    if (s.cached != count) return "cached count " + std::to_string(s.cached);
    return "";
  }

  static std::string CheckState(const DNSResolver& r) {
    std::string why;
    if (!DNSResolverPeer::Consistent(r, &why)) return "cache inconsistent: " + why;
    if (DNSResolverPeer::InProgressCount(r) != 0) return "in-progress record left behind";
    return "";
  }

  // Runs `attempt` for n = 1, 2, ... until a run does not reach the failure.
  // Returns n and how many runs reached it; stops at the first failed check.
  template <typename Attempt>
  void Loop(const char* op, Mode mode, Attempt attempt, int64_t* failedRuns = nullptr) {
    int64_t hit = 0;
    for (int64_t n = 1; n <= kMaxN; ++n) {
      int64_t baseline = failing_allocator::LiveBlocks();
      fWatchdog.Arm(op);  // the armed call runs here and may wait for another thread
      Outcome run = attempt(n, mode);
      fWatchdog.Disarm();
      int64_t live = failing_allocator::LiveBlocks();
      if (run.error.empty() && live != baseline) {
        run.error = std::to_string(live - baseline) + " blocks leaked";
      }
      if (!run.error.empty()) {
        FAIL() << op << ", fail " << ModeName(mode) << ", n = " << n << ": " << run.error;
      }
      if (!run.fired) {
        std::printf("alloc-failure %-22s fail %-12s n reached %lld (%lld runs hit the failure)\n",
                    op, ModeName(mode), static_cast<long long>(n), static_cast<long long>(hit));
        if (failedRuns != nullptr) *failedRuns = hit;
        return;
      }
      ++hit;
    }
    FAIL() << op << ": still failing at n = " << kMaxN;
  }

  Worker fLead;     // leads the resolution a joiner joins
  Worker fChecker;  // looks up after each run
  Watchdog fWatchdog;
};

const Mode kModes[] = {Mode::kOnce, Mode::kFromThenOn};

// The cached lookups through Lookup and through LookupAll: LookupAll asks
// for AF_UNSPEC, whose answer is two addresses (IPv6 first), and reports the
// IPv4 one in sin_addr for CheckAnswer.
class CachedAllocFailureTest : public AllocFailureTest, public ::testing::WithParamInterface<Via> {
 protected:
  status_t Ask(DNSResolver& r, const char* name, sockaddr_in* a) override {
    if (GetParam() == Via::kLookup) return r.LookupUseCache(name, a);
    sockaddr_storage out[8];
    memset(out, 0xab, sizeof out);
    int32_t count = -7;
    const status_t result = r.LookupAll(name, AF_UNSPEC, out, 8, &count, true);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&out[1]);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&out[0]);
    const uint32 word = quiet_seam::AddressOf(name);
    if (result != 0) {
      if (count != -7) fAskError.store("a failure wrote the count");
    } else if (count < 2 || v6->sin6_family != AF_INET6 || v4->sin_family != AF_INET ||
               memcmp(&v6->sin6_addr.s6_addr[12], &word, 4) != 0) {
      fAskError.store("a wrong LookupAll answer");
    } else {
      a->sin_addr = v4->sin_addr;
    }
    return result;
  }
  uint32 Kind() const override { return GetParam() == Via::kLookup ? kKindFirstV4 : kKindAllBoth; }
  // The cached record holds the right answer.
  bool RightRecord(const CacheRecord* cached, const char* name) const {
    const uint32 word = quiet_seam::AddressOf(name);
    if (GetParam() == Via::kLookup) return cached->IPAddress() == word;
    return cached->AddressCount() >= 2 && cached->Addresses()[1].length == 4 &&
           memcmp(cached->Addresses()[1].bytes, &word, 4) == 0;
  }
  std::string AskError() const {
    const char* e = fAskError.load();
    return e != nullptr ? e : "";
  }
};

// Runs `call` with this thread's nth allocation armed to fail (once or from
// then on) and disarms afterwards. Returns whether the failure was reached;
// *threw tells whether an exception escaped the call.
template <typename Call>
bool RunArmed(int64_t n, Mode m, bool* threw, Call&& call) {
  *threw = false;
  failing_allocator::Arm(n, m);
  try {
    call();
  } catch (...) {
    *threw = true;
  }
  return failing_allocator::Disarm();
}

// Init rolls back at each of its creation points: it returns false, keeps
// nothing, leaves InitOK false, and a retry succeeds.
TEST_F(AllocFailureTest, InitRollsBackAtEveryCreationPoint) {
  for (Mode mode : kModes) {
    int64_t failedRuns = 0;
    Loop(
        "Init", mode,
        [&](int64_t n, Mode m) {
          Outcome run;
          DNSResolver r(8);
          int64_t before = failing_allocator::LiveBlocks();
          bool ok = false;
          bool threw = false;
          run.fired = RunArmed(n, m, &threw, [&] { ok = r.Init(); });
          if (threw) {
            run.error = "exception escaped";
          } else if (run.fired && ok) {
            run.error = "Init succeeded although an allocation failed";
          } else if (!run.fired && !ok) {
            run.error = "Init failed without an allocation failure";
          } else if (!ok && r.InitOK()) {
            run.error = "InitOK true after a failed Init";
          } else if (!ok && failing_allocator::LiveBlocks() != before) {
            run.error = "failed Init kept " +
                        std::to_string(failing_allocator::LiveBlocks() - before) + " blocks";
          } else if (!ok && !r.Init()) {
            run.error = "retry of Init failed";
          } else if (!r.InitOK()) {
            run.error = "InitOK false after a successful Init";
          } else {
            run.error = CheckOthersCanLookUp(r, kFoundName);
            if (run.error.empty()) run.error = CheckState(r);
          }
          return run;
        },
        &failedRuns);
    // One failing run per owned member: the in-progress list, both cache
    // lists and the three locks.
    EXPECT_GE(failedRuns, 6) << ModeName(mode);
  }
}

struct LookupCase {
  const char* op;
  const char* name;
};

TEST_P(CachedAllocFailureTest, LookupAsLead) {
  const LookupCase cases[] = {{"lookup as lead", kFoundName},
                              {"lookup as lead, failure", kMissingName}};
  for (const LookupCase& c : cases) {
    for (Mode mode : kModes) {
      Loop(c.op, mode, [&](int64_t n, Mode m) {
        Outcome run;
        DNSResolver r(8);
        if (!r.Init()) return Outcome{false, "Init failed"};
        sockaddr_in a = Untouched();
        status_t result = 0;
        bool threw = false;
        run.fired = RunArmed(n, m, &threw, [&] { result = Ask(r, c.name, &a); });
        if (threw) return Outcome{run.fired, "exception escaped"};
        run.error = CheckAnswer(c.name, result, a, true);
        if (run.error.empty()) run.error = AskError();
        const CacheRecord* cached = DNSResolverPeer::Find(r, c.name, Kind());
        int32 count = DNSResolverPeer::CachedCount(r);
        if (run.error.empty() && (result == B_NO_MEMORY || result == B_NO_MORE_SEMS) &&
            count != 0) {
          run.error = "something cached on a resource failure";
        }
        if (run.error.empty() && count > (cached != nullptr ? 1 : 0)) {
          run.error = "a record cached under another name";
        }
        if (run.error.empty() && cached != nullptr && cached->Result() == 0 &&
            !RightRecord(cached, c.name)) {
          run.error = "wrong address cached";
        }
        if (run.error.empty()) run.error = CheckCounters(r, result, cached, count);
        if (run.error.empty()) run.error = CheckState(r);
        if (run.error.empty()) run.error = CheckOthersCanLookUp(r, c.name);
        if (run.error.empty()) run.error = CheckState(r);
        return run;
      });
    }
  }
}

void ReleaseHeld() { quiet_seam::Release(); }

// The measured thread joins a resolution that another thread leads; the lead
// is released once the joiner has found the record.
TEST_P(CachedAllocFailureTest, LookupAsJoiner) {
  for (Mode mode : kModes) {
    Loop("lookup as joiner", mode, [&](int64_t n, Mode m) {
      Outcome run;
      DNSResolver r(8);
      if (!r.Init()) return Outcome{false, "Init failed"};
      sockaddr_in leadAddress = Untouched();
      status_t leadResult = -1;
      quiet_seam::Hold(kFoundName);
      fLead.Start([&] { leadResult = Ask(r, kFoundName, &leadAddress); });
      if (!quiet_seam::WaitBlocked()) {
        quiet_seam::Release();
        fLead.WaitOrAbort("the lead");
        return Outcome{false, "the lead never reached the resolver"};
      }
      quiet_seam::SetJoinHook(&ReleaseHeld);
      sockaddr_in a = Untouched();
      status_t result = 0;
      bool threw = false;
      run.fired = RunArmed(n, m, &threw, [&] { result = Ask(r, kFoundName, &a); });
      quiet_seam::SetJoinHook(nullptr);
      quiet_seam::Release();
      fLead.WaitOrAbort("the lead");
      if (threw) return Outcome{run.fired, "exception escaped"};
      run.error = CheckAnswer(kFoundName, result, a, true);
      if (run.error.empty()) run.error = AskError();
      if (run.error.empty()) {
        std::string e = CheckAnswer(kFoundName, leadResult, leadAddress, false);
        if (!e.empty()) run.error = "lead: " + e;
      }
      if (run.error.empty()) run.error = CheckState(r);
      if (run.error.empty()) run.error = CheckOthersCanLookUp(r, kFoundName);
      return run;
    });
  }
}

TEST_P(CachedAllocFailureTest, LookupAsHit) {
  const LookupCase cases[] = {{"lookup as hit", kFoundName},
                              {"lookup as hit, failure", kMissingName}};
  for (const LookupCase& c : cases) {
    for (Mode mode : kModes) {
      Loop(c.op, mode, [&](int64_t n, Mode m) {
        Outcome run;
        DNSResolver r(8);
        if (!r.Init()) return Outcome{false, "Init failed"};
        sockaddr_in a = Untouched();
        (void)Ask(r, c.name, &a);  // caches the name; the hit below is checked
        int callsBefore = quiet_seam::Calls();
        a = Untouched();
        status_t result = 0;
        bool threw = false;
        run.fired = RunArmed(n, m, &threw, [&] { result = Ask(r, c.name, &a); });
        if (threw) return Outcome{run.fired, "exception escaped"};
        run.error = CheckAnswer(c.name, result, a, false);
        if (run.error.empty()) run.error = AskError();
        if (run.error.empty() && quiet_seam::Calls() != callsBefore) {
          run.error = "a hit called the system resolver";
        }
        if (run.error.empty()) run.error = CheckState(r);
        if (run.error.empty()) run.error = CheckOthersCanLookUp(r, c.name);
        return run;
      });
    }
  }
}

// A refresh of an expired answer with an allocation failing at each point.
// Within maxStale a refresh that cannot start serves the old answer, so the
// lookup never fails; past it the lookup may fail for memory with the
// address untouched. Either way nothing is held or leaked.
TEST_P(CachedAllocFailureTest, LookupAsRefresh) {
  // `extra`: the refreshed answer has that many more IPv4 addresses, so a
  // LookupAll record must take a larger block.
  struct Case {
    const char* op;
    int32_t maxStale;
    int extra;
  } cases[] = {{"refresh, within maxStale", 3600, 0},
               {"refresh, past maxStale", 0, 0},
               {"refresh growing, within maxStale", 3600, 3},
               {"refresh growing, past maxStale", 0, 3}};
  for (const Case& c : cases) {
    for (Mode mode : kModes) {
      Loop(c.op, mode, [&](int64_t n, Mode m) {
        Outcome run;
        DNSResolver r(8);
        r.Expiry(DNSResolverExpiry{60, 0, c.maxStale, 0, 0, 0});
        if (!r.Init()) return Outcome{false, "Init failed"};
        sockaddr_in a = Untouched();
        quiet_seam::ExtraAddresses(0);
        if (Ask(r, kFoundName, &a) != 0) return Outcome{false, "first lookup failed"};
        quiet_seam::AdvanceTime(61);
        quiet_seam::ExtraAddresses(c.extra);
        a = Untouched();
        status_t result = 0;
        bool threw = false;
        run.fired = RunArmed(n, m, &threw, [&] { result = Ask(r, kFoundName, &a); });
        if (threw) return Outcome{run.fired, "exception escaped"};
        run.error = CheckAnswer(kFoundName, result, a, c.maxStale == 0);
        if (run.error.empty()) run.error = AskError();
        const CacheRecord* cached = DNSResolverPeer::Find(r, kFoundName, Kind());
        if (run.error.empty() && cached != nullptr && !RightRecord(cached, kFoundName)) {
          run.error = "the refreshed record holds a wrong answer";
        }
        if (run.error.empty()) run.error = CheckState(r);
        if (run.error.empty()) run.error = CheckOthersCanLookUp(r, kFoundName);
        if (run.error.empty()) run.error = CheckState(r);
        return run;
      });
    }
  }
}

std::string NameOf(int i) {
  return "cached-host-" + std::to_string(i) + "-with-a-long-name.example";
}

// Trimming a large cache whose age order is badly out of place, so the sort
// needs more than a small side buffer.
TEST_F(AllocFailureTest, CacheSizeTrim) {
  constexpr int kRecords = 1000;
  constexpr int kKeep = 10;
  std::vector<std::string> names;
  for (int i = 0; i < kRecords; ++i) names.push_back(NameOf(i));
  for (Mode mode : kModes) {
    Loop("CacheSize", mode, [&](int64_t n, Mode m) {
      Outcome run;
      DNSResolver r(kRecords);
      if (!r.Init()) return Outcome{false, "Init failed"};
      for (const std::string& name : names) {
        quiet_seam::AdvanceTime(1);
        sockaddr_in a = Untouched();
        (void)r.LookupUseCache(name.c_str(), &a);
      }
      // Refresh every other record, oldest first: the newest kKeep records
      // are then the last refreshed, spread over the list.
      for (int i = 0; i < kRecords; i += 2) {
        quiet_seam::AdvanceTime(1);
        sockaddr_in a = Untouched();
        (void)r.LookupUseCache(names[i].c_str(), &a);
      }
      bool threw = false;
      run.fired = RunArmed(n, m, &threw, [&] { r.CacheSize(kKeep); });
      if (threw) return Outcome{run.fired, "exception escaped"};
      if (DNSResolverPeer::CachedCount(r) != kKeep) {
        return Outcome{run.fired,
                       std::to_string(DNSResolverPeer::CachedCount(r)) + " records kept"};
      }
      for (int i = kRecords - 2 * kKeep; i < kRecords; i += 2) {
        if (DNSResolverPeer::Find(r, names[i].c_str()) == nullptr) {
          return Outcome{run.fired, "a newest record was evicted: " + names[i]};
        }
      }
      run.error = CheckState(r);
      if (run.error.empty()) run.error = CheckOthersCanLookUp(r, names[0].c_str());
      return run;
    });
  }
}

// A lead whose publication grows the cache's indexes: with 1024 records
// cached, the next record needs a new age-heap chunk and a new name-table
// segment, taken under the cache lock. A failure there leaves the cache as
// it was and the lookup still answers.
TEST_F(AllocFailureTest, LeadThatGrowsTheCacheIndexes) {
  constexpr int kFill = 1024;
  std::vector<std::string> names;
  for (int i = 0; i < kFill; ++i) names.push_back(NameOf(i));
  for (Mode mode : kModes) {
    Loop("lead growing the indexes", mode, [&](int64_t n, Mode m) {
      Outcome run;
      DNSResolver r(2 * kFill);
      if (!r.Init()) return Outcome{false, "Init failed"};
      for (const std::string& name : names) {
        sockaddr_in a = Untouched();
        (void)r.LookupUseCache(name.c_str(), &a);  // fills the indexes to their next growth
      }
      sockaddr_in a = Untouched();
      status_t result = 0;
      bool threw = false;
      run.fired = RunArmed(n, m, &threw, [&] { result = r.LookupUseCache(kFoundName, &a); });
      if (threw) return Outcome{run.fired, "exception escaped"};
      run.error = CheckAnswer(kFoundName, result, a, true);
      int32 count = DNSResolverPeer::CachedCount(r);
      bool cached = DNSResolverPeer::Find(r, kFoundName) != nullptr;
      if (run.error.empty() && count != kFill + (cached ? 1 : 0)) {
        run.error = std::to_string(count) + " records cached";
      }
      for (size_t i = 0; run.error.empty() && i < names.size(); ++i) {
        if (DNSResolverPeer::Find(r, names[i].c_str()) == nullptr) {
          run.error = "a cached record was lost: " + names[i];
        }
      }
      if (run.error.empty()) run.error = CheckState(r);
      if (run.error.empty()) run.error = CheckOthersCanLookUp(r, kFoundName);
      return run;
    });
  }
}

TEST_F(AllocFailureTest, DirectLookup) {
  const LookupCase cases[] = {{"direct lookup", kFoundName},
                              {"direct lookup, failure", kMissingName}};
  for (const LookupCase& c : cases) {
    for (Mode mode : kModes) {
      Loop(c.op, mode, [&](int64_t n, Mode m) {
        Outcome run;
        DNSResolver r(8);
        sockaddr_in a = Untouched();
        status_t result = 0;
        bool threw = false;
        run.fired = RunArmed(n, m, &threw, [&] { result = r.Lookup(c.name, &a, false); });
        if (threw) return Outcome{run.fired, "exception escaped"};
        run.error = CheckAnswer(c.name, result, a, false);
        return run;
      });
    }
  }
}

// Creates semaphores with every allocation failing until creation fails;
// `held` (reserved beforehand, so it does not allocate) keeps them. Leaves
// the table full: no free slot, no fresh one without a new chunk. Returns
// what the last creation returned.
sem_id FillSemaphoreTable(std::vector<sem_id>* held) {
  sem_id id = B_ERROR;
  failing_allocator::Arm(1, Mode::kFromThenOn);
  while (held->size() < held->capacity()) {
    id = create_sem(0, nullptr);
    if (id < 0) break;
    held->push_back(id);
  }
  failing_allocator::Disarm();
  return id;
}

// Semaphore creation when the table needs a chunk it cannot allocate: it
// takes freed slots while there are any, then fails with B_NO_MORE_SEMS,
// keeping nothing and holding no lock, and works again once memory is back,
// keeping the new chunk for the process. A churn of creations and deletions
// allocates nothing: freed slots serve it.
TEST_F(AllocFailureTest, SemaphoreCreation) {
  const int32 semsBefore = count_sems();
  std::vector<sem_id> held;
  held.reserve(1 << 20);
  for (Mode mode : kModes) {
    ASSERT_EQ(FillSemaphoreTable(&held), B_NO_MORE_SEMS) << "the table never needed a chunk";
    const int64_t blocks = failing_allocator::LiveBlocks();
    const int32 live = count_sems();
    ASSERT_EQ(live, semsBefore + static_cast<int32>(held.size()));
    int64_t n = 1;
    for (; n <= kMaxN; ++n) {
      failing_allocator::Arm(n, mode);
      sem_id id = create_sem(0, nullptr);
      bool fired = failing_allocator::Disarm();
      if (!fired) {
        ASSERT_GE(id, 0) << ModeName(mode) << ", n = " << n;
        EXPECT_EQ(failing_allocator::LiveBlocks(), blocks + 1) << "the new chunk, and only it";
        held.push_back(id);
        break;
      }
      ASSERT_EQ(id, B_NO_MORE_SEMS) << ModeName(mode) << ", n = " << n;
      ASSERT_EQ(failing_allocator::LiveBlocks(), blocks) << ModeName(mode) << ", n = " << n;
      ASSERT_EQ(count_sems(), live) << ModeName(mode) << ", n = " << n;
    }
    std::printf("alloc-failure %-22s fail %-12s n reached %lld\n", "create_sem", ModeName(mode),
                static_cast<long long>(n));
  }

  // Full again; a deletion makes room for exactly one more without memory.
  ASSERT_EQ(FillSemaphoreTable(&held), B_NO_MORE_SEMS);
  const int64_t blocks = failing_allocator::LiveBlocks();
  const size_t full = held.size();
  ASSERT_EQ(delete_sem(held.back()), B_OK);
  held.pop_back();
  ASSERT_EQ(FillSemaphoreTable(&held), B_NO_MORE_SEMS);
  EXPECT_EQ(held.size(), full) << "the freed slot was not reused";
  EXPECT_EQ(failing_allocator::LiveBlocks(), blocks);
  for (sem_id id : held) ASSERT_EQ(delete_sem(id), B_OK);
  EXPECT_EQ(count_sems(), semsBefore);

  constexpr int kChurn = 20000;  // many chunks' worth
  for (int i = 0; i < kChurn; ++i) {
    sem_id id = create_sem(1, nullptr);
    ASSERT_GE(id, 0);
    ASSERT_EQ(delete_sem(id), B_OK);
  }
  EXPECT_EQ(failing_allocator::LiveBlocks(), blocks) << "the churn grew the table";

  // No lock was left held: another thread creates and deletes at once.
  status_t other = B_ERROR;
  RunOn(fChecker, [&] {
    sem_id id = create_sem(0, nullptr);
    other = id < 0 ? id : delete_sem(id);
  });
  EXPECT_EQ(other, B_OK);
}

TEST_F(AllocFailureTest, Uninit) {
  for (Mode mode : kModes) {
    Loop("Uninit", mode, [&](int64_t n, Mode m) {
      Outcome run;
      int64_t before = failing_allocator::LiveBlocks();
      DNSResolver r(8);
      if (!r.Init()) return Outcome{false, "Init failed"};
      for (const char* name : {kFoundName, kMissingName}) {
        sockaddr_in a = Untouched();
        (void)r.LookupUseCache(name, &a);  // fills the cache; its blocks are counted below
      }
      bool threw = false;
      run.fired = RunArmed(n, m, &threw, [&] { r.Uninit(); });
      if (threw) return Outcome{run.fired, "exception escaped"};
      if (r.InitOK()) return Outcome{run.fired, "InitOK true after Uninit"};
      if (failing_allocator::LiveBlocks() != before) {
        return Outcome{
            run.fired,
            "Uninit kept " + std::to_string(failing_allocator::LiveBlocks() - before) + " blocks"};
      }
      if (!r.Init()) return Outcome{run.fired, "Init after Uninit failed"};
      run.error = CheckOthersCanLookUp(r, kFoundName);
      return run;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Via, CachedAllocFailureTest,
                         ::testing::Values(Via::kLookup, Via::kLookupAll),
                         [](const ::testing::TestParamInfo<Via>& info) {
                           return info.param == Via::kLookup ? "Lookup" : "LookupAll";
                         });

}  // namespace
