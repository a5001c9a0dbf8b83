// The DNS channel against real servers in the private namespace: answers
// and their TTLs (per-name, a default, CNAME chains, TTL 0, the hosts file),
// failures, a server that never answers, a resolv.conf rewritten to name
// another server, crowds of blocking callers, ten thousand queries in
// flight on one thread, Stop with queries under way, and fork.
//
// main() runs only inside the namespace run-in-namespace.sh makes, starts
// dnsmasq on 127.0.0.1 and refuses to run anywhere else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../reliability/Threads.h"
#include "DNSResolver.h"
#include "DelayingProxy.h"
#include "DnsChannel.h"
#include "DnsTestServers.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "Sanitizers.h"
#include "SupportDefs.h"

using dnsresolver::DnsChannel;
using dnsresolver::DnsChannelOptions;
using dnsresolver::DnsQuery;
using dnsresolver::kNoTtl;
using dnsresolver::ResolveBlocking;

namespace {

std::string gWork;
std::string gDnsmasqPath;
LocalDnsServer* gPrimary = nullptr;

constexpr const char* kResolvPrimary = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
constexpr int kCrowdNames = 500;
constexpr const char* kHosts =
    "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.1.1.1 hosty.test\n10.1.1.1 hosty.test\n"
    "fd00::7 hosty.test\n10.1.1.2 shadowed.test\n";

using testsupport::kSanitized;
using testsupport::kThreadSanitizer;

std::string Text(const HostAddress& address) {
  char out[INET6_ADDRSTRLEN] = "?";
  inet_ntop(address.Family(), address.bytes, out, sizeof out);
  return out;
}

struct Answer {
  int32 result = -1;
  std::vector<std::string> addresses;
  int32_t ttl = -2;
};

Answer Resolve(DnsChannel* channel, const char* name, int family) {
  HostAddressList list{};
  Answer answer;
  answer.result = ResolveBlocking(channel, name, family, &list, &answer.ttl);
  for (int32 i = 0; i < list.count; ++i) answer.addresses.push_back(Text(list.addresses[i]));
  return answer;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test starts with resolv.conf naming the primary server and leaves it so.
class DnsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile("/etc/resolv.conf", kResolvPrimary); }
  void TearDown() override { WriteFile("/etc/resolv.conf", kResolvPrimary); }
};

// --- Answers and their TTLs ------------------------------------------------

struct AnswerCase {
  const char* name;
  int family;
  int32 result;
  std::vector<std::string> addresses;  // sorted for AF_UNSPEC
  int32_t ttl;
  int queries;  // A or AAAA queries the server sees for it
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name << " family " << c.family; }

class DnsChannelAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DnsChannelAnswers, ResultAddressesTtlAndQueriesAsTheServerAnswers) {
  const AnswerCase& c = GetParam();
  WriteFile("/etc/resolv.conf", kResolvPrimary);
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  const std::string type = c.family == AF_INET6 ? "AAAA" : "A";
  const int before = gPrimary->Queries(type, c.name);
  Answer got = Resolve(&channel, c.name, c.family);
  channel.Stop();
  EXPECT_EQ(got.result, c.result);
  if (c.family == AF_UNSPEC) std::sort(got.addresses.begin(), got.addresses.end());
  EXPECT_EQ(got.addresses, c.addresses);
  EXPECT_EQ(got.ttl, c.ttl);
  EXPECT_EQ(gPrimary->Queries(type, c.name) - before, c.queries);
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(Table, DnsChannelAnswers,
                         ::testing::Values(
                             // host-record=ttl.test,10.0.0.1,77
                             AnswerCase{"ttl.test", AF_INET, 0, {"10.0.0.1"}, 77, 1},
                             // the record file's answer carries --local-ttl=45
                             AnswerCase{"default.test", AF_INET, 0, {"10.0.0.9"}, 45, 1},
                             // alias2 -(20)-> alias -(30)-> target (300): the smallest
                             AnswerCase{"alias2.test", AF_INET, 0, {"10.0.0.2"}, 20, 1},
                             // target's own TTL when no CNAME led to it
                             AnswerCase{"target.test", AF_INET, 0, {"10.0.0.2"}, 300, 1},
                             // a DNS answer with TTL 0 is 0, not "no TTL"
                             AnswerCase{"zero.test", AF_INET, 0, {"10.0.0.3"}, 0, 1},
                             AnswerCase{"six.test", AF_INET6, 0, {"fd00::1"}, 50, 1},
                             AnswerCase{"both.test", AF_UNSPEC, 0, {"10.0.0.5", "fd00::5"}, 60, 1},
                             AnswerCase{"missing.test", AF_INET, HOST_NOT_FOUND, kNone, 0, 1},
                             // only an AAAA record
                             AnswerCase{"six.test", AF_INET, NO_DATA, kNone, 0, 1},
                             // the hosts file: no TTL, the repeated line once, no query
                             AnswerCase{"hosty.test", AF_INET, 0, {"10.1.1.1"}, kNoTtl, 0},
                             AnswerCase{
                                 "hosty.test", AF_UNSPEC, 0, {"10.1.1.1", "fd00::7"}, kNoTtl, 0},
                             // the hosts file wins over the server's record of the same name
                             AnswerCase{"shadowed.test", AF_INET, 0, {"10.1.1.2"}, kNoTtl, 0}));

// --- Failures of the servers -------------------------------------------------

TEST_F(DnsChannelTest, SilentServerGivesTryAgainWithinTheTimeout) {
  dnstest::SilentServer silent("127.0.0.3");
  ASSERT_TRUE(silent.Bound());
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.3\n");
  DnsChannel channel;
  DnsChannelOptions options;
  options.timeoutMs = 300;
  options.tries = 1;
  ASSERT_EQ(channel.Start(options), 0);
  const auto start = std::chrono::steady_clock::now();
  Answer got = Resolve(&channel, "ttl.test", AF_INET);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.result, TRY_AGAIN);
  EXPECT_TRUE(got.addresses.empty());
  // Liveness: the channel gives up at its timeout instead of hanging.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(DnsChannelTest, NoServerListeningGivesTryAgain) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n");
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  EXPECT_EQ(Resolve(&channel, "ttl.test", AF_INET).result, TRY_AGAIN);
}

