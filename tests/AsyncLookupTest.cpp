// LookupAsync on the scripted resolver: the arguments it refuses, where and
// when `done` runs (inline for a known answer, later on the resolver's own
// thread for a resolution), exactly once and with what LookupAll gives;
// coalescing with blocking lookups, the wait limit, Uninit with lookups
// pending, a `done` that calls the resolver again, and the resolution limit
// under asynchronous load. Held names make the interleavings deterministic;
// every wait has a liveness bound only.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCompletion.h"
#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

const HostAddress kV4 = V4(192, 0, 2, 1);
const HostAddress kV6 = V6("2001:db8::1");

// kV4 through either system call (Lookup's and LookupAll's).
ScriptedAnswer OneV4() {
  ScriptedAnswer answer = AllOf({kV4});
  answer.address = Ipv4(192, 0, 2, 1);
  return answer;
}

// What LookupAll answers, with room for every address.
struct Answer {
  int32_t result = -1;
  std::vector<sockaddr_storage> addresses;
};

Answer All(DNSResolver& r, const char* name, int family, bool useCache) {
  std::vector<sockaddr_storage> out(64);
  int32_t count = 0;
  Answer a;
  a.result =
      r.LookupAll(name, family, out.data(), static_cast<int32_t>(out.size()), &count, useCache);
  if (a.result == 0) out.resize(static_cast<size_t>(count < 64 ? count : 64));
  if (a.result == 0) a.addresses = out;
  return a;
}

// The completion's result and addresses are `want`'s, byte for byte.
void ExpectSame(const Completion& c, const Answer& want) {
  EXPECT_EQ(c.Result(), want.result);
  const std::vector<sockaddr_storage> got = c.Addresses();
  ASSERT_EQ(got.size(), want.addresses.size());
  EXPECT_EQ(c.Count(), static_cast<int32_t>(want.addresses.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(memcmp(&got[i], &want.addresses[i], sizeof got[i]), 0) << "address " << i;
  }
}

// The IPv4 address in the completion's first entry, or kUntouched.
uint32 FirstV4(const Completion& c) {
  const std::vector<sockaddr_storage> got = c.Addresses();
  if (got.empty() || got[0].ss_family != AF_INET) return kUntouched;
  return reinterpret_cast<const sockaddr_in*>(&got[0])->sin_addr.s_addr;
}

int ThreadsOfProcess() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

class AsyncLookupTest : public ScriptedResolverTest {
 protected:
  // A lookup that wrongly blocks its caller (a resolution on the calling
  // thread, a done that never comes back) ends the test binary here instead
  // of stalling the runner.
  void SetUp() override {
    ScriptedResolverTest::SetUp();
    fWatchdog.Arm("an asynchronous lookup test");
  }
  void TearDown() override {
    fWatchdog.Disarm();
    ScriptedResolverTest::TearDown();
  }
  Watchdog fWatchdog{std::chrono::seconds(60)};

  // Waits until no resolution is in flight (the resolver's threads may
  // still be handing off when a `done` has run), then checks the indexes.
  static void Settle(const DNSResolver& r) {
    ASSERT_TRUE(WaitUntil("the resolutions to end",
                          [&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; }));
    ExpectConsistent(r);
  }
};

// Refused arguments: kBadValue, no `done` ever (not even by Uninit), no
// resolution, not counted, whether or not the resolver is initialised.
TEST_F(AsyncLookupTest, BadArgumentsAreRefusedAndDoneNeverRuns) {
  struct Case {
    const char* label;
    const char* name;
    bool nullDone;
    int family;
  } cases[] = {
      {"null name", nullptr, false, AF_INET},      {"null done", "a.example", true, AF_INET},
      {"AF_UNIX", "a.example", false, AF_UNIX},    {"family -1", "a.example", false, -1},
      {"family 12345", "a.example", false, 12345},
  };
  ScriptedResolver::SetDefault(OneV4());
  for (bool init : {true, false}) {
    for (bool useCache : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (init ? ", initialised" : ", not initialised") +
                     (useCache ? ", cached" : ", direct"));
        DNSResolver r(10);
        if (init) {
          ASSERT_TRUE(r.Init());
        }
        Completion done;
        EXPECT_EQ(r.LookupAsync(c.name, c.family, useCache,
                                c.nullDone ? nullptr : &Completion::Done, &done),
                  DNSResolver::kBadValue);
        EXPECT_EQ(r.Statistics().asyncLookups, 0u);
        r.Uninit();
        EXPECT_EQ(done.Calls(), 0);
      }
    }
  }
  EXPECT_EQ(ScriptedResolver::TotalCalls() + ScriptedResolver::TotalAddressCalls(), 0);
}

