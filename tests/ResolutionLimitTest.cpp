// The cap on system resolutions in flight: the setting, the limit held with
// many distinct names and its queue served in arrival order, changes that
// apply at once, a queued lead bounded by the wait limit (its joiners start
// again), and the lookups that never wait for a slot (hits, joins, stale
// answers). Held names make every interleaving deterministic.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "DNSResolver.h"
#include "LookupVia.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

std::string Name(int i) { return "limited-name-" + std::to_string(i); }

// Polls `condition` for up to five seconds (a liveness bound, not a timing
// claim).
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ResolutionLimitTest : public ScriptedViaTest {
 protected:
  void SetUp() override {
    ScriptedViaTest::SetUp();
    AnswerByNameNumber(7);
  }

  // Starts a lookup of `name` on its own thread, storing its result.
  void Start(ThreadGroup& group, DNSResolver& r, const std::string& name,
             std::atomic<int32_t>* result) {
    group.Start([&r, name, result] { result->store(LookKept(r, name.c_str())); });
  }
};

TEST_P(ResolutionLimitTest, SettingIsClampedAndOutlivesUninit) {
  DNSResolver r(10);
  EXPECT_EQ(r.ResolutionLimit(), 0);
  r.ResolutionLimit(-3);
  EXPECT_EQ(r.ResolutionLimit(), 0);
  r.ResolutionLimit(4);
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.ResolutionLimit(), 4);
  r.Uninit();
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.ResolutionLimit(), 4);
}

// Twelve distinct names under a limit of three, each lookup started once the
// one before it is resolving or queued, so arrival order is known. Releasing
// the running names one at a time admits exactly the next in arrival order:
// never more than three resolve at once, and every queued lead is counted.
TEST_P(ResolutionLimitTest, LimitHoldsAndTheQueueIsServedInArrivalOrder) {
  constexpr int kNames = 12;
  constexpr int kLimit = 3;
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(kLimit);
  for (int i = 0; i < kNames; ++i) ScriptedResolver::Hold(Name(i));
  std::atomic<int32_t> results[kNames];
  ThreadGroup group("twelve names under a limit of three");
  for (int i = 0; i < kNames; ++i) {
    results[i].store(-1);
    Start(group, r, Name(i), &results[i]);
    if (i < kLimit) {
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(Name(i), 1)) << i;
    } else {
      ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == i - kLimit + 1; }))
          << i;
    }
  }
  EXPECT_EQ(TotalResolutions(), kLimit);
  for (int i = 0; i < kNames; ++i) {
    // Names i .. i + kLimit - 1 resolve; every later one waits.
    for (int j = i + kLimit; j < kNames; ++j) EXPECT_EQ(Resolutions(Name(j)), 0) << i << " " << j;
    EXPECT_LE(DNSResolverPeer::SlotsInUse(r), kLimit);
    ScriptedResolver::Release(Name(i));
    if (i + kLimit < kNames) {
      ASSERT_TRUE(ScriptedResolver::WaitBlocked(Name(i + kLimit), 1)) << i + kLimit;
    }
  }
  group.Join();
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(results[i].load(), 0) << Name(i);
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.leads, static_cast<uint64_t>(kNames));
  EXPECT_EQ(stats.queued, static_cast<uint64_t>(kNames - kLimit));
  EXPECT_EQ(DNSResolverPeer::SlotsInUse(r), 0);
  ExpectConsistent(r);
}

// Raising the limit admits a waiter at once; lowering it cancels nothing,
// and the next slot goes out only once the running ones are under it.
TEST_P(ResolutionLimitTest, ChangesApplyAtOnceAndLoweringCancelsNothing) {
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(1);
  for (int i = 0; i < 4; ++i) ScriptedResolver::Hold(Name(i));
  std::atomic<int32_t> results[4];
  ThreadGroup group("lookups across limit changes");
  results[0].store(-1);
  Start(group, r, Name(0), &results[0]);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(Name(0), 1));
  results[1].store(-1);
  Start(group, r, Name(1), &results[1]);
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));

  r.ResolutionLimit(2);  // name 1 is admitted without any release
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(Name(1), 1));

  r.ResolutionLimit(1);  // two keep running
  for (int i = 2; i < 4; ++i) {
    results[i].store(-1);
    Start(group, r, Name(i), &results[i]);
    ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == i - 1; }));
  }
  EXPECT_EQ(ScriptedResolver::Blocked(Name(0)) + ScriptedResolver::Blocked(Name(1)), 2);
  ScriptedResolver::Release(Name(0));
  ASSERT_TRUE(Eventually([&] { return results[0].load() == 0; }));
  // One still runs, at the new limit of one: nobody is admitted.
  EXPECT_EQ(DNSResolverPeer::SlotWaiters(r), 2);
  EXPECT_EQ(Resolutions(Name(2)), 0);
  ScriptedResolver::Release(Name(1));
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(Name(2), 1));
  EXPECT_EQ(Resolutions(Name(3)), 0);
  ScriptedResolver::Release(Name(2));
  ScriptedResolver::Release(Name(3));
  group.Join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].load(), 0) << Name(i);
  ExpectConsistent(r);
}

