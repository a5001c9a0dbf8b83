// The library against a real DNS server through glibc's resolver: answers
// (A and AAAA records, several addresses per name), failures, and how many
// queries reach the server for each way of asking.
//
// main() runs only inside the private network and mount namespace that
// run-in-namespace.sh makes (its own loopback, a resolv.conf naming
// 127.0.0.1), starts dnsmasq there, and refuses to run anywhere else, so no
// query can leave the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../reliability/Threads.h"
#include "AddressTexts.h"
#include "DNSResolver.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "ResolvConf.h"
#include "SentinelAddress.h"
#include "SupportDefs.h"

namespace {

constexpr int kNames = 1000;
constexpr int kThreads = 16;
constexpr const char* kProbeName = "probe.test";

// The canonical text of an IPv6 address written any way.
std::string Canonical6(const std::string& text) {
  in6_addr address{};
  char out[INET6_ADDRSTRLEN] = "?";
  if (inet_pton(AF_INET6, text.c_str(), &address) == 1) {
    inet_ntop(AF_INET6, &address, out, sizeof out);
  }
  return out;
}

struct Record {
  std::string name;
  std::string dotted;
  in_addr_t address;    // network order
  std::string dotted6;  // its AAAA record
};

// host-0000.test .. host-0999.test -> 10.1.0.0 .. 10.1.3.231 and
// fd00:1:: .. fd00:1::3e7
const std::vector<Record>& Records() {
  static const std::vector<Record> records = [] {
    std::vector<Record> r;
    for (int i = 0; i < kNames; ++i) {
      char name[32];
      char dotted[32];
      char dotted6[48];
      std::snprintf(name, sizeof name, "host-%04d.test", i);
      std::snprintf(dotted, sizeof dotted, "10.1.%d.%d", i / 256, i % 256);
      std::snprintf(dotted6, sizeof dotted6, "fd00:1::%x", i);
      r.push_back({name, dotted, inet_addr(dotted), Canonical6(dotted6)});
    }
    return r;
  }();
  return records;
}

// Names with several addresses of each family, and with one family only.
struct MultiRecord {
  std::string name;
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

const std::vector<MultiRecord>& MultiRecords() {
  static const std::vector<MultiRecord> records = [] {
    std::vector<MultiRecord> r;
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      r.push_back({"multi-" + n + ".test",
                   {"10.2." + n + ".1", "10.2." + n + ".2", "10.2." + n + ".3"},
                   {Canonical6("fd00:2::" + n + ":1"), Canonical6("fd00:2::" + n + ":2")}});
    }
    r.push_back({"v4only.test", {"10.3.0.1", "10.3.0.2"}, {}});
    r.push_back({"v6only.test", {}, {"fd00:3::1"}});
    return r;
  }();
  return records;
}

const char* FamilyName(int family) {
  return family == AF_INET ? "AF_INET" : family == AF_INET6 ? "AF_INET6" : "AF_UNSPEC";
}

LocalDnsServer* gServer = nullptr;
std::string gWorkDir;
std::string gRecords;     // the server's record file
std::string gDnsresolve;  // empty when the tool was not built

std::string Dotted(in_addr_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int Total(const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [name, count] : counts) total += count;
  return total;
}

// Runs `check` on every record on kThreads threads, each in its own order
// (shuffled from seed + its number). `check` returns "" for a right answer,
// else what was wrong. Returns, per thread with wrong answers, the first
// and their count ("" when all were right).
std::string CheckAllOnThreads(unsigned seed, const char* what,
                              const std::function<std::string(const Record&)>& check) {
  std::vector<std::string> wrong(kThreads);
  RunThreads(
      kThreads,
      [&](int thread) {
        std::vector<int> order(kNames);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(seed + thread));
        int bad = 0;
        for (int i : order) {
          const std::string problem = check(Records()[i]);
          if (problem.empty()) continue;
          if (bad++ == 0) wrong[thread] = problem;
        }
        if (bad > 0)
          wrong[thread] +=
              std::to_string(bad) + " wrong in thread " + std::to_string(thread) + "\n";
      },
      what);
  return std::accumulate(wrong.begin(), wrong.end(), std::string());
}

// Resolves every record on kThreads threads, each in its own order, and
// returns the wrong answers ("" when all were right).
std::string ResolveAllOnThreads(DNSResolver& resolver, bool useCache) {
  return CheckAllOnThreads(1000, "resolving every record", [&](const Record& r) {
    sockaddr_in address{};
    status_t result = resolver.Lookup(r.name.c_str(), &address, useCache);
    if (result == 0 && address.sin_addr.s_addr == r.address) return std::string();
    return r.name + " gave status " + std::to_string(result) + " address " +
           Dotted(address.sin_addr.s_addr) + "; ";
  });
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gServer->Running()) << "dnsmasq is not running"; }

  // A log position after every query made so far.
  static long Mark() {
    const long at = gServer->Sync();
    EXPECT_GE(at, 0) << "dnsmasq did not log a sync query";
    return at;
  }
};