// Answers known at once complete on the calling thread before LookupAsync
// returns, with what LookupAll gives, and start no resolution of their own.
TEST_F(AsyncLookupTest, KnownAnswersCompleteOnTheCallingThread) {
  const std::string kLong(DNSResolver::kMaxNameLength + 1, 'a');
  struct Case {
    const char* label;
    const char* name;
    bool init;
    DNSResolverExpiry policy;
    // Run before the asynchronous lookup (on `group` for what must stay
    // under way); the scripted answer is kV4 unless it changes it.
    std::function<void(DNSResolver&, ThreadGroup&)> before;
    int32_t result;
    int resolutions;  // by the asynchronous lookup itself
  };
  auto cache = [](DNSResolver& r, ThreadGroup&) { All(r, "known.example", AF_INET, true); };
  const Case cases[] = {
      {"a hit", "known.example", true, {}, cache, 0, 0},
      {"a cached failure",
       "known.example",
       true,
       {},
       [](DNSResolver& r, ThreadGroup&) {
         ScriptedResolver::SetAnswer("known.example", {HOST_NOT_FOUND});
         All(r, "known.example", AF_INET, true);
       },
       HOST_NOT_FOUND,
       0},
      {"a held-down TRY_AGAIN",
       "known.example",
       true,
       {0, 0, 0, 30, 0, 0},
       [](DNSResolver& r, ThreadGroup&) {
         ScriptedResolver::SetAnswer("known.example", {TRY_AGAIN});
         All(r, "known.example", AF_INET, true);
         ScriptedResolver::SetAnswer("known.example", OneV4());
       },
       TRY_AGAIN,
       0},
      {"a stale answer while its refresh is under way",
       "known.example",
       true,
       {60, 0, 100, 0, 0, 0},
       [](DNSResolver& r, ThreadGroup& group) {
         All(r, "known.example", AF_INET, true);
         ScriptedResolver::AdvanceTime(61);
         ScriptedResolver::Hold("known.example");
         group.Start([&r] { EXPECT_EQ(All(r, "known.example", AF_INET, true).result, 0); });
         ASSERT_TRUE(ScriptedResolver::WaitBlocked("known.example", 1));
       },
       0,
       0},
      {"a stale answer in the retry pause",
       "known.example",
       true,
       {60, 0, 100, 0, 0, 0},
       [](DNSResolver& r, ThreadGroup&) {
         All(r, "known.example", AF_INET, true);
         ScriptedResolver::AdvanceTime(61);
         ScriptedResolver::SetAnswer("known.example", {TRY_AGAIN});
         EXPECT_EQ(All(r, "known.example", AF_INET, true).result, 0);
       },
       0,
       0},
      {"an overlong name", kLong.c_str(), true, {}, nullptr, HOST_NOT_FOUND, 0},
      {"a resolver not initialised", "known.example", false, {}, nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver::Reset();
    ScriptedResolver::SetDefault(OneV4());
    DNSResolver r(10);
    r.Expiry(c.policy);
    if (c.init) {
      ASSERT_TRUE(r.Init());
    }
    ThreadGroup group("a refresh under way");
    group.OnHang([] { ScriptedResolver::Release("known.example"); });
    if (c.before) c.before(r, group);
    const int resolutionsBefore = ScriptedResolver::TotalAddressCalls();
    Completion done;
    ASSERT_EQ(StartAsync(r, c.name, AF_INET, true, &done), 0);
    EXPECT_EQ(done.Calls(), 1);
    EXPECT_TRUE(done.Inline());
    EXPECT_EQ(done.Result(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(FirstV4(done), Ipv4(192, 0, 2, 1));
    } else {
      EXPECT_EQ(done.Count(), 0);
    }
    EXPECT_EQ(ScriptedResolver::TotalAddressCalls() - resolutionsBefore, c.resolutions);
    EXPECT_EQ(r.Statistics().asyncLookups, c.init ? 1u : 0u);
    ScriptedResolver::Release("known.example");
    group.Join();
    if (c.init) Settle(r);
    r.Uninit();
    EXPECT_EQ(done.Calls(), 1);
  }
}

// A miss returns at once and completes later on another thread, once; the
// resolution runs while the caller is back in its own code.
TEST_F(AsyncLookupTest, MissCompletesLaterOnAnotherThreadExactlyOnce) {
  ScriptedResolver::SetDefault(AllOf({kV6, kV4}));
  for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
    SCOPED_TRACE("family " + std::to_string(family));
    const std::string name = "miss-" + std::to_string(family) + ".example";
    DNSResolver r(10);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(name);
    Completion done;
    ASSERT_EQ(StartAsync(r, name.c_str(), family, true, &done), 0);
    EXPECT_EQ(done.Calls(), 0);
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1)) << "the resolution never started";
    EXPECT_EQ(done.Calls(), 0);
    ScriptedResolver::Release(name);
    ASSERT_TRUE(done.Wait()) << "HANG: done never ran";
    EXPECT_TRUE(done.Later());
    EXPECT_EQ(done.Result(), 0);
    EXPECT_EQ(done.Count(), family == AF_UNSPEC ? 2 : 1);
    const DNSResolverStatistics stats = r.Statistics();
    EXPECT_EQ(stats.asyncLookups, 1u);
    EXPECT_EQ(stats.leads, 1u);
    Settle(r);
    r.Uninit();
    EXPECT_EQ(done.Calls(), 1);
  }
}