// A lead queued past its wait limit gives up with kTimedOut, resolving
// nothing; a lookup that had joined it starts again and leads, and the name
// is resolved once the slot frees.
TEST_P(ResolutionLimitTest, QueuedLeadTimesOutAndItsJoinerLeadsAgain) {
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(1);
  const std::string busy = Name(1);
  const std::string queued = Name(2);
  ScriptedResolver::Hold(busy);
  std::atomic<int32_t> busyResult{-1};
  std::atomic<int32_t> joinerResult{-1};
  ThreadGroup group("a queued lead, its joiner and the busy name");
  Start(group, r, busy, &busyResult);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(busy, 1));

  r.WaitLimit(1000);  // read by the queued lead as it starts to wait
  std::atomic<int32_t> leadResult{-1};
  Start(group, r, queued, &leadResult);
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));
  r.WaitLimit(0);  // the joiner waits as long as it takes
  Start(group, r, queued, &joinerResult);
  ASSERT_TRUE(Eventually([&] { return r.Statistics().joins == 1; }));

  ASSERT_TRUE(Eventually([&] { return leadResult.load() != -1; }));
  EXPECT_EQ(leadResult.load(), DNSResolver::kTimedOut);
  // The joiner has come back as the name's lead, queued again.
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));
  EXPECT_EQ(Resolutions(queued), 0);
  EXPECT_EQ(joinerResult.load(), -1);

  ScriptedResolver::Release(busy);
  group.Join();
  EXPECT_EQ(busyResult.load(), 0);
  EXPECT_EQ(joinerResult.load(), 0);
  EXPECT_EQ(Resolutions(queued), 1);
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.timeouts, 1u);
  EXPECT_EQ(stats.queued, 2u);
  EXPECT_EQ(stats.leads, 3u);
  ExpectConsistent(r);
}

// With every slot taken and a lead queued, a hit, a join and a stale answer
// are each given at once, and only the expired name's refresh queues.
TEST_P(ResolutionLimitTest, HitsJoinsAndStaleAnswersNeverWaitForASlot) {
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  const std::string cached = Name(1);
  const std::string stale = Name(2);
  const std::string busy = Name(3);
  const std::string waiting = Name(4);
  ASSERT_EQ(LookKept(r, cached.c_str()), 0);
  ASSERT_EQ(LookKept(r, stale.c_str()), 0);
  r.ResolutionLimit(1);
  ScriptedResolver::Hold(busy);
  std::atomic<int32_t> results[4];
  for (auto& result : results) result.store(-1);
  ThreadGroup group("lookups beside a full gate");
  Start(group, r, busy, &results[0]);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(busy, 1));
  Start(group, r, waiting, &results[1]);
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));

  EXPECT_EQ(LookKept(r, cached.c_str()), 0);  // a hit
  Start(group, r, busy, &results[2]);         // a join
  ASSERT_TRUE(Eventually([&] { return r.Statistics().joins == 1; }));
  EXPECT_EQ(DNSResolverPeer::SlotWaiters(r), 1);

  r.Expiry(DNSResolverExpiry{10, 0, 100, 0, 0, 0});
  ScriptedResolver::AdvanceTime(20);
  Start(group, r, stale, &results[3]);  // leads the refresh, which queues
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::SlotWaiters(r) == 2; }));
  const uint64_t staleBefore = DNSResolver::StaleAnswersOnThisThread();
  uint32 address = 0;
  EXPECT_EQ(LookKept(r, stale.c_str(), &address), 0);
  EXPECT_EQ(address, NumberedAddress(7, 2));
  EXPECT_EQ(DNSResolver::StaleAnswersOnThisThread(), staleBefore + 1);
  EXPECT_EQ(Resolutions(stale), 1);

  ScriptedResolver::Release(busy);
  group.Join();
  for (auto& result : results) EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Resolutions(stale), 2);
  EXPECT_EQ(Resolutions(busy), 1);
  EXPECT_EQ(r.Statistics().queued, 2u);
  ExpectConsistent(r);
}

DNSR_INSTANTIATE_VIA(ResolutionLimitTest);

}  // namespace
