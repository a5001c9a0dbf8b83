// Faults of the system resolver, scripted through the seam: slow answers,
// every failure code, failures that forget h_errno, entries larger than any
// first buffer, empty address lists, answers that change between calls, and
// all of them mixed on many threads. The library must report each as a
// resolver code (never success for a failure), cache only what it promises
// to, and hand a lead's outcome to its joiners unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "HostResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "ThreadGroup.h"
#include "Threads.h"

namespace {

constexpr uint32 kUntouched = 0xa5a5a5a5u;
const uint32 kAddress = Ipv4(192, 0, 2, 7);

sockaddr_in Untouched() {
  sockaddr_in a{};
  a.sin_addr.s_addr = kUntouched;
  return a;
}

struct FaultCase {
  const char* name;
  ScriptedAnswer answer;
  status_t expected;  // what every lookup reports
  bool cached;        // whether a second cached lookup is a hit
};

ScriptedAnswer Answer(int herr, int delayMs = 0, bool emptyList = false, int aliases = 0,
                      bool nullEntry = false) {
  ScriptedAnswer a;
  a.herr = herr;
  a.address = herr == 0 ? kAddress : 0;
  a.delayMs = delayMs;
  a.emptyList = emptyList;
  a.aliases = aliases;
  a.nullEntry = nullEntry;
  return a;
}

const FaultCase kFaults[] = {
    {"found", Answer(0), 0, true},
    {"very slow", Answer(0, 300), 0, true},
    {"HOST_NOT_FOUND", Answer(HOST_NOT_FOUND), HOST_NOT_FOUND, true},
    {"TRY_AGAIN", Answer(TRY_AGAIN), TRY_AGAIN, false},
    {"NO_RECOVERY", Answer(NO_RECOVERY), NO_RECOVERY, true},
    {"NO_DATA", Answer(NO_DATA), NO_DATA, true},
    {"slow failure", Answer(HOST_NOT_FOUND, 300), HOST_NOT_FOUND, true},
    // A failure must never read as success: both become TRY_AGAIN.
    {"failure with h_errno 0", Answer(0, 0, false, 0, true), TRY_AGAIN, false},
    {"failure with NETDB_INTERNAL", Answer(NETDB_INTERNAL), TRY_AGAIN, false},
    {"entry far larger than a first buffer", Answer(0, 0, false, 4000), 0, true},
    // An entry with no address carries no answer: reported as NO_DATA.
    {"empty address list", Answer(0, 0, true), NO_DATA, true},
};

class ResolverFaultTest : public ScriptedResolverTest {};

void ExpectAnswer(const FaultCase& c, const char* who, status_t result, const sockaddr_in& a) {
  EXPECT_EQ(result, c.expected) << c.name << ", " << who;
  EXPECT_EQ(a.sin_addr.s_addr, c.expected == 0 ? kAddress : kUntouched) << c.name << ", " << who;
}

// Direct lookups; then a lead with joiners; then a second cached lookup,
// which is a hit exactly when the outcome is one the cache keeps.
TEST_F(ResolverFaultTest, EachFaultDirectLeadJoinersAndAgain) {
  constexpr int kJoiners = 3;
  for (const FaultCase& c : kFaults) {
    ScriptedResolver::Reset();
    const std::string name = "fault-host.example";
    ScriptedResolver::SetAnswer(name, c.answer);
    DNSResolver r(8);
    ASSERT_TRUE(r.Init()) << c.name;

    sockaddr_in a = Untouched();
    ExpectAnswer(c, "direct", r.Lookup(name.c_str(), &a, false), a);
    EXPECT_EQ(ScriptedResolver::Calls(name), 1) << c.name;

    std::atomic<int> joined{0};
    ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
      if (point == kHookJoinFound) joined.fetch_add(1);
    });
    ScriptedResolver::Hold(name);
    std::vector<status_t> results(1 + kJoiners, -1);
    std::vector<sockaddr_in> addresses(1 + kJoiners, Untouched());
    ThreadGroup group(std::string("a lead and its joiners, ") + c.name);
    group.OnHang([&] { ScriptedResolver::Release(name); });
    group.Start([&] { results[0] = r.LookupUseCache(name.c_str(), &addresses[0]); });
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1)) << c.name;
    group.Start(kJoiners,
                [&](int j) { results[j + 1] = r.LookupUseCache(name.c_str(), &addresses[j + 1]); });
    EXPECT_TRUE(WaitUntil("the joiners to find the record", [&] {
      return joined.load() == kJoiners;
    })) << c.name;
    ScriptedResolver::Release(name);
    group.Join();
    ScriptedResolver::SetHook(nullptr);
    for (int i = 0; i <= kJoiners; ++i) {
      ExpectAnswer(c, i == 0 ? "lead" : "joiner", results[i], addresses[i]);
    }
    EXPECT_EQ(ScriptedResolver::Calls(name), 2) << c.name << ": joiners must not resolve";

    a = Untouched();
    ExpectAnswer(c, "second cached lookup", r.LookupUseCache(name.c_str(), &a), a);
    EXPECT_EQ(ScriptedResolver::Calls(name), c.cached ? 2 : 3) << c.name;
    EXPECT_EQ(DNSResolverPeer::Find(r, name.c_str()) != nullptr, c.cached) << c.name;
    SCOPED_TRACE(c.name);
    ExpectConsistent(r);
  }
}