// For every answer, family and mode, `done` gets what LookupAll gives on a
// resolver in the same state: the result and every address in order (no
// capacity: forty addresses all arrive). Asked on a miss and again (a hit
// where the outcome is cached).
TEST_F(AsyncLookupTest, SameResultAndAddressesAsLookupAll) {
  std::vector<HostAddress> forty;
  for (int i = 0; i < 20; ++i) {
    forty.push_back(V4(198, 51, 100, i + 1));
    forty.push_back(V6(("2001:db8::" + std::to_string(i + 1)).c_str()));
  }
  struct Case {
    const char* label;
    ScriptedAnswer answer;
  };
  const Case answers[] = {
      {"v4", AllOf({kV4})},
      {"v6", AllOf({kV6})},
      {"both, v6 first", AllOf({kV6, V4(192, 0, 2, 10), V6("2001:db8::b"), V4(192, 0, 2, 11)})},
      {"forty", AllOf(forty)},
      {"HOST_NOT_FOUND", {HOST_NOT_FOUND}},
      {"TRY_AGAIN", {TRY_AGAIN}},
      {"NO_RECOVERY", {NO_RECOVERY}},
      {"NO_DATA", {NO_DATA}},
      {"NETDB_INTERNAL", {NETDB_INTERNAL}},
      {"B_NO_MEMORY", {B_NO_MEMORY}},
  };
  for (const Case& c : answers) {
    for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
      for (bool useCache : {true, false}) {
        SCOPED_TRACE(std::string(c.label) + ", family " + std::to_string(family) +
                     (useCache ? ", cached" : ", direct"));
        ScriptedResolver::Reset();
        ScriptedResolver::SetAnswer("same.example", c.answer);
        DNSResolver reference(10);
        ASSERT_TRUE(reference.Init());
        DNSResolver r(10);
        ASSERT_TRUE(r.Init());
        // Each round resolves as often through either (the second is a hit
        // where the outcome was cached).
        for (int round = 0; round < 2; ++round) {
          const int before = ScriptedResolver::TotalAddressCalls();
          const DNSResolverStatistics referenceBefore = reference.Statistics();
          const Answer want = All(reference, "same.example", family, useCache);
          const int byLookupAll = ScriptedResolver::TotalAddressCalls() - before;
          const DNSResolverStatistics asyncBefore = r.Statistics();
          Completion done;
          ASSERT_EQ(StartAsync(r, "same.example", family, useCache, &done), 0);
          ASSERT_TRUE(done.Wait()) << "HANG: done never ran, round " << round;
          ExpectSame(done, want);
          EXPECT_EQ(ScriptedResolver::TotalAddressCalls() - before - byLookupAll, byLookupAll)
              << "round " << round;
          // Counted as the one lookup it is.
          const DNSResolverStatistics referenceAfter = reference.Statistics();
          const DNSResolverStatistics asyncAfter = r.Statistics();
          EXPECT_EQ(asyncAfter.hits - asyncBefore.hits, referenceAfter.hits - referenceBefore.hits)
              << "round " << round;
          EXPECT_EQ(asyncAfter.leads - asyncBefore.leads,
                    referenceAfter.leads - referenceBefore.leads)
              << "round " << round;
        }
        r.Uninit();
      }
    }
  }
}

// Asynchronous and blocking lookups of one name and kind share one
// resolution, whichever of them leads; every other lookup joins it.
TEST_F(AsyncLookupTest, AsyncAndBlockingLookupsOfOneKindShareOneResolution) {
  constexpr int kAsync = 6;
  constexpr int kBlocking = 4;
  const char* name = "shared.example";
  for (bool asyncLeads : {true, false}) {
    SCOPED_TRACE(asyncLeads ? "an asynchronous lead" : "a blocking lead");
    ScriptedResolver::Reset();
    ScriptedResolver::SetDefault(OneV4());
    DNSResolver r(10);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(name);
    Completion done[kAsync];
    std::atomic<int32_t> blocking[kBlocking];
    for (auto& b : blocking) b.store(-1);
    ThreadGroup group("blocking lookups of a shared name");
    group.OnHang([name] { ScriptedResolver::Release(name); });
    auto startBlocking = [&](int i) {
      group.Start(
          [&r, &blocking, name, i] { blocking[i].store(All(r, name, AF_INET, true).result); });
    };
    int async = 0;
    int blocked = 0;
    if (asyncLeads) {
      ASSERT_EQ(StartAsync(r, name, AF_INET, true, &done[async++]), 0);
    } else {
      startBlocking(blocked++);
    }
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
    while (async < kAsync) ASSERT_EQ(StartAsync(r, name, AF_INET, true, &done[async++]), 0);
    while (blocked < kBlocking) startBlocking(blocked++);
    ASSERT_TRUE(WaitUntil("every other lookup to join",
                          [&] { return r.Statistics().joins == kAsync + kBlocking - 1; }));
    for (const Completion& d : done) EXPECT_EQ(d.Calls(), 0);
    ScriptedResolver::Release(name);
    group.Join();
    for (Completion& d : done) {
      ASSERT_TRUE(d.Wait()) << "HANG: a pending lookup was never completed";
      EXPECT_EQ(d.Result(), 0);
      EXPECT_EQ(FirstV4(d), Ipv4(192, 0, 2, 1));
    }
    for (const auto& b : blocking) EXPECT_EQ(b.load(), 0);
    EXPECT_EQ(ScriptedResolver::AddressCalls(name, AF_INET), 1);
    const DNSResolverStatistics stats = r.Statistics();
    EXPECT_EQ(stats.leads, 1u);
    EXPECT_EQ(stats.joins, static_cast<uint64_t>(kAsync + kBlocking - 1));
    EXPECT_EQ(stats.asyncLookups, static_cast<uint64_t>(kAsync));
    Settle(r);
  }
}

// Each kind of a name (Lookup's, and each family of LookupAll and
// LookupAsync) has its own resolution: lookups of different kinds never
// join one another; an asynchronous and a blocking lookup of one family do.
TEST_F(AsyncLookupTest, EachKindOfANameHasItsOwnResolution) {
  const char* name = "kinds.example";
  ScriptedResolver::SetDefault(AllOf({kV6, kV4}));
  ScriptedResolver::SetAnswer(name, {0, Ipv4(192, 0, 2, 1), 0, false, false, 0, {kV6, kV4}});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  ScriptedResolver::Hold(name);
  Completion v4, v6, both;
  ASSERT_EQ(StartAsync(r, name, AF_INET, true, &v4), 0);
  ASSERT_EQ(StartAsync(r, name, AF_INET6, true, &v6), 0);
  ASSERT_EQ(StartAsync(r, name, AF_UNSPEC, true, &both), 0);
  std::atomic<int32_t> first{-1}, sixJoiner{-1};
  ThreadGroup group("blocking lookups of other kinds");
  group.OnHang([name] { ScriptedResolver::Release(name); });
  group.Start([&] {
    sockaddr_in a{};
    first.store(r.Lookup(name, &a, true));
  });
  ASSERT_TRUE(
      WaitUntil("a resolution of each kind", [&] { return ScriptedResolver::Blocked(name) == 4; }));
  group.Start([&] { sixJoiner.store(All(r, name, AF_INET6, true).result); });
  ASSERT_TRUE(WaitUntil("the IPv6 lookup to join", [&] { return r.Statistics().joins == 1; }));
  ScriptedResolver::Release(name);
  group.Join();
  for (Completion* c : {&v4, &v6, &both}) ASSERT_TRUE(c->Wait());
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(sixJoiner.load(), 0);
  EXPECT_EQ(v4.Count(), 1);
  EXPECT_EQ(v6.Count(), 1);
  EXPECT_EQ(both.Count(), 2);
  EXPECT_EQ(ScriptedResolver::Calls(name), 1);
  for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
    EXPECT_EQ(ScriptedResolver::AddressCalls(name, family), 1) << family;
  }
  EXPECT_EQ(r.Statistics().leads, 4u);
  Settle(r);
}

