// The cached, coalescing lookup: hits, joins, leads, the finish hand-off,
// LRU eviction and failure caching, driven through the scripted resolver and
// clock. Each test runs through Lookup and through LookupAll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "LookupVia.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "ThreadGroup.h"

namespace {

class LookupUseCacheTest : public ScriptedViaTest {
 protected:
  void SetUp() override {
    ScriptedViaTest::SetUp();
    set_sem_capacity(kSemTableSlots);
  }
  void TearDown() override {
    ScriptedViaTest::TearDown();
    set_sem_capacity(kSemTableSlots);
  }
};

TEST_P(LookupUseCacheTest, HitIsAnsweredFromTheCache) {
  ScriptedResolver::SetAnswer("www.example.com", {0, Ipv4(93, 184, 216, 34)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  uint32 address = 0;
  ASSERT_EQ(LookKept(r, "www.example.com", &address), 0);
  EXPECT_EQ(address, Ipv4(93, 184, 216, 34));
  for (int i = 0; i < 5; ++i) {
    address = 0;
    ASSERT_EQ(LookKept(r, "www.example.com", &address), 0);
    EXPECT_EQ(address, Ipv4(93, 184, 216, 34));
  }
  EXPECT_EQ(Resolutions("www.example.com"), 1);
  DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.leads, 1u);
  EXPECT_EQ(stats.hits, 5u);
  EXPECT_EQ(stats.cached, 1);
  ExpectConsistent(r);
}

// A hit must not wait for anything but the cache lock: it completes while
// another thread holds the finish lock (parked at the join hook).
TEST_P(LookupUseCacheTest, HitTakesNoLockButTheCacheLock) {
  ScriptedResolver::SetAnswer("cached.example", {0, Ipv4(10, 0, 0, 1)});
  ScriptedResolver::SetAnswer("slow.example", {0, Ipv4(10, 0, 0, 2)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, "cached.example"), 0);

  std::atomic<bool> parked{false}, unpark{false};
  ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
    if (point == kHookJoinFound) {
      parked.store(true);
      while (!unpark.load()) std::this_thread::yield();
    }
  });
  ScriptedResolver::Hold("slow.example");
  std::atomic<bool> hitDone{false};
  ThreadGroup group("a lead, a joiner parked with the finish lock, and a hit");
  group.OnHang([&] {
    unpark.store(true);
    ScriptedResolver::Release("slow.example");
  });
  group.Start([&] { EXPECT_EQ(LookKept(r, "slow.example"), 0); });
  ASSERT_TRUE(ScriptedResolver::WaitBlocked("slow.example", 1));
  group.Start([&] { EXPECT_EQ(LookKept(r, "slow.example"), 0); });
  ASSERT_TRUE(WaitUntil("the joiner to park", [&] { return parked.load(); }));
  // The joiner now holds fFinishLock.
  group.Start([&] {
    EXPECT_EQ(LookKept(r, "cached.example"), 0);
    hitDone.store(true);
  });
  EXPECT_TRUE(WaitUntil("a hit while the finish lock is held", [&] { return hitDone.load(); }));
  unpark.store(true);
  ScriptedResolver::Release("slow.example");
  group.Join();
  ExpectConsistent(r);
}

// Hits run side by side under the shared side of the cache lock: while one
// hit is parked inside its clock read, which it makes under that lock, a
// second thread's hit on the same record completes. A hit that took the
// exclusive side would keep every other hit waiting.
TEST_P(LookupUseCacheTest, HitsShareTheCacheLock) {
  ScriptedResolver::SetAnswer("shared.example", {0, Ipv4(10, 0, 0, 3)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, "shared.example"), 0);

  ScriptedResolver::ParkNextClockRead();
  std::atomic<bool> secondDone{false};
  ThreadGroup group("two hits on one record");
  group.OnHang([] { ScriptedResolver::ReleaseClock(); });
  group.Start([&] { EXPECT_EQ(LookKept(r, "shared.example"), 0); });
  ASSERT_TRUE(ScriptedResolver::WaitClockParked()) << "the first hit never read the clock";
  group.Start([&] {
    EXPECT_EQ(LookKept(r, "shared.example"), 0);
    secondDone.store(true);
  });
  EXPECT_TRUE(WaitUntil("a second hit while the first is parked inside the shared side",
                        [&] { return secondDone.load(); }));
  ScriptedResolver::ReleaseClock();
  group.Join();
  EXPECT_EQ(r.Statistics().hits, 2u);
  EXPECT_EQ(Resolutions("shared.example"), 1);
}

