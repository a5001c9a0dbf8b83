// The resolver with the DNS servers as its source, against dnsmasq, a
// silent server and a delaying proxy in the private namespace: how long an
// answer is kept (its TTL, minAge, maxAge, the hosts file, failures), for
// Lookup, LookupAll and LookupAsync; a change of source with lookups under
// way; a rewritten resolv.conf; a crowd of threads coalesced to one query
// per name; ten thousand pending lookups on the library's two threads and
// Uninit with them pending; lookups without the cache; fork.
//
// Linked with the seam build: record ages follow the scripted clock, which
// the tests step (the channel's own timeouts run on the real clock), and
// the system-resolver source is the scripted resolver, so a change of
// source shows in which of the two saw a name.
//
// main() runs only inside the namespace run-in-namespace.sh makes, starts
// dnsmasq on 127.0.0.1 and a silent server on 127.0.0.3.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../reliability/Threads.h"
#include "AddressTexts.h"
#include "AsyncCompletion.h"
#include "ChildWait.h"
#include "DNSResolver.h"
#include "DelayingProxy.h"
#include "DnsTestServers.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "Sanitizers.h"
#include "ScriptedResolver.h"
#include "ThreadGroup.h"

namespace {

std::string gWork;
std::string gDnsmasqPath;
LocalDnsServer* gPrimary = nullptr;

constexpr const char* kResolvPrimary = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
constexpr const char* kResolvSilent = "nameserver 127.0.0.3\noptions timeout:1 attempts:1\n";
// The delaying proxy in front of the primary; lost datagrams of a burst are
// asked again.
constexpr const char* kResolvProxy = "nameserver 127.0.0.4\noptions timeout:5 attempts:3\n";
constexpr const char* kHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.1.1.1 hosty.test\n";
constexpr int kCrowdNames = 500;     // crowd-N.test: 10.3.N/256.N%256
constexpr int kFlightNames = 10000;  // flight-N.test: 10.4.N/256.N%256
// What the scripted system resolver answers for every name.
constexpr const char* kSystemAnswer = "10.99.0.1";

using testsupport::kSanitized;
using testsupport::kThreadSanitizer;

std::string Numbered(const char* prefix, int n) {
  return std::string(prefix) + "-" + std::to_string(n) + ".test";
}
std::string NumberedAddress(int net, int n) {
  return "10." + std::to_string(net) + "." + std::to_string(n / 256) + "." +
         std::to_string(n % 256);
}

// Threads of this process now.
int TaskCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// --- One lookup through each interface ---------------------------------------

enum class Way { kLookup, kLookupAll, kLookupAsync };

const char* WayName(Way way) {
  return way == Way::kLookup ? "Lookup" : way == Way::kLookupAll ? "LookupAll" : "LookupAsync";
}
void PrintTo(Way way, std::ostream* os) { *os << WayName(way); }

struct Outcome {
  int32_t result = -1;
  std::vector<std::string> addresses;  // sorted
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << DNSResolverStatusName(o.result) << " {";
  for (const std::string& a : o.addresses) *os << " " << a;
  *os << " }";
}

Outcome Want(int32_t result, const char* address) {
  Outcome o;
  o.result = result;
  if (address != nullptr) o.addresses.push_back(address);
  return o;
}

// `name` for IPv4 through `way` (LookupAll and LookupAsync share a record
// kind; Lookup has its own).
Outcome Ask(DNSResolver& r, Way way, const std::string& name, bool useCache = true) {
  Outcome o;
  switch (way) {
    case Way::kLookup: {
      sockaddr_in address{};
      o.result = r.Lookup(name.c_str(), &address, useCache);
      if (o.result == 0) {
        sockaddr_storage one{};
        memcpy(&one, &address, sizeof address);
        one.ss_family = AF_INET;
        o.addresses = SortedTexts(&one, 1);
      }
      break;
    }
    case Way::kLookupAll: {
      sockaddr_storage all[8];
      int32_t count = 0;
      o.result = r.LookupAll(name.c_str(), AF_INET, all, 8, &count, useCache);
      if (o.result == 0) o.addresses = SortedTexts(all, std::min(count, 8));
      break;
    }
    case Way::kLookupAsync: {
      Completion c;
      if (StartAsync(r, name.c_str(), AF_INET, useCache, &c) != 0) return o;
      // Liveness: a lost completion fails here instead of hanging. A late
      // one would still use `c`, so the binary cannot go on.
      if (!c.Wait(1, std::chrono::seconds(60))) {
        std::fprintf(stderr, "HANG: LookupAsync of %s: done never ran in 60 s\n", name.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
      const std::vector<sockaddr_storage> all = c.Addresses();
      o.result = c.Result();
      o.addresses = SortedTexts(all.data(), static_cast<int32_t>(all.size()));
      EXPECT_EQ(c.Calls(), 1) << name;
      break;
    }
  }
  return o;
}

// Counts of one LookupAsync's completions, kept without a lock so that ten
// thousand of them cost little.
struct Tally {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<uint32_t> first{0};  // network order
};

void Count(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Tally* t = static_cast<Tally*>(context);
  t->result.store(result, std::memory_order_relaxed);
  if (result == 0 && count > 0 && addresses[0].ss_family == AF_INET) {
    t->first.store(reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr,
                   std::memory_order_relaxed);
  }
  // Release: whoever sees the call sees what it recorded.
  t->calls.fetch_add(1, std::memory_order_release);
}

std::string Text(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Each test starts with the scripted resolver and clock reset, resolv.conf
// naming the primary server, and leaves them so.
class DnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedResolver::Reset();
    ScriptedAnswer system{};
    inet_pton(AF_INET, kSystemAnswer, &system.address);
    ScriptedResolver::SetDefault(system);
    WriteFile("/etc/resolv.conf", kResolvPrimary);
  }
  void TearDown() override {
    ScriptedResolver::Reset();
    WriteFile("/etc/resolv.conf", kResolvPrimary);
  }
};

// --- How long an answer is kept ----------------------------------------------

constexpr int kNotKept = -1;           // the next lookup resolves again
constexpr int kKeptForEver = INT_MAX;  // no age ends it

struct TtlCase {
  const char* label;
  DNSResolverExpiry
      policy;  // maxAge, failureMaxAge, maxStale, tryAgainMaxAge, refreshAhead, minAge
  const char* resolv;
  const char* name;
  int32_t result;
  const char* address;
  int fresh;    // seconds the outcome is answered from the cache, or the two above
  int queries;  // A queries of the primary per resolution
};

const TtlCase kTtlCases[] = {
    // host-record=two.test,10.0.0.4,2
    {"TtlOfTwoSecondsKeptTwoSeconds",
     {0, 0, 0, 0, 0, 0},
     kResolvPrimary,
     "two.test",
     0,
     "10.0.0.4",
     2,
     1},
    {"TtlBelowMinAgeRaisedToIt",
     {0, 0, 0, 0, 0, 10},
     kResolvPrimary,
     "two.test",
     0,
     "10.0.0.4",
     10,
     1},
    // host-record=ttl.test,10.0.0.1,77
    {"TtlAboveMaxAgeLoweredToIt",
     {5, 0, 0, 0, 0, 0},
     kResolvPrimary,
     "ttl.test",
     0,
     "10.0.0.1",
     5,
     1},
    {"MinAgeAboveMaxAgeGivesMaxAge",
     {6, 0, 0, 0, 0, 10},
     kResolvPrimary,
     "two.test",
     0,
     "10.0.0.4",
     6,
     1},
    // alias2 -(20)-> alias -(30)-> target (300)
    {"CnameChainWithASmallerTtlGivesIt",
     {0, 0, 0, 0, 0, 0},
     kResolvPrimary,
     "alias2.test",
     0,
     "10.0.0.2",
     20,
     1},
    // host-record=zero.test,10.0.0.3,0
    {"TtlZeroNotKept", {0, 0, 0, 0, 0, 0}, kResolvPrimary, "zero.test", 0, "10.0.0.3", kNotKept, 1},
    {"TtlZeroNotServedStale",
     {0, 0, 100, 0, 0, 0},
     kResolvPrimary,
     "zero.test",
     0,
     "10.0.0.3",
     kNotKept,
     1},
    // The hosts file: no TTL, no query; maxAge alone, never minAge.
    {"HostsFileAnswerKeptForMaxAge",
     {5, 0, 0, 0, 0, 10},
     kResolvPrimary,
     "hosty.test",
     0,
     "10.1.1.1",
     5,
     0},
    {"HostsFileAnswerWithoutMaxAgeKeptForEver",
     {0, 0, 0, 0, 0, 3},
     kResolvPrimary,
     "hosty.test",
     0,
     "10.1.1.1",
     kKeptForEver,
     0},
    // Failures: failureMaxAge, never minAge.
    {"NxdomainKeptForFailureMaxAge",
     {0, 4, 0, 0, 0, 50},
     kResolvPrimary,
     "missing.test",
     HOST_NOT_FOUND,
     nullptr,
     4,
     1},
    // host-record=six.test,fd00::1,50: no A record
    {"NodataKeptForFailureMaxAge",
     {0, 4, 0, 0, 0, 50},
     kResolvPrimary,
     "six.test",
     NO_DATA,
     nullptr,
     4,
     1},
    {"SilentServerTryAgainNotKept",
     {0, 0, 0, 0, 0, 50},
     kResolvSilent,
     "ttl.test",
     TRY_AGAIN,
     nullptr,
     kNotKept,
     0},
    {"SilentServerTryAgainHeldDown",
     {0, 0, 0, 3, 0, 50},
     kResolvSilent,
     "ttl.test",
     TRY_AGAIN,
     nullptr,
     3,
     0},
};

void PrintTo(const TtlCase& c, std::ostream* os) { *os << c.label; }

class DnsResolverTtl : public DnsResolverTest,
                       public ::testing::WithParamInterface<std::tuple<TtlCase, Way>> {};

TEST_P(DnsResolverTtl, KeepsTheOutcomeForItsAgeAndNotASecondLonger) {
  const TtlCase& c = std::get<0>(GetParam());
  const Way way = std::get<1>(GetParam());
  WriteFile("/etc/resolv.conf", c.resolv);
  DNSResolver r(16);
  r.Expiry(c.policy);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const Outcome want = Want(c.result, c.address);
  const int before = gPrimary->Queries("A", c.name);
  // Resolutions made (r.Statistics().leads) and queries the primary saw.
  auto expect = [&](const char* when, uint64_t resolutions) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Ask(r, way, c.name), want);
    EXPECT_EQ(r.Statistics().leads, resolutions);
    EXPECT_EQ(gPrimary->Queries("A", c.name) - before, static_cast<int>(resolutions) * c.queries);
  };
  expect("first lookup", 1);
  if (c.fresh == kNotKept) {
    expect("at once again", 2);
    return;
  }
  ScriptedResolver::AdvanceTime(c.fresh == kKeptForEver ? 10'000'000 : c.fresh);
  expect("at its age", 1);
  if (c.fresh == kKeptForEver) return;
  ScriptedResolver::AdvanceTime(1);
  expect("a second past it", 2);
}