TEST_F(RealServerTest, CachedLookupAsksOncePerName) {
  DNSResolver resolver(2 * kNames);
  ASSERT_TRUE(resolver.Init());
  const long from = Mark();
  const std::string wrong = ResolveAllOnThreads(resolver, true);
  const long to = Mark();
  EXPECT_EQ(wrong, "");

  const std::map<std::string, int> queries = gServer->AQueries(from, to);
  const DNSResolverStatistics stats = resolver.Statistics();
  const int total = Total(queries);
  std::printf(
      "cached: %d threads x %d names: %d A queries for %zu names "
      "(leads %llu, joins %llu, hits %llu)\n",
      kThreads, kNames, total, queries.size(), static_cast<unsigned long long>(stats.leads),
      static_cast<unsigned long long>(stats.joins), static_cast<unsigned long long>(stats.hits));
  // Each resolution the resolver made is one query the server saw, and every
  // name was asked exactly once: the other 15 calls per name were answered
  // without the server (plain glibc would send 16000 queries).
  EXPECT_EQ(static_cast<uint64>(total), stats.leads);
  EXPECT_EQ(queries.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(total, kNames);
  EXPECT_EQ(stats.hits + stats.leads + stats.joins, static_cast<uint64>(kThreads * kNames));
  EXPECT_EQ(stats.cached, kNames);
  EXPECT_EQ(stats.evictions, 0u);
}

// A crowd: 1 000 threads each ask for the same 500 names in its own order,
// so most names are missed by many threads at once. Exactly one query per
// name reaches the server, and every answer is right.
TEST_F(RealServerTest, CrowdOnFewNamesAsksExactlyOncePerName) {
  const ResolvConf patient(ResolvConf::kPatient);
  constexpr int kCrowd = 1000;
  constexpr int kCrowdNames = 500;
  DNSResolver resolver(kNames);
  ASSERT_TRUE(resolver.Init());
  std::atomic<int> wrong{0};
  const long from = Mark();
  RunThreads(
      kCrowd,
      [&](int thread) {
        std::vector<int> order(kCrowdNames);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(5000 + thread));
        for (int i : order) {
          const Record& r = Records()[i];
          sockaddr_in address{};
          if (resolver.Lookup(r.name.c_str(), &address, true) != 0 ||
              address.sin_addr.s_addr != r.address) {
            wrong.fetch_add(1);
          }
        }
      },
      "a crowd of 1000 threads on 500 names", std::chrono::seconds(240));
  const std::map<std::string, int> queries = gServer->AQueries(from, Mark());
  const DNSResolverStatistics stats = resolver.Statistics();
  std::printf("crowd: %d threads x %d names: %d A queries (leads %llu, joins %llu, hits %llu)\n",
              kCrowd, kCrowdNames, Total(queries), static_cast<unsigned long long>(stats.leads),
              static_cast<unsigned long long>(stats.joins),
              static_cast<unsigned long long>(stats.hits));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Total(queries), kCrowdNames);
  EXPECT_EQ(queries.size(), static_cast<size_t>(kCrowdNames));
  EXPECT_EQ(stats.cached, kCrowdNames);
}