// Answers that change between calls: direct lookups see every change, the
// cache keeps what it stored until the record leaves, and a transient
// failure does not stick.
TEST_F(ResolverFaultTest, AnswersThatChangeBetweenCalls) {
  std::mutex mutex;
  std::map<std::string, int> calls;
  ScriptedResolver::SetAnswerFunction([&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = ++calls[name];
    ScriptedAnswer a;
    if (name == "flaky" && n % 2 == 1) {
      a.herr = TRY_AGAIN;  // fails, then works, then fails ...
    } else {
      a.address = Ipv4(10, 3, 0, n);
    }
    return a;
  });
  DNSResolver r(1);
  ASSERT_TRUE(r.Init());
  sockaddr_in a = Untouched();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(r.Lookup("moving", &a, false), 0);
    EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, n)) << "direct call " << n;
  }
  EXPECT_EQ(r.LookupUseCache("moving", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 4));
  EXPECT_EQ(r.LookupUseCache("moving", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 4)) << "a hit keeps the stored answer";

  a = Untouched();
  EXPECT_EQ(r.LookupUseCache("flaky", &a), TRY_AGAIN);
  EXPECT_EQ(a.sin_addr.s_addr, kUntouched);
  EXPECT_EQ(r.LookupUseCache("flaky", &a), 0)
      << "the transient failure was cached";  // evicts "moving"
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 2));
  EXPECT_EQ(r.LookupUseCache("flaky", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 2));

  EXPECT_EQ(r.LookupUseCache("moving", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 5)) << "after eviction the new answer is seen";
  r.Uninit();
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.LookupUseCache("moving", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, Ipv4(10, 3, 0, 6)) << "after Uninit the new answer is seen";
}

// Every kind of fault at once, on many threads, with cached and direct
// lookups and limit changes: each answer is one the name's script allows.
TEST_F(ResolverFaultTest, MixOfFaultsOnManyThreads) {
  constexpr int kThreads = 12;
  constexpr int kOps = 300;
  constexpr int kNamesPerKind = 6;
  struct Kind {
    const char* prefix;
    ScriptedAnswer answer;
    status_t expected;
  };
  const Kind kinds[] = {
      {"ok", Answer(0), 0},
      {"slow", Answer(0, 20), 0},
      {"big", Answer(0, 0, false, 500), 0},
      {"nf", Answer(HOST_NOT_FOUND), HOST_NOT_FOUND},
      {"again", Answer(TRY_AGAIN, 2), TRY_AGAIN},
      {"norec", Answer(NO_RECOVERY), NO_RECOVERY},
      {"nodata", Answer(NO_DATA), NO_DATA},
      {"zero", Answer(0, 0, false, 0, true), TRY_AGAIN},
      {"internal", Answer(NETDB_INTERNAL), TRY_AGAIN},
      {"empty", Answer(0, 0, true), NO_DATA},
  };
  constexpr int kKinds = sizeof(kinds) / sizeof(kinds[0]);
  std::vector<std::string> names;
  for (int k = 0; k < kKinds; ++k) {
    for (int i = 0; i < kNamesPerKind; ++i) {
      names.push_back(std::string(kinds[k].prefix) + "-" + std::to_string(i));
      ScriptedResolver::SetAnswer(names.back(), kinds[k].answer);
    }
  }
  // "moving" names alternate between two addresses and TRY_AGAIN.
  std::atomic<int> moves{0};
  ScriptedResolver::SetAnswerFunction([&](const std::string&) {
    ScriptedAnswer a;
    int n = moves.fetch_add(1) % 3;
    if (n == 2) {
      a.herr = TRY_AGAIN;
    } else {
      a.address = Ipv4(10, 4, 0, n);
    }
    return a;
  });
  const int32 semBaseline = count_sems();
  DNSResolver r(24);
  ASSERT_TRUE(r.Init());
  RunThreads(
      kThreads,
      [&](int t) {
        std::mt19937 rng(99 + t);
        for (int op = 0; op < kOps; ++op) {
          unsigned pick = rng() % 100;
          if (pick < 3) {
            r.CacheSize(1 + static_cast<int32>(rng() % 40));
            continue;
          }
          bool useCache = pick < 80;
          sockaddr_in a = Untouched();
          if (rng() % 8 == 0) {
            std::string name = "moving-" + std::to_string(rng() % 4);
            status_t result = r.Lookup(name.c_str(), &a, useCache);
            bool ok = (result == 0 && (a.sin_addr.s_addr == Ipv4(10, 4, 0, 0) ||
                                       a.sin_addr.s_addr == Ipv4(10, 4, 0, 1))) ||
                      (result == TRY_AGAIN && a.sin_addr.s_addr == kUntouched);
            EXPECT_TRUE(ok) << name << ": result " << result;
            continue;
          }
          int index = static_cast<int>(rng() % names.size());
          const Kind& kind = kinds[index / kNamesPerKind];
          status_t result = r.Lookup(names[index].c_str(), &a, useCache);
          EXPECT_EQ(result, kind.expected) << names[index] << (useCache ? " cached" : " direct");
          EXPECT_EQ(a.sin_addr.s_addr, kind.expected == 0 ? kAddress : kUntouched) << names[index];
        }
      },
      "mixed faults");
  ExpectConsistent(r);
  EXPECT_EQ(count_sems(), semBaseline);
}

}  // namespace
