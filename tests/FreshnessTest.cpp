// Expiry, refresh and stale answers, and Forget/Flush, driven through the
// scripted resolver and its steppable clock: no test sleeps for the seconds
// it ages a record. Each test runs through Lookup and through LookupAll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "Freshness.h"
#include "LookupVia.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "ThreadGroup.h"

namespace {

const uint32 kOld = Ipv4(192, 0, 2, 1);
const uint32 kNew = Ipv4(192, 0, 2, 2);

class FreshnessTest : public ScriptedViaTest {
 protected:
  void TearDown() override {
    ScriptedViaTest::TearDown();
    set_sem_capacity(kSemTableSlots);
  }
};

// What the system resolver answers for the name from a step on.
enum class Answer { kSame, kOld, kNew, kNotFound, kNoData, kTryAgain, kNoSemaphores };
// What a step expects in the caller's address.
enum class Addr { kOld, kNew, kUntouched };

struct Step {
  int64_t advance;  // seconds the clock moves before the lookup (may be negative)
  Answer answer;
  status_t code;
  Addr addr;
  int calls;  // resolutions of the name so far, this step's included
};

struct Scenario {
  const char* label;
  DNSResolverExpiry policy;
  Answer first;  // the outcome cached at time 0 (one resolution)
  std::vector<Step> steps;
  uint64_t refreshes;
  uint64_t staleAnswers;
};

void Script(const char* name, Answer answer) {
  switch (answer) {
    case Answer::kSame:
    case Answer::kNoSemaphores:
      break;
    case Answer::kOld:
      ScriptedResolver::SetAnswer(name, {0, kOld});
      break;
    case Answer::kNew:
      ScriptedResolver::SetAnswer(name, {0, kNew});
      break;
    case Answer::kNotFound:
      ScriptedResolver::SetAnswer(name, {HOST_NOT_FOUND});
      break;
    case Answer::kNoData:
      ScriptedResolver::SetAnswer(name, {NO_DATA});
      break;
    case Answer::kTryAgain:
      ScriptedResolver::SetAnswer(name, {TRY_AGAIN});
      break;
  }
}

// The rules of expiry as (policy, age, record kind, refresh outcome) ->
// (code, address, resolutions), one scenario per rule, each step building on
// the record the steps before it left.
TEST_P(FreshnessTest, Rules) {
  using A = Answer;
  const int32_t kMax = INT32_MAX;
  const Scenario scenarios[] = {
      {"default policy: nothing expires",
       {0, 0, 0, 0, 0, 0},
       A::kOld,
       {{1'000'000, A::kNew, 0, Addr::kOld, 1}},
       0,
       0},
      {"answer fresh up to maxAge, refreshed just after",
       {60, 0, 0, 0, 0, 0},
       A::kOld,
       {{60, A::kNew, 0, Addr::kOld, 1},
        {1, A::kSame, 0, Addr::kNew, 2},
        {1, A::kSame, 0, Addr::kNew, 2}},
       1,
       0},
      {"a refresh restarts the age from its own resolution",
       {60, 0, 0, 0, 0, 0},
       A::kOld,
       {{61, A::kNew, 0, Addr::kNew, 2},
        {60, A::kOld, 0, Addr::kNew, 2},
        {1, A::kSame, 0, Addr::kOld, 3}},
       2,
       0},
      {"a removed name replaces the answer, which then expires on failureMaxAge",
       {60, 10, 0, 0, 0, 0},
       A::kOld,
       {{61, A::kNotFound, HOST_NOT_FOUND, Addr::kUntouched, 2},
        {10, A::kOld, HOST_NOT_FOUND, Addr::kUntouched, 2},
        {1, A::kSame, 0, Addr::kOld, 3}},
       2,
       0},
      {"NO_DATA replaces an answer even with maxStale",
       {60, 0, 100, 0, 0, 0},
       A::kOld,
       {{61, A::kNoData, NO_DATA, Addr::kUntouched, 2},
        {1000, A::kOld, NO_DATA, Addr::kUntouched, 2}},
       1,
       0},
      {"failures keep their own limit, answers theirs",
       {10, 0, 0, 0, 0, 0},
       A::kNotFound,
       {{1'000'000, A::kOld, HOST_NOT_FOUND, Addr::kUntouched, 1}},
       0,
       0},
      {"a cached failure expires on failureMaxAge",
       {0, 5, 0, 0, 0, 0},
       A::kNotFound,
       {{5, A::kOld, HOST_NOT_FOUND, Addr::kUntouched, 1},
        {1, A::kSame, 0, Addr::kOld, 2},
        {1'000'000, A::kNew, 0, Addr::kOld, 2}},
       1,
       0},
      {"an expired failure is never served stale",
       {0, 5, 100, 0, 0, 0},
       A::kNotFound,
       {{6, A::kTryAgain, TRY_AGAIN, Addr::kUntouched, 2},
        {0, A::kSame, TRY_AGAIN, Addr::kUntouched, 3}},
       2,
       0},
      {"without maxStale an outage is a miss on every lookup",
       {60, 0, 0, 0, 0, 0},
       A::kOld,
       {{61, A::kTryAgain, TRY_AGAIN, Addr::kUntouched, 2},
        {0, A::kSame, TRY_AGAIN, Addr::kUntouched, 3},
        {0, A::kOld, 0, Addr::kOld, 4}},
       3,
       0},
      {"an outage within maxStale: the old answer, one retry per 30 s",
       {60, 0, 100, 0, 0, 0},
       A::kOld,
       {{61, A::kTryAgain, 0, Addr::kOld, 2},
        {0, A::kSame, 0, Addr::kOld, 2},
        {29, A::kSame, 0, Addr::kOld, 2},
        {1, A::kSame, 0, Addr::kOld, 3},
        {30, A::kNew, 0, Addr::kNew, 4},
        {1, A::kSame, 0, Addr::kNew, 4}},
       3,
       4},
      {"past maxAge + maxStale nothing stale is served and the pause ends",
       {60, 0, 100, 0, 0, 0},
       A::kOld,
       {{160, A::kTryAgain, 0, Addr::kOld, 2},
        {1, A::kSame, TRY_AGAIN, Addr::kUntouched, 3},
        {0, A::kSame, TRY_AGAIN, Addr::kUntouched, 4},
        {0, A::kNew, 0, Addr::kNew, 5}},
       4,
       1},
      {"a refresh that cannot start serves the old answer and pauses",
       {60, 0, 100, 0, 0, 0},
       A::kOld,
       {{61, A::kNoSemaphores, 0, Addr::kOld, 1},
        {29, A::kNew, 0, Addr::kOld, 1},
        {1, A::kSame, 0, Addr::kNew, 2}},
       1,
       2},
      {"a refresh that cannot start past maxStale reports why",
       {60, 0, 0, 0, 0, 0},
       A::kOld,
       {{61, A::kNoSemaphores, B_NO_MORE_SEMS, Addr::kUntouched, 1},
        {0, A::kNew, 0, Addr::kNew, 2}},
       1,
       0},
      {"a clock stepped back makes the age 0",
       {60, 60, 0, 0, 0, 0},
       A::kOld,
       {{-1'000'000, A::kNew, 0, Addr::kOld, 1}, {1'000'060, A::kSame, 0, Addr::kOld, 1}},
       0,
       0},
      {"a clock set back into the retry pause ends it",
       {60, 0, 100, 0, 0, 0},
       A::kOld,
       {{90, A::kTryAgain, 0, Addr::kOld, 2}, {-10, A::kNew, 0, Addr::kNew, 3}},
       2,
       1},
      {"a successful refresh ends the retry pause",
       {5, 0, 10, 0, 0, 0},
       A::kOld,
       {{6, A::kTryAgain, 0, Addr::kOld, 2},
        {10, A::kNew, 0, Addr::kNew, 3},
        {6, A::kOld, 0, Addr::kOld, 4}},
       3,
       1},
      {"the largest limits do not overflow",
       {kMax, kMax, kMax, 0, 0, 0},
       A::kOld,
       {{kMax, A::kNew, 0, Addr::kOld, 1}, {1, A::kTryAgain, 0, Addr::kOld, 2}},
       1,
       1},
  };
  const char* name = "rule.example";
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.label);
    ScriptedResolver::Reset();
    set_sem_capacity(kSemTableSlots);
    DNSResolver r(10);
    r.Expiry(s.policy);
    ASSERT_TRUE(r.Init());
    Script(name, s.first);
    LookKept(r, name);
    int stepNumber = 0;
    for (const Step& step : s.steps) {
      ++stepNumber;
      ScriptedResolver::AdvanceTime(step.advance);
      Script(name, step.answer);
      if (step.answer == Answer::kNoSemaphores) set_sem_capacity(count_sems());
      uint32 address = 0;
      const status_t code = LookKept(r, name, &address);
      set_sem_capacity(kSemTableSlots);
      const uint32 want = step.addr == Addr::kOld   ? kOld
                          : step.addr == Addr::kNew ? kNew
                                                    : kUntouched;
      EXPECT_EQ(code, step.code) << "step " << stepNumber;
      EXPECT_EQ(address, want) << "step " << stepNumber;
      EXPECT_EQ(Resolutions(name), step.calls) << "step " << stepNumber;
    }
    const DNSResolverStatistics stats = r.Statistics();
    EXPECT_EQ(stats.refreshes, s.refreshes);
    EXPECT_EQ(stats.staleAnswers, s.staleAnswers);
    EXPECT_EQ(stats.cached, 1);
    ExpectConsistent(r);
  }
}

