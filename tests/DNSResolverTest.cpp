// The resolver object: lifecycle, the cache limit and the direct branch,
// driven through the scripted system resolver.
#include "DNSResolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"

namespace {

class DNSResolverTest : public ScriptedResolverTest {};

TEST_F(DNSResolverTest, ConstructorClampsTheLimitToOne) {
  struct Case {
    int32 given, expected;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}};
  for (const Case& c : cases) {
    DNSResolver resolver(c.given);
    EXPECT_EQ(resolver.CacheSize(), c.expected) << "given " << c.given;
    EXPECT_FALSE(resolver.InitOK());
  }
}

TEST_F(DNSResolverTest, InitIsIdempotentAndUninitRepeatable) {
  DNSResolver resolver(10);
  resolver.Uninit();  // not initialised: no effect
  EXPECT_FALSE(resolver.InitOK());
  ASSERT_TRUE(resolver.Init());
  ASSERT_TRUE(resolver.Init());  // already initialised: creates nothing
  EXPECT_TRUE(resolver.InitOK());
  resolver.Uninit();
  EXPECT_FALSE(resolver.InitOK());
  resolver.Uninit();
  ASSERT_TRUE(resolver.Init());
  EXPECT_EQ(resolver.CacheSize(), 10);
  EXPECT_EQ(DNSResolverPeer::CachedCount(resolver), 0);
}

TEST_F(DNSResolverTest, CopyIsAFreshUninitialisedResolver) {
  ScriptedResolver::SetAnswer("copy.example", {0, Ipv4(10, 0, 0, 1)});
  DNSResolver source(5);
  ASSERT_TRUE(source.Init());
  sockaddr_in address = Sentinel();
  ASSERT_EQ(source.Lookup("copy.example", &address, true), 0);

  DNSResolver copy(source);
  EXPECT_FALSE(copy.InitOK());
  EXPECT_EQ(copy.CacheSize(), 5);
  ASSERT_TRUE(copy.Init());
  EXPECT_EQ(DNSResolverPeer::CachedCount(copy), 0);

  DNSResolver other(3);
  other = source;  // no effect
  EXPECT_FALSE(other.InitOK());
  EXPECT_EQ(other.CacheSize(), 3);
}

TEST_F(DNSResolverTest, CacheSizeOnUninitialisedResolverOnlyStoresTheLimit) {
  DNSResolver resolver(4);
  resolver.CacheSize(0);
  EXPECT_EQ(resolver.CacheSize(), 1);
  resolver.CacheSize(9);
  EXPECT_EQ(resolver.CacheSize(), 9);
}

TEST_F(DNSResolverTest, StatisticsAreZeroWhenNotInitialised) {
  DNSResolver resolver(4);
  DNSResolverStatistics stats = resolver.Statistics();
  EXPECT_EQ(stats.hits + stats.leads + stats.joins + stats.evictions, 0u);
  EXPECT_EQ(stats.cached, 0);
}

// Every outcome of the direct branch, initialised or not. The cached branch
// of a resolver that was never initialised behaves the same way.
// The policy is a setting like the cache limit: stored whether or not the
// resolver is initialised, negatives as 0, and not reset by Uninit()/Init().
TEST_F(DNSResolverTest, ExpiryIsStoredClampedAndKeptAcrossInit) {
  DNSResolver resolver(10);
  DNSResolverExpiry none = resolver.Expiry();
  EXPECT_EQ(none.maxAge, 0);
  EXPECT_EQ(none.failureMaxAge, 0);
  EXPECT_EQ(none.maxStale, 0);
  EXPECT_EQ(none.tryAgainMaxAge, 0);

  resolver.Expiry(DNSResolverExpiry{300, -1, INT32_MAX, INT32_MIN, 0, 0});
  ASSERT_TRUE(resolver.Init());
  resolver.Uninit();
  ASSERT_TRUE(resolver.Init());
  DNSResolverExpiry kept = resolver.Expiry();
  EXPECT_EQ(kept.maxAge, 300);
  EXPECT_EQ(kept.failureMaxAge, 0);
  EXPECT_EQ(kept.maxStale, INT32_MAX);
  EXPECT_EQ(kept.tryAgainMaxAge, 0);

  resolver.Expiry(DNSResolverExpiry{1, 2, 3, 4, 0, 0});  // after Init(), too
  DNSResolverExpiry changed = resolver.Expiry();
  EXPECT_EQ(changed.maxAge, 1);
  EXPECT_EQ(changed.failureMaxAge, 2);
  EXPECT_EQ(changed.maxStale, 3);
  EXPECT_EQ(changed.tryAgainMaxAge, 4);
}

