// The fixture of the tests that drive a resolver through the scripted system
// resolver and clock: every test starts and ends with them reset (no scripts,
// holds, hook or parked clock left from another test), and can check a
// resolver's invariants once no lookup is in flight. Also the answers by
// number that the many-name tests script. Link with the seam build.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVERTEST_H_
#define DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVERTEST_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolver.h"
#include "SentinelAddress.h"

class ScriptedResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ScriptedResolver::Reset(); }
  void TearDown() override { ScriptedResolver::Reset(); }

  // The name table and age heap agree, and no resolution is in flight.
  static void ExpectConsistent(const DNSResolver& r) {
    std::string why;
    EXPECT_TRUE(DNSResolverPeer::Consistent(r, &why)) << why;
    EXPECT_EQ(DNSResolverPeer::InProgressCount(r), 0);
  }
};

// 10.<net>.<n / 256>.<n % 256>: the address of the name numbered n.
inline uint32 NumberedAddress(int net, int n) { return Ipv4(10, net, n / 256, n % 256); }

// The number after a name's last '-' ("miss-42" is 42).
inline int NameNumber(const std::string& name) {
  return std::atoi(name.c_str() + name.find_last_of('-') + 1);
}

// Scripts every name not scripted otherwise to succeed with
// NumberedAddress(net, NameNumber(name)).
inline void AnswerByNameNumber(int net) {
  ScriptedResolver::SetAnswerFunction([net](const std::string& name) {
    ScriptedAnswer answer;
    answer.address = NumberedAddress(net, NameNumber(name));
    return answer;
  });
}

#endif  // DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVERTEST_H_