// A policy set on a full cache applies to the records already there, and
// taking it away makes them fresh again.
TEST_P(FreshnessTest, PolicyChangeAppliesAtOnce) {
  ScriptedResolver::SetAnswer("policy.example", {0, kOld});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, "policy.example"), 0);
  ScriptedResolver::AdvanceTime(100);
  ScriptedResolver::SetAnswer("policy.example", {0, kNew});
  uint32 address = 0;
  EXPECT_EQ(LookKept(r, "policy.example", &address), 0);
  EXPECT_EQ(address, kOld);
  r.Expiry(DNSResolverExpiry{50, 0, 0, 0, 0, 0});
  EXPECT_EQ(LookKept(r, "policy.example", &address), 0);
  EXPECT_EQ(address, kNew);
  ScriptedResolver::AdvanceTime(100);
  ScriptedResolver::SetAnswer("policy.example", {0, kOld});
  r.Expiry(DNSResolverExpiry{});
  EXPECT_EQ(LookKept(r, "policy.example", &address), 0);
  EXPECT_EQ(address, kNew);
  EXPECT_EQ(Resolutions("policy.example"), 2);
}

// Many threads find one record expired at once: one refresh, and every
// thread gets its outcome, whether it led or joined.
TEST_P(FreshnessTest, RefreshIsCoalesced) {
  constexpr int kThreads = 32;
  const char* name = "herd.example";
  ScriptedResolver::SetAnswer(name, {0, kOld});
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 0, 0});
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, name), 0);
  ScriptedResolver::AdvanceTime(61);
  ScriptedResolver::SetAnswer(name, {0, kNew});
  ScriptedResolver::Hold(name);
  std::vector<status_t> codes(kThreads, -1);
  std::vector<uint32> addresses(kThreads, 0);
  ThreadGroup group("a herd on one expired record");
  group.OnHang([name] { ScriptedResolver::Release(name); });
  group.Start(kThreads, [&](int t) { codes[t] = LookKept(r, name, &addresses[t]); });
  // Released only once every other thread has joined the refresh.
  EXPECT_TRUE(WaitUntil("every thread to join the refresh", [&] {
    return ScriptedResolver::Blocked(name) == 1 && r.Statistics().joins == kThreads - 1;
  }));
  ScriptedResolver::Release(name);
  group.Join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], 0) << t;
    EXPECT_EQ(addresses[t], kNew) << t;
  }
  EXPECT_EQ(Resolutions(name), 2);
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.refreshes, 1u);
  EXPECT_EQ(stats.joins, static_cast<uint64_t>(kThreads - 1));
  EXPECT_EQ(stats.cached, 1);
  ExpectConsistent(r);
}