// The DNS servers are a source only in a build with c-ares; without it the
// choice is refused before and after Init and the system resolver stays.
// (Choosing them here only records the choice: no channel starts before
// Init, and none is started by this test.)
TEST_F(DNSResolverTest, SourceAcceptsTheTwoSourcesAndTheDnsServersOnlyWithCares) {
#ifdef DNSRESOLVER_HAVE_CARES
  constexpr int32_t kDnsServersChoice = 0;
#else
  constexpr int32_t kDnsServersChoice = DNSResolver::kBadValue;
#endif
  DNSResolver resolver(10);
  EXPECT_EQ(resolver.Source(), DNSResolver::kSystemResolver);
  for (int32_t unknown : {-1, 2, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(resolver.Source(unknown), DNSResolver::kBadValue) << unknown;
    EXPECT_EQ(resolver.Source(), DNSResolver::kSystemResolver) << unknown;
  }
  EXPECT_EQ(resolver.Source(DNSResolver::kDNSServers), kDnsServersChoice);
  const int32_t chosen =
      kDnsServersChoice == 0 ? DNSResolver::kDNSServers : DNSResolver::kSystemResolver;
  EXPECT_EQ(resolver.Source(), chosen);
  EXPECT_EQ(resolver.Source(DNSResolver::kSystemResolver), 0);
  EXPECT_EQ(resolver.Source(), DNSResolver::kSystemResolver);
#ifndef DNSRESOLVER_HAVE_CARES
  ASSERT_TRUE(resolver.Init());
  EXPECT_EQ(resolver.Source(DNSResolver::kDNSServers), DNSResolver::kBadValue);
  EXPECT_EQ(resolver.Source(), DNSResolver::kSystemResolver);
  sockaddr_in address{};
  ScriptedResolver::SetAnswer("after.example", ScriptedAnswer{0, Ipv4(10, 0, 0, 7)});
  EXPECT_EQ(resolver.Lookup("after.example", &address, true), 0);
  EXPECT_EQ(ScriptedResolver::Calls("after.example"), 1);
#endif
}

TEST_F(DNSResolverTest, DirectBranchOutcomes) {
  struct Case {
    const char* label;
    ScriptedAnswer answer;
    status_t expected;
  };
  ScriptedAnswer zeroErrno;
  zeroErrno.nullEntry = true;  // null entry with h_errno 0
  ScriptedAnswer empty;
  empty.emptyList = true;
  ScriptedAnswer big;
  big.address = Ipv4(192, 0, 2, 7);
  big.aliases = 500;
  const Case cases[] = {
      {"success", {0, Ipv4(192, 0, 2, 1)}, 0},
      {"success with address 0", {0, 0}, 0},
      {"large entry", big, 0},
      {"HOST_NOT_FOUND", {HOST_NOT_FOUND}, HOST_NOT_FOUND},
      {"TRY_AGAIN", {TRY_AGAIN}, TRY_AGAIN},
      {"NO_RECOVERY", {NO_RECOVERY}, NO_RECOVERY},
      {"NO_DATA", {NO_DATA}, NO_DATA},
      {"NETDB_INTERNAL reads as TRY_AGAIN", {NETDB_INTERNAL}, TRY_AGAIN},
      {"h_errno 0 reads as TRY_AGAIN", zeroErrno, TRY_AGAIN},
      {"empty address list reads as NO_DATA", empty, NO_DATA},
  };
  for (int mode = 0; mode < 3; ++mode) {
    DNSResolver resolver(10);
    if (mode == 1) {
      ASSERT_TRUE(resolver.Init());
    }
    for (const Case& c : cases) {
      ScriptedResolver::SetAnswer(c.label, c.answer);
      sockaddr_in address = Sentinel();
      // mode 0: direct, never initialised; 1: direct, initialised;
      // 2: cached branch of a resolver that was never initialised.
      status_t result = resolver.Lookup(c.label, &address, mode == 2);
      SCOPED_TRACE(std::string(c.label) + ", mode " + std::to_string(mode));
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(address.sin_addr.s_addr, c.expected == 0 ? c.answer.address : kUntouched);
      EXPECT_EQ(address.sin_family, AF_INET6);
      EXPECT_EQ(address.sin_port, htons(4242));
    }
    if (mode == 1) {
      EXPECT_EQ(DNSResolverPeer::CachedCount(resolver), 0);
    }
  }
}

TEST_F(DNSResolverTest, DirectBranchResolvesOnEveryCall) {
  ScriptedResolver::SetAnswer("direct.example", {0, Ipv4(10, 1, 2, 3)});
  DNSResolver resolver(10);
  ASSERT_TRUE(resolver.Init());
  sockaddr_in address = Sentinel();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(resolver.Lookup("direct.example", &address, false), 0);
  EXPECT_EQ(ScriptedResolver::Calls("direct.example"), 3);
}

// Both direct forms, and the cached forms of a resolver that is not
// initialised, answer an overlong name without asking the system.
TEST_F(DNSResolverTest, DirectBranchAnswersOverlongNamesWithoutAResolution) {
  ScriptedResolver::SetDefault({0, Ipv4(10, 1, 2, 4)});
  const std::string overlong(static_cast<size_t>(DNSResolver::kMaxNameLength) + 1, 'b');
  for (bool init : {false, true}) {
    DNSResolver resolver(10);
    if (init) {
      ASSERT_TRUE(resolver.Init());
    }
    for (bool useCache : {false, true}) {
      if (init && useCache) continue;  // the cached path: LookupUseCacheTest
      SCOPED_TRACE(std::string(init ? "initialised" : "not initialised") +
                   (useCache ? ", cached form" : ", direct form"));
      sockaddr_in address = Sentinel();
      EXPECT_EQ(resolver.Lookup(overlong.c_str(), &address, useCache), HOST_NOT_FOUND);
      EXPECT_EQ(address.sin_addr.s_addr, kUntouched);
      sockaddr_storage all[2];
      std::memset(all, 0xab, sizeof all);
      int32_t count = -7;
      EXPECT_EQ(resolver.LookupAll(overlong.c_str(), AF_UNSPEC, all, 2, &count, useCache),
                HOST_NOT_FOUND);
      EXPECT_EQ(count, -7);
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(all)[0], 0xab);
    }
  }
  EXPECT_EQ(ScriptedResolver::TotalCalls(), 0);
  EXPECT_EQ(ScriptedResolver::TotalAddressCalls(), 0);
}