INSTANTIATE_TEST_SUITE_P(Table, DnsResolverTtl,
                         ::testing::Combine(::testing::ValuesIn(kTtlCases),
                                            ::testing::Values(Way::kLookup, Way::kLookupAll,
                                                              Way::kLookupAsync)),
                         [](const ::testing::TestParamInfo<std::tuple<TtlCase, Way>>& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  WayName(std::get<1>(info.param));
                         });

// A TTL of 0: the lead and every lookup that joined it get the answer, and
// the next lookup asks again.
TEST_F(DnsResolverTest, TtlZeroAnswerGoesToTheLeadAndItsJoinersOnly) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(1500));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", kResolvProxy);
  DNSResolver r(16);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const int before = gPrimary->Queries("A", "zero.test");
  constexpr int kAsync = 20;
  Tally pending[kAsync];
  for (Tally& t : pending) ASSERT_EQ(r.LookupAsync("zero.test", AF_INET, true, &Count, &t), 0);
  {
    ThreadGroup blocking("blocking joiners of a TTL-0 answer");
    blocking.Start(
        2, [&](int) { EXPECT_EQ(Ask(r, Way::kLookupAll, "zero.test"), Want(0, "10.0.0.3")); });
    blocking.Join();
  }
  ASSERT_TRUE(WaitUntil("every pending completion", [&] {
    return std::all_of(std::begin(pending), std::end(pending),
                       [](const Tally& t) { return t.calls.load() > 0; });
  }));
  for (const Tally& t : pending) {
    EXPECT_EQ(t.calls.load(), 1);
    EXPECT_EQ(t.result.load(), 0);
    EXPECT_EQ(Text(t.first.load()), "10.0.0.3");
  }
  EXPECT_EQ(gPrimary->Queries("A", "zero.test") - before, 1);
  EXPECT_EQ(r.Statistics().leads, 1u);
  EXPECT_EQ(r.Statistics().joins, static_cast<uint64_t>(kAsync - 1 + 2));
  EXPECT_EQ(r.Statistics().cached, 0);
  EXPECT_EQ(Ask(r, Way::kLookupAll, "zero.test"), Want(0, "10.0.0.3"));
  EXPECT_EQ(gPrimary->Queries("A", "zero.test") - before, 2);
}

