// The engine under asynchronous lookups: completions arrive once each, on a
// worker, with the answer a blocking lookup gets; pending lookups share one
// resolution with blocking ones and hold no thread; the wait limit
// completes them while the resolution goes on; Uninit completes every one
// first; the workers stay within the resolution limit.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

// What one LookupAsync's completion saw.
struct Completion {
  std::atomic<int> calls{0};
  // Starts as neither 0 nor a code the tests expect, so a completion that never ran cannot pass
  // for a success.
  std::atomic<int32_t> result{1234};
  std::atomic<int32_t> count{-1};
  std::atomic<uint32_t> first{0};
  // A plain field: Record writes it before counting the call, so tests read it only after seeing
  // `calls` above zero.
  std::thread::id thread;
  std::mutex mutex;
};

void Record(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Completion* c = static_cast<Completion*>(context);
  {
    std::lock_guard<std::mutex> hold(c->mutex);
    c->thread = std::this_thread::get_id();
  }
  c->result.store(result);
  c->count.store(count);
  if (count > 0) {
    c->first.store(reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr);
  }
  // Counted last: whoever sees the new count also sees the result, count, address and thread
  // stored before it.
  c->calls.fetch_add(1);
}

// Polls about every millisecond for up to 10 seconds. The condition is tested before the deadline,
// so one that already holds returns true without sleeping.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AsyncEngineTest : public ScriptedResolverTest {
 protected:
  void SetUp() override {
    ScriptedResolverTest::SetUp();
    // The address encodes the name's length, so a test can work out the expected one:
    // "shared.test" has 11 characters and gets NumberedAddress(9, 11).
    ScriptedResolver::SetAnswerFunction([](const std::string& name) {
      ScriptedAnswer a;
      a.address = NumberedAddress(9, static_cast<int>(name.size()));
      return a;
    });
  }
};

TEST_F(AsyncEngineTest, MissCompletesLaterOnAWorkerAndSharesTheResolution) {
  DNSResolver r(16);
  ASSERT_TRUE(r.Init());
  // Held before the first lookup, so the resolution cannot finish while the others are still
  // joining it.
  ScriptedResolver::Hold("shared.test");
  Completion pending[20];
  for (Completion& c : pending) {
    ASSERT_EQ(r.LookupAsync("shared.test", AF_INET, true, &Record, &c), 0);
  }
  ASSERT_TRUE(ScriptedResolver::WaitBlocked("shared.test", 1));
  // A blocking lookup of the same name and kind joins the same resolution.
  std::atomic<int32_t> blocking{1234};
  ThreadGroup group("a blocking joiner");
  group.Start([&] {
    sockaddr_storage out[4];
    int32_t n = 0;
    blocking.store(r.LookupAll("shared.test", AF_INET, out, 4, &n, true));
  });
  // The first asynchronous lookup leads; the other 19 and the blocking one make 20 joins.
  // Releasing earlier could let the blocking lookup arrive late and count as a hit instead.
  ASSERT_TRUE(Eventually([&] { return r.Statistics().joins == 20; }));
  for (Completion& c : pending) EXPECT_EQ(c.calls.load(), 0);
  ScriptedResolver::Release("shared.test");
  group.Join();
  // The blocking lookup's return does not show that the completions have run, so they are awaited
  // separately.
  ASSERT_TRUE(Eventually([&] {
    for (Completion& c : pending) {
      if (c.calls.load() == 0) return false;
    }
    return true;
  }));
  for (Completion& c : pending) {
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(c.result.load(), 0);
    EXPECT_EQ(c.count.load(), 1);
    EXPECT_EQ(c.first.load(), NumberedAddress(9, 11));
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(blocking.load(), 0);
  EXPECT_EQ(ScriptedResolver::TotalAddressCalls(), 1);
  const DNSResolverStatistics s = r.Statistics();
  EXPECT_EQ(s.leads, 1u);
  EXPECT_EQ(s.asyncLookups, 20u);
  // A hit completes inline.
  Completion hit;
  ASSERT_EQ(r.LookupAsync("shared.test", AF_INET, true, &Record, &hit), 0);
  // No polling here: the call must already be counted when LookupAsync returns.
  EXPECT_EQ(hit.calls.load(), 1);
  EXPECT_EQ(hit.thread, std::this_thread::get_id());
  ExpectConsistent(r);
  r.Uninit();
}

TEST_F(AsyncEngineTest, WaitLimitCompletesPendingLookupsAndTheAnswerIsCached) {
  DNSResolver r(16);
  r.WaitLimit(50);
  ASSERT_TRUE(r.Init());
  ScriptedResolver::Hold("slow.test");
  Completion lead, joiner;
  ASSERT_EQ(r.LookupAsync("slow.test", AF_UNSPEC, true, &Record, &lead), 0);
  ASSERT_EQ(r.LookupAsync("slow.test", AF_UNSPEC, true, &Record, &joiner), 0);
  // The name is still held, so only the wait limit can complete these two.
  ASSERT_TRUE(Eventually([&] { return lead.calls.load() == 1 && joiner.calls.load() == 1; }));
  EXPECT_EQ(lead.result.load(), DNSResolver::kTimedOut);
  EXPECT_EQ(joiner.result.load(), DNSResolver::kTimedOut);
  EXPECT_EQ(r.Statistics().timeouts, 2u);
  ScriptedResolver::Release("slow.test");
  // Waits for the late answer to reach the cache; a lookup made sooner could join the resolution
  // instead of hitting.
  ASSERT_TRUE(Eventually([&] { return r.Statistics().cached == 1; }));
  Completion hit;
  ASSERT_EQ(r.LookupAsync("slow.test", AF_UNSPEC, true, &Record, &hit), 0);
  EXPECT_EQ(hit.calls.load(), 1);
  EXPECT_EQ(hit.result.load(), 0);
  // The late answer must not complete a lookup that has already timed out.
  EXPECT_EQ(lead.calls.load(), 1);
  r.Uninit();
}

TEST_F(AsyncEngineTest, UninitCompletesEveryPendingLookupFirst) {
  // Declared outside the resolver's scope, so the records outlive it and can be checked again
  // after its destruction.
  std::vector<Completion> pending(200);
  {
    DNSResolver r(1000);
    ASSERT_TRUE(r.Init());
    ScriptedResolver::CloseGate();
    for (size_t i = 0; i < pending.size(); ++i) {
      // Each name is asked four times: i = 3, 53, 103 and 153 all give "drained-3.test". Since 50
      // is even, those four also pass the same flag, so 200 lookups need just 50 resolutions, the
      // number awaited at the gate.
      const std::string name = "drained-" + std::to_string(i % 50) + ".test";
      ASSERT_EQ(r.LookupAsync(name.c_str(), AF_INET, i % 2 == 0, &Record, &pending[i]), 0);
    }
    ASSERT_TRUE(ScriptedResolver::WaitAtGate(50));
    // Uninit blocks this thread until the lookups are done, so another thread has to open the gate
    // meanwhile.
    std::thread opener([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ScriptedResolver::OpenGate();
    });
    r.Uninit();
    // Checked without polling, since Uninit may return only after the last completion.
    for (Completion& c : pending) EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(DNSResolverPeer::WorkerThreads(r), 0);
    opener.join();
  }
  for (Completion& c : pending) EXPECT_EQ(c.calls.load(), 1);
}

TEST_F(AsyncEngineTest, WorkersStayWithinTheResolutionLimit) {
  DNSResolver r(1000);
  r.ResolutionLimit(3);
  ASSERT_TRUE(r.Init());
  ScriptedResolver::CloseGate();
  std::vector<Completion> pending(100);
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string name = "capped-" + std::to_string(i) + ".test";
    ASSERT_EQ(r.LookupAsync(name.c_str(), AF_INET, true, &Record, &pending[i]), 0);
  }
  // With the gate closed, three resolutions hold their slots while the rest wait, so the bounds
  // below are read under full load.
  ASSERT_TRUE(ScriptedResolver::WaitAtGate(3));
  EXPECT_LE(DNSResolverPeer::WorkerThreads(r), 3);
  EXPECT_LE(DNSResolverPeer::SlotsInUse(r), 3);
  ScriptedResolver::OpenGate();
  ASSERT_TRUE(Eventually([&] {
    for (Completion& c : pending) {
      if (c.calls.load() == 0) return false;
    }
    return true;
  }));
  // The names are all different, so each lookup leads its own resolution: the limit delays them
  // but drops none.
  EXPECT_EQ(r.Statistics().leads, 100u);
  r.Uninit();
}