// A pending lookup not answered within the wait limit completes with
// kTimedOut, whoever leads the resolution; the resolution goes on and is
// cached, so the next lookup is a hit.
TEST_F(AsyncLookupTest, PendingLookupPastTheWaitLimitTimesOutAndTheAnswerIsCached) {
  enum class Lead { kItself, kAsync, kBlocking };
  struct Case {
    const char* label;
    Lead lead;
  } cases[] = {{"the timed-out lookup leads", Lead::kItself},
               {"it joins an asynchronous lead", Lead::kAsync},
               {"it joins a blocking lead", Lead::kBlocking}};
  const char* name = "slow.example";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver::Reset();
    ScriptedResolver::SetDefault(OneV4());
    DNSResolver r(10);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(name);
    ThreadGroup group("a blocking lead");
    group.OnHang([name] { ScriptedResolver::Release(name); });
    Completion leadDone;
    std::atomic<int32_t> blockingLead{-1};
    if (c.lead == Lead::kAsync) {
      ASSERT_EQ(StartAsync(r, name, AF_INET, true, &leadDone), 0);
    }
    if (c.lead == Lead::kBlocking) {
      group.Start([&] { blockingLead.store(All(r, name, AF_INET, true).result); });
    }
    if (c.lead != Lead::kItself) {
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
    }
    r.WaitLimit(50);
    Completion done;
    ASSERT_EQ(StartAsync(r, name, AF_INET, true, &done), 0);
    ASSERT_TRUE(done.Wait()) << "HANG: the wait limit never ended the pending lookup";
    EXPECT_EQ(done.Result(), DNSResolver::kTimedOut);
    EXPECT_EQ(done.Count(), 0);
    EXPECT_TRUE(done.Later());
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1)) << "the resolution did not go on";
    EXPECT_EQ(leadDone.Calls(), 0);
    r.WaitLimit(0);
    ScriptedResolver::Release(name);
    group.Join();
    if (c.lead == Lead::kAsync) {
      ASSERT_TRUE(leadDone.Wait());
      EXPECT_EQ(leadDone.Result(), 0);
    }
    if (c.lead == Lead::kBlocking) {
      EXPECT_EQ(blockingLead.load(), 0);
    }
    Settle(r);
    EXPECT_EQ(r.Statistics().timeouts, 1u);
    const uint64_t hits = r.Statistics().hits;
    Completion later;
    ASSERT_EQ(StartAsync(r, name, AF_INET, true, &later), 0);
    EXPECT_TRUE(later.Inline());
    EXPECT_EQ(later.Result(), 0);
    EXPECT_EQ(r.Statistics().hits, hits + 1);
    EXPECT_EQ(ScriptedResolver::AddressCalls(name, AF_INET), 1);
    r.Uninit();
    EXPECT_EQ(done.Calls(), 1);
  }
}

// Uninit and the destructor return only once every resolution under way
// has ended and every pending lookup's done has run: lookups waiting on
// held resolutions, lookups queued under the resolution limit, and lookups
// that timed out while their resolutions still run (no second done).
TEST_F(AsyncLookupTest, UninitAndTheDestructorFinishEveryPendingLookup) {
  struct Case {
    const char* label;
    bool destructor;
    int32_t limit;
    int32_t waitLimitMs;
  } cases[] = {
      {"Uninit", false, 0, 0},
      {"the destructor", true, 0, 0},
      {"Uninit, lookups queued under a limit of one", false, 1, 0},
      {"the destructor, lookups queued under a limit of one", true, 1, 0},
      {"Uninit, every lookup timed out", false, 0, 50},
  };
  constexpr int kNames = 4;
  constexpr int kPerName = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver::Reset();
    AnswerByNameNumber(7);
    auto r = std::make_unique<DNSResolver>(10);
    ASSERT_TRUE(r->Init());
    r->ResolutionLimit(c.limit);
    r->WaitLimit(c.waitLimitMs);
    auto name = [](int i) { return "pending-" + std::to_string(i); };
    for (int i = 0; i < kNames; ++i) ScriptedResolver::Hold(name(i));
    Completion done[kNames * kPerName];
    for (int i = 0; i < kNames * kPerName; ++i) {
      ASSERT_EQ(StartAsync(*r, name(i % kNames).c_str(), AF_INET, true, &done[i]), 0);
    }
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name(0), 1));
    if (c.waitLimitMs > 0) {
      for (Completion& d : done) ASSERT_TRUE(d.Wait());
    }
    auto completed = [&] {
      int n = 0;
      for (const Completion& d : done) n += d.Calls();
      return n;
    };
    std::atomic<bool> returned{false};
    std::atomic<int> completedAtReturn{-1};
    ThreadGroup group("Uninit with lookups pending");
    group.OnHang([&] {
      for (int i = 0; i < kNames; ++i) ScriptedResolver::Release(name(i));
    });
    group.Start([&] {
      if (c.destructor) {
        r.reset();
      } else {
        r->Uninit();
      }
      completedAtReturn.store(completed());
      returned.store(true);
    });
    // A moment for Uninit to reach its wait; a correct resolver passes
    // whatever the moment, a wrong one is caught when it is long enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "returned while resolutions were held";
    for (int i = 0; i < kNames; ++i) ScriptedResolver::Release(name(i));
    group.Join();
    EXPECT_EQ(completedAtReturn.load(), kNames * kPerName);
    for (int i = 0; i < kNames * kPerName; ++i) {
      EXPECT_EQ(done[i].Calls(), 1) << i;
      if (c.waitLimitMs > 0) {
        EXPECT_EQ(done[i].Result(), DNSResolver::kTimedOut) << i;
      } else if (c.limit == 0) {
        EXPECT_EQ(done[i].Result(), 0) << i;
      }
    }
    if (!c.destructor) {
      EXPECT_FALSE(r->InitOK());
    }
  }
}

