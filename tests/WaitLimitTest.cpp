// Bounded joins: the wait limit's setting, joiners that give up against
// scripted resolution times, joiners that leave at each point of the lead's
// hand-off, and a random mix of both. After every run the in-progress record
// must be gone, every semaphore deleted (none left blocked or leaked), and
// the cache hold the lead's one record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "LookupVia.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "ThreadGroup.h"

namespace {

struct Outcome {
  status_t result = -1;
  uint32 address = kUntouched;
};

Outcome Look(DNSResolver& r, const std::string& name) {
  sockaddr_in address{};
  address.sin_addr.s_addr = kUntouched;
  Outcome out;
  out.result = CachedLookup(r, name.c_str(), &address);
  out.address = address.sin_addr.s_addr;
  return out;
}

class WaitLimitTest : public ScriptedViaTest {
 protected:
  void SetUp() override {
    ScriptedViaTest::SetUp();
    fSems = count_sems();
  }

  // Nothing of the hand-off is left behind, and the name has one record.
  void ExpectSettled(const DNSResolver& r, int32 cached) {
    ExpectConsistent(r);
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), cached);
    EXPECT_EQ(count_sems(), fSems) << "a record's semaphores outlived it";
  }

  int32 fSems = 0;
};

TEST_P(WaitLimitTest, SettingIsClampedAndOutlivesUninit) {
  DNSResolver r(10);
  EXPECT_EQ(r.WaitLimit(), 0);
  r.WaitLimit(-5);
  EXPECT_EQ(r.WaitLimit(), 0);
  r.WaitLimit(250);
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.WaitLimit(), 250);
  r.Uninit();
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.WaitLimit(), 250);
  EXPECT_STREQ(DNSResolverStatusName(DNSResolver::kTimedOut), "B_TIMED_OUT");
}

// Four joiners counted in while the lead is held, then the lead's answer
// takes `delayMs` more. Joiners whose limit is well short of that give up
// with kTimedOut and the address untouched; with a limit well above it, or
// none, they get the answer; near the limit either is right. The lead always
// answers, publishes and cleans up, however many left.
TEST_P(WaitLimitTest, JoinersGiveUpPastTheLimitAndTheLeadCarriesOn) {
  enum Expect { kAnswer, kTimeout, kEither };
  struct Case {
    int32 limitMs;
    int delayMs;
    Expect expect;
  } cases[] = {
      {0, 300, kAnswer},   {5000, 20, kAnswer}, {500, 20, kAnswer},
      {20, 600, kTimeout}, {1, 600, kTimeout},  {100, 100, kEither},
      {100, 90, kEither},  {-7, 200, kAnswer},  // negative: no limit
  };
  constexpr int kJoiners = 4;
  const uint32 kAddress = Ipv4(203, 0, 113, 5);
  int round = 0;
  for (const Case& c : cases) {
    const std::string name = "limit-" + std::to_string(round++) + ".example";
    SCOPED_TRACE(name + " limit " + std::to_string(c.limitMs) + " ms, delay " +
                 std::to_string(c.delayMs) + " ms");
    ScriptedResolver::SetAnswer(name, {0, kAddress, c.delayMs});
    DNSResolver r(10);
    r.WaitLimit(c.limitMs);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(name);
    Outcome lead;
    std::vector<Outcome> joiners(kJoiners);
    ThreadGroup group("joiners with a wait limit");
    group.OnHang([&] { ScriptedResolver::Release(name); });
    group.Start([&] { lead = Look(r, name); });
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
    group.Start(kJoiners, [&](int i) { joiners[i] = Look(r, name); });
    ASSERT_TRUE(
        WaitUntil("the joiners to count in", [&] { return r.Statistics().joins == kJoiners; }));
    ScriptedResolver::Release(name);
    group.Join();

    EXPECT_EQ(lead.result, 0);
    EXPECT_EQ(lead.address, kAddress);
    uint64 timedOut = 0;
    for (const Outcome& j : joiners) {
      if (j.result == DNSResolver::kTimedOut) {
        ++timedOut;
        EXPECT_EQ(j.address, kUntouched);
        EXPECT_NE(c.expect, kAnswer);
      } else {
        EXPECT_EQ(j.result, 0);
        EXPECT_EQ(j.address, kAddress);
        EXPECT_NE(c.expect, kTimeout);
      }
    }
    EXPECT_EQ(r.Statistics().timeouts, timedOut);
    EXPECT_EQ(Resolutions(name), 1);
    ExpectSettled(r, 1);
    // The outcome the leavers missed is cached for them.
    Outcome later = Look(r, name);
    EXPECT_EQ(later.result, 0);
    EXPECT_EQ(later.address, kAddress);
    EXPECT_EQ(Resolutions(name), 1);
  }
}

