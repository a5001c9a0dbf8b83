// Refresh ahead on the steppable clock, through Lookup, LookupAll and
// LookupAsync hits alike: a hit near the end of an answer's age is answered
// from the record at once and refreshes the name once in the background;
// the refresh replaces the record; before the window, without the setting,
// or for a name nobody asks for, nothing is refreshed; a failed refresh
// keeps the record and is not retried ahead for the retry pause; the
// refresh takes a slot under the resolution limit; Uninit waits for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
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

const uint32 kOld = Ipv4(192, 0, 2, 1);
const uint32 kNew = Ipv4(192, 0, 2, 2);

enum class Via { kLookup, kLookupAll, kLookupAsync };

std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::kLookup      ? "Lookup"
         : info.param == Via::kLookupAll ? "LookupAll"
                                         : "LookupAsync";
}

struct Outcome {
  int32_t result = -1;
  uint32 address = kUntouched;
  bool atOnce = true;  // LookupAsync: completed inline
};

class RefreshAheadTest : public ScriptedResolverTest, public ::testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    ScriptedResolverTest::SetUp();
    ScriptedResolver::SetAnswer(kName, {0, kOld});
    fWatchdog.Arm("a refresh-ahead test");  // see AsyncLookupTest
  }
  void TearDown() override {
    fWatchdog.Disarm();
    ScriptedResolverTest::TearDown();
  }
  Watchdog fWatchdog{std::chrono::seconds(60)};

  // A cached lookup of `name` through the interface under test (LookupAll
  // and LookupAsync for AF_INET, whose records are one kind).
  static Outcome Look(DNSResolver& r, const char* name) {
    Outcome out;
    switch (GetParam()) {
      case Via::kLookup: {
        sockaddr_in a{};
        a.sin_addr.s_addr = kUntouched;
        out.result = r.Lookup(name, &a, true);
        out.address = a.sin_addr.s_addr;
        break;
      }
      case Via::kLookupAll: {
        sockaddr_storage s[4];
        int32_t count = 0;
        out.result = r.LookupAll(name, AF_INET, s, 4, &count, true);
        if (out.result == 0) out.address = reinterpret_cast<sockaddr_in*>(&s[0])->sin_addr.s_addr;
        break;
      }
      case Via::kLookupAsync: {
        auto done = std::make_unique<Completion>();
        out.result = StartAsync(r, name, AF_INET, true, done.get());
        if (out.result != 0) break;
        if (!done->Wait()) {
          ADD_FAILURE() << "HANG: done never ran for " << name;
          done.release();  // still in the resolver's hands
          break;
        }
        out.atOnce = done->Inline();
        out.result = done->Result();
        const std::vector<sockaddr_storage> got = done->Addresses();
        if (!got.empty())
          out.address = reinterpret_cast<const sockaddr_in*>(&got[0])->sin_addr.s_addr;
        break;
      }
    }
    return out;
  }

  // Resolutions of `name` of the kind under test.
  static int Resolutions(const std::string& name) {
    return GetParam() == Via::kLookup ? ScriptedResolver::Calls(name)
                                      : ScriptedResolver::AddressCalls(name, AF_INET);
  }

  // A hit answered from the record at once with `address`.
  static void ExpectHit(DNSResolver& r, const char* name, uint32 address) {
    const Outcome out = Look(r, name);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.address, address);
    EXPECT_TRUE(out.atOnce);
  }

  // Waits until no resolution is in flight.
  static void Settle(const DNSResolver& r) {
    ASSERT_TRUE(WaitUntil("the background refresh to end",
                          [&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; }));
    ExpectConsistent(r);
  }

  static constexpr const char* kName = "ahead.example";
};