// A server that takes queries and never answers: the lead hangs in glibc
// until its timeout (resolv.conf here: 1 s, one attempt), while joiners
// with a wait limit far below that leave with kTimedOut and their address
// untouched. The lead's TRY_AGAIN is not cached, and once the real server
// is back the same resolver answers.
TEST_F(RealServerTest, DeadServerJoinersLeaveAtTheWaitLimit) {
  constexpr int kJoiners = 8;
  constexpr int32_t kLimitMs = 100;
  DNSResolver resolver(kNames);
  resolver.WaitLimit(kLimitMs);
  ASSERT_TRUE(resolver.Init());
  const Record& r = Records()[kNames - 1];

  gServer->Stop();
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "port 53 is busy";

  using Clock = std::chrono::steady_clock;
  std::vector<status_t> results(kJoiners + 1, -1);
  std::vector<in_addr_t> addresses(kJoiners + 1, kUntouched);
  std::vector<double> seconds(kJoiners + 1);
  const auto start = Clock::now();
  RunThreads(
      kJoiners + 1,
      [&](int i) {
        sockaddr_in address{};
        address.sin_addr.s_addr = kUntouched;
        results[i] = resolver.Lookup(r.name.c_str(), &address, true);
        addresses[i] = address.sin_addr.s_addr;
        seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
      },
      "lookups against a server that never answers");
  close(silent);

  int timedOut = 0, tryAgain = 0;
  double lastTimeout = 0, lead = 0;
  for (int i = 0; i <= kJoiners; ++i) {
    if (results[i] == DNSResolver::kTimedOut) {
      ++timedOut;
      lastTimeout = std::max(lastTimeout, seconds[i]);
      EXPECT_EQ(addresses[i], kUntouched);
    } else {
      EXPECT_EQ(results[i], TRY_AGAIN) << "call " << i;
      ++tryAgain;
      lead = seconds[i];
    }
  }
  std::printf(
      "dead server: %d joiners left with B_TIMED_OUT by %.3f s; the lead returned "
      "TRY_AGAIN after %.3f s\n",
      timedOut, lastTimeout, lead);
  // One lead; the others joined it and left (a thread that came after the
  // lead finished would lead again and also see TRY_AGAIN).
  EXPECT_GE(tryAgain, 1);
  EXPECT_EQ(timedOut + tryAgain, kJoiners + 1);
  EXPECT_EQ(resolver.Statistics().timeouts, static_cast<uint64>(timedOut));
  EXPECT_GE(timedOut, 1);

  ASSERT_EQ(gServer->Start(), "");
  sockaddr_in address{};
  EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, true), 0);
  EXPECT_EQ(address.sin_addr.s_addr, r.address);
}

TEST_F(RealServerTest, DirectLookupAsksOncePerCall) {
  DNSResolver resolver(2 * kNames);
  ASSERT_TRUE(resolver.Init());
  const long from = Mark();
  const std::string wrong = ResolveAllOnThreads(resolver, false);
  const long to = Mark();
  EXPECT_EQ(wrong, "");

  const std::map<std::string, int> queries = gServer->AQueries(from, to);
  std::printf("direct: %d threads x %d names: %d A queries\n", kThreads, kNames, Total(queries));
  EXPECT_EQ(Total(queries), kThreads * kNames);
  EXPECT_EQ(queries.size(), static_cast<size_t>(kNames));
  for (const auto& [name, count] : queries) EXPECT_EQ(count, kThreads) << name;
  EXPECT_EQ(resolver.Statistics().cached, 0) << "the direct branch must not fill the cache";
}

TEST_F(RealServerTest, UnknownNameIsHostNotFoundAndAskedOncePerResolution) {
  struct Case {
    const char* label;
    const char* name;
    bool useCache;
    int calls;
    int expectedQueries;
  };
  const Case cases[] = {
      {"cached: the failure is kept", "absent-cached.test", true, 3, 1},
      {"direct: one query per call", "absent-direct.test", false, 3, 3},
  };
  for (const Case& c : cases) {
    DNSResolver resolver(16);
    ASSERT_TRUE(resolver.Init());
    const long from = Mark();
    for (int i = 0; i < c.calls; ++i) {
      sockaddr_in address{};
      address.sin_addr.s_addr = inet_addr("192.0.2.1");
      EXPECT_EQ(resolver.Lookup(c.name, &address, c.useCache), HOST_NOT_FOUND)
          << c.label << ", call " << i;
      EXPECT_EQ(Dotted(address.sin_addr.s_addr), "192.0.2.1") << c.label << ": address touched";
    }
    const std::map<std::string, int> queries = gServer->AQueries(from, Mark());
    std::printf("NXDOMAIN %s: %d calls, %d A queries\n", c.useCache ? "cached" : "direct", c.calls,
                Total(queries));
    // Nothing else was asked either: no search-domain retries.
    EXPECT_EQ(Total(queries), c.expectedQueries) << c.label;
    EXPECT_EQ(queries.count(c.name) ? queries.at(c.name) : 0, c.expectedQueries) << c.label;
  }
}