// While a refresh is held inside the system resolver, other lookups of the
// name get the old answer without waiting for it; the refresh's outcome is
// what later lookups see.
TEST_P(FreshnessTest, StaleAnswersDoNotWaitForTheRefresh) {
  const char* name = "stale.example";
  ScriptedResolver::SetAnswer(name, {0, kOld});
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 30, 0, 0, 0});
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, name), 0);
  ScriptedResolver::AdvanceTime(70);
  ScriptedResolver::SetAnswer(name, {0, kNew});
  ScriptedResolver::Hold(name);
  uint32 leadAddress = 0;
  status_t leadCode = -1;
  uint64_t leadStale = 0;  // stale answers counted on the lead's thread
  ThreadGroup lead("the refresh's lead");
  lead.OnHang([name] { ScriptedResolver::Release(name); });
  lead.Start([&] {
    const uint64_t before = DNSResolver::StaleAnswersOnThisThread();
    leadCode = LookKept(r, name, &leadAddress);
    leadStale = DNSResolver::StaleAnswersOnThisThread() - before;
  });
  ASSERT_TRUE(WaitUntil("the refresh to block", [&] { return ScriptedResolver::Blocked(name); }));
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::atomic<int> wrong{0};
  std::atomic<int> miscounted{0};  // a stale answer its own thread did not see counted
  {
    // Every reader ends while the refresh is still held: one that waited
    // for it would hang here, and the hang releases the refresh.
    ThreadGroup readers("readers while the refresh is held");
    readers.OnHang([name] { ScriptedResolver::Release(name); });
    readers.Start(kThreads, [&](int) {
      for (int i = 0; i < kEach; ++i) {
        uint32 address = 0;
        const uint64_t before = DNSResolver::StaleAnswersOnThisThread();
        if (LookKept(r, name, &address) != 0 || address != kOld) ++wrong;
        if (DNSResolver::StaleAnswersOnThisThread() != before + 1) ++miscounted;
      }
    });
    readers.Join();
  }
  EXPECT_EQ(ScriptedResolver::Blocked(name), 1) << "the refresh ended before the readers";
  ScriptedResolver::Release(name);
  lead.Join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(miscounted.load(), 0);
  EXPECT_EQ(leadCode, 0);
  EXPECT_EQ(leadAddress, kNew);
  EXPECT_EQ(leadStale, 0u) << "the refresh's own answer counted as stale";
  uint32 address = 0;
  const uint64_t staleBefore = DNSResolver::StaleAnswersOnThisThread();
  EXPECT_EQ(LookKept(r, name, &address), 0);
  EXPECT_EQ(DNSResolver::StaleAnswersOnThisThread(), staleBefore) << "a fresh hit counted";
  EXPECT_EQ(address, kNew);
  EXPECT_EQ(Resolutions(name), 2);
  EXPECT_EQ(r.Statistics().staleAnswers, static_cast<uint64_t>(kThreads * kEach));
  ExpectConsistent(r);
}