// --- A change of source with lookups under way ---------------------------------

// Lookups of crowd names [from, from + n): half asynchronous, half blocking
// on threads of `group`; each records into tallies[i - from].
void StartCrowd(DNSResolver& r, ThreadGroup& group, int from, int n, Tally* tallies) {
  for (int i = 0; i < n; i += 2) {
    const std::string name = Numbered("crowd", from + i);
    ASSERT_EQ(r.LookupAsync(name.c_str(), AF_INET, true, &Count, &tallies[i]), 0);
  }
  group.Start(n / 2, [&r, from, tallies](int k) {
    const int i = 2 * k + 1;
    const Outcome o = Ask(r, Way::kLookupAll, Numbered("crowd", from + i));
    Tally& t = tallies[i];
    t.result.store(o.result);
    if (!o.addresses.empty()) {
      in_addr a{};
      inet_pton(AF_INET, o.addresses[0].c_str(), &a);
      t.first.store(a.s_addr);
    }
    t.calls.fetch_add(1, std::memory_order_release);
  });
}

// Every lookup of the crowd names [from, from + n) completed once with the
// answer of `source`, and only that source saw the names.
void ExpectCrowdFrom(int32_t source, int from, int n, const Tally* tallies, int before[]) {
  for (int i = 0; i < n; ++i) {
    const std::string name = Numbered("crowd", from + i);
    SCOPED_TRACE(name);
    EXPECT_EQ(tallies[i].calls.load(std::memory_order_acquire), 1);
    EXPECT_EQ(tallies[i].result.load(), 0);
    const int dnsQueries = gPrimary->Queries("A", name) - before[i];
    const int systemCalls = ScriptedResolver::AddressCalls(name, AF_INET);
    if (source == DNSResolver::kDNSServers) {
      EXPECT_EQ(Text(tallies[i].first.load()), NumberedAddress(3, from + i));
      EXPECT_EQ(dnsQueries, 1);
      EXPECT_EQ(systemCalls, 0);
    } else {
      EXPECT_EQ(Text(tallies[i].first.load()), kSystemAnswer);
      EXPECT_EQ(dnsQueries, 0);
      EXPECT_EQ(systemCalls, 1);
    }
  }
}