// Uninit also finishes the chains that pending lookups' `done` start while
// it drains: every link completes before it returns.
TEST_F(AsyncLookupTest, UninitFinishesTheChainsThatDoneStarts) {
  constexpr int kLinks = 5;
  AnswerByNameNumber(7);
  std::vector<std::string> names;
  for (int i = 0; i < kLinks; ++i) names.push_back("drained-" + std::to_string(i));
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  for (const std::string& n : names) ScriptedResolver::Hold(n);
  Completion links[kLinks];
  std::atomic<int> accepted{1};
  for (int i = 0; i + 1 < kLinks; ++i) {
    links[i].Then([&, i](int32_t) {
      if (StartAsync(r, names[i + 1].c_str(), AF_INET, true, &links[i + 1]) == 0) accepted++;
    });
  }
  ASSERT_EQ(StartAsync(r, names[0].c_str(), AF_INET, true, &links[0]), 0);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(names[0], 1));
  std::atomic<int> completedAtReturn{-1};
  ThreadGroup group("Uninit draining a chain");
  group.OnHang([&] {
    for (const std::string& n : names) ScriptedResolver::Release(n);
  });
  group.Start([&] {
    r.Uninit();
    int n = 0;
    for (const Completion& link : links) n += link.Calls();
    completedAtReturn.store(n);
  });
  for (const std::string& n : names) ScriptedResolver::Release(n);
  group.Join();
  EXPECT_EQ(completedAtReturn.load(), accepted.load());
  for (int i = 0; i < accepted.load(); ++i) EXPECT_EQ(links[i].Calls(), 1) << i;
  for (int i = accepted.load(); i < kLinks; ++i) EXPECT_EQ(links[i].Calls(), 0) << i;
}

// A queued blocking lead that gives up at its wait limit hands its
// asynchronous joiner back to the start: the joiner leads again, queues,
// and completes with the answer once the slot frees.
TEST_F(AsyncLookupTest, AsyncJoinerOfAQueuedLeadThatTimesOutLeadsAgain) {
  AnswerByNameNumber(7);
  const char* busy = "requeued-1";
  const char* queued = "requeued-2";
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(1);
  ScriptedResolver::Hold(busy);
  std::atomic<int32_t> busyResult{-1}, leadResult{-1};
  ThreadGroup group("a busy lead and a queued one");
  group.OnHang([busy] { ScriptedResolver::Release(busy); });
  group.Start([&] { busyResult.store(All(r, busy, AF_INET, true).result); });
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(busy, 1));
  r.WaitLimit(200);  // read by the queued lead as it starts to wait
  group.Start([&] { leadResult.store(All(r, queued, AF_INET, true).result); });
  ASSERT_TRUE(WaitUntil("the lead to queue", [&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));
  r.WaitLimit(0);  // the joiner waits as long as it takes
  Completion joiner;
  ASSERT_EQ(StartAsync(r, queued, AF_INET, true, &joiner), 0);
  ASSERT_TRUE(WaitUntil("the lead to give up", [&] { return leadResult.load() != -1; }));
  EXPECT_EQ(leadResult.load(), DNSResolver::kTimedOut);
  EXPECT_EQ(joiner.Calls(), 0) << "the joiner was completed with its lead's timeout";
  ScriptedResolver::Release(busy);
  ASSERT_TRUE(joiner.Wait());
  group.Join();
  EXPECT_EQ(joiner.Result(), 0);
  EXPECT_EQ(FirstV4(joiner), NumberedAddress(7, 2));
  EXPECT_EQ(busyResult.load(), 0);
  EXPECT_EQ(ScriptedResolver::AddressCalls(queued, AF_INET), 1);
  Settle(r);
}