TEST_F(RealServerTest, OutageGivesTryAgainAndTheSameResolverRecovers) {
  constexpr int kEach = 8;
  const std::vector<Record> before(Records().begin(), Records().begin() + kEach);
  const std::vector<Record> during(Records().begin() + kEach, Records().begin() + 2 * kEach);
  DNSResolver resolver(2 * kNames);
  ASSERT_TRUE(resolver.Init());
  for (const Record& r : before) {
    sockaddr_in address{};
    ASSERT_EQ(resolver.Lookup(r.name.c_str(), &address, true), 0) << r.name;
  }

  gServer->Stop();
  for (const Record& r : during) {
    sockaddr_in address{};
    EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, true), TRY_AGAIN) << r.name << " cached";
    EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, false), TRY_AGAIN) << r.name << " direct";
  }
  for (const Record& r : before) {
    sockaddr_in address{};
    EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, true), 0) << r.name << " from the cache";
    EXPECT_EQ(address.sin_addr.s_addr, r.address) << r.name;
  }

  ASSERT_EQ(gServer->Start(), "");
  const long from = Mark();
  for (const Record& r : during) {
    sockaddr_in address{};
    EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, true), 0) << r.name << " after restart";
    EXPECT_EQ(address.sin_addr.s_addr, r.address) << r.name;
  }
  for (const Record& r : before) {
    sockaddr_in address{};
    EXPECT_EQ(resolver.Lookup(r.name.c_str(), &address, true), 0) << r.name;
  }
  const std::map<std::string, int> queries = gServer->AQueries(from, Mark());
  std::printf(
      "outage: %d names failed with TRY_AGAIN while down; after restart %d A queries "
      "for them and %d cached names\n",
      kEach, Total(queries), kEach);
  // The failures were not cached: each is asked once more, and the names
  // cached before the outage are not asked at all.
  EXPECT_EQ(Total(queries), kEach);
  for (const Record& r : during) EXPECT_EQ(queries.count(r.name), 1u) << r.name;
}

// Each family's addresses, every one of them once, from one query per
// family asked; a name without an address of the family is NO_DATA, an
// unknown one HOST_NOT_FOUND.
TEST_F(RealServerTest, LookupAllAnswersEveryAddressOfTheAskedFamily) {
  DNSResolver resolver(16);
  int expectedA = 0;
  int expectedAaaa = 0;
  const long from = Mark();
  std::vector<MultiRecord> cases = MultiRecords();
  cases.push_back({"absent-all.test", {}, {}});
  for (const MultiRecord& m : cases) {
    for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
      std::vector<std::string> expected;
      if (family != AF_INET6) expected.insert(expected.end(), m.v4.begin(), m.v4.end());
      if (family != AF_INET) expected.insert(expected.end(), m.v6.begin(), m.v6.end());
      std::sort(expected.begin(), expected.end());
      const bool known = !m.v4.empty() || !m.v6.empty();
      const status_t want = !known ? HOST_NOT_FOUND : expected.empty() ? NO_DATA : 0;
      expectedA += family != AF_INET6 ? 1 : 0;
      expectedAaaa += family != AF_INET ? 1 : 0;

      sockaddr_storage out[8];
      int32_t count = -1;
      const status_t result = resolver.LookupAll(m.name.c_str(), family, out, 8, &count, false);
      EXPECT_EQ(result, want) << m.name << " " << FamilyName(family);
      if (result != 0) continue;
      EXPECT_EQ(count, static_cast<int32_t>(expected.size())) << m.name;
      EXPECT_EQ(SortedTexts(out, count), expected) << m.name << " " << FamilyName(family);
      for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&out[i])->sin_port, 0) << m.name;
      }
    }
  }
  const long to = Mark();
  const int a = Total(gServer->AQueries(from, to));
  const int aaaa = Total(gServer->AaaaQueries(from, to));
  std::printf("LookupAll direct: %zu names x 3 families: %d A and %d AAAA queries\n", cases.size(),
              a, aaaa);
  EXPECT_EQ(a, expectedA);
  EXPECT_EQ(aaaa, expectedAaaa);
}