// Many threads released together on one uncached name whose resolution
// blocks until every other thread has joined: one resolution, one outcome.
TEST_P(LookupUseCacheTest, HerdOnOneNameResolvesOnce) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    bool cached;
  } cases[] = {
      {"herd-ok.example", {0, Ipv4(198, 51, 100, 9)}, true},
      {"herd-nxdomain.example", {HOST_NOT_FOUND}, true},
      {"herd-try-again.example", {TRY_AGAIN}, false},
  };
  constexpr int kThreads = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResolver::SetAnswer(c.name, c.answer);
    DNSResolver r(100);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::Hold(c.name);
    std::latch start(kThreads);
    std::vector<status_t> results(kThreads);
    std::vector<uint32> addresses(kThreads);
    ThreadGroup group("a herd on one name");
    group.OnHang([&] { ScriptedResolver::Release(c.name); });
    group.Start(kThreads, [&](int i) {
      start.arrive_and_wait();
      results[i] = LookKept(r, c.name, &addresses[i]);
    });
    ASSERT_TRUE(WaitUntil("every other thread to join the lead",
                          [&] { return r.Statistics().joins == kThreads - 1; }));
    ScriptedResolver::Release(c.name);
    group.Join();

    EXPECT_EQ(Resolutions(c.name), 1);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i], c.answer.herr) << "thread " << i;
      EXPECT_EQ(addresses[i], c.answer.herr == 0 ? c.answer.address : kUntouched) << "thread " << i;
    }
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), c.cached ? 1 : 0);
    ExpectConsistent(r);
  }
}

// The window between a joiner finding the record and counting itself in:
// the lead's hand-off runs while the joiner is parked there. Without the
// finish lock held across the window, the lead would see no waiter and
// destroy the record under the joiner.
TEST_P(LookupUseCacheTest, JoinerParkedBeforeCountInIsNotLeftBehind) {
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  for (int round = 0; round < 20; ++round) {
    std::string name = "window-" + std::to_string(round) + ".example";
    uint32 expected = Ipv4(10, 9, 0, round);
    ScriptedResolver::SetAnswer(name, {0, expected});
    std::atomic<bool> parked{false};
    std::atomic<bool> once{false};
    ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
      if (point == kHookJoinFound && !once.exchange(true)) {
        parked.store(true);
        // Long enough for the released lead to reach its hand-off.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 5));
      }
    });
    ScriptedResolver::Hold(name);
    uint32 leadAddress = 0, joinAddress = 0;
    status_t leadResult = -1, joinResult = -1;
    ThreadGroup group("a lead and a joiner parked before counting in");
    group.OnHang([&] { ScriptedResolver::Release(name); });
    group.Start([&] { leadResult = LookKept(r, name.c_str(), &leadAddress); });
    ASSERT_TRUE(ScriptedResolver::WaitBlocked(name, 1));
    group.Start([&] { joinResult = LookKept(r, name.c_str(), &joinAddress); });
    ASSERT_TRUE(WaitUntil("the joiner to find the record", [&] { return parked.load(); }));
    ScriptedResolver::Release(name);
    group.Join();
    ScriptedResolver::SetHook(nullptr);
    EXPECT_EQ(leadResult, 0) << name;
    EXPECT_EQ(joinResult, 0) << name;
    EXPECT_EQ(leadAddress, expected) << name;
    EXPECT_EQ(joinAddress, expected) << name;
    EXPECT_EQ(Resolutions(name), 1) << name;
    ExpectConsistent(r);
  }
}