TEST_F(AsyncEngineTest, RefreshAheadAnswersAtOnceAndRefreshesOnce) {
  DNSResolver r(16);
  // Here 10 is the maximum age and 3 how long before it a hit starts a refresh: age 6 leaves 4
  // seconds, too early, and age 7 leaves 3.
  r.Expiry(DNSResolverExpiry{10, 0, 0, 0, 3, 0});
  ASSERT_TRUE(r.Init());
  sockaddr_in out{};
  ASSERT_EQ(r.Lookup("ahead.test", &out, true), 0);
  ScriptedResolver::AdvanceTime(6);  // 4 s before maxAge: not yet
  ASSERT_EQ(r.Lookup("ahead.test", &out, true), 0);
  EXPECT_EQ(r.Statistics().refreshesAhead, 0u);
  // Keeps the refresh in progress through all 50 hits, so a second one would show in the count.
  ScriptedResolver::Hold("ahead.test");
  ScriptedResolver::AdvanceTime(1);  // 3 s before: every hit answers, one refreshes
  for (int i = 0; i < 50; ++i) ASSERT_EQ(r.Lookup("ahead.test", &out, true), 0);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked("ahead.test", 1));
  EXPECT_EQ(r.Statistics().refreshesAhead, 1u);
  // One hit at age 6 and 50 at age 7.
  EXPECT_EQ(r.Statistics().hits, 51u);  // the first lookup led
  ScriptedResolver::Release("ahead.test");
  // The refresh must finish before the clock moves, or the record would not be renewed at 7.
  ASSERT_TRUE(Eventually([&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; }));
  // Renewed at 7: aged 2 at 9, nothing more to do.
  ScriptedResolver::AdvanceTime(2);
  // Without the renewal the record would be 9 seconds old here, inside the refresh window, and
  // this hit would start another refresh.
  ASSERT_EQ(r.Lookup("ahead.test", &out, true), 0);
  EXPECT_EQ(r.Statistics().refreshesAhead, 1u);
  EXPECT_EQ(ScriptedResolver::Calls("ahead.test"), 2);
  // The first lookup and the one refresh each led a resolution.
  EXPECT_EQ(r.Statistics().leads, 2u);
  r.Uninit();
}

}  // namespace