constexpr int kSwitchLookups = 40;

TEST_F(DnsResolverTest, SourceChangeLeavesDnsLookupsUnderWayThereAndSendsLaterOnesToTheSystem) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(1500));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", kResolvProxy);
  DNSResolver r(256);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  int beforeOld[kSwitchLookups], beforeNew[kSwitchLookups];
  for (int i = 0; i < kSwitchLookups; ++i) {
    beforeOld[i] = gPrimary->Queries("A", Numbered("crowd", i));
    beforeNew[i] = gPrimary->Queries("A", Numbered("crowd", 100 + i));
  }
  Tally old[kSwitchLookups], later[kSwitchLookups];
  ThreadGroup oldGroup("lookups started on the DNS servers");
  StartCrowd(r, oldGroup, 0, kSwitchLookups, old);
  // Under way: the server has every query, the proxy holds the answers.
  ASSERT_TRUE(WaitUntil("the first lookups' queries at the server", [&] {
    for (int i = 0; i < kSwitchLookups; ++i) {
      if (gPrimary->Queries("A", Numbered("crowd", i)) == beforeOld[i]) return false;
    }
    return true;
  }));
  ASSERT_EQ(r.Source(DNSResolver::kSystemResolver), 0);
  {
    ThreadGroup laterGroup("lookups started on the system resolver");
    StartCrowd(r, laterGroup, 100, kSwitchLookups, later);
    laterGroup.Join();
  }
  ASSERT_TRUE(WaitUntil("the later lookups' completions", [&] {
    return std::all_of(later, later + kSwitchLookups, [](const Tally& t) { return t.calls > 0; });
  }));
  oldGroup.Join();
  ASSERT_TRUE(WaitUntil("the first lookups' completions", [&] {
    return std::all_of(old, old + kSwitchLookups, [](const Tally& t) { return t.calls > 0; });
  }));
  r.Uninit();  // every completion has returned: none can come twice after this
  ExpectCrowdFrom(DNSResolver::kDNSServers, 0, kSwitchLookups, old, beforeOld);
  ExpectCrowdFrom(DNSResolver::kSystemResolver, 100, kSwitchLookups, later, beforeNew);
}

