// Writer progress: while a thread per core hammers cache hits, other threads
// miss, resolve and publish, and another changes the limit. Every
// publication and every limit change must complete within a generous bound;
// the test guards against writer starvation, not against slowness.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Threads.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);

// "hot-n" and "miss-n" answer 10.9.x.y, numbered by n.
constexpr int kNet = 9;
uint32 AddressFor(int n) { return NumberedAddress(kNet, n); }

class WriterProgressTest : public ScriptedResolverTest {};

TEST_F(WriterProgressTest, PublicationsCompleteWhileEveryCoreHammersHits) {
  constexpr int kHot = 64;
  constexpr int kWriters = 2;
  constexpr int kMissesPerWriter = 150;
  constexpr int kLimitChanges = 50;
  const int hammers = std::max(2u, std::thread::hardware_concurrency());

  AnswerByNameNumber(kNet);
  // One place for each distinct name the test looks up: 64 + 2 * 150 = 364. Nothing has to be
  // evicted to make room, so the hot names can stay cached throughout.
  const int32 limit = kHot + kWriters * kMissesPerWriter;
  DNSResolver r(limit);
  ASSERT_TRUE(r.Init());
  // Fills the cache before the threads start, so that the hammers' lookups can be hits. These 64
  // resolutions are part of the lead count checked at the end.
  for (int i = 0; i < kHot; ++i) {
    sockaddr_in a{};
    ASSERT_EQ(r.LookupUseCache(("hot-" + std::to_string(i)).c_str(), &a), 0);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<long long> slowest{0};  // microseconds, for the report
  std::atomic<int> overBound{0};
  // Counts the two publishing threads and the limit changer. The one that raises it to 3 sets
  // `stop`; a thread that returned without counting itself would leave the hammers spinning until
  // RunThreads gives up.
  std::atomic<int> writersDone{0};
  // Times `op` on the calling thread. An `op` that never returns is not counted here; the
  // RunThreads limit catches it. The loop keeps a maximum: a failed exchange reloads `seen`, so
  // with 900 against a stored 500, a rival's 1200 ends the loop and stays.
  auto timed = [&](auto&& op) {
    Clock::time_point begin = Clock::now();
    op();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    if (took > kBound) overBound.fetch_add(1);
    long long us = took.count();
    long long seen = slowest.load();
    while (us > seen && !slowest.compare_exchange_weak(seen, us)) {
    }
  };

  // The index picks the role: with 8 hammers, threads 0-7 hit, 8 and 9 publish and 10 changes the
  // limit.
  RunThreads(
      hammers + kWriters + 1,
      [&](int t) {
        if (t < hammers) {
          started.fetch_add(1);
          std::string names[kHot];
          for (int i = 0; i < kHot; ++i) names[i] = "hot-" + std::to_string(i);
          for (unsigned i = t; !stop.load(std::memory_order_relaxed); ++i) {
            sockaddr_in a{};
            int n = static_cast<int>(i % kHot);
            EXPECT_EQ(r.LookupUseCache(names[n].c_str(), &a), 0);
            EXPECT_EQ(a.sin_addr.s_addr, AddressFor(n));
          }
          return;
        }
        while (started.load() < hammers) std::this_thread::yield();
        if (t < hammers + kWriters) {
          int w = t - hammers;
          for (int i = 0; i < kMissesPerWriter; ++i) {
            // Writer 0 takes 1000-1149 and writer 1 takes 1150-1299, so no name is asked for twice
            // and each lookup has to resolve and publish.
            int n = 1000 + w * kMissesPerWriter + i;
            std::string name = "miss-" + std::to_string(n);
            sockaddr_in a{};
            timed([&] { EXPECT_EQ(r.LookupUseCache(name.c_str(), &a), 0) << name; });
            EXPECT_EQ(a.sin_addr.s_addr, AddressFor(n)) << name;
          }
        } else {
          // Sets the value already in force, so the call is exercised without pushing out entries
          // the final counts rely on.
          for (int i = 0; i < kLimitChanges; ++i) timed([&] { r.CacheSize(limit); });
        }
        // The last writer to finish stops the hammers.
        if (writersDone.fetch_add(1) + 1 == kWriters + 1) stop.store(true);
      },
      "hits against publications");

  EXPECT_EQ(overBound.load(), 0) << "a publication or limit change waited longer than 5 s";
  std::printf(
      "writer progress: %d hammering threads, %d publications, %d limit changes, "
      "slowest %.3f s\n",
      hammers, kWriters * kMissesPerWriter, kLimitChanges, slowest.load() / 1e6);
  std::string why;
  EXPECT_TRUE(DNSResolverPeer::Consistent(r, &why)) << why;
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), limit);
  DNSResolverStatistics s = r.Statistics();
  // One lead per name, 364 in all. A hot name evicted and resolved again would raise this.
  EXPECT_EQ(s.leads, static_cast<uint64>(kHot + kWriters * kMissesPerWriter));
}

}  // namespace
