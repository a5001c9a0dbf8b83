// The resolver's statistics: exact counts after a scripted sequence of
// lookups, striped hit counts summed over threads, and the reset at Init().
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

// The steps below fill this by position, so the field order matters: {2, 7, 3, 1, 2, 3} means 2
// hits, 7 leads, 3 joins, 1 failure cached, 2 evictions and 3 records held. The first five are
// running totals, while `cached` can fall again.
struct Expected {
  uint64 hits, leads, joins, failuresCached, evictions;
  int32 cached;
};

void ExpectStats(const DNSResolver& r, const Expected& e, const std::string& step) {
  // One snapshot serves every comparison, so the figures come from the same call.
  const DNSResolverStatistics s = r.Statistics();
  EXPECT_EQ(s.hits, e.hits) << step;
  EXPECT_EQ(s.leads, e.leads) << step;
  EXPECT_EQ(s.joins, e.joins) << step;
  EXPECT_EQ(s.failuresCached, e.failuresCached) << step;
  EXPECT_EQ(s.evictions, e.evictions) << step;
  EXPECT_EQ(s.cached, e.cached) << step;
}

// Passing true makes the lookup count in the statistics; the step that passes false expects no
// figure to move.
status_t Look(DNSResolver& r, const char* name) {
  sockaddr_in address{};
  return r.Lookup(name, &address, true);
}

// `joiners` threads join a resolution of `name` led by one more thread; all
// have finished when this returns.
void LeadWithJoiners(DNSResolver& r, const char* name, int joiners) {
  std::atomic<int> found{0};
  ScriptedResolver::SetHook([&](DnsrHookPoint point, const char* n) {
    if (point == kHookJoinFound && std::string(n) == name) found.fetch_add(1);
  });
  // Held before the lead starts, or the lead could finish first and the later threads would find
  // an answer instead of a resolution to join.
  ScriptedResolver::Hold(name);
  ThreadGroup group("a lead and its joiners");
  // If the group hangs, releasing the name lets the held lead end.
  group.OnHang([&] { ScriptedResolver::Release(name); });
  group.Start([&] { Look(r, name); });
  // The lead is inside the system resolver from here on, so the threads started next find its
  // resolution pending.
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
  group.Start(joiners, [&](int) { Look(r, name); });
  // A joiner that found the record is counted in before any hand-off can
  // end it, so it is a join whatever happens next.
  ASSERT_TRUE(WaitUntil("the joiners to find the record", [&] { return found.load() == joiners; }));
  // Released only once every joiner is counted: a thread arriving after the answer would add a
  // hit, not a join.
  ScriptedResolver::Release(name);
  group.Join();
  // The hook refers to the local `found`, so it is removed before returning, and after the join,
  // when none of these threads can still be calling it.
  ScriptedResolver::SetHook(nullptr);
}

class StatisticsTest : public ScriptedResolverTest {};

TEST_F(StatisticsTest, ExactAfterScriptedSequence) {
  ScriptedResolver::SetAnswer("a.test", {0, Ipv4(10, 0, 0, 1)});
  ScriptedResolver::SetAnswer("b.test", {0, Ipv4(10, 0, 0, 2)});
  ScriptedResolver::SetAnswer("c.test", {0, Ipv4(10, 0, 0, 3)});
  ScriptedResolver::SetAnswer("joined.test", {0, Ipv4(10, 0, 0, 4)});
  ScriptedResolver::SetAnswer("missing.test", {HOST_NOT_FOUND});
  ScriptedResolver::SetAnswer("outage.test", {TRY_AGAIN});
  // Room for three records: a.test, missing.test and b.test fill it, the cached failure taking a
  // place like any answer.
  DNSResolver r(3);
  ASSERT_TRUE(r.Init());

  struct Step {
    const char* name;
    std::function<void()> run;
    Expected after;
  };
  // Called before each later step that adds a record, so no two records are added at the same
  // scripted time.
  auto advance = [] { ScriptedResolver::AdvanceTime(1); };
  // Each step starts from the state the previous one left, so inserting or moving one changes the
  // totals expected after it.
  const Step steps[] = {
      {"first lookup leads", [&] { Look(r, "a.test"); }, {0, 1, 0, 0, 0, 1}},
      {"second lookup hits", [&] { Look(r, "a.test"); }, {1, 1, 0, 0, 0, 1}},
      {"a failure is cached",
       [&] {
         advance();
         Look(r, "missing.test");
       },
       {1, 2, 0, 1, 0, 2}},
      {"a cached failure hits", [&] { Look(r, "missing.test"); }, {2, 2, 0, 1, 0, 2}},
      {"TRY_AGAIN leads, not cached", [&] { Look(r, "outage.test"); }, {2, 3, 0, 1, 0, 2}},
      {"TRY_AGAIN leads again", [&] { Look(r, "outage.test"); }, {2, 4, 0, 1, 0, 2}},
      {"fills the cache",
       [&] {
         advance();
         Look(r, "b.test");
       },
       {2, 5, 0, 1, 0, 3}},
      {"a full cache evicts",
       [&] {
         advance();
         Look(r, "c.test");
       },
       {2, 6, 0, 1, 1, 3}},
      {"three joiners",
       [&] {
         advance();
         // Four threads cost one resolution: leads go from 6 to 7, joins from 0 to 3, and the one
         // new record evicts another from the full cache.
         LeadWithJoiners(r, "joined.test", 3);
       },
       {2, 7, 3, 1, 2, 3}},
      {"direct lookups count nothing",
       [&] {
         sockaddr_in address{};
         (void)r.Lookup("a.test", &address, false);
       },
       {2, 7, 3, 1, 2, 3}},
      {"a smaller limit evicts", [&] { r.CacheSize(1); }, {2, 7, 3, 1, 4, 1}},
      {"re-Init keeps counting", [&] { EXPECT_TRUE(r.Init()); }, {2, 7, 3, 1, 4, 1}},
      {"Uninit and Init start over",
       [&] {
         // Uninit() is what clears the counts and the records; the step before shows Init() alone
         // keeping both.
         r.Uninit();
         EXPECT_TRUE(r.Init());
       },
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Step& step : steps) {
    step.run();
    ExpectStats(r, step.after, step.name);
  }
}

// Hits land in per-thread stripes; reading sums every stripe, including
// those shared by more threads than there are stripes.
TEST_F(StatisticsTest, HitsFromManyThreadsAreSummed) {
  ScriptedResolver::SetAnswer("hot.test", {0, Ipv4(10, 0, 0, 9)});
  DNSResolver r(8);
  ASSERT_TRUE(r.Init());
  // This lookup leads and fills the cache, so each lookup in the loop below should be a hit.
  ASSERT_EQ(Look(r, "hot.test"), 0);
  for (int threads : {1, 4, 40}) {
    // Counts carry over between rounds, so each round is measured from its own start.
    const uint64 before = r.Statistics().hits;
    constexpr int kPerThread = 2000;
    ThreadGroup pool("threads hitting one name");
    pool.Start(threads, [&](int) {
      for (int i = 0; i < kPerThread; ++i) Look(r, "hot.test");
    });
    // The sum is exact only when no thread is still adding: 4 threads must give 8000 hits, 40 must
    // give 80000.
    pool.Join();
    EXPECT_EQ(r.Statistics().hits - before, static_cast<uint64>(threads) * kPerThread)
        << threads << " threads";
  }
  EXPECT_EQ(r.Statistics().leads, 1u);
}

}  // namespace