TEST_F(DnsResolverTest, SourceChangeLeavesSystemLookupsUnderWayThereAndSendsLaterOnesToDns) {
  DNSResolver r(256);
  ASSERT_TRUE(r.Init());
  int beforeOld[kSwitchLookups], beforeNew[kSwitchLookups];
  for (int i = 0; i < kSwitchLookups; ++i) {
    beforeOld[i] = gPrimary->Queries("A", Numbered("crowd", 200 + i));
    beforeNew[i] = gPrimary->Queries("A", Numbered("crowd", 300 + i));
  }
  Tally old[kSwitchLookups], later[kSwitchLookups];
  ScriptedResolver::CloseGate();
  ThreadGroup oldGroup("lookups held in the system resolver");
  oldGroup.OnHang([] { ScriptedResolver::OpenGate(); });
  StartCrowd(r, oldGroup, 200, kSwitchLookups, old);
  ASSERT_TRUE(ScriptedResolver::WaitAtGate(kSwitchLookups, 30000));
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  {
    ThreadGroup laterGroup("lookups started on the DNS servers");
    // Lookups that went to the old source wait at the gate.
    laterGroup.OnHang([] { ScriptedResolver::OpenGate(); });
    StartCrowd(r, laterGroup, 300, kSwitchLookups, later);
    laterGroup.Join();
  }
  ASSERT_TRUE(WaitUntil("the later lookups' completions", [&] {
    return std::all_of(later, later + kSwitchLookups, [](const Tally& t) { return t.calls > 0; });
  }));
  for (const Tally& t : old) EXPECT_EQ(t.calls.load(), 0) << "answered through the gate";
  ScriptedResolver::OpenGate();
  oldGroup.Join();
  ASSERT_TRUE(WaitUntil("the first lookups' completions", [&] {
    return std::all_of(old, old + kSwitchLookups, [](const Tally& t) { return t.calls > 0; });
  }));
  r.Uninit();
  ExpectCrowdFrom(DNSResolver::kSystemResolver, 200, kSwitchLookups, old, beforeOld);
  ExpectCrowdFrom(DNSResolver::kDNSServers, 300, kSwitchLookups, later, beforeNew);
}