// A joiner whose limit runs out just as the lead hands off: it is parked
// between its expired wait and its look at the record until the lead has
// marked the record done, so a unit is released (or about to be) for it. It
// must take that unit and the answer, not leave: leaving would strand the
// unit and the lead's count of readers, and the record would never be
// destroyed. Two orders: the lead releases before the joiner goes on, or
// the lead is held after marking the record done until the joiner is back
// waiting for its unit.
TEST_P(WaitLimitTest, JoinerWhoseLimitEndsDuringTheHandOffTakesTheAnswer) {
  const uint32 kAddress = Ipv4(198, 51, 100, 77);
  for (bool leadWaitsForJoiner : {false, true}) {
    const std::string name = leadWaitsForJoiner ? "late-held.example" : "late.example";
    SCOPED_TRACE(name);
    ScriptedResolver::SetAnswer(name, {0, kAddress});
    DNSResolver r(10);
    r.WaitLimit(5);
    ASSERT_TRUE(r.Init());
    std::atomic<bool> expired{false}, handedOff{false}, joinerOn{false};
    ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
      if (point == kHookWaitExpired) {
        expired.store(true);
        while (!handedOff.load()) std::this_thread::yield();
        joinerOn.store(true);
      } else if (point == kHookHandOff) {
        handedOff.store(true);
        if (leadWaitsForJoiner) {
          while (!joinerOn.load()) std::this_thread::yield();
          // Let the joiner reach its wait for the unit first.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    ScriptedResolver::Hold(name);
    Outcome lead, joiner;
    ThreadGroup group("a joiner whose limit ends during the hand-off");
    group.OnHang([&] {
      handedOff.store(true);
      joinerOn.store(true);
      ScriptedResolver::Release(name);
    });
    group.Start([&] { lead = Look(r, name); });
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
    group.Start([&] { joiner = Look(r, name); });
    ASSERT_TRUE(WaitUntil("the joiner's limit to run out", [&] { return expired.load(); }));
    ScriptedResolver::Release(name);
    group.Join();
    ScriptedResolver::SetHook(nullptr);

    EXPECT_EQ(lead.result, 0);
    EXPECT_EQ(joiner.result, 0);
    EXPECT_EQ(joiner.address, kAddress);
    EXPECT_EQ(r.Statistics().timeouts, 0u);
    ExpectSettled(r, 1);
  }
}

// Joiners leave at random moments: each round a lead takes a random time,
// a crowd joins over a spread of start times and the limit changes under
// them. Every joiner gets the answer or kTimedOut (then untouched), the
// count of timeouts matches, and nothing is left over. Run under
// ThreadSanitizer this also checks that every reader of the outcome is
// ordered after the lead's write and the destruction after every read.
TEST_P(WaitLimitTest, JoinersLeavingAtRandomPointsLeaveNothingBehind) {
  constexpr int kRounds = 40;
  constexpr int kJoiners = 12;
  std::mt19937 rng(20261222);
  DNSResolver r(kRounds);
  ASSERT_TRUE(r.Init());
  uint64 timedOutSoFar = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "random-" + std::to_string(round) + ".example";
    const uint32 address = Ipv4(10, 20, 0, round);
    const int delayMs = static_cast<int>(rng() % 6);
    ScriptedResolver::SetAnswer(name, {0, address, delayMs});
    std::vector<int> startUs(kJoiners), limits(4);
    for (int& s : startUs) s = static_cast<int>(rng() % 6000);
    for (int& l : limits) l = static_cast<int>(rng() % 6);  // 0: no limit
    std::vector<Outcome> out(kJoiners + 1);
    ThreadGroup group("joiners leaving at random points");
    group.Start([&] {
      for (int l : limits) {
        r.WaitLimit(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    group.Start(kJoiners + 1, [&](int i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(startUs[i - 1]));
      out[i] = Look(r, name);
    });
    group.Join();
    uint64 timedOut = 0;
    for (const Outcome& o : out) {
      if (o.result == DNSResolver::kTimedOut) {
        ++timedOut;
        EXPECT_EQ(o.address, kUntouched);
      } else {
        EXPECT_EQ(o.result, 0) << name;
        EXPECT_EQ(o.address, address) << name;
      }
    }
    timedOutSoFar += timedOut;
    EXPECT_EQ(r.Statistics().timeouts, timedOutSoFar) << name;
    EXPECT_EQ(Resolutions(name), 1) << name;
    ExpectSettled(r, round + 1);
  }
}

DNSR_INSTANTIATE_VIA(WaitLimitTest);

}  // namespace