// maxAge 60, refreshAhead 10: hits up to age 49 refresh nothing; hits from
// age 51 answer the old address at once and start exactly one refresh
// however many come while it runs; its answer replaces the record, whose age
// then starts again.
TEST_P(RefreshAheadTest, HitInTheWindowAnswersAtOnceAndRefreshesOnce) {
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 10, 0});
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(Look(r, kName).result, 0);
  ScriptedResolver::SetAnswer(kName, {0, kNew});
  ScriptedResolver::AdvanceTime(49);
  ExpectHit(r, kName, kOld);
  EXPECT_EQ(r.Statistics().refreshesAhead, 0u);

  ScriptedResolver::AdvanceTime(2);
  ScriptedResolver::Hold(kName);
  constexpr int kHits = 10;
  for (int i = 0; i < kHits; ++i) ExpectHit(r, kName, kOld);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(kName, 1)) << "no refresh started";
  EXPECT_EQ(Resolutions(kName), 2);
  DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.refreshesAhead, 1u);
  EXPECT_EQ(stats.leads, 2u);
  ScriptedResolver::Release(kName);
  Settle(r);

  ExpectHit(r, kName, kNew);
  EXPECT_EQ(Resolutions(kName), 2);
  EXPECT_EQ(r.Statistics().refreshesAhead, 1u);
  // Aged from the refresh: 49 s on nothing happens, 51 s on it refreshes.
  ScriptedResolver::AdvanceTime(49);
  ExpectHit(r, kName, kNew);
  EXPECT_EQ(Resolutions(kName), 2);
  ScriptedResolver::AdvanceTime(2);
  ExpectHit(r, kName, kNew);
  ASSERT_TRUE(WaitUntil("the second refresh", [&] { return Resolutions(kName) >= 3; }));
  EXPECT_EQ(Resolutions(kName), 3);
  Settle(r);
  EXPECT_EQ(r.Statistics().refreshesAhead, 2u);
}

// Without refreshAhead, without maxAge, or before the window, hits start no
// resolution; Uninit waits for any background work, so nothing can come
// late.
TEST_P(RefreshAheadTest, NothingIsRefreshedOutsideTheWindow) {
  struct Case {
    const char* label;
    DNSResolverExpiry policy;
    int64_t age;
  } cases[] = {
      {"refreshAhead 0", {60, 0, 0, 0, 0, 0}, 55},
      {"maxAge 0", {0, 0, 0, 0, 10, 0}, 1'000'000},
      {"before the window", {60, 0, 0, 0, 10, 0}, 49},
      {"a cached failure", {60, 60, 0, 0, 10, 0}, 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver::Reset();
    ScriptedResolver::SetAnswer(kName, {0, kOld});
    ScriptedResolver::SetAnswer("missing.example", {HOST_NOT_FOUND});
    DNSResolver r(10);
    r.Expiry(c.policy);
    ASSERT_TRUE(r.Init());
    const char* name = c.policy.failureMaxAge > 0 ? "missing.example" : kName;
    Look(r, name);
    ScriptedResolver::AdvanceTime(c.age);
    for (int i = 0; i < 3; ++i) Look(r, name);
    EXPECT_EQ(r.Statistics().refreshesAhead, 0u);
    r.Uninit();
    EXPECT_EQ(Resolutions(name), 1);
  }
}

// Only a hit refreshes ahead: of two names in their window, only the one
// asked for is resolved again, and the other stays untouched until it is
// asked for past its age.
TEST_P(RefreshAheadTest, NameNobodyAsksForIsNeverRefreshed) {
  const char* asked = "asked.example";
  const char* idle = "idle.example";
  ScriptedResolver::SetAnswer(asked, {0, kOld});
  ScriptedResolver::SetAnswer(idle, {0, kOld});
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 10, 0});
  ASSERT_TRUE(r.Init());
  Look(r, asked);
  Look(r, idle);
  ScriptedResolver::AdvanceTime(55);
  ExpectHit(r, asked, kOld);
  ASSERT_TRUE(
      WaitUntil("the refresh of the name asked for", [&] { return Resolutions(asked) >= 2; }));
  EXPECT_EQ(Resolutions(asked), 2);
  Settle(r);
  ScriptedResolver::AdvanceTime(1000);
  Look(r, "other.example");  // a miss elsewhere, for any sweep to run
  Settle(r);
  EXPECT_EQ(Resolutions(idle), 1);
  EXPECT_EQ(r.Statistics().refreshesAhead, 1u);
}