TEST_P(FreshnessTest, ForgetAndFlush) {
  ScriptedResolver::SetDefault({0, kOld});
  DNSResolver idle(10);
  idle.Forget("a.example");  // not initialised: nothing to do
  idle.Flush();

  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  r.Forget("a.example");  // empty cache
  r.Flush();
  for (const char* name : {"a.example", "b.example", "c.example"}) ASSERT_EQ(LookKept(r, name), 0);
  r.Forget("not-cached.example");
  EXPECT_EQ(r.Statistics().cached, 3);

  r.Forget("b.example");
  EXPECT_EQ(DNSResolverPeer::Find(r, "b.example", CurrentKind()), nullptr);
  EXPECT_NE(DNSResolverPeer::Find(r, "a.example", CurrentKind()), nullptr);
  EXPECT_EQ(r.Statistics().cached, 2);
  ExpectConsistent(r);
  ASSERT_EQ(LookKept(r, "b.example"), 0);  // resolved again
  EXPECT_EQ(Resolutions("b.example"), 2);

  r.Flush();
  EXPECT_EQ(r.Statistics().cached, 0);
  ExpectConsistent(r);
  ASSERT_EQ(LookKept(r, "a.example"), 0);
  EXPECT_EQ(Resolutions("a.example"), 2);
  EXPECT_EQ(r.Statistics().evictions, 0u);  // neither counts as an eviction
}