// A null name is no name to forget, whether or not the resolver is
// initialised, and what is cached stays.
TEST_F(DNSResolverTest, ForgetOfNullIsANoOp) {
  ScriptedResolver::SetAnswer("kept.example", {0, Ipv4(10, 1, 2, 5)});
  DNSResolver resolver(10);
  resolver.Forget(nullptr);
  ASSERT_TRUE(resolver.Init());
  sockaddr_in address = Sentinel();
  ASSERT_EQ(resolver.Lookup("kept.example", &address, true), 0);
  resolver.Forget(nullptr);
  EXPECT_EQ(DNSResolverPeer::CachedCount(resolver), 1);
  ASSERT_EQ(resolver.Lookup("kept.example", &address, true), 0);
  EXPECT_EQ(ScriptedResolver::Calls("kept.example"), 1);
}

TEST(DNSResolverStatusNameTest, NamesEveryCodeAndOnlyThose) {
  struct Case {
    int32_t status;
    const char* name;
  } cases[] = {
      {0, "OK"},
      {HOST_NOT_FOUND, "HOST_NOT_FOUND"},
      {TRY_AGAIN, "TRY_AGAIN"},
      {NO_RECOVERY, "NO_RECOVERY"},
      {NO_DATA, "NO_DATA"},
      {B_NO_MEMORY, "B_NO_MEMORY"},
      {B_NO_MORE_SEMS, "B_NO_MORE_SEMS"},
      {static_cast<int32_t>(0x80000009u), "B_TIMED_OUT"},
      {static_cast<int32_t>(0x80000005u), "B_BAD_VALUE"},
      // Neighbours of the known codes, and codes the library never returns.
      {-1, "UNKNOWN"},
      {5, "UNKNOWN"},
      {B_BAD_SEM_ID, "UNKNOWN"},
      {static_cast<int32_t>(0x80000001u), "UNKNOWN"},
      {INT32_MAX, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    const char* name = DNSResolverStatusName(c.status);
    ASSERT_NE(name, nullptr) << c.status;
    EXPECT_STREQ(name, c.name) << c.status;
  }
  // The public spellings carry the library's values.
  EXPECT_STREQ(DNSResolverStatusName(DNSResolver::kNoMemory), "B_NO_MEMORY");
  EXPECT_STREQ(DNSResolverStatusName(DNSResolver::kNoMoreSems), "B_NO_MORE_SEMS");
  EXPECT_STREQ(DNSResolverStatusName(DNSResolver::kTimedOut), "B_TIMED_OUT");
  EXPECT_STREQ(DNSResolverStatusName(DNSResolver::kBadValue), "B_BAD_VALUE");
}

}  // namespace
