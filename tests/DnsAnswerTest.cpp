// How the DNS channel reads what c-ares gives: every status of a finished
// query as the library's code, and an answer's addresses and TTL (family
// filter, repeats, the smallest TTL over addresses and CNAMEs, a list
// longer than the buffer). No name is resolved here.
#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "DnsChannel.h"
#include "SupportDefs.h"

namespace {

using dnsresolver::ConvertAnswer;
using dnsresolver::MapAresStatus;

// One c-ares status and the code expected for it, which is 0, a netdb.h error value or the
// library's own B_NO_MEMORY.
struct StatusCase {
  int status;
  int32 expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row shows the c-ares
// error text instead of the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << ares_strerror(c.status); }

class AresStatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(AresStatusMapping, MapsAsTheSystemPathDoes) {
  EXPECT_EQ(MapAresStatus(GetParam().status), GetParam().expected);
}

// Each row becomes a test of its own. The last one, 9999, is not a c-ares status and pins down the
// fallback: an unknown status reads as TRY_AGAIN, a temporary failure.
INSTANTIATE_TEST_SUITE_P(
    Table, AresStatusMapping,
    ::testing::Values(
        StatusCase{ARES_SUCCESS, 0},
        // not found
        StatusCase{ARES_ENOTFOUND, HOST_NOT_FOUND}, StatusCase{ARES_ENONAME, HOST_NOT_FOUND},
        // no address of the family
        StatusCase{ARES_ENODATA, NO_DATA},
        // timeout, refused connection, server failure
        StatusCase{ARES_ETIMEOUT, TRY_AGAIN}, StatusCase{ARES_ECONNREFUSED, TRY_AGAIN},
        StatusCase{ARES_ESERVFAIL, TRY_AGAIN},
        // a refused or malformed answer
        StatusCase{ARES_EREFUSED, NO_RECOVERY}, StatusCase{ARES_EFORMERR, NO_RECOVERY},
        StatusCase{ARES_EBADRESP, NO_RECOVERY}, StatusCase{ARES_ENOTIMP, NO_RECOVERY},
        StatusCase{ARES_EBADNAME, NO_RECOVERY},
        // no memory
        StatusCase{ARES_ENOMEM, B_NO_MEMORY},
        // cut short, or nothing lasting about the name
        StatusCase{ARES_EDESTRUCTION, TRY_AGAIN}, StatusCase{ARES_ECANCELLED, TRY_AGAIN},
        StatusCase{ARES_EFILE, TRY_AGAIN}, StatusCase{ARES_EOF, TRY_AGAIN},
        StatusCase{9999, TRY_AGAIN}));

// An ares_addrinfo built by hand: nodes of "v4 ttl" or "v6 ttl", CNAME TTLs.
class Built {
 public:
  // Each node is a pair of address text and TTL. The constructor fills the vectors first and then
  // links their elements into the two lists that ares_addrinfo expects, in the order given.
  Built(std::vector<std::pair<std::string, int>> nodes, std::vector<int> cnameTtls) {
    // The nodes keep pointers to elements of fV4 and fV6, so neither vector may reallocate while
    // it grows. Each reserves room for all the nodes, since they could all be of one family.
    fV4.reserve(nodes.size());
    fV6.reserve(nodes.size());
    // Sized in full before the loop, so the address of element i + 1 can be linked before that
    // element is filled in.
    fNodes.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      ares_addrinfo_node& node = fNodes[i];
      node.ai_ttl = nodes[i].second;
      // A colon occurs in IPv6 text but not in dotted IPv4 text, so it decides the family:
      // "fd00::1" takes the else branch.
      if (nodes[i].first.find(':') == std::string::npos) {
        sockaddr_in& a = fV4.emplace_back();
        a.sin_family = AF_INET;
        inet_pton(AF_INET, nodes[i].first.c_str(), &a.sin_addr);
        node.ai_family = AF_INET;
        node.ai_addr = reinterpret_cast<sockaddr*>(&a);
        node.ai_addrlen = sizeof a;
      } else {
        sockaddr_in6& a = fV6.emplace_back();
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, nodes[i].first.c_str(), &a.sin6_addr);
        node.ai_family = AF_INET6;
        node.ai_addr = reinterpret_cast<sockaddr*>(&a);
        node.ai_addrlen = sizeof a;
      }
      // The last node gets a null link, which ends the list.
      node.ai_next = i + 1 < nodes.size() ? &fNodes[i + 1] : nullptr;
    }
    fCnames.resize(cnameTtls.size());
    for (size_t i = 0; i < cnameTtls.size(); ++i) {
      fCnames[i].ttl = cnameTtls[i];
      fCnames[i].next = i + 1 < cnameTtls.size() ? &fCnames[i + 1] : nullptr;
    }
    // An empty vector may return a non-null data(), so the empty list is given an explicit null
    // head.
    fInfo.nodes = fNodes.empty() ? nullptr : fNodes.data();
    fInfo.cnames = fCnames.empty() ? nullptr : fCnames.data();
  }
  // The result points into this object's vectors, so it is valid only while the Built lives and
  // must not be passed to ares_freeaddrinfo().
  const ares_addrinfo* Info() const { return &fInfo; }