// A thread misses the cache and stops; another thread then leads the same
// name, publishes and finishes; only then does the first reach the
// in-progress search. It must take the published outcome, not resolve the
// name again and cache a second record. TRY_AGAIN is not cached, so there
// the second resolution is right.
TEST_P(LookupUseCacheTest, MissOvertakenByAWholeResolutionDoesNotLeadAgain) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    int calls;
    int32 cached;
  } cases[] = {
      {"overtaken-ok.example", {0, Ipv4(192, 0, 2, 7)}, 1, 1},
      {"overtaken-nxdomain.example", {HOST_NOT_FOUND}, 1, 1},
      {"overtaken-try-again.example", {TRY_AGAIN}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResolver::SetAnswer(c.name, c.answer);
    DNSResolver r(10);
    ASSERT_TRUE(r.Init());
    std::atomic<bool> parked{false}, unpark{false}, once{false};
    ScriptedResolver::SetHook([&](DnsrHookPoint point, const char*) {
      if (point == kHookMissed && !once.exchange(true)) {
        parked.store(true);
        while (!unpark.load()) std::this_thread::yield();
      }
    });
    uint32 lateAddress = 0;
    status_t lateResult = -1;
    ThreadGroup group("a miss parked while another thread resolves the name");
    group.OnHang([&] { unpark.store(true); });
    group.Start([&] { lateResult = LookKept(r, c.name, &lateAddress); });
    ASSERT_TRUE(WaitUntil("the first miss to park", [&] { return parked.load(); }));
    uint32 address = 0;
    EXPECT_EQ(LookKept(r, c.name, &address), c.answer.herr);
    unpark.store(true);
    group.Join();
    ScriptedResolver::SetHook(nullptr);

    EXPECT_EQ(lateResult, c.answer.herr);
    EXPECT_EQ(lateAddress, c.answer.herr == 0 ? c.answer.address : kUntouched);
    EXPECT_EQ(Resolutions(c.name), c.calls);
    EXPECT_EQ(r.Statistics().leads, static_cast<uint64>(c.calls));
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), c.cached);
    ExpectConsistent(r);
  }
}

TEST_P(LookupUseCacheTest, ManyNamesManyThreadsEveryAnswerRight) {
  constexpr int kNames = 200;
  constexpr int kThreads = 8;
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    int n = NameNumber(name);
    ScriptedAnswer answer;
    if (n % 7 == 0) {
      answer.herr = HOST_NOT_FOUND;
    } else {
      answer.address = NumberedAddress(2, n);
    }
    answer.delayMs = n % 4;
    return answer;
  });
  DNSResolver r(kNames);
  ASSERT_TRUE(r.Init());
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  ThreadGroup group("threads looking up many names");
  group.Start(kThreads, [&](int t) {
    std::vector<int> order(kNames);
    for (int i = 0; i < kNames; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(t));
    start.arrive_and_wait();
    for (int n : order) {
      std::string name = "host-" + std::to_string(n);
      sockaddr_in address = Sentinel();
      status_t result = CachedLookup(r, name.c_str(), &address);
      bool ok = n % 7 == 0 ? (result == HOST_NOT_FOUND && address.sin_addr.s_addr == kUntouched)
                           : (result == 0 && address.sin_addr.s_addr == NumberedAddress(2, n));
      if (!ok || !SentinelKept(address)) ++wrong;
    }
  });
  group.Join();
  EXPECT_EQ(wrong.load(), 0);
  int calls = TotalResolutions();
  EXPECT_GE(calls, kNames);
  EXPECT_LE(calls, kNames + kNames / 2) << "coalescing should keep resolutions near one per name";
  for (int n = 0; n < kNames; ++n) EXPECT_GE(Resolutions("host-" + std::to_string(n)), 1);
  ExpectConsistent(r);
}

// Least-recently-used eviction, one second between uses.
TEST_P(LookupUseCacheTest, EvictsTheLeastRecentlyUsed) {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    return ScriptedAnswer{0, Ipv4(10, 3, 0, name[0])};
  });
  struct Case {
    const char* label;
    bool hitA;
    const char* evicted;
  } cases[] = {{"hit on A keeps A", true, "B"}, {"no hit evicts A", false, "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DNSResolver r(3);
    ASSERT_TRUE(r.Init());
    for (const char* name : {"A", "B", "C"}) {
      ASSERT_EQ(LookKept(r, name), 0);
      ScriptedResolver::AdvanceTime(1);
    }
    if (c.hitA) {
      ASSERT_EQ(LookKept(r, "A"), 0);
      ScriptedResolver::AdvanceTime(1);
    }
    ASSERT_EQ(LookKept(r, "D"), 0);
    for (const char* name : {"A", "B", "C", "D"}) {
      bool shouldBeCached = std::string(name) != c.evicted;
      EXPECT_EQ(DNSResolverPeer::Find(r, name, CurrentKind()) != nullptr, shouldBeCached) << name;
    }
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), 3);
    EXPECT_EQ(r.Statistics().evictions, 1u);
    ExpectConsistent(r);
  }
}