// Forget of a name whose resolution is under way does not stop that
// resolution from publishing its outcome, nor from handing it to joiners.
TEST_P(FreshnessTest, ForgetDuringAResolutionStillPublishes) {
  const char* name = "inflight.example";
  ScriptedResolver::SetAnswer(name, {0, kOld});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  ScriptedResolver::Hold(name);
  uint32 leadAddress = 0;
  ThreadGroup lead("a lead whose name is forgotten");
  lead.OnHang([name] { ScriptedResolver::Release(name); });
  lead.Start([&] { EXPECT_EQ(LookKept(r, name, &leadAddress), 0); });
  ASSERT_TRUE(WaitUntil("the lead to block", [&] { return ScriptedResolver::Blocked(name); }));
  r.Forget(name);
  r.Flush();
  ScriptedResolver::Release(name);
  lead.Join();
  EXPECT_EQ(leadAddress, kOld);
  EXPECT_NE(DNSResolverPeer::Find(r, name, CurrentKind()), nullptr);
  EXPECT_EQ(LookKept(r, name), 0);
  EXPECT_EQ(Resolutions(name), 1);
  ExpectConsistent(r);
}

// Lookups on many threads while other threads forget names, flush, change
// the policy and step the clock back and forth: every answer is one the
// script gave, nothing hangs, and the cache is consistent at the end. Run
// under ThreadSanitizer for the races.
TEST_P(FreshnessTest, ForgetFlushPolicyAndClockAgainstLookups) {
  constexpr int kNames = 64;
  constexpr int kLookupThreads = 8;
  constexpr int kRounds = 3000;
  auto nameOf = [](int i) { return "churn-" + std::to_string(i) + ".example"; };
  // Each name has one outcome of its own, so any answer, stale or fresh,
  // must be that one.
  ScriptedResolver::SetAnswerFunction([](const std::string& n) {
    const int i = std::stoi(n.substr(6));
    ScriptedAnswer a;
    a.address = Ipv4(10, 1 + (i % 2), 0, static_cast<int>(i));
    if (i % 7 == 0) a.herr = HOST_NOT_FOUND;
    if (i % 11 == 0) a.herr = TRY_AGAIN;
    return a;
  });
  DNSResolver r(kNames / 2);  // small enough to evict too
  r.Expiry(DNSResolverExpiry{2, 1, 3, 0, 0, 0});
  ASSERT_TRUE(r.Init());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::latch start(kLookupThreads + 1);
  ThreadGroup changer("the thread forgetting, flushing and stepping the clock");
  ThreadGroup lookups("threads looking up while the cache is changed under them");
  changer.OnHang([&] { done.store(true); });
  lookups.Start(kLookupThreads, [&](int t) {
    start.arrive_and_wait();
    for (int k = 0; k < kRounds; ++k) {
      const int i = (k * 7 + t * 13) % kNames;
      uint32 address = 0;
      const status_t code = LookKept(r, nameOf(i).c_str(), &address);
      const status_t want = i % 11 == 0 ? TRY_AGAIN : i % 7 == 0 ? HOST_NOT_FOUND : 0;
      if (code != want) ++wrong;
      if (code == 0 && address != Ipv4(10, 1 + (i % 2), 0, i)) ++wrong;
    }
  });
  changer.Start([&] {
    start.arrive_and_wait();
    for (int k = 0; !done.load(); ++k) {
      switch (k % 5) {
        case 0:
          r.Forget(nameOf(k % kNames).c_str());
          break;
        case 1:
          if (k % 50 == 1) r.Flush();
          break;
        case 2:
          r.Expiry(DNSResolverExpiry{k % 3, k % 2, k % 4, 0, 0, 0});
          break;
        case 3:
          ScriptedResolver::AdvanceTime(k % 20 == 3 ? -5 : 3);
          break;
        default:
          std::this_thread::yield();
      }
    }
  });
  lookups.Join();
  done.store(true);
  changer.Join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectConsistent(r);
}