// `done` may call the resolver again, inline (on a hit) or on the
// resolver's thread (after a miss): blocking lookups, of its own name too,
// a direct lookup, LookupAsync, Forget, Flush and Statistics. Each answers
// rightly and nothing deadlocks.
TEST_F(AsyncLookupTest, DoneMayCallTheResolverAgain) {
  using Call = std::function<bool(DNSResolver&, const char* own)>;
  auto lookupAddress = [](DNSResolver& r, const char* name, bool useCache) {
    sockaddr_in a{};
    return r.Lookup(name, &a, useCache) == 0 && a.sin_addr.s_addr == Ipv4(192, 0, 2, 1);
  };
  struct Case {
    const char* label;
    Call call;
  };
  const Case cases[] = {
      {"Lookup of another name",
       [&](DNSResolver& r, const char*) { return lookupAddress(r, "other.example", true); }},
      {"Lookup of its own name",
       [&](DNSResolver& r, const char* own) { return lookupAddress(r, own, true); }},
      {"a direct Lookup",
       [&](DNSResolver& r, const char*) { return lookupAddress(r, "direct.example", false); }},
      {"LookupAll of its own name and family",
       [](DNSResolver& r, const char* own) {
         const Answer a = All(r, own, AF_INET, true);
         return a.result == 0 && a.addresses.size() == 1;
       }},
      {"LookupAll of another name",
       [](DNSResolver& r, const char*) {
         return All(r, "other.example", AF_UNSPEC, true).result == 0;
       }},
      {"LookupAsync of its own name",
       [](DNSResolver& r, const char* own) {
         auto inner = std::make_shared<Completion>();
         if (StartAsync(r, own, AF_INET, true, inner.get()) != 0) return false;
         return inner->Wait() && inner->Result() == 0;
       }},
      {"Forget of its own name",
       [](DNSResolver& r, const char* own) {
         r.Forget(own);
         return true;
       }},
      {"Flush",
       [](DNSResolver& r, const char*) {
         r.Flush();
         return true;
       }},
      {"Statistics", [](DNSResolver& r, const char*) { return r.Statistics().asyncLookups >= 1; }},
  };
  const char* own = "reentrant.example";
  for (bool hit : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (hit ? ", inline after a hit" : ", after a miss"));
      ScriptedResolver::Reset();
      ScriptedResolver::SetDefault(OneV4());
      DNSResolver r(10);
      ASSERT_TRUE(r.Init());
      if (hit) {
        ASSERT_EQ(All(r, own, AF_INET, true).result, 0);
      }
      std::atomic<int> answered{-1};
      Completion done;
      done.Then([&](int32_t) { answered.store(c.call(r, own) ? 1 : 0); });
      ASSERT_EQ(StartAsync(r, own, AF_INET, true, &done), 0);
      ASSERT_TRUE(done.Wait()) << "HANG: done, or the call in it, never returned";
      EXPECT_EQ(done.Result(), 0);
      EXPECT_EQ(answered.load(), 1);
      EXPECT_TRUE(hit ? done.Inline() : done.Later());
      Settle(r);
      r.Uninit();
      EXPECT_EQ(done.Calls(), 1);
    }
  }
}

// Each `done` starts the next lookup of a chain of twenty names: every link
// completes once with its own answer, inline from the cache or later.
TEST_F(AsyncLookupTest, DoneMayStartTheNextLookupOfAChain) {
  constexpr int kLinks = 20;
  AnswerByNameNumber(7);
  std::vector<std::string> names;
  for (int i = 0; i < kLinks; ++i) names.push_back("chain-" + std::to_string(i));
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "every link a hit" : "every link a miss");
    DNSResolver r(100);
    ASSERT_TRUE(r.Init());
    if (cached) {
      for (const std::string& n : names) ASSERT_EQ(All(r, n.c_str(), AF_INET, true).result, 0);
    }
    Completion links[kLinks];
    for (int i = 0; i + 1 < kLinks; ++i) {
      links[i].Then([&, i](int32_t) {
        EXPECT_EQ(StartAsync(r, names[i + 1].c_str(), AF_INET, true, &links[i + 1]), 0);
      });
    }
    ASSERT_EQ(StartAsync(r, names[0].c_str(), AF_INET, true, &links[0]), 0);
    ASSERT_TRUE(links[kLinks - 1].Wait()) << "HANG: the chain broke";
    for (int i = 0; i < kLinks; ++i) {
      ASSERT_TRUE(links[i].Wait());
      EXPECT_EQ(links[i].Result(), 0) << i;
      EXPECT_EQ(FirstV4(links[i]), NumberedAddress(7, i)) << i;
    }
    EXPECT_EQ(r.Statistics().asyncLookups, static_cast<uint64_t>(kLinks));
    Settle(r);
    r.Uninit();
    for (int i = 0; i < kLinks; ++i) EXPECT_EQ(links[i].Calls(), 1) << i;
  }
}

// A slow `done` holds up no blocking lookup: neither the one that shared
// its resolution (leading it or joining it) nor a miss of another name; and
// it never runs on a blocking lead's thread.
TEST_F(AsyncLookupTest, SlowDoneDelaysNoBlockingLookup) {
  const char* name = "slow-done.example";
  for (bool asyncLeads : {true, false}) {
    SCOPED_TRACE(asyncLeads ? "the asynchronous lookup leads" : "a blocking lookup leads");
    ScriptedResolver::Reset();
    ScriptedResolver::SetDefault(OneV4());
    DNSResolver r(10);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(name);
    std::atomic<bool> inDone{false}, letDoneGo{false};
    Completion slow;
    slow.Then([&](int32_t) {
      inDone.store(true);
      WaitUntil("the test to let the slow done go", [&] { return letDoneGo.load(); });
    });
    std::atomic<int32_t> sharer{-1};
    std::thread::id sharerThread;
    ThreadGroup group("a blocking lookup sharing the resolution");
    group.OnHang([&] {
      ScriptedResolver::Release(name);
      letDoneGo.store(true);
    });
    auto startSharer = [&] {
      group.Start([&] {
        sharerThread = std::this_thread::get_id();
        sharer.store(All(r, name, AF_INET, true).result);
      });
    };
    if (asyncLeads) {
      ASSERT_EQ(StartAsync(r, name, AF_INET, true, &slow), 0);
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
      startSharer();
    } else {
      startSharer();
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
      ASSERT_EQ(StartAsync(r, name, AF_INET, true, &slow), 0);
    }
    ASSERT_TRUE(WaitUntil("the second lookup to join", [&] { return r.Statistics().joins == 1; }));
    ScriptedResolver::Release(name);
    const std::chrono::seconds kBound{10};
    ASSERT_TRUE(WaitUntil(
        "the slow done to start", [&] { return inDone.load(); }, kBound));
    ASSERT_TRUE(WaitUntil(
        "the blocking lookup to return beside the slow done", [&] { return sharer.load() != -1; },
        kBound));
    EXPECT_EQ(sharer.load(), 0);
    EXPECT_EQ(All(r, "other.example", AF_INET, true).result, 0) << "a miss beside the slow done";
    letDoneGo.store(true);
    ASSERT_TRUE(slow.Wait());
    group.Join();
    EXPECT_EQ(slow.Result(), 0);
    EXPECT_TRUE(slow.Later());
    EXPECT_NE(slow.Thread(), sharerThread) << "done ran on a blocking lookup's thread";
    Settle(r);
  }
}