TEST_P(LookupUseCacheTest, LimitOfOneKeepsTheLastName) {
  DNSResolver r(1);
  ASSERT_TRUE(r.Init());
  ScriptedResolver::SetDefault({0, Ipv4(10, 4, 0, 1)});
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_EQ(LookKept(r, name), 0);
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1);
    EXPECT_NE(DNSResolverPeer::Find(r, name, CurrentKind()), nullptr) << name;
  }
  ExpectConsistent(r);
}

TEST_P(LookupUseCacheTest, NamesThatDifferByCaseAreTwoRecords) {
  ScriptedResolver::SetAnswer("Example.COM", {0, Ipv4(10, 5, 0, 1)});
  ScriptedResolver::SetAnswer("example.com", {0, Ipv4(10, 5, 0, 2)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  uint32 upper = 0, lower = 0;
  ASSERT_EQ(LookKept(r, "Example.COM", &upper), 0);
  ASSERT_EQ(LookKept(r, "example.com", &lower), 0);
  EXPECT_EQ(upper, Ipv4(10, 5, 0, 1));
  EXPECT_EQ(lower, Ipv4(10, 5, 0, 2));
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 2);
}

TEST_P(LookupUseCacheTest, CacheSizeTrimsOldestFirst) {
  ScriptedResolver::SetDefault({0, Ipv4(10, 6, 0, 1)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
  for (const char* name : names) {
    ASSERT_EQ(LookKept(r, name), 0);
    ScriptedResolver::AdvanceTime(1);
  }
  // Make n1 and n3 the newest, so the trim evicts from the middle of the
  // name index.
  ASSERT_EQ(LookKept(r, "n1"), 0);
  ASSERT_EQ(LookKept(r, "n3"), 0);

  r.CacheSize(6);  // at least the count: nothing destroyed
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 6);
  r.CacheSize(3);
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 3);
  ExpectConsistent(r);
  int before = TotalResolutions();
  for (const char* name : {"n1", "n3", "n5"})
    EXPECT_NE(DNSResolverPeer::Find(r, name, CurrentKind()), nullptr) << name;
  for (const char* name : {"n1", "n3", "n5"}) EXPECT_EQ(LookKept(r, name), 0) << name;
  EXPECT_EQ(TotalResolutions(), before) << "remaining names must still be hits";

  ScriptedResolver::AdvanceTime(1);
  ASSERT_EQ(LookKept(r, "n5"), 0);  // newest
  r.CacheSize(0);
  EXPECT_EQ(r.CacheSize(), 1);
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1);
  EXPECT_NE(DNSResolverPeer::Find(r, "n5", CurrentKind()), nullptr);
  ExpectConsistent(r);
}

// A cached failure is reported as that failure; only transient failures are
// resolved again.
TEST_P(LookupUseCacheTest, FailureCaching) {
  ScriptedAnswer empty;
  empty.emptyList = true;
  ScriptedAnswer zeroErrno;
  zeroErrno.nullEntry = true;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    status_t expected;
    bool cached;
  } cases[] = {
      {"ok.example", {0, Ipv4(10, 7, 0, 1)}, 0, true},
      {"zero.example", {0, 0}, 0, true},  // 0.0.0.0 is a real answer
      {"nxdomain.example", {HOST_NOT_FOUND}, HOST_NOT_FOUND, true},
      {"nodata.example", {NO_DATA}, NO_DATA, true},
      {"norecovery.example", {NO_RECOVERY}, NO_RECOVERY, true},
      {"empty.example", empty, NO_DATA, true},
      {"tryagain.example", {TRY_AGAIN}, TRY_AGAIN, false},
      {"internal.example", {NETDB_INTERNAL}, TRY_AGAIN, false},
      {"zero-errno.example", zeroErrno, TRY_AGAIN, false},
  };
  DNSResolver r(100);
  ASSERT_TRUE(r.Init());
  for (const Case& c : cases) {
    ScriptedResolver::SetAnswer(c.name, c.answer);
    for (int pass = 0; pass < 2; ++pass) {
      uint32 address = kUntouched;
      status_t result = LookKept(r, c.name, &address);
      EXPECT_EQ(result, c.expected) << c.name << " pass " << pass;
      EXPECT_EQ(address, c.expected == 0 ? c.answer.address : kUntouched)
          << c.name << " pass " << pass;
    }
    EXPECT_EQ(Resolutions(c.name), c.cached ? 1 : 2) << c.name;
    EXPECT_EQ(DNSResolverPeer::Find(r, c.name, CurrentKind()) != nullptr, c.cached) << c.name;
  }
  EXPECT_EQ(r.Statistics().failuresCached, 4u);
  ExpectConsistent(r);
}