// --- The servers' configuration --------------------------------------------------

TEST_F(DnsResolverTest, RewrittenResolvConfSendsLaterResolutionsToTheNewServer) {
  LocalDnsServer second(gDnsmasqPath, gWork, "second", "127.0.0.2", "10.0.0.9 probe.test\n",
                        {"--host-record=switch.test,10.0.0.22,60"});
  ASSERT_EQ(second.Start(), "");
  DNSResolver r(16);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(Ask(r, Way::kLookup, "switch.test"), Want(0, "10.0.0.11"));
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n");
  const auto start = std::chrono::steady_clock::now();
  Outcome got;
  // The promise's own bound: within 5 s of the change.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    r.Forget("switch.test");
    got = Ask(r, Way::kLookupAsync, "switch.test");
    if (got == Want(0, "10.0.0.22")) break;
    ASSERT_EQ(got, Want(0, "10.0.0.11"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, Want(0, "10.0.0.22"));
  EXPECT_GE(second.Queries("A", "switch.test"), 1);
  // Cached from the new server like any answer: its TTL of 60 holds it.
  const int asked = second.Queries("A", "switch.test");
  EXPECT_EQ(Ask(r, Way::kLookupAll, "switch.test"), Want(0, "10.0.0.22"));
  EXPECT_EQ(second.Queries("A", "switch.test"), asked);
}

// glibc's options of resolv.conf bound a lookup of a server that never
// answers, as they bound the system resolver's: 1 s, one try.
TEST_F(DnsResolverTest, ResolvConfTimeoutAndAttemptsBoundTheWaitForASilentServer) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.3\noptions timeout:1 attempts:1\n");
  DNSResolver r(16);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(r, Way::kLookup, "ttl.test"), Want(TRY_AGAIN, nullptr));
  // Liveness: c-ares's own default (5 s, four tries, doubling) is 75 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// --- Crowds ------------------------------------------------------------------------

TEST_F(DnsResolverTest, ThousandThreadsAskingFiveHundredNamesSendOneQueryPerName) {
  // A query dnsmasq's socket dropped in a burst never reached its log, so
  // asking again keeps one logged query per name: five tries from 1 s,
  // doubling (the fixture puts the usual file back for the next test).
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:5\n");
  const int threads = kSanitized ? 100 : 1000;
  DNSResolver r(2 * kCrowdNames);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const long before = gPrimary->AllQueries("A");
  std::atomic<long> wrong{0};
  RunThreads(
      threads,
      [&](int t) {
        for (int k = 0; k < kCrowdNames; ++k) {
          const int i = (k + t) % kCrowdNames;
          sockaddr_in address{};
          if (r.Lookup(Numbered("crowd", i).c_str(), &address, true) != 0 ||
              Text(address.sin_addr.s_addr) != NumberedAddress(3, i)) {
            wrong.fetch_add(1);
          }
        }
      },
      "crowd of blocking lookups through the DNS servers", std::chrono::seconds(280));
  const long queries = gPrimary->AllQueries("A") - before;
  std::printf("crowd: %d threads x %d names: %ld A queries, %llu resolutions\n", threads,
              kCrowdNames, queries, static_cast<unsigned long long>(r.Statistics().leads));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r.Statistics().leads, static_cast<uint64_t>(kCrowdNames));
  EXPECT_EQ(queries, kCrowdNames);
}