// A refresh ahead that fails transiently leaves the record: hits keep the
// old answer, and no refresh ahead is tried again until the retry pause has
// passed since the failed one.
TEST_P(RefreshAheadTest, FailedRefreshKeepsTheRecordAndPausesRetries) {
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{200, 0, 0, 0, 150, 0});
  ASSERT_TRUE(r.Init());
  Look(r, kName);
  ScriptedResolver::SetAnswer(kName, {TRY_AGAIN});
  ScriptedResolver::AdvanceTime(60);
  ExpectHit(r, kName, kOld);
  ASSERT_TRUE(WaitUntil("the refresh ahead", [&] { return Resolutions(kName) >= 2; }));
  EXPECT_EQ(Resolutions(kName), 2);
  Settle(r);
  for (int64_t step : {1, 28}) {  // 29 s after the failure
    ScriptedResolver::AdvanceTime(step);
    ExpectHit(r, kName, kOld);
    Settle(r);
    EXPECT_EQ(Resolutions(kName), 2) << "retried ahead within the pause";
  }
  ScriptedResolver::SetAnswer(kName, {0, kNew});
  ScriptedResolver::AdvanceTime(DNSResolver::kRetryPause - 29);
  ExpectHit(r, kName, kOld);
  ASSERT_TRUE(WaitUntil("the refresh after the pause", [&] { return Resolutions(kName) >= 3; }));
  EXPECT_EQ(Resolutions(kName), 3);
  Settle(r);
  ExpectHit(r, kName, kNew);
  EXPECT_EQ(r.Statistics().refreshesAhead, 2u);
  EXPECT_EQ(r.Statistics().cached, 1);
}

// The background refresh takes a slot like any resolution: with the only
// slot taken, the hit is still answered at once and its refresh waits,
// counted in queued, then runs once the slot frees.
TEST_P(RefreshAheadTest, RefreshWaitsForASlotButTheHitDoesNot) {
  const char* busy = "busy.example";
  ScriptedResolver::SetAnswer(busy, {0, kOld});
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 10, 0});
  ASSERT_TRUE(r.Init());
  Look(r, kName);
  r.ResolutionLimit(1);
  ScriptedResolver::Hold(busy);
  ThreadGroup group("the lookup holding the only slot");
  group.OnHang([busy] { ScriptedResolver::Release(busy); });
  group.Start([&] { EXPECT_EQ(Look(r, busy).result, 0); });
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(busy, 1));
  ScriptedResolver::SetAnswer(kName, {0, kNew});
  ScriptedResolver::AdvanceTime(55);
  ExpectHit(r, kName, kOld);
  ExpectHit(r, kName, kOld);
  EXPECT_EQ(Resolutions(kName), 1);
  ScriptedResolver::Release(busy);
  group.Join();
  ASSERT_TRUE(WaitUntil("the queued refresh", [&] { return Resolutions(kName) >= 2; }));
  EXPECT_EQ(Resolutions(kName), 2);
  Settle(r);
  ExpectHit(r, kName, kNew);
  EXPECT_EQ(r.Statistics().queued, 1u);
  EXPECT_EQ(r.Statistics().refreshesAhead, 1u);
  EXPECT_LE(ScriptedResolver::PeakInFlight(), 1);
}

// Uninit lets a refresh ahead under way finish before it destroys the
// cache it publishes into.
TEST_P(RefreshAheadTest, UninitWaitsForARefreshUnderWay) {
  DNSResolver r(10);
  r.Expiry(DNSResolverExpiry{60, 0, 0, 0, 10, 0});
  ASSERT_TRUE(r.Init());
  Look(r, kName);
  ScriptedResolver::AdvanceTime(55);
  ScriptedResolver::Hold(kName);
  ExpectHit(r, kName, kOld);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked(kName, 1));
  std::atomic<bool> returned{false};
  ThreadGroup group("Uninit with a refresh under way");
  group.OnHang([] { ScriptedResolver::Release(kName); });
  group.Start([&] {
    r.Uninit();
    returned.store(true);
  });
  // A moment for Uninit to reach its wait (see AsyncLookupTest).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load()) << "returned while the refresh was held";
  ScriptedResolver::Release(kName);
  group.Join();
  EXPECT_EQ(Resolutions(kName), 2);
}

INSTANTIATE_TEST_SUITE_P(Via, RefreshAheadTest,
                         ::testing::Values(Via::kLookup, Via::kLookupAll, Via::kLookupAsync),
                         ViaName);

}  // namespace
