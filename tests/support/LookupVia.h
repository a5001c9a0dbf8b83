// Runs one cache test through Lookup or through LookupAll. A LookupAll record
// for AF_INET is cached, coalesced, refreshed and dropped exactly like
// Lookup's, so the same expectations hold for both; a test derives its
// fixture from ScriptedViaTest, whose SetUp selects the interface, and asks
// through CachedLookup and Resolutions, which follow it.
#ifndef DNSRESOLVER_TESTS_SUPPORT_LOOKUPVIA_H_
#define DNSRESOLVER_TESTS_SUPPORT_LOOKUPVIA_H_

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <string>

#include "DNSResolver.h"
#include "NameHash.h"
#include "ScriptedResolver.h"
#include "ScriptedResolverTest.h"
#include "SentinelAddress.h"

// The engine's record kinds, for the tests that name them.
using namespace dnsresolver;

enum class Via { kLookup, kLookupAll };

inline std::atomic<Via> gVia{Via::kLookup};

// Set before the test starts its threads.
inline void UseVia(Via via) { gVia.store(via); }
inline Via CurrentVia() { return gVia.load(); }

// The cache record kind the current interface fills.
inline uint32 CurrentKind() { return CurrentVia() == Via::kLookup ? kKindFirstV4 : kKindAllV4; }

// A cached lookup of `name` through the current interface: Lookup, or
// LookupAll for AF_INET with room for one address, whose first address is
// then stored in address->sin_addr. Only sin_addr is written, and only on
// success. For LookupAll it also checks that a failure writes nothing and a
// success writes an IPv4 address and a count of at least 1.
inline status_t CachedLookup(DNSResolver& r, const char* name, sockaddr_in* address) {
  if (CurrentVia() == Via::kLookup) return r.Lookup(name, address, true);
  sockaddr_storage out;
  memset(&out, 0xab, sizeof out);
  int32_t count = -7;
  const status_t result = r.LookupAll(name, AF_INET, &out, 1, &count, true);
  if (result == 0) {
    EXPECT_GE(count, 1) << name;
    EXPECT_EQ(out.ss_family, AF_INET) << name;
    address->sin_addr = reinterpret_cast<const sockaddr_in*>(&out)->sin_addr;
  } else {
    EXPECT_EQ(count, -7) << name << ": a failure wrote the count";
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out)[0], 0xab) << name;
  }
  return result;
}

// CachedLookup into a Sentinel() address: expects the fields no lookup writes
// to keep their sentinel values, and stores sin_addr in *out when out is given
// (kUntouched where the lookup wrote nothing).
inline status_t LookKept(DNSResolver& r, const char* name, uint32* out = nullptr) {
  sockaddr_in address = Sentinel();
  const status_t result = CachedLookup(r, name, &address);
  EXPECT_TRUE(SentinelKept(address)) << name;
  if (out != nullptr) *out = address.sin_addr.s_addr;
  return result;
}

// System resolutions of `name` made through the current interface.
inline int Resolutions(const std::string& name) {
  return CurrentVia() == Via::kLookup ? ScriptedResolver::Calls(name)
                                      : ScriptedResolver::AddressCalls(name, AF_INET);
}
inline int TotalResolutions() {
  return CurrentVia() == Via::kLookup ? ScriptedResolver::TotalCalls()
                                      : ScriptedResolver::TotalAddressCalls();
}

inline std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::kLookup ? "Lookup" : "LookupAll";
}

// The scripted-resolver fixture for a test run through both interfaces
// (DNSR_INSTANTIATE_VIA): SetUp resets the scripts, then selects GetParam().
class ScriptedViaTest : public ScriptedResolverTest, public ::testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    ScriptedResolverTest::SetUp();
    UseVia(GetParam());
  }
};

#define DNSR_INSTANTIATE_VIA(Suite) \
  INSTANTIATE_TEST_SUITE_P(Via, Suite, ::testing::Values(Via::kLookup, Via::kLookupAll), ViaName)

#endif  // DNSRESOLVER_TESTS_SUPPORT_LOOKUPVIA_H_
