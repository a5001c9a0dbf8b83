// Semaphore exhaustion: a lead that cannot get its in-progress record's
// semaphore reports B_NO_MORE_SEMS, leaves the address alone, caches
// nothing, leaks no semaphore, and lookups work again once semaphores are
// free. Hits, joins and direct lookups need no semaphore and keep working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "ThreadGroup.h"
#include "Threads.h"

namespace {

constexpr uint32 kUntouched = 0xa5a5a5a5u;

sockaddr_in Untouched() {
  sockaddr_in a{};
  a.sin_addr.s_addr = kUntouched;
  return a;
}

// Every name resolves to 10.7.x.y, numbered by its trailing number.
constexpr int kNet = 7;
uint32 AddressFor(const std::string& name) { return NumberedAddress(kNet, NameNumber(name)); }

class SemaphoreFaultTest : public ScriptedResolverTest {
 protected:
  void SetUp() override {
    ScriptedResolverTest::SetUp();
    AnswerByNameNumber(kNet);
    set_sem_capacity(kSemTableSlots);
    fBaseline = count_sems();
  }
  void TearDown() override {
    set_sem_capacity(kSemTableSlots);
    ScriptedResolverTest::TearDown();
  }

  static void ExpectClean(const DNSResolver& r, int32 baseline, const char* what) {
    SCOPED_TRACE(what);
    ExpectConsistent(r);
    EXPECT_EQ(count_sems(), baseline) << "semaphores leaked";
  }