// A name longer than a DNS name can be is HOST_NOT_FOUND on both
// interfaces, with no resolution and no record, even under a TRY_AGAIN
// hold-down; a name at the limit is looked up and cached like any other.
TEST_P(LookupUseCacheTest, OverlongNameIsNotFoundUncachedAndUnresolved) {
  const std::string atLimit(DNSResolver::kMaxNameLength, 'a');
  struct Case {
    size_t length;
    status_t expected;
    bool cached;
  } cases[] = {
      {static_cast<size_t>(DNSResolver::kMaxNameLength), 0, true},
      {static_cast<size_t>(DNSResolver::kMaxNameLength) + 1, HOST_NOT_FOUND, false},
      {1 << 20, HOST_NOT_FOUND, false},
  };
  for (int32 holdDown : {0, 60}) {
    DNSResolver r(100);
    r.Expiry(DNSResolverExpiry{0, 0, 0, holdDown, 0, 0});
    ASSERT_TRUE(r.Init());
    // Longer names, if asked, would fail as a hold-down remembers.
    ScriptedResolver::Reset();
    ScriptedResolver::SetDefault({TRY_AGAIN});
    ScriptedResolver::SetAnswer(atLimit, {0, Ipv4(10, 9, 0, 1)});
    for (const Case& c : cases) {
      const std::string name(c.length, 'a');
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(LookKept(r, name.c_str()), c.expected)
            << "length " << c.length << " hold-down " << holdDown << " pass " << pass;
      }
      EXPECT_EQ(Resolutions(name), c.cached ? 1 : 0) << "length " << c.length;
      EXPECT_EQ(DNSResolverPeer::Find(r, name.c_str(), CurrentKind()) != nullptr, c.cached)
          << "length " << c.length << " hold-down " << holdDown;
    }
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1);
    EXPECT_EQ(r.Statistics().leads, 1u);
    ExpectConsistent(r);
  }
}

TEST_P(LookupUseCacheTest, SemaphoreExhaustionCachesNothing) {
  ScriptedResolver::SetDefault({0, Ipv4(10, 8, 0, 1)});
  DNSResolver r(10);
  ASSERT_TRUE(r.Init());
  int32 live = count_sems();
  // A lead needs one semaphore (its wait semaphore); none is free. Asked
  // twice: a failed lead must leave nothing that changes the second try.
  for (int attempt : {1, 2}) {
    SCOPED_TRACE(attempt);
    set_sem_capacity(live);
    uint32 address = kUntouched;
    EXPECT_EQ(LookKept(r, "nosems.example", &address), B_NO_MORE_SEMS);
    EXPECT_EQ(address, kUntouched);
    EXPECT_EQ(DNSResolverPeer::CachedCount(r), 0);
    EXPECT_EQ(count_sems(), live);
    EXPECT_EQ(r.Statistics().leads, 0u) << "a lead without a record counted as a resolution";
  }
  EXPECT_EQ(TotalResolutions(), 0);
  set_sem_capacity(kSemTableSlots);
  EXPECT_EQ(LookKept(r, "nosems.example"), 0);
  EXPECT_EQ(r.Statistics().leads, 1u);
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 1);
  EXPECT_EQ(count_sems(), live);
  ExpectConsistent(r);
}

TEST_P(LookupUseCacheTest, UninitThenInitEmptiesTheCache) {
  ScriptedResolver::SetDefault({0, Ipv4(10, 10, 0, 1)});
  DNSResolver r(7);
  ASSERT_TRUE(r.Init());
  ASSERT_EQ(LookKept(r, "a.example"), 0);
  r.Uninit();
  ASSERT_TRUE(r.Init());
  EXPECT_EQ(r.CacheSize(), 7);
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), 0);
  EXPECT_EQ(r.Statistics().leads, 0u);
  ASSERT_EQ(LookKept(r, "a.example"), 0);
  EXPECT_EQ(Resolutions("a.example"), 2);
}