 private:
  std::vector<sockaddr_in> fV4;
  std::vector<sockaddr_in6> fV6;
  std::vector<ares_addrinfo_node> fNodes;
  std::vector<ares_addrinfo_cname> fCnames;
  ares_addrinfo fInfo{};
};

std::string Text(const HostAddress& address) {
  // The "?" remains if inet_ntop() fails, so a bad family shows up as a mismatch in the
  // comparison. The buffer size covers the longest text of either family.
  char out[INET6_ADDRSTRLEN] = "?";
  inet_ntop(address.Family(), address.bytes, out, sizeof out);
  return out;
}

// The input is nodes, cnameTtls and family; addresses and ttl are the expected result, with the
// addresses in the order they should be returned.
struct ConvertCase {
  const char* what;
  std::vector<std::pair<std::string, int>> nodes;
  std::vector<int> cnameTtls;
  int family;
  std::vector<std::string> addresses;
  int32_t ttl;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.what; }

class AnswerConversion : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(AnswerConversion, KeepsEachAddressOnceWithTheSmallestTtl) {
  const ConvertCase& c = GetParam();
  Built built(c.nodes, c.cnameTtls);
  HostAddress out[8];
  // No row expects -5, so a conversion that left the TTL unwritten would fail, even in the row
  // that finds no address and expects 0.
  int32_t ttl = -5;
  // The count may exceed the buffer size, and the loop below reads that many entries. Eight slots
  // are enough because the longest row has four nodes.
  const int32_t count = ConvertAnswer(built.Info(), c.family, out, 8, &ttl);
  std::vector<std::string> got;
  for (int32_t i = 0; i < count; ++i) got.push_back(Text(out[i]));
  EXPECT_EQ(got, c.addresses);
  EXPECT_EQ(ttl, c.ttl);
}

// In the CNAME row, the address has TTL 300 and the CNAMEs 30 and 20, so the answer's TTL is 20.
// In the family row, fd00::1 is filtered out along with its TTL of 3, which leaves 60 from the
// IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerConversion,
    ::testing::Values(
        ConvertCase{"one address", {{"10.0.0.1", 77}}, {}, AF_INET, {"10.0.0.1"}, 77},
        ConvertCase{"smallest of the addresses",
                    {{"10.0.0.1", 77}, {"10.0.0.2", 30}, {"10.0.0.3", 90}},
                    {},
                    AF_INET,
                    {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
                    30},
        ConvertCase{"a CNAME smaller than the address",
                    {{"10.0.0.2", 300}},
                    {30, 20},
                    AF_INET,
                    {"10.0.0.2"},
                    20},
        ConvertCase{"repeats kept at their first place",
                    {{"10.0.0.1", 5}, {"fd00::1", 5}, {"10.0.0.1", 5}, {"fd00::1", 5}},
                    {},
                    AF_UNSPEC,
                    {"10.0.0.1", "fd00::1"},
                    5},
        ConvertCase{"only the family asked for, and only its TTLs",
                    {{"fd00::1", 3}, {"10.0.0.1", 60}},
                    {},
                    AF_INET,
                    {"10.0.0.1"},
                    60},
        ConvertCase{"a negative TTL counts as 0", {{"10.0.0.1", -4}}, {}, AF_INET, {"10.0.0.1"}, 0},
        ConvertCase{"nothing of the family", {{"fd00::1", 3}}, {}, AF_INET, {}, 0}));

TEST(AnswerConversion, CountsBeyondTheBufferSoTheCallerCanGrowIt) {
  Built built({{"10.0.0.1", 9}, {"10.0.0.2", 9}, {"10.0.0.1", 9}, {"10.0.0.3", 9}}, {});
  HostAddress out[2];
  int32_t ttl = 0;
  // Past the buffer, repeats cannot be told apart: the count is an upper
  // bound, and a big enough buffer gives the exact list.
  EXPECT_GE(ConvertAnswer(built.Info(), AF_INET, out, 2, &ttl), 3);
  // The slots that do exist are still filled in order, even though the count is larger than the
  // buffer.
  EXPECT_EQ(Text(out[0]), "10.0.0.1");
  EXPECT_EQ(Text(out[1]), "10.0.0.2");
  HostAddress all[4];
  EXPECT_EQ(ConvertAnswer(built.Info(), AF_INET, all, 4, &ttl), 3);
}

}  // namespace