// Twelve asynchronous lookups of distinct names, asked in order from one
// thread under a limit of three: never more than three resolutions at once,
// the rest started in the order they were asked, each counted in queued.
TEST_F(AsyncLookupTest, AsyncLoadNeverExceedsTheLimitAndQueuesInArrivalOrder) {
  constexpr int kNames = 12;
  constexpr int kLimit = 3;
  AnswerByNameNumber(7);
  auto name = [](int i) { return "limited-" + std::to_string(i); };
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(kLimit);
  for (int i = 0; i < kNames; ++i) ScriptedResolver::Hold(name(i));
  Completion done[kNames];
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(StartAsync(r, name(i).c_str(), AF_INET, true, &done[i]), 0);
  }
  for (int i = 0; i < kLimit; ++i) ASSERT_TRUE(ScriptedResolver::WaitBlocked(name(i), 1)) << i;
  EXPECT_EQ(ScriptedResolver::InFlight(), kLimit);
  for (int i = 0; i < kNames; ++i) {
    for (int j = i + kLimit; j < kNames; ++j) {
      EXPECT_EQ(ScriptedResolver::AddressCalls(name(j), AF_INET), 0) << i << " " << j;
    }
    ScriptedResolver::Release(name(i));
    ASSERT_TRUE(done[i].Wait()) << i;
    EXPECT_EQ(done[i].Result(), 0) << i;
    EXPECT_EQ(FirstV4(done[i]), NumberedAddress(7, i)) << i;
    if (i + kLimit < kNames) {
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(name(i + kLimit), 1));
    }
    EXPECT_LE(ScriptedResolver::PeakInFlight(), kLimit);
  }
  EXPECT_EQ(ScriptedResolver::PeakInFlight(), kLimit);
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.leads, static_cast<uint64_t>(kNames));
  EXPECT_EQ(stats.queued, static_cast<uint64_t>(kNames - kLimit));
  EXPECT_EQ(stats.asyncLookups, static_cast<uint64_t>(kNames));
  Settle(r);
}

// Blocking and asynchronous leads share the limit: with two slots taken by
// asynchronous lookups, four blocking and four asynchronous leads wait; no
// more than two resolutions ever run, and all eight waited.
TEST_F(AsyncLookupTest, BlockingAndAsyncLeadsShareTheLimit) {
  constexpr int kLimit = 2;
  AnswerByNameNumber(7);
  auto name = [](int i) { return "mixed-" + std::to_string(i); };
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(kLimit);
  for (int i = 0; i < 10; ++i) ScriptedResolver::Hold(name(i));
  Completion done[10];
  std::atomic<int32_t> blocking[10];
  for (auto& b : blocking) b.store(-1);
  ThreadGroup group("blocking leads under the limit");
  group.OnHang([&] {
    for (int i = 0; i < 10; ++i) ScriptedResolver::Release(name(i));
  });
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_EQ(StartAsync(r, name(i).c_str(), AF_INET, true, &done[i]), 0);
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name(i), 1));
  }
  // Each blocking lead queued before the next starts, and all before the
  // asynchronous ones, so that every one of the eight arrives at a full limit.
  for (int i = 2; i < 6; ++i) {
    group.Start([&, i] { blocking[i].store(All(r, name(i).c_str(), AF_INET, true).result); });
    ASSERT_TRUE(WaitUntil("a blocking lead to queue",
                          [&] { return DNSResolverPeer::SlotWaiters(r) == i - 1; }));
  }
  for (int i = 6; i < 10; ++i) {
    ASSERT_EQ(StartAsync(r, name(i).c_str(), AF_INET, true, &done[i]), 0);
  }
  EXPECT_EQ(ScriptedResolver::InFlight(), kLimit);
  for (int i = 0; i < 10; ++i) ScriptedResolver::Release(name(i));
  group.Join();
  for (int i = 0; i < 10; ++i) {
    if (i >= 2 && i < 6) {
      EXPECT_EQ(blocking[i].load(), 0) << i;
    } else {
      ASSERT_TRUE(done[i].Wait()) << i;
      EXPECT_EQ(done[i].Result(), 0) << i;
    }
  }
  EXPECT_LE(ScriptedResolver::PeakInFlight(), kLimit);
  EXPECT_EQ(r.Statistics().queued, 8u);
  Settle(r);
}