// Ten thousand lookups pending at once hold no thread: the channel's and
// the completer's are all the library adds (no wait limit, so no timer).
// Uninit with them pending calls every completion, once, before it returns.
TEST_F(DnsResolverTest, TenThousandPendingLookupsRunOnTwoThreadsAndUninitCompletesThem) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(3000));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", kResolvProxy);
  auto r = std::make_unique<DNSResolver>(2 * kFlightNames);
  ASSERT_EQ(r->Source(DNSResolver::kDNSServers), 0);
  const int baseline = TaskCount();
  ASSERT_TRUE(r->Init());
  std::vector<Tally> tallies(kFlightNames);
  int most = TaskCount();
  for (int i = 0; i < kFlightNames; ++i) {
    ASSERT_EQ(r->LookupAsync(Numbered("flight", i).c_str(), AF_INET, true, &Count, &tallies[i]), 0);
    if (i % 500 == 0) most = std::max(most, TaskCount());
  }
  for (int k = 0; k < 20; ++k) {
    most = std::max(most, TaskCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int pending = 0;
  for (const Tally& t : tallies) pending += t.calls.load(std::memory_order_acquire) == 0;
  r->Uninit();
  int once = 0, answered = 0, tryAgain = 0;
  for (int i = 0; i < kFlightNames; ++i) {
    const Tally& t = tallies[i];
    once += t.calls.load(std::memory_order_acquire) == 1;
    if (t.result.load() == 0) {
      answered += 1;
      EXPECT_EQ(Text(t.first.load()), NumberedAddress(4, i)) << Numbered("flight", i);
    } else {
      tryAgain += t.result.load() == TRY_AGAIN;
    }
  }
  std::printf(
      "pending: %d lookups, %d pending at Uninit, %d answered, %d TRY_AGAIN, "
      "threads at most %d (baseline %d)\n",
      kFlightNames, pending, answered, tryAgain, most, baseline);
  EXPECT_EQ(once, kFlightNames);
  EXPECT_EQ(answered + tryAgain, kFlightNames);
  EXPECT_LE(most, baseline + 2);
  EXPECT_GT(pending, 0) << "none was pending at Uninit: the test did not test it";
  // Gone with the resolver: no completion comes later.
  r.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const Tally& t : tallies) ASSERT_EQ(t.calls.load(), 1);
}

// --- Without the cache ------------------------------------------------------------