// With the configuration check an hour away the idle thread has no timer:
// a submission whose wake-up was lost would wait for ever.
TEST_F(DnsChannelTest, EverySubmissionWakesAnIdleChannel) {
  DnsChannel channel;
  DnsChannelOptions options;
  options.configCheckMs = 3600 * 1000;
  ASSERT_EQ(channel.Start(options), 0);
  ThreadGroup group("queries on an idle channel", std::chrono::seconds(30));
  group.OnHang([&] { channel.Stop(); });
  group.Start([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(Resolve(&channel, "ttl.test", AF_INET).result, 0);
      // The thread is back in its wait before the next submission.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  group.Join();
}

TEST_F(DnsChannelTest, RewrittenResolvConfIsPickedUpWhileQueriesGoOn) {
  LocalDnsServer second(gDnsmasqPath, gWork, "second", "127.0.0.2", "10.0.0.9 probe.test\n",
                        {"--host-record=switch.test,10.0.0.22,60"});
  ASSERT_EQ(second.Start(), "");
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  ASSERT_EQ(Resolve(&channel, "switch.test", AF_INET).addresses,
            std::vector<std::string>{"10.0.0.11"});
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n");
  const auto start = std::chrono::steady_clock::now();
  Answer got;
  // Liveness bound of the promise: within 5 s of the change.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    got = Resolve(&channel, "switch.test", AF_INET);
    if (got.addresses == std::vector<std::string>{"10.0.0.22"}) break;
    ASSERT_EQ(got.result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got.addresses, std::vector<std::string>{"10.0.0.22"});
  EXPECT_GE(channel.Rebuilds(), 1u);
  EXPECT_GE(second.Queries("A", "switch.test"), 1);
}

TEST_F(DnsChannelTest, AChangedHostsFileAnswersWithinFiveSeconds) {
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  ASSERT_EQ(Resolve(&channel, "ttl.test", AF_INET).ttl, 77);
  WriteFile("/etc/hosts", std::string(kHosts) + "10.1.1.7 ttl.test\n");
  const auto start = std::chrono::steady_clock::now();
  Answer got;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    got = Resolve(&channel, "ttl.test", AF_INET);
    if (got.ttl == kNoTtl) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  WriteFile("/etc/hosts", kHosts);
  EXPECT_EQ(got.addresses, std::vector<std::string>{"10.1.1.7"});
  EXPECT_EQ(got.ttl, kNoTtl);
}

TEST_F(DnsChannelTest, QueriesUnderWayFinishOnTheOldChannelAfterARebuild) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(2500));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.4\noptions timeout:5 attempts:1\n");
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  Answer slowAnswer;
  std::thread asker([&] { slowAnswer = Resolve(&channel, "ttl.test", AF_INET); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile("/etc/resolv.conf", kResolvPrimary);
  const auto start = std::chrono::steady_clock::now();
  while (channel.Rebuilds() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(channel.Rebuilds(), 1u);
  // The new channel answers while the old one still waits for the proxy.
  EXPECT_EQ(Resolve(&channel, "target.test", AF_INET).result, 0);
  asker.join();
  EXPECT_EQ(slowAnswer.result, 0);
  EXPECT_EQ(slowAnswer.addresses, std::vector<std::string>{"10.0.0.1"});
}

// --- Crowds ---------------------------------------------------------------

TEST_F(DnsChannelTest, ThousandThreadsAskingFiveHundredNamesEachGetEveryAnswer) {
  const int threads = kSanitized ? 100 : 1000;
  DnsChannel channel;
  DnsChannelOptions options;
  // A thousand queries at once overflow dnsmasq's socket buffer now and
  // then: lost ones are asked again, in more and shorter rounds than one
  // burst's loss needs on a loaded machine (0.5 s doubling over 6 tries).
  options.timeoutMs = 500;
  options.tries = 6;
  ASSERT_EQ(channel.Start(options), 0);
  const long before = gPrimary->AllQueries("A");
  std::atomic<long> wrong{0};
  RunThreads(
      threads,
      [&](int t) {
        for (int k = 0; k < kCrowdNames; ++k) {
          const int i = (k + t) % kCrowdNames;
          const std::string name = "crowd-" + std::to_string(i) + ".test";
          Answer got = Resolve(&channel, name.c_str(), AF_INET);
          const std::string want =
              "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256);
          if (got.result != 0 || got.addresses != std::vector<std::string>{want} || got.ttl != 45) {
            wrong.fetch_add(1);
          }
        }
      },
      "crowd of blocking callers", std::chrono::seconds(280));
  channel.Stop();
  EXPECT_EQ(wrong.load(), 0);
  const long queries = gPrimary->AllQueries("A") - before;
  // Nothing is coalesced at this level: one query per call at least (more
  // when a lost datagram was asked again).
  std::printf("crowd: %d threads x %d names: %ld A queries\n", threads, kCrowdNames, queries);
  EXPECT_GE(queries, static_cast<long>(threads) * kCrowdNames);
}

struct CountingQuery {
  DnsQuery query;
  std::string name;
  std::atomic<int>* done;
  int32 result = -1;
};

void OnCounted(DnsQuery* query, int32_t result, const HostAddressList&, int32_t) {
  auto* q = static_cast<CountingQuery*>(query->context);
  q->result = result;
  q->done->fetch_add(1, std::memory_order_release);
}

// Submits PREFIX-i.test for every query of `queries`, each counted into
// `done`: whether the channel took them all.
bool SubmitCounted(DnsChannel& channel, std::vector<CountingQuery>& queries, const char* prefix,
                   std::atomic<int>* done) {
  for (size_t i = 0; i < queries.size(); ++i) {
    CountingQuery& q = queries[i];
    q.name = prefix + std::to_string(i) + ".test";
    q.done = done;
    q.query.name = q.name.c_str();
    q.query.family = AF_INET;
    q.query.done = OnCounted;
    q.query.context = &q;
    if (!channel.Submit(&q.query)) return false;
  }
  return true;
}

TEST_F(DnsChannelTest, TenThousandQueriesInFlightRunOnOneChannelThread) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(300));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.4\n");
  const int baseline = ThreadCount();
  DnsChannel channel;
  DnsChannelOptions options;
  // The proxy keeps at most 32 of the ten thousand at dnsmasq, whose
  // socket keeps the kernel's default buffer; one lost on a loaded machine
  // all the same is asked again, in more and shorter rounds than such a
  // loss needs (0.5 s doubling: 31.5 s in all, inside the wait below).
  options.timeoutMs = 500;
  options.tries = 6;
  ASSERT_EQ(channel.Start(options), 0);
  constexpr int kQueries = 10000;
  std::atomic<int> done{0};
  std::vector<CountingQuery> queries(kQueries);
  ASSERT_TRUE(SubmitCounted(channel, queries, "flight-", &done));
  int most = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done.load(std::memory_order_acquire) < kQueries &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(done.load(), kQueries);
  channel.Stop();
  int notFound = 0;
  for (const CountingQuery& q : queries) notFound += q.result == HOST_NOT_FOUND;
  std::printf("flight: %d queries, %d answered, threads at most %d (baseline %d)\n", kQueries,
              notFound, most, baseline);
  EXPECT_EQ(notFound, kQueries);
  EXPECT_LE(most, baseline + 1);
}

// --- Lifetime ---------------------------------------------------------------

TEST_F(DnsChannelTest, StopCompletesEveryQueryUnderWayWithTryAgain) {
  DelayingProxy slow("127.0.0.4", "127.0.0.1");
  slow.Delay(std::chrono::milliseconds(5000));
  ASSERT_EQ(slow.Start(), "");
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.4\noptions timeout:10 attempts:1\n");
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  constexpr int kQueries = 200;
  std::atomic<int> done{0};
  std::vector<CountingQuery> queries(kQueries);
  ASSERT_TRUE(SubmitCounted(channel, queries, "stop-", &done));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  channel.Stop();
  EXPECT_EQ(done.load(), kQueries);
  for (const CountingQuery& q : queries) EXPECT_EQ(q.result, TRY_AGAIN) << q.name;
  DnsQuery late;
  late.name = "late.test";
  late.done = OnCounted;
  EXPECT_FALSE(channel.Submit(&late));
}

TEST_F(DnsChannelTest, ForkedChildResolvesOnANewChannelOnly) {
  // ThreadSanitizer cannot start threads in the child of a threaded process.
  if (kThreadSanitizer) GTEST_SKIP() << "a forked child cannot start threads under TSan";
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  ASSERT_EQ(Resolve(&channel, "ttl.test", AF_INET).result, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    channel.AbandonInChild();
    DnsChannel fresh;
    int status = fresh.Start() == 0 ? 0 : 2;
    if (status == 0) {
      Answer got = Resolve(&fresh, "target.test", AF_INET);
      status = got.result == 0 && got.addresses == std::vector<std::string>{"10.0.0.2"} ? 0 : 3;
    }
    fresh.Stop();
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Resolve(&channel, "target.test", AF_INET).result, 0);
}

std::string CrowdRecords() {
  std::string text = "10.0.0.9 default.test\n10.0.0.9 probe.test\n10.9.9.9 shadowed.test\n";
  for (int i = 0; i < kCrowdNames; ++i) {
    text += "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " crowd-" +
            std::to_string(i) + ".test\n";
  }
  return text;
}

// --- The resolver with the DNS servers as its source ------------------------

TEST_F(DnsChannelTest, ResolverThroughTheDnsServersCachesAndCoalesces) {
  DNSResolver r(16);
  EXPECT_EQ(r.Source(), DNSResolver::kSystemResolver);
  EXPECT_EQ(r.Source(7), DNSResolver::kBadValue);
  ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
  ASSERT_TRUE(r.Init());
  const int before = gPrimary->Queries("A", "ttl.test");
  sockaddr_in first{};
  ASSERT_EQ(r.Lookup("ttl.test", &first, true), 0);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &first.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.0.0.1");
  sockaddr_storage all[4];
  int32_t count = 0;
  ASSERT_EQ(r.LookupAll("ttl.test", AF_INET, all, 4, &count, true), 0);
  EXPECT_EQ(count, 1);
  // A hit for each kind: two queries in all, one per kind's resolution.
  ASSERT_EQ(r.Lookup("ttl.test", &first, true), 0);
  ASSERT_EQ(r.LookupAll("ttl.test", AF_INET, all, 4, &count, true), 0);
  EXPECT_EQ(gPrimary->Queries("A", "ttl.test") - before, 2);
  // The hosts file first.
  ASSERT_EQ(r.Lookup("hosty.test", &first, true), 0);
  inet_ntop(AF_INET, &first.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.1.1.1");
  EXPECT_EQ(r.Lookup("missing-name.test", &first, true), HOST_NOT_FOUND);
  r.Uninit();
  EXPECT_EQ(r.Source(), DNSResolver::kDNSServers);  // kept across Uninit
}

// A name looked up twice through `r`: how many A queries dnsmasq saw.
int QueriesForTwoLookups(DNSResolver& r, const char* name, int pauseMs) {
  const int before = gPrimary->Queries("A", name);
  sockaddr_in address{};
  EXPECT_EQ(r.Lookup(name, &address, true), 0) << name;
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  EXPECT_EQ(r.Lookup(name, &address, true), 0) << name;
  return gPrimary->Queries("A", name) - before;
}

TEST_F(DnsChannelTest, ResolverKeepsAnAnswerForItsTtlBoundedByMinAndMaxAge) {
  struct Case {
    const char* label;
    DNSResolverExpiry policy;
    const char* name;
    int pauseMs;
    int queries;
  } cases[] = {
      {"within a TTL of 2 s: one query", {0, 0, 0, 0, 0, 0}, "two.test", 0, 1},
      {"past a TTL of 2 s: asked again", {0, 0, 0, 0, 0, 0}, "two.test", 3000, 2},
      {"TTL 0: never served from the cache", {0, 0, 0, 0, 0, 0}, "zero.test", 0, 2},
      {"TTL 0 raised by minAge 5", {0, 0, 0, 0, 0, 5}, "zero.test", 0, 1},
      {"TTL 77 lowered by maxAge 1", {1, 0, 0, 0, 0, 0}, "ttl.test", 2100, 2},
      {"a hosts-file answer: maxAge alone (never)", {0, 0, 0, 0, 0, 0}, "hosty.test", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DNSResolver r(16);
    r.Expiry(c.policy);
    ASSERT_EQ(r.Source(DNSResolver::kDNSServers), 0);
    ASSERT_TRUE(r.Init());
    EXPECT_EQ(QueriesForTwoLookups(r, c.name, c.pauseMs), c.queries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop =
          integration::CheckStart(argc, argv, "WORKDIR DNSMASQ", "DNS channel tests")) {
    return stop;
  }
  gWork = argv[1];
  gDnsmasqPath = argv[2];
  // The hosts file c-ares reads first (bind-mounted from the work folder).
  WriteFile("/etc/hosts", kHosts);
  LocalDnsServer primary(
      gDnsmasqPath, gWork, "primary", "127.0.0.1", CrowdRecords(),
      {"--local-ttl=45", "--host-record=ttl.test,10.0.0.1,77",
       "--host-record=target.test,10.0.0.2,300", "--cname=alias.test,target.test,30",
       "--cname=alias2.test,alias.test,20", "--host-record=zero.test,10.0.0.3,0",
       "--host-record=two.test,10.0.0.4,2", "--host-record=six.test,fd00::1,50",
       "--host-record=both.test,10.0.0.5,fd00::5,60", "--host-record=switch.test,10.0.0.11,60"});
  gPrimary = &primary;
  const int result = integration::RunAllTestsWith(primary);
  return result;
}