// 16 threads over a few hundred names with a small limit while another
// thread keeps changing the limit: every answer matches the script and the
// cache stays consistent.
TEST_P(LookupUseCacheTest, StressWithChangingLimit) {
  constexpr int kThreads = 16;
  constexpr int kNames = 300;
  constexpr int kIterations = 2000;  // lookups per thread
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    int n = NameNumber(name);
    ScriptedAnswer answer;
    if (n % 11 == 0) {
      answer.herr = n % 22 == 0 ? HOST_NOT_FOUND : TRY_AGAIN;
    } else {
      answer.address = NumberedAddress(11, n);
    }
    return answer;
  });
  DNSResolver r(16);
  ASSERT_TRUE(r.Init());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  ThreadGroup resizer("the thread changing the limit");
  resizer.Start([&] {
    std::mt19937 rng(99);
    while (!done.load()) {
      r.CacheSize(static_cast<int32>(rng() % 40));
      ScriptedResolver::AdvanceTime(1);
      std::this_thread::yield();
    }
  });
  ThreadGroup group("threads looking up while the limit changes");
  group.OnHang([&] { done = true; });
  group.Start(kThreads, [&](int t) {
    std::mt19937 rng(t);
    for (int i = 0; i < kIterations; ++i) {
      int n = static_cast<int>(rng() % kNames);
      std::string name = "s-" + std::to_string(n);
      sockaddr_in address = Sentinel();
      status_t result = CachedLookup(r, name.c_str(), &address);
      status_t expected = n % 11 == 0 ? (n % 22 == 0 ? HOST_NOT_FOUND : TRY_AGAIN) : 0;
      uint32 expectedAddress = expected == 0 ? NumberedAddress(11, n) : kUntouched;
      if (result != expected || address.sin_addr.s_addr != expectedAddress ||
          !SentinelKept(address)) {
        ++wrong;
      }
    }
  });
  group.Join();
  done = true;
  resizer.Join();
  EXPECT_EQ(wrong.load(), 0);
  ExpectConsistent(r);
  DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.hits + stats.leads + stats.joins, static_cast<uint64>(kThreads) * kIterations);
}

// Eviction and trimming against a reference that knows every cached name's
// stamp: hits move stamps across seconds, each miss into the full cache must
// evict a record with the oldest stamp, and a lowered limit must keep the
// newest records.
TEST_P(LookupUseCacheTest, EvictionFollowsAReferenceSortedByStamp) {
  constexpr int32 kLimit = 40;
  constexpr int kNames = 120;
  constexpr int kSteps = 4000;
  AnswerByNameNumber(12);
  DNSResolver r(kLimit);
  ASSERT_TRUE(r.Init());
  std::mt19937 rng(5);
  int64 now = 1'000'000;
  ScriptedResolver::SetTime(now);
  std::map<std::string, int64> reference;  // cached name -> stamp
  auto evicted = [&]() {
    std::vector<std::string> gone;
    for (const auto& [name, stamp] : reference) {
      if (DNSResolverPeer::Find(r, name.c_str(), CurrentKind()) == nullptr) gone.push_back(name);
    }
    return gone;
  };
  auto oldest = [&]() {
    int64 min = INT64_MAX;
    for (const auto& [name, stamp] : reference) min = std::min(min, stamp);
    return min;
  };
  for (int step = 0; step < kSteps; ++step) {
    if (rng() % 3 == 0) {
      now += 1 + rng() % 2;
      ScriptedResolver::SetTime(now);
    }
    if (step % 500 == 499) {  // trim to a quarter, then restore the limit
      int32 keep = kLimit / 4;
      std::vector<int64> stamps;
      for (const auto& [name, stamp] : reference) stamps.push_back(stamp);
      std::sort(stamps.begin(), stamps.end());
      int64 newestGone = stamps.size() > static_cast<size_t>(keep)
                             ? stamps[stamps.size() - static_cast<size_t>(keep) - 1]
                             : INT64_MIN;
      r.CacheSize(keep);
      std::vector<std::string> gone = evicted();
      ASSERT_EQ(reference.size() - gone.size(), std::min<size_t>(reference.size(), keep));
      for (const std::string& name : gone) {
        EXPECT_LE(reference[name], newestGone) << "trim evicted a newer record: " << name;
        reference.erase(name);
      }
      for (const auto& [name, stamp] : reference) EXPECT_GE(stamp, newestGone) << name;
      r.CacheSize(kLimit);
    }
    std::string name = "e-" + std::to_string(rng() % kNames);
    ASSERT_EQ(LookKept(r, name.c_str()), 0) << name;
    if (reference.count(name) != 0) {
      reference[name] = now;  // a hit
      continue;
    }
    if (reference.size() == static_cast<size_t>(kLimit)) {
      std::vector<std::string> gone = evicted();
      ASSERT_EQ(gone.size(), 1u) << "step " << step;
      EXPECT_EQ(reference[gone[0]], oldest()) << "evicted " << gone[0] << " at step " << step;
      reference.erase(gone[0]);
    }
    reference[name] = now;
    ASSERT_EQ(DNSResolverPeer::CachedCount(r), static_cast<int32>(reference.size()));
  }
  ExpectConsistent(r);
}