struct DirectCase {
  const char* name;
  int32_t result;
  const char* address;
  int queries;  // A queries of the primary per lookup
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class DnsResolverDirect : public DnsResolverTest,
                          public ::testing::WithParamInterface<std::tuple<DirectCase, Way>> {};

TEST_P(DnsResolverDirect, EveryLookupAsksTheDnsServersAndNothingIsCached) {
  const DirectCase& c = std::get<0>(GetParam());
  const Way way = std::get<1>(GetParam());
  DNSResolver r(16);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const int before = gPrimary->Queries("A", c.name);
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(Ask(r, way, c.name, false), Want(c.result, c.address)) << "lookup " << n;
    EXPECT_EQ(gPrimary->Queries("A", c.name) - before, n * c.queries);
  }
  EXPECT_EQ(ScriptedResolver::TotalCalls() + ScriptedResolver::TotalAddressCalls(), 0);
  EXPECT_EQ(r.Statistics().leads, 0u);
  EXPECT_EQ(r.Statistics().cached, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DnsResolverDirect,
    ::testing::Combine(::testing::Values(DirectCase{"ttl.test", 0, "10.0.0.1", 1},
                                         DirectCase{"hosty.test", 0, "10.1.1.1", 0},
                                         DirectCase{"missing.test", HOST_NOT_FOUND, nullptr, 1}),
                       ::testing::Values(Way::kLookup, Way::kLookupAll, Way::kLookupAsync)),
    [](const ::testing::TestParamInfo<std::tuple<DirectCase, Way>>& info) {
      std::string name = std::get<0>(info.param).name;
      name = name.substr(0, name.find('.'));
      return name + "_" + WayName(std::get<1>(info.param));
    });

// --- fork ---------------------------------------------------------------------------

// The child's first lookup starts a channel of its own; the parent's
// pending lookup is never completed in the child, not even by its Uninit,
// and its name resolves there anew.
TEST_F(DnsResolverTest, ForkedChildResolvesOnItsOwnChannelAndNeverCompletesTheParents) {
  if (kThreadSanitizer) GTEST_SKIP() << "a forked child cannot start threads under TSan";
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(1000));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", kResolvProxy);
  DNSResolver r(16);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(Ask(r, Way::kLookup, "ttl.test"), Want(0, "10.0.0.1"));
  Tally parents;
  ASSERT_EQ(r.LookupAsync("target.test", AF_INET, true, &Count, &parents), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the proxy's delay: the parent's answer has come, to the parent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    int status = parents.calls.load() == 0 ? 0 : 3;
    sockaddr_in address{};
    if (status == 0 && (r.Lookup("alias2.test", &address, true) != 0 ||
                        Text(address.sin_addr.s_addr) != "10.0.0.2")) {
      status = 4;
    }
    sockaddr_storage all[4];
    int32_t count = 0;
    if (status == 0 && (r.LookupAll("target.test", AF_INET, all, 4, &count, true) != 0 ||
                        SortedTexts(all, count) != std::vector<std::string>{"10.0.0.2"})) {
      status = 5;
    }
    r.Uninit();
    if (status == 0 && parents.calls.load() != 0) status = 6;
    _exit(status);
  }
  int status = 0;
  ASSERT_TRUE(WaitForChild(child, std::chrono::seconds(60), &status)) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: the parent's lookup completed in the child; 4, 5: the child's lookup failed; "
         "6: its Uninit completed the parent's";
  ASSERT_TRUE(WaitUntil("the parent's pending lookup", [&] { return parents.calls.load() > 0; }));
  EXPECT_EQ(parents.result.load(), 0);
  EXPECT_EQ(Text(parents.first.load()), "10.0.0.2");
  r.Uninit();
  EXPECT_EQ(parents.calls.load(), 1);
}

std::string Records() {
  std::string text = "10.0.0.9 probe.test\n";
  for (int i = 0; i < kCrowdNames; ++i)
    text += NumberedAddress(3, i) + " " + Numbered("crowd", i) + "\n";
  for (int i = 0; i < kFlightNames; ++i) {
    text += NumberedAddress(4, i) + " " + Numbered("flight", i) + "\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop =
          integration::CheckStart(argc, argv, "WORKDIR DNSMASQ", "DNS resolver tests")) {
    return stop;
  }
  gWork = argv[1];
  gDnsmasqPath = argv[2];
  // The hosts file c-ares reads first (bind-mounted from the work folder).
  WriteFile("/etc/hosts", kHosts);
  dnstest::SilentServer silent("127.0.0.3");
  if (!silent.Bound()) {
    std::fprintf(stderr, "cannot bind the silent server on 127.0.0.3\n");
    return 1;
  }
  LocalDnsServer primary(
      gDnsmasqPath, gWork, "primary", "127.0.0.1", Records(),
      {"--local-ttl=45", "--host-record=ttl.test,10.0.0.1,77",
       "--host-record=target.test,10.0.0.2,300", "--cname=alias.test,target.test,30",
       "--cname=alias2.test,alias.test,20", "--host-record=zero.test,10.0.0.3,0",
       "--host-record=two.test,10.0.0.4,2", "--host-record=six.test,fd00::1,50",
       "--host-record=switch.test,10.0.0.11,60"});
  gPrimary = &primary;
  const int result = integration::RunAllTestsWith(primary);
  return result;
}