// Arrival order holds across both kinds of lead: under a limit of two, with
// two blocking leads running, asynchronous leads A, B and C and then a
// blocking lead D arrive in that order; as the running ones end, the slots
// go to A, B, C and D in turn, never to D before C.
TEST_F(AsyncLookupTest, ArrivalOrderHoldsAcrossAsyncAndBlockingLeads) {
  constexpr int kLimit = 2;
  AnswerByNameNumber(7);
  auto name = [](int i) { return "order-" + std::to_string(i); };
  const bool blocking[] = {true, true, false, false, false, true};
  constexpr int kLeads = 6;
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(kLimit);
  for (int i = 0; i < kLeads; ++i) ScriptedResolver::Hold(name(i));
  Completion done[kLeads];
  std::atomic<int32_t> results[kLeads];
  for (auto& result : results) result.store(-1);
  ThreadGroup group("blocking leads in arrival order");
  group.StopWith([&] {  // a failed assertion returns without waiting for the hang limit
    for (int i = 0; i < kLeads; ++i) ScriptedResolver::Release(name(i));
  });
  for (int i = 0; i < kLeads; ++i) {
    if (blocking[i]) {
      group.Start([&, i] { results[i].store(All(r, name(i).c_str(), AF_INET, true).result); });
    } else {
      ASSERT_EQ(StartAsync(r, name(i).c_str(), AF_INET, true, &done[i]), 0);
    }
    // Arrived: resolving, or waiting for a slot.
    if (i < kLimit) {
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(name(i), 1)) << i;
    } else if (blocking[i] || i == kLimit + 1) {
      ASSERT_TRUE(WaitUntil("lead " + std::to_string(i) + " to queue", [&] {
        return r.Statistics().leads == static_cast<uint64_t>(i + 1) &&
               DNSResolverPeer::SlotWaiters(r) >= (i == kLimit + 1 ? 2 : 3);
      }));
    }
  }
  for (int i = 0; i < kLeads; ++i) {
    for (int j = i + kLimit; j < kLeads; ++j) {
      EXPECT_EQ(ScriptedResolver::AddressCalls(name(j), AF_INET), 0) << i << " " << j;
    }
    ScriptedResolver::Release(name(i));
    if (i + kLimit < kLeads) {
      if (!ScriptedResolver::WaitBlocked(name(i + kLimit), 1)) {
        std::string instead;
        for (int j = i + kLimit + 1; j < kLeads; ++j) {
          if (ScriptedResolver::Blocked(name(j)) > 0) instead += " " + std::to_string(j);
        }
        FAIL() << "lead " << i + kLimit << " not admitted after lead " << i
               << " ended; resolving instead:" << instead;
      }
    }
  }
  group.Join();
  for (int i = 0; i < kLeads; ++i) {
    if (blocking[i]) {
      EXPECT_EQ(results[i].load(), 0) << i;
    } else {
      ASSERT_TRUE(done[i].Wait()) << i;
      EXPECT_EQ(done[i].Result(), 0) << i;
    }
  }
  EXPECT_EQ(r.Statistics().queued, static_cast<uint64_t>(kLeads - kLimit));
  Settle(r);
}

// With the only slot taken and a lead queued, an asynchronous hit completes
// inline and an asynchronous join completes with the running resolution,
// while the queued lead still waits: neither waited for a slot.
TEST_F(AsyncLookupTest, HitsAndJoinsNeverWaitForASlot) {
  AnswerByNameNumber(7);
  const char* cached = "slot-1";
  const char* busy = "slot-2";
  const char* waiting = "slot-3";
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(All(r, cached, AF_INET, true).result, 0);
  r.ResolutionLimit(1);
  ScriptedResolver::Hold(busy);
  ScriptedResolver::Hold(waiting);
  Completion busyDone, waitingDone, hit, join;
  ASSERT_EQ(StartAsync(r, busy, AF_INET, true, &busyDone), 0);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(busy, 1));
  ASSERT_EQ(StartAsync(r, waiting, AF_INET, true, &waitingDone), 0);

  ASSERT_EQ(StartAsync(r, cached, AF_INET, true, &hit), 0);
  EXPECT_TRUE(hit.Inline());
  EXPECT_EQ(hit.Result(), 0);
  ASSERT_EQ(StartAsync(r, busy, AF_INET, true, &join), 0);
  ASSERT_TRUE(WaitUntil("the join", [&] { return r.Statistics().joins == 1; }));

  ScriptedResolver::Release(busy);
  ASSERT_TRUE(join.Wait()) << "the join waited for a slot";
  ASSERT_TRUE(busyDone.Wait());
  EXPECT_EQ(join.Result(), 0);
  EXPECT_EQ(FirstV4(join), NumberedAddress(7, 2));
  EXPECT_EQ(waitingDone.Calls(), 0);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(waiting, 1));
  ScriptedResolver::Release(waiting);
  ASSERT_TRUE(waitingDone.Wait());
  EXPECT_EQ(waitingDone.Result(), 0);
  EXPECT_EQ(r.Statistics().queued, 1u);
  EXPECT_EQ(ScriptedResolver::PeakInFlight(), 1);
  Settle(r);
}

// A thousand pending lookups on fifty names under a limit of four take no
// thread each: the resolver keeps at most four workers (and at most two
// threads of its own beside them) however many lookups wait.
TEST_F(AsyncLookupTest, PendingLookupsTakeNoThreadEach) {
  constexpr int kNames = 50;
  constexpr int kPerName = 20;
  constexpr int kLimit = 4;
  AnswerByNameNumber(7);
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(kLimit);
  const int threadsBefore = ThreadsOfProcess();
  ScriptedResolver::CloseGate();
  std::vector<Completion> done(kNames * kPerName);
  for (int i = 0; i < kNames * kPerName; ++i) {
    const std::string name = "many-" + std::to_string(i % kNames);
    ASSERT_EQ(StartAsync(r, name.c_str(), AF_INET, true, &done[i]), 0);
  }
  ASSERT_TRUE(ScriptedResolver::WaitAtGate(kLimit));
  const int threads = ThreadsOfProcess() - threadsBefore;
  std::printf("%d pending lookups on %d names: %d threads more\n", kNames * kPerName, kNames,
              threads);
  EXPECT_LE(threads, kLimit + 2);
  EXPECT_EQ(ScriptedResolver::InFlight(), kLimit);
  ScriptedResolver::OpenGate();
  for (int i = 0; i < kNames * kPerName; ++i) {
    ASSERT_TRUE(done[i].Wait()) << i;
    EXPECT_EQ(FirstV4(done[i]), NumberedAddress(7, i % kNames)) << i;
  }
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.asyncLookups, static_cast<uint64_t>(kNames * kPerName));
  EXPECT_EQ(stats.leads, static_cast<uint64_t>(kNames));
  EXPECT_EQ(stats.joins, static_cast<uint64_t>(kNames * (kPerName - 1)));
  EXPECT_EQ(stats.queued, static_cast<uint64_t>(kNames - kLimit));
  EXPECT_LE(ScriptedResolver::PeakInFlight(), kLimit);
  Settle(r);
}

}  // namespace