// Name sets that defeat searches built on prefixes or heads: every name is
// found with its own answer, and no name near one of them (one byte shorter,
// longer or changed) is taken for it.
TEST_P(LookupUseCacheTest, AdversarialNameSetsAreFoundExactly) {
  auto withPrefix = [](size_t prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(std::string(prefix, 'p') + std::to_string(i));
    return names;
  };
  std::vector<std::string> chain, headsEqual, longNames, highBytes;
  for (size_t n = 1; n <= 255; n += 3) chain.push_back(std::string(n, 'a'));
  for (int i = 0; i < 100; ++i) {
    headsEqual.push_back("samehead" + std::string(static_cast<size_t>(i % 20), '-') +
                         static_cast<char>('A' + i / 20));
  }
  for (int i = 0; i < 100; ++i) {
    std::string name(255, 'x');
    name[static_cast<size_t>(i) * 2] = 'y';  // 255-byte names that differ in one byte
    longNames.push_back(name);
  }
  for (int i = 0; i < 128; ++i) {
    highBytes.push_back(std::string("h\xc3\xa9") + static_cast<char>(0x80 + i) + ".example");
    if (i < 127)
      highBytes.push_back(std::string("h\xc3\xa9") + static_cast<char>(1 + i) + ".example");
  }
  struct Case {
    const char* label;
    std::vector<std::string> names;
  } cases[] = {
      {"share 8 bytes", withPrefix(8, 300)},
      {"share 16 bytes", withPrefix(16, 300)},
      {"share 40 bytes", withPrefix(40, 300)},
      {"prefixes of each other", chain},
      {"equal heads, different tails", headsEqual},
      {"255-byte names", longNames},
      {"bytes >= 0x80", highBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedResolver::Reset();
    std::map<std::string, uint32> model;
    for (size_t i = 0; i < c.names.size(); ++i) {
      model[c.names[i]] = NumberedAddress(13, static_cast<int>(i));
    }
    ASSERT_EQ(model.size(), c.names.size()) << "the set repeats a name";
    ScriptedResolver::SetAnswerFunction([&](const std::string& name) {
      auto it = model.find(name);
      return it != model.end() ? ScriptedAnswer{0, it->second} : ScriptedAnswer{HOST_NOT_FOUND};
    });
    DNSResolver r(static_cast<int32>(c.names.size()));
    ASSERT_TRUE(r.Init());
    for (const std::string& name : c.names) ASSERT_EQ(LookKept(r, name.c_str()), 0);
    const int calls = TotalResolutions();
    for (const auto& [name, expected] : model) {
      uint32 address = 0;
      ASSERT_EQ(LookKept(r, name.c_str(), &address), 0);
      EXPECT_EQ(address, expected) << "wrong record for a name of length " << name.size();
    }
    EXPECT_EQ(TotalResolutions(), calls) << "a cached name was not found";
    for (const auto& [name, expected] : model) {
      std::string changed = name;
      changed.back() = static_cast<char>(changed.back() == 'Z' ? 'W' : 'Z');
      for (const std::string& near : {name.substr(0, name.size() - 1), name + "p", changed}) {
        if (near.empty() || model.count(near) != 0) continue;
        EXPECT_EQ(DNSResolverPeer::Find(r, near.c_str(), CurrentKind()), nullptr)
            << "a near name of length " << near.size() << " was found";
      }
    }
    ExpectConsistent(r);
  }
}

DNSR_INSTANTIATE_VIA(LookupUseCacheTest);

}  // namespace