// 16 threads ask every name for both families through the cache, and every
// name with several addresses for each family: every answer is right, and
// each name and family set costs one getaddrinfo call (one resolution led),
// that is one A and one AAAA query for AF_UNSPEC, one of its type for the
// others.
TEST_F(RealServerTest, LookupAllCachedAsksOncePerNameAndFamily) {
  const std::vector<MultiRecord>& multi = MultiRecords();
  const int families[] = {AF_INET, AF_INET6, AF_UNSPEC};
  DNSResolver resolver(2 * kNames);
  ASSERT_TRUE(resolver.Init());
  const long from = Mark();
  std::vector<std::string> wrong(kThreads);
  RunThreads(
      kThreads,
      [&](int thread) {
        const int asks = kNames + static_cast<int>(multi.size()) * 3;
        std::vector<int> order(static_cast<size_t>(asks));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(3000 + thread));
        int bad = 0;
        for (int k : order) {
          std::string name;
          int family = AF_UNSPEC;
          std::vector<std::string> expected;
          if (k < kNames) {
            const Record& r = Records()[k];
            name = r.name;
            expected = {r.dotted, r.dotted6};
          } else {
            const MultiRecord& m = multi[static_cast<size_t>((k - kNames) / 3)];
            name = m.name;
            family = families[(k - kNames) % 3];
            if (family != AF_INET6) expected.insert(expected.end(), m.v4.begin(), m.v4.end());
            if (family != AF_INET) expected.insert(expected.end(), m.v6.begin(), m.v6.end());
          }
          std::sort(expected.begin(), expected.end());
          sockaddr_storage out[8];
          int32_t count = 0;
          const status_t result = resolver.LookupAll(name.c_str(), family, out, 8, &count, true);
          const bool right = expected.empty() ? result == NO_DATA
                                              : result == 0 && SortedTexts(out, count) == expected;
          if (right) continue;
          if (bad++ == 0) {
            wrong[thread] =
                name + " " + FamilyName(family) + " gave status " + std::to_string(result) + "; ";
          }
        }
        if (bad > 0)
          wrong[thread] +=
              std::to_string(bad) + " wrong in thread " + std::to_string(thread) + "\n";
      },
      "resolving every record through the cache for every family");
  const long to = Mark();
  EXPECT_EQ(std::accumulate(wrong.begin(), wrong.end(), std::string()), "");
  const std::map<std::string, int> a = gServer->AQueries(from, to);
  const std::map<std::string, int> aaaa = gServer->AaaaQueries(from, to);
  const DNSResolverStatistics stats = resolver.Statistics();
  const int sets = kNames + static_cast<int>(multi.size()) * 3;
  std::printf(
      "LookupAll cached: %d threads x (%d names AF_UNSPEC + %zu names x 3 families): %llu "
      "getaddrinfo calls (leads) for %d name and family sets, %d A and %d AAAA queries "
      "(hits %llu, joins %llu)\n",
      kThreads, kNames, multi.size(), static_cast<unsigned long long>(stats.leads), sets, Total(a),
      Total(aaaa), static_cast<unsigned long long>(stats.hits),
      static_cast<unsigned long long>(stats.joins));
  EXPECT_EQ(stats.leads, static_cast<uint64_t>(sets));
  EXPECT_EQ(stats.cached, sets);
  EXPECT_EQ(stats.hits + stats.joins + stats.leads, static_cast<uint64_t>(kThreads) * sets);
  // Each name: one A and one AAAA query for host-NNNN (AF_UNSPEC); for a
  // name with several addresses, one of each from AF_UNSPEC and one more
  // from the single-family ask of that type.
  EXPECT_EQ(Total(a), kNames + 2 * static_cast<int>(multi.size()));
  EXPECT_EQ(Total(aaaa), kNames + 2 * static_cast<int>(multi.size()));
  for (const Record& r : Records()) {
    EXPECT_EQ(a.count(r.name) ? a.at(r.name) : 0, 1) << r.name;
    EXPECT_EQ(aaaa.count(r.name) ? aaaa.at(r.name) : 0, 1) << r.name;
  }
}