  int32 fBaseline = 0;
};

struct CapacityCase {
  const char* name;
  int32 extra;  // capacity above the semaphores that exist now; -1 means 0
};

TEST_F(SemaphoreFaultTest, LeadWithoutSemaphoresFailsCleanly) {
  const CapacityCase cases[] = {
      {"capacity 0: the wait semaphore fails", -1},
      {"no free slot above those in use", 0},
  };
  for (const CapacityCase& c : cases) {
    DNSResolver r(8);
    ASSERT_TRUE(r.Init()) << c.name;
    sockaddr_in a = Untouched();
    ASSERT_EQ(r.LookupUseCache("cached-1", &a), 0) << c.name;

    const int callsBefore = ScriptedResolver::Calls("uncached-2");
    set_sem_capacity(c.extra < 0 ? 0 : fBaseline + c.extra);
    a = Untouched();
    EXPECT_EQ(r.LookupUseCache("uncached-2", &a), B_NO_MORE_SEMS) << c.name;
    EXPECT_EQ(a.sin_addr.s_addr, kUntouched) << c.name;
    EXPECT_EQ(ScriptedResolver::Calls("uncached-2"), callsBefore) << c.name;
    EXPECT_EQ(DNSResolverPeer::Find(r, "uncached-2"), nullptr) << c.name;
    EXPECT_EQ(count_sems(), fBaseline) << c.name;

    // Needing no semaphore, a hit and a direct lookup still work.
    a = Untouched();
    EXPECT_EQ(r.LookupUseCache("cached-1", &a), 0) << c.name;
    EXPECT_EQ(a.sin_addr.s_addr, AddressFor("cached-1")) << c.name;
    a = Untouched();
    EXPECT_EQ(r.Lookup("uncached-2", &a, false), 0) << c.name;
    EXPECT_EQ(a.sin_addr.s_addr, AddressFor("uncached-2")) << c.name;

    set_sem_capacity(kSemTableSlots);
    a = Untouched();
    EXPECT_EQ(r.LookupUseCache("uncached-2", &a), 0) << c.name;
    EXPECT_EQ(a.sin_addr.s_addr, AddressFor("uncached-2")) << c.name;
    EXPECT_NE(DNSResolverPeer::Find(r, "uncached-2"), nullptr) << c.name;
    ExpectClean(r, fBaseline, c.name);
  }
}

// A lead creates its record's wait semaphore and nothing else: one free slot
// is enough, and the slot is free again once the lookup returns.
TEST_F(SemaphoreFaultTest, LeadNeedsOneSemaphore) {
  DNSResolver r(8);
  ASSERT_TRUE(r.Init());
  set_sem_capacity(fBaseline + 1);
  sockaddr_in a = Untouched();
  EXPECT_EQ(r.LookupUseCache("uncached-3", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, AddressFor("uncached-3"));
  ExpectClean(r, fBaseline, "one free slot");
}

// More distinct names in flight than slots: held leads use up every slot;
// joiners of those names still share their answers, the extra leads get
// B_NO_MORE_SEMS, and afterwards nothing is left over.
TEST_F(SemaphoreFaultTest, ExhaustionWithNamesInFlight) {
  constexpr int kHeld = 3;
  constexpr int kJoiners = 2;  // per held name
  constexpr int kExtra = 8;
  DNSResolver r(64);
  ASSERT_TRUE(r.Init());
  sockaddr_in a = Untouched();
  ASSERT_EQ(r.LookupUseCache("cached-1", &a), 0);
  set_sem_capacity(fBaseline + kHeld);  // one semaphore per in-progress record

  std::atomic<int> joinsFound{0};
  ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
    if (point == kHookJoinFound) joinsFound.fetch_add(1);
  });
  std::vector<std::string> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back("held-" + std::to_string(100 + i));
    ScriptedResolver::Hold(held.back());
  }
  struct Answer {
    status_t result = -1;
    sockaddr_in address = Untouched();
  };
  std::vector<Answer> answers(kHeld * (1 + kJoiners));
  ThreadGroup inFlight("leads held in the resolver and their joiners");
  inFlight.OnHang([&] {
    for (const std::string& name : held) ScriptedResolver::Release(name);
  });
  for (int i = 0; i < kHeld; ++i) {
    inFlight.Start(
        [&, i] { answers[i].result = r.LookupUseCache(held[i].c_str(), &answers[i].address); });
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(held[i], 1)) << held[i];
  }
  for (int i = kHeld; i < kHeld * (1 + kJoiners); ++i) {
    inFlight.Start([&, i] {
      answers[i].result = r.LookupUseCache(held[i % kHeld].c_str(), &answers[i].address);
    });
  }
  ASSERT_TRUE(WaitUntil("the joiners to find their records",
                        [&] { return joinsFound.load() == kHeld * kJoiners; }));
  EXPECT_EQ(count_sems(), fBaseline + kHeld);

  RunThreads(
      kExtra,
      [&](int i) {
        std::string name = "extra-" + std::to_string(200 + i);
        sockaddr_in b = Untouched();
        EXPECT_EQ(r.LookupUseCache(name.c_str(), &b), B_NO_MORE_SEMS) << name;
        EXPECT_EQ(b.sin_addr.s_addr, kUntouched) << name;
        b = Untouched();
        EXPECT_EQ(r.LookupUseCache("cached-1", &b), 0) << "hit while exhausted";
        EXPECT_EQ(b.sin_addr.s_addr, AddressFor("cached-1"));
      },
      "extra leads while exhausted");

  for (const std::string& name : held) ScriptedResolver::Release(name);
  inFlight.Join();
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string& name = held[i % kHeld];
    EXPECT_EQ(answers[i].result, 0) << name << " caller " << i;
    EXPECT_EQ(answers[i].address.sin_addr.s_addr, AddressFor(name)) << name << " caller " << i;
    EXPECT_EQ(ScriptedResolver::Calls(name), 1) << name;
  }
  for (int i = 0; i < kExtra; ++i) {
    std::string name = "extra-" + std::to_string(200 + i);
    EXPECT_EQ(ScriptedResolver::Calls(name), 0) << name;
    EXPECT_EQ(DNSResolverPeer::Find(r, name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1 + kHeld);
  ExpectClean(r, fBaseline, "after the held names were released");

  set_sem_capacity(kSemTableSlots);
  for (int i = 0; i < kExtra; ++i) {
    std::string name = "extra-" + std::to_string(200 + i);
    sockaddr_in b = Untouched();
    EXPECT_EQ(r.LookupUseCache(name.c_str(), &b), 0) << name;
    EXPECT_EQ(b.sin_addr.s_addr, AddressFor(name)) << name;
  }
  ExpectClean(r, fBaseline, "after capacity came back");
}

// Random load against a table with room for only a few records at a time:
// every answer is right or B_NO_MORE_SEMS, and the failed names are retried
// successfully once the load is gone.
TEST_F(SemaphoreFaultTest, ExhaustionUnderRandomLoad) {
  constexpr int kThreads = 8;
  constexpr int kOps = 400;
  constexpr int kNames = 64;
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    ScriptedAnswer answer;
    answer.address = AddressFor(name);
    answer.delayMs = 1;
    return answer;
  });
  DNSResolver r(16);  // small, so names are evicted and resolved again
  ASSERT_TRUE(r.Init());
  set_sem_capacity(fBaseline + 4);  // two records at a time
  std::atomic<int> refused{0};
  RunThreads(
      kThreads,
      [&](int t) {
        std::mt19937 rng(1234 + t);
        for (int op = 0; op < kOps; ++op) {
          std::string name = "load-" + std::to_string(rng() % kNames);
          sockaddr_in b = Untouched();
          status_t result = r.LookupUseCache(name.c_str(), &b);
          if (result == B_NO_MORE_SEMS) {
            refused.fetch_add(1);
            EXPECT_EQ(b.sin_addr.s_addr, kUntouched) << name;
          } else {
            EXPECT_EQ(result, 0) << name;
            EXPECT_EQ(b.sin_addr.s_addr, AddressFor(name)) << name;
          }
        }
      },
      "random load on a small semaphore table");
  EXPECT_GT(refused.load(), 0) << "the load never ran out of semaphores";
  ExpectClean(r, fBaseline, "after the load");
  set_sem_capacity(kSemTableSlots);
  for (int i = 0; i < kNames; ++i) {
    std::string name = "load-" + std::to_string(i);
    sockaddr_in b = Untouched();
    EXPECT_EQ(r.LookupUseCache(name.c_str(), &b), 0) << name;
    EXPECT_EQ(b.sin_addr.s_addr, AddressFor(name)) << name;
  }
  ExpectClean(r, fBaseline, "after retrying");
}

}  // namespace
