// The TRY_AGAIN hold-down on the steppable clock: a remembered TRY_AGAIN is
// answered from the cache for tryAgainMaxAge seconds and led again after;
// it is a cache record like the others (limit, eviction, Forget, Flush);
// with 0 nothing is remembered; a name whose old answer is still servable
// keeps the stale-answer rules instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "DNSResolver.h"
#include "LookupVia.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"

namespace {

status_t Look(DNSResolver& r, const char* name, uint32* out = nullptr) {
  sockaddr_in address{};
  address.sin_addr.s_addr = kUntouched;
  status_t result = CachedLookup(r, name, &address);
  if (out != nullptr) *out = address.sin_addr.s_addr;
  return result;
}

DNSResolverExpiry Policy(int32_t maxAge, int32_t maxStale, int32_t tryAgainMaxAge) {
  DNSResolverExpiry e{};
  e.maxAge = maxAge;
  e.maxStale = maxStale;
  e.tryAgainMaxAge = tryAgainMaxAge;
  return e;
}

class TryAgainHoldDownTest : public ScriptedViaTest {};

// A name failing with TRY_AGAIN, asked at seconds 0, S and S + 1 after the
// failure, with the server back (an answer) from second S on. With a
// hold-down of S the ask at S is answered from the cache and the one at S + 1
// resolves; without one every ask resolves.
TEST_P(TryAgainHoldDownTest, RememberedForItsAgeThenLedAgain) {
  struct Case {
    int32_t holdDown;
    int callsAfterHold;  // resolutions made by the asks at 0 and at S
    status_t atHold;     // what the ask at S returns
  } cases[] = {
      {0, 2, 0},
      {30, 1, TRY_AGAIN},
      {1, 1, TRY_AGAIN},
  };
  const uint32 kAddress = Ipv4(192, 0, 2, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE("tryAgainMaxAge " + std::to_string(c.holdDown));
    ScriptedResolver::Reset();
    const char* name = "flaky.example";
    ScriptedResolver::SetAnswer(name, {TRY_AGAIN});
    DNSResolver r(10);
    r.Expiry(Policy(0, 0, c.holdDown));
    ASSERT_TRUE(r.Init());
    uint32 address = 0;
    EXPECT_EQ(Look(r, name, &address), TRY_AGAIN);
    EXPECT_EQ(address, kUntouched);
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), c.holdDown > 0 ? 1 : 0);

    ScriptedResolver::SetAnswer(name, {0, kAddress});
    ScriptedResolver::AdvanceTime(c.holdDown);
    EXPECT_EQ(Look(r, name, &address), c.atHold);
    EXPECT_EQ(address, c.atHold == 0 ? kAddress : kUntouched);
    EXPECT_EQ(Resolutions(name), c.callsAfterHold);

    ScriptedResolver::AdvanceTime(1);
    EXPECT_EQ(Look(r, name, &address), 0);
    EXPECT_EQ(address, kAddress);
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1);  // the answer replaced it
    ExpectConsistent(r);
  }
}

// The record is an ordinary cache record: it takes a place under the limit
// and is evicted by age, and Forget and Flush drop it; in each case the next
// ask resolves again. Turning the hold-down off expires remembered ones.
TEST_P(TryAgainHoldDownTest, IsACacheRecordLikeTheOthers) {
  enum Drop { kEvicted, kForgotten, kFlushed, kPolicyOff };
  for (Drop drop : {kEvicted, kForgotten, kFlushed, kPolicyOff}) {
    SCOPED_TRACE(static_cast<int>(drop));
    ScriptedResolver::Reset();
    ScriptedResolver::SetAnswer("down.example", {TRY_AGAIN});
    ScriptedResolver::SetAnswer("other.example", {0, Ipv4(192, 0, 2, 41)});
    DNSResolver r(1);
    r.Expiry(Policy(0, 0, 600));
    ASSERT_TRUE(r.Init());
    EXPECT_EQ(Look(r, "down.example"), TRY_AGAIN);
    EXPECT_EQ(Look(r, "down.example"), TRY_AGAIN);
    EXPECT_EQ(Resolutions("down.example"), 1);
    EXPECT_EQ(r.Statistics().cached, 1);
    switch (drop) {
      case kEvicted:
        ScriptedResolver::AdvanceTime(1);
        EXPECT_EQ(Look(r, "other.example"), 0);  // the limit is 1
        break;
      case kForgotten:
        r.Forget("down.example");
        break;
      case kFlushed:
        r.Flush();
        break;
      case kPolicyOff:
        r.Expiry(Policy(0, 0, 0));
        break;
    }
    EXPECT_EQ(Look(r, "down.example"), TRY_AGAIN);
    EXPECT_EQ(Resolutions("down.example"), 2);
    ExpectConsistent(r);
  }
}

// A name with an old answer still servable (maxAge 10, maxStale 100) whose
// refresh fails with TRY_AGAIN keeps the stale-answer rules: the old answer
// is served and kept, not replaced by a remembered TRY_AGAIN, and retried
// after the pause. Past maxAge + maxStale the TRY_AGAIN is remembered.
TEST_P(TryAgainHoldDownTest, AServableOldAnswerKeepsTheStaleRules) {
  const char* name = "stale.example";
  const uint32 kOld = Ipv4(192, 0, 2, 50);
  ScriptedResolver::SetAnswer(name, {0, kOld});
  DNSResolver r(10);
  r.Expiry(Policy(10, 100, 600));
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(Look(r, name), 0);

  ScriptedResolver::SetAnswer(name, {TRY_AGAIN});
  ScriptedResolver::AdvanceTime(11);
  uint32 address = 0;
  EXPECT_EQ(Look(r, name, &address), 0);
  EXPECT_EQ(address, kOld);
  EXPECT_EQ(Resolutions(name), 2);
  EXPECT_EQ(Look(r, name, &address), 0);  // inside the retry pause
  EXPECT_EQ(Resolutions(name), 2);
  const CacheRecord* record = DNSResolverPeer::Find(r, name, CurrentKind());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Result(), 0);

  ScriptedResolver::AdvanceTime(200);  // past maxAge + maxStale
  EXPECT_EQ(Look(r, name, &address), TRY_AGAIN);
  EXPECT_EQ(address, kUntouched);
  EXPECT_EQ(Resolutions(name), 3);
  EXPECT_EQ(Look(r, name), TRY_AGAIN);  // now remembered
  EXPECT_EQ(Resolutions(name), 3);
  ExpectConsistent(r);
}

DNSR_INSTANTIATE_VIA(TryAgainHoldDownTest);

}  // namespace