// 16 threads ask every name for both families directly: every answer is
// the name's A and AAAA record, and each call is one query of each type.
TEST_F(RealServerTest, LookupAllDirectOnThreadsAsksOncePerCallAndFamily) {
  DNSResolver resolver(2 * kNames);
  const long from = Mark();
  const std::string wrong =
      CheckAllOnThreads(2000, "resolving every record for both families", [&](const Record& r) {
        sockaddr_storage out[4];
        int32_t count = 0;
        const status_t result =
            resolver.LookupAll(r.name.c_str(), AF_UNSPEC, out, 4, &count, false);
        std::vector<std::string> expected = {r.dotted, r.dotted6};
        std::sort(expected.begin(), expected.end());
        if (result == 0 && SortedTexts(out, count) == expected) return std::string();
        return r.name + " gave status " + std::to_string(result) + "; ";
      });
  const long to = Mark();
  EXPECT_EQ(wrong, "");
  const std::map<std::string, int> a = gServer->AQueries(from, to);
  const std::map<std::string, int> aaaa = gServer->AaaaQueries(from, to);
  std::printf("LookupAll direct: %d threads x %d names: %d A and %d AAAA queries\n", kThreads,
              kNames, Total(a), Total(aaaa));
  EXPECT_EQ(Total(a), kThreads * kNames);
  EXPECT_EQ(Total(aaaa), kThreads * kNames);
  EXPECT_EQ(a.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(aaaa.size(), static_cast<size_t>(kNames));
}

TEST_F(RealServerTest, DnsresolvePrintsExactlyTheRecords) {
  if (gDnsresolve.empty()) GTEST_SKIP() << "dnsresolve was not built";
  const std::string names = gWorkDir + "/names";
  std::string expected;
  {
    std::ofstream out(names);
    for (const Record& r : Records()) {
      out << r.name << "\n";
      expected += r.name + "\tOK\t" + r.dotted + "\n";
    }
  }
  const std::string command =
      "'" + gDnsresolve + "' --no-progress --file '" + names + "' 2>" + gWorkDir + "/stderr";
  const long from = Mark();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  const int queries = Total(gServer->AQueries(from, Mark()));
  std::printf("dnsresolve: %d names, %d A queries\n", kNames, queries);
  EXPECT_EQ(status, 0) << command;
  EXPECT_TRUE(output == expected) << "output differs from the records; first 300 bytes:\n"
                                  << output.substr(0, 300);
  EXPECT_GE(queries, kNames);
}

// Through the DNS servers the tool reports each answer's time to live: the
// server gives its host records a TTL of 0, so an answer is not kept (and a
// second pass asks again) unless --min-age raises it; the blocking and
// asynchronous modes print the same lines.
TEST_F(RealServerTest, DnsresolveThroughTheDnsServersReportsEachAnswersTtl) {
  if (gDnsresolve.empty()) GTEST_SKIP() << "dnsresolve was not built";
  DNSResolver probe(1);
  if (probe.Source(DNSResolver::kDNSServers) == DNSResolver::kBadValue) {
    GTEST_SKIP() << "built without c-ares";
  }
  // The tool's channel reads the timeout too; a slow answer is not a fault here.
  const ResolvConf patient(ResolvConf::kPatient);
  constexpr int kAsked = 200;
  const std::string names = gWorkDir + "/ttl-names";
  {
    std::ofstream out(names);
    for (int i = 0; i < kAsked; ++i) out << Records()[i].name << "\n";
  }
  struct Case {
    const char* flags;
    int queriesPerName;   // over two passes (one pass at a time: none joins the other)
    int lowest, highest;  // of "ttl"
  };
  const Case cases[] = {
      {"--source dns --json --repeat 2 -j 1", 2, 0, 0},
      {"--source dns --json --repeat 2 --async 16", 2, 0, 0},
      {"--source dns --json --repeat 2 --min-age 60", 1, 59, 60},
      {"--source dns --json --repeat 2 --min-age 60 --async 16", 1, 59, 60},
      {"--source dns --json --repeat 2 --min-age 60 --max-age 30", 1, 29, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string command = "'" + gDnsresolve + "' --no-progress " + c.flags + " --file '" +
                                names + "' 2>" + gWorkDir + "/stderr";
    const long from = Mark();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(Total(gServer->AQueries(from, Mark())), kAsked * c.queriesPerName);
    std::istringstream lines(output);
    std::string line;
    int i = 0;
    for (; std::getline(lines, line) && i < kAsked; ++i) {
      const Record& r = Records()[i];
      const std::string head = "{\"name\":\"" + r.name +
                               "\",\"status\":\"OK\",\"addresses\":[{\"address\":\"" + r.dotted +
                               "\",\"family\":\"ipv4\"}],\"ttl\":";
      ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
      const int ttl = std::atoi(line.c_str() + head.size());
      EXPECT_GE(ttl, c.lowest) << line;
      EXPECT_LE(ttl, c.highest) << line;
      EXPECT_EQ(line.substr(line.size() - 15), ",\"stale\":false}") << line;
    }
    EXPECT_EQ(i, kAsked);
  }
}

// Names whose address depends on the record file's generation, for the
// freshness case: outage-0.test .. outage-3.test and moving.test.
constexpr int kOutageNames = 4;
constexpr const char* kMovingName = "moving.test";

std::string OutageName(int i) { return "outage-" + std::to_string(i) + ".test"; }

// 10.4.GENERATION.(i + 1); moving.test is i = 9.
std::string FreshDotted(int generation, int i) {
  return "10.4." + std::to_string(generation) + "." + std::to_string(i + 1);
}

// Writes the server's record file (renamed into place, so a reload never
// reads half of it).
void WriteRecords(int generation) {
  const std::string next = gRecords + ".next";
  {
    std::ofstream out(next);
    for (const Record& r : Records()) {
      out << r.dotted << " " << r.name << "\n" << r.dotted6 << " " << r.name << "\n";
    }
    for (const MultiRecord& m : MultiRecords()) {
      for (const std::string& a : m.v4) out << a << " " << m.name << "\n";
      for (const std::string& a : m.v6) out << a << " " << m.name << "\n";
    }
    out << "10.255.0.1 " << kProbeName << "\n";
    out << FreshDotted(generation, 9) << " " << kMovingName << "\n";
    for (int i = 0; i < kOutageNames; ++i) {
      out << FreshDotted(generation, i) << " " << OutageName(i) << "\n";
    }
  }
  std::rename(next.c_str(), gRecords.c_str());
}

// Waits (10 s at most) until a direct lookup of `name` gives `dotted`.
bool DirectAnswerBecomes(const char* name, const std::string& dotted) {
  DNSResolver direct(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_in address{};
    if (direct.Lookup(name, &address, false) == 0 && Dotted(address.sin_addr.s_addr) == dotted) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A server that has stopped answering: holds the server's port on
// 127.0.0.1 and records the name and arrival time of every query, never
// replying, so each resolution through it ends in TRY_AGAIN after the
// resolver's timeout.
class SilentServer {
 public:
  using Clock = std::chrono::steady_clock;
  ~SilentServer() { Stop(); }

  // "" or what went wrong.
  std::string Start() {
    fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fSocket < 0) return "socket failed";
    const int on = 1;
    setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(fSocket, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      Stop();
      return "cannot bind 127.0.0.1:53";
    }
    fServer.Start([this] { Serve(); });
    return "";
  }

  void Stop() {
    fStop.store(true);
    fServer.Join();
    if (fSocket >= 0) close(fSocket);
    fSocket = -1;
  }

  // The arrival times of the queries for `name`.
  std::vector<Clock::time_point> QueriesFor(const std::string& name) {
    std::lock_guard<std::mutex> hold(fLock);
    std::vector<Clock::time_point> times;
    for (const auto& [asked, at] : fQueries) {
      if (asked == name) times.push_back(at);
    }
    return times;
  }

 private:
  void Serve() {
    unsigned char packet[512];
    while (!fStop.load()) {
      pollfd ready{fSocket, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = recv(fSocket, packet, sizeof packet, 0);
      if (n <= 12) continue;
      // The question's name follows the 12-byte header as length-prefixed
      // labels.
      std::string name;
      for (ssize_t i = 12; i < n && packet[i] != 0 && i + packet[i] < n; i += packet[i] + 1) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(packet + i + 1), packet[i]);
      }
      std::lock_guard<std::mutex> hold(fLock);
      fQueries.emplace_back(name, Clock::now());
    }
  }

  int fSocket = -1;
  std::atomic<bool> fStop{false};
  std::mutex fLock;
  std::vector<std::pair<std::string, Clock::time_point>> fQueries;  // guarded by fLock
  ThreadGroup fServer{"the silent server"};  // last: joined before the rest goes
};

// With a freshness policy the resolver follows the server: a changed address
// is answered once the record is older than maxAge, and not before; while
// the server is silent, the old answers are served, each name is asked once
// per 30 s, and the new answers arrive once the server is back.
TEST_F(RealServerTest, FreshnessFollowsChangesAndRidesOutAnOutage) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  constexpr int kMaxAge = 2;
  constexpr int kMaxStale = 60;
  DNSResolver resolver(64);
  resolver.Expiry(DNSResolverExpiry{kMaxAge, 0, kMaxStale, 0, 0, 0});
  ASSERT_TRUE(resolver.Init());
  const auto ask = [&](const std::string& name, std::string* dotted) {
    sockaddr_in address{};
    const status_t result = resolver.Lookup(name.c_str(), &address, true);
    *dotted = result == 0 ? Dotted(address.sin_addr.s_addr) : "-";
    return result;
  };

  // A changed address.
  std::string dotted;
  ASSERT_EQ(ask(kMovingName, &dotted), 0);
  const Clock::time_point resolved = Clock::now();
  ASSERT_EQ(dotted, FreshDotted(0, 9));
  WriteRecords(1);
  gServer->Reload();
  ASSERT_TRUE(DirectAnswerBecomes(kMovingName, FreshDotted(1, 9)));
  ASSERT_LT(since(resolved), kMaxAge - 0.5) << "the reload took too long to show 'not before'";
  const long changeFrom = Mark();
  double changedAfter = -1;
  int oldAnswers = 0;
  int wrong = 0;
  while (since(resolved) < 10) {
    const double at = since(resolved);
    if (ask(kMovingName, &dotted) == 0 && dotted == FreshDotted(1, 9)) {
      changedAfter = at;
      break;
    }
    dotted == FreshDotted(0, 9) ? ++oldAnswers : ++wrong;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::map<std::string, int> changeQueries = gServer->AQueries(changeFrom, Mark());
  std::printf(
      "freshness: maxAge %d s: the new address answered %.2f s after the first resolution, "
      "%d old answers before it, %d A queries for the name\n",
      kMaxAge, changedAfter, oldAnswers, Total(changeQueries));
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(oldAnswers, 0);
  // Fresh while its age in whole seconds is at most maxAge: the refresh
  // comes between maxAge and maxAge + 1 s after the resolution (and one
  // polling step).
  EXPECT_GE(changedAfter, kMaxAge - 0.05);
  EXPECT_LE(changedAfter, kMaxAge + 1.5);
  EXPECT_EQ(Total(changeQueries), 1);

  // An outage, and the server's return with new addresses.
  for (int i = 0; i < kOutageNames; ++i) {
    ASSERT_EQ(ask(OutageName(i), &dotted), 0);
    ASSERT_EQ(dotted, FreshDotted(1, i));
  }
  const Clock::time_point outage = Clock::now();
  gServer->Stop();
  SilentServer silent;
  ASSERT_EQ(silent.Start(), "");
  struct Seen {
    int oldAnswers = 0;
    int other = 0;  // failures, and answers neither old nor new
    double newAt = -1;
  };
  std::vector<Seen> seen(kOutageNames);
  std::mutex seenLock;
  // Two threads ask every name every 50 ms until `until` seconds into the
  // outage, or until each name has its new address.
  const auto askUntil = [&](double until) {
    RunThreads(
        2,
        [&](int) {
          while (since(outage) < until) {
            bool allNew = true;
            for (int i = 0; i < kOutageNames; ++i) {
              std::string got;
              const status_t result = ask(OutageName(i), &got);
              const double at = since(outage);
              std::lock_guard<std::mutex> hold(seenLock);
              Seen& s = seen[i];
              if (result == 0 && got == FreshDotted(1, i)) {
                ++s.oldAnswers;
              } else if (result == 0 && got == FreshDotted(2, i)) {
                if (s.newAt < 0) s.newAt = at;
              } else {
                ++s.other;
              }
              allNew = allNew && s.newAt >= 0;
            }
            if (allNew) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        },
        "asking through the outage");
  };
  askUntil(25);
  silent.Stop();
  WriteRecords(2);
  ASSERT_EQ(gServer->Start(), "");
  const long backFrom = Mark();
  askUntil(45);
  const std::map<std::string, int> backQueries = gServer->AQueries(backFrom, Mark());
  const DNSResolverStatistics stats = resolver.Statistics();
  for (int i = 0; i < kOutageNames; ++i) {
    const std::string name = OutageName(i);
    const std::vector<Clock::time_point> silentQueries = silent.QueriesFor(name);
    const double firstSilent =
        silentQueries.empty()
            ? -1
            : std::chrono::duration<double>(silentQueries.front() - outage).count();
    const int back = backQueries.count(name) ? backQueries.at(name) : 0;
    std::printf(
        "outage: %s: %d old answers, asked %zu times while silent (first at %.2f s), new "
        "address at %.2f s, asked %d times after the return\n",
        name.c_str(), seen[i].oldAnswers, silentQueries.size(), firstSilent, seen[i].newAt, back);
    EXPECT_EQ(seen[i].other, 0) << name;
    EXPECT_GT(seen[i].oldAnswers, 0) << name;
    // Once while silent (25 s), and the next attempt 30 s after the failed
    // one, which the returned server answers.
    EXPECT_EQ(silentQueries.size(), 1u) << name;
    EXPECT_EQ(back, 1) << name;
    EXPECT_GE(seen[i].newAt - firstSilent, 30 - 0.5) << name;
    EXPECT_LE(seen[i].newAt - firstSilent, 30 + 3) << name;
  }
  std::printf("outage: %llu stale answers, %llu refreshes\n",
              static_cast<unsigned long long>(stats.staleAnswers),
              static_cast<unsigned long long>(stats.refreshes));
  EXPECT_GT(stats.staleAnswers, 0u);
}

}  // namespace

// Usage: integration_tests WORKDIR DNSMASQ [DNSRESOLVE]  (run by run-in-namespace.sh)
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop = integration::CheckStart(argc, argv, "WORKDIR DNSMASQ [DNSRESOLVE]",
                                               "integration tests")) {
    return stop;
  }
  gWorkDir = argv[1];
  if (argc > 3) gDnsresolve = argv[3];

  gRecords = gWorkDir + "/records";
  WriteRecords(0);
  LocalDnsServer server(argv[2], gWorkDir, gRecords, kProbeName);
  gServer = &server;
  const int result = integration::RunAllTestsWith(server);
  return result;
}