DNSR_INSTANTIATE_VIA(FreshnessTest);

const char* VerdictName(freshness::Verdict v) {
  switch (v) {
    case freshness::Verdict::kFresh:
      return "fresh";
    case freshness::Verdict::kServeStale:
      return "serve stale";
    case freshness::Verdict::kRefresh:
      return "refresh";
  }
  return "?";
}

// The rule itself at each limit's edge: the hit path settles most of these
// before it asks the rule, so only a direct call shows the rule's own
// boundaries. The record was resolved at second 1000.
TEST(FreshnessRuleTest, EachLimitAtItsBoundary) {
  using freshness::Verdict;
  struct Case {
    const char* label;
    int32_t result;
    uint32_t failedAt;
    int64_t now;
    DNSResolverExpiry limits;
    Verdict verdict;
    bool servable;
  };
  const DNSResolverExpiry stale{60, 10, 100, 0, 0, 0};
  const Case cases[] = {
      {"an answer aged exactly maxAge is fresh", 0, 0, 1060, stale, Verdict::kFresh, false},
      {"one second more is a refresh", 0, 0, 1061, stale, Verdict::kRefresh, true},
      {"aged maxAge + maxStale it is still servable", 0, 0, 1160, stale, Verdict::kRefresh, true},
      {"one second more it is not", 0, 0, 1161, stale, Verdict::kRefresh, false},
      {"no maxAge: never expires", 0, 0, INT32_MAX, {0, 10, 100, 0, 0, 0}, Verdict::kFresh, false},
      {"a failure aged exactly failureMaxAge is fresh", HOST_NOT_FOUND, 0, 1010, stale,
       Verdict::kFresh, false},
      {"a failure one second older is a refresh, never servable", HOST_NOT_FOUND, 0, 1011, stale,
       Verdict::kRefresh, false},
      {"a TRY_AGAIN aged exactly tryAgainMaxAge is held",
       TRY_AGAIN,
       0,
       1005,
       {60, 10, 100, 5, 0, 0},
       Verdict::kFresh,
       false},
      {"one second more it is a refresh",
       TRY_AGAIN,
       0,
       1006,
       {60, 10, 100, 5, 0, 0},
       Verdict::kRefresh,
       false},
      {"a TRY_AGAIN without tryAgainMaxAge is a refresh", TRY_AGAIN, 0, 1000, stale,
       Verdict::kRefresh, false},
      {"the last second of the retry pause", 0, 1070, 1099, stale, Verdict::kServeStale, true},
      {"the pause over", 0, 1070, 1100, stale, Verdict::kRefresh, true},
      {"a clock set back before the failure ends the pause", 0, 1090, 1080, stale,
       Verdict::kRefresh, true},
      {"no pause past maxStale", 0, 1150, 1161, stale, Verdict::kRefresh, false},
      {"a clock set back before the resolution makes the age 0", 0, 0, 900, stale, Verdict::kFresh,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const freshness::Decision d = freshness::Decide(c.result, 1000, c.failedAt, c.now, c.limits);
    EXPECT_STREQ(VerdictName(d.verdict), VerdictName(c.verdict));
    EXPECT_EQ(d.servable, c.servable);
  }
}

class InPlaceRefreshTest : public ScriptedResolverTest {};

// Threads keep hitting one name through Lookup and LookupAll while its
// expired records are refreshed, round after round, to answers of the same
// size with other addresses (so in place); nothing else in the cache
// changes. maxStale serves them meanwhile. Every hit must see the whole old
// answer or the whole new one, never a mix; under ThreadSanitizer, a
// refresh that writes the record while hits read it is a reported race.
TEST_F(InPlaceRefreshTest, HitsSeeTheWholeOldOrTheWholeNewAnswer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr int kAddresses = 4;
  const char* name = "inplace.example";
  auto answerOf = [](int set) {
    ScriptedAnswer answer;
    for (int i = 1; i <= kAddresses; ++i) answer.all.push_back(V4(10, 0, set, i));
    answer.address = Ipv4(10, 0, set, 1);
    return answer;
  };
  // Which address set a LookupAll answer is; -1 for a mix or a wrong count.
  auto setOf = [](const sockaddr_storage* out, int32_t count) {
    if (count != kAddresses) return -1;
    const int set = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&out[0])->sin_addr)[2];
    for (int i = 0; i < kAddresses; ++i) {
      const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&out[i]);
      if (a->sin_family != AF_INET || a->sin_addr.s_addr != Ipv4(10, 0, set, i + 1)) return -1;
    }
    return set;
  };
  ScriptedResolver::SetAnswer(name, answerOf(0));
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{1, 0, 1000, 0, 0, 0});
  ASSERT_TRUE(r.Init());
  sockaddr_in first{};
  ASSERT_EQ(r.Lookup(name, &first, true), 0);
  sockaddr_storage all[kAddresses];
  int32_t count = 0;
  ASSERT_EQ(r.LookupAll(name, AF_INET, all, kAddresses, &count, true), 0);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  ThreadGroup hitters("hits during in-place refreshes");
  hitters.StopWith([&] { done.store(true); });
  hitters.Start(kThreads, [&](int t) {
    while (!done.load()) {
      if (t % 2 == 0) {
        sockaddr_in address{};
        if (r.Lookup(name, &address, true) != 0) {
          ++failed;
        } else {
          const uint32 a = address.sin_addr.s_addr;
          if (a != Ipv4(10, 0, 0, 1) && a != Ipv4(10, 0, 1, 1) && a != Ipv4(10, 0, 2, 1)) ++mixed;
        }
      } else {
        sockaddr_storage out[kAddresses];
        int32_t n = 0;
        if (r.LookupAll(name, AF_INET, out, kAddresses, &n, true) != 0) {
          ++failed;
        } else if (setOf(out, n) < 0) {
          ++mixed;
        }
      }
    }
  });
  // A round ends once both records hold the new answer, so the next step of
  // the clock finds them published and expires them again.
  for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
    const int set = 1 + round % 2;
    ScriptedResolver::SetAnswer(name, answerOf(set));
    ScriptedResolver::AdvanceTime(2);
    ASSERT_TRUE(WaitUntil("both records refreshed in round " + std::to_string(round), [&] {
      sockaddr_in address{};
      sockaddr_storage out[kAddresses];
      int32_t n = 0;
      return r.Lookup(name, &address, true) == 0 &&
             address.sin_addr.s_addr == Ipv4(10, 0, set, 1) &&
             r.LookupAll(name, AF_INET, out, kAddresses, &n, true) == 0 && setOf(out, n) == set;
    }));
  }
  EXPECT_EQ(ScriptedResolver::Calls(name), kRounds + 1);
  EXPECT_EQ(ScriptedResolver::AddressCalls(name, AF_INET), kRounds + 1);
  hitters.Join();
  EXPECT_EQ(mixed.load(), 0) << "a hit saw part of one answer and part of another";
  EXPECT_EQ(failed.load(), 0);
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.cached, 2);
  EXPECT_EQ(stats.evictions, 0u);
  ExpectConsistent(r);
}

}  // namespace
