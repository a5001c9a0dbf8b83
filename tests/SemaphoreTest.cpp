// Semaphores: counts, the capacity limit, ids that stay invalid after delete
// (also once the slot is reused), delete waking blocked waiters, and a
// release racing with the woken waiter's delete. Threads are synchronised by
// the semaphores under test or by latches; the only time bound is a generous
// liveness limit against hangs.
#include "Semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "SemaphoreTableTest.h"
#include "ThreadGroup.h"

namespace {

class SemaphoreTest : public SemaphoreTableTest {};

// Acquires `id` on a new thread of `group`, counting down *started first;
// *result holds acquire's result once the group has joined. A hang releases
// `id`, for a test that returned before its own release.
void StartAcquire(ThreadGroup& group, sem_id id, std::latch* started, status_t* result) {
  group.OnHang([id] { release_sem(id); });
  group.Start([id, started, result] {
    started->count_down();
    *result = acquire_sem(id);
  });
}

TEST_F(SemaphoreTest, CountIsTheNumberOfAcquiresThatDoNotWait) {
  struct Case {
    const char* name;
    int32 initial;
    int32 freeAcquires;
  };
  const Case cases[] = {
      {"negative counts as zero", -5, 0},
      {"zero", 0, 0},
      {"one", 1, 1},
      {"three", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32 before = count_sems();
    sem_id id = create_sem(c.initial, "test");
    ASSERT_GE(id, 0);
    EXPECT_EQ(count_sems(), before + 1);

    for (int32 i = 0; i < c.freeAcquires; ++i) ASSERT_EQ(acquire_sem(id), B_OK);

    // The count is used up: the next acquire waits for a release.
    std::atomic<bool> released{false};
    std::latch started(1);
    std::atomic<bool> sawRelease{false};
    status_t acquired = B_ERROR;
    ThreadGroup waiter("acquire after release");
    waiter.OnHang([id] { release_sem(id); });
    waiter.Start([&] {
      started.count_down();
      acquired = acquire_sem(id);
      sawRelease = released.load();
    });
    started.wait();
    released = true;
    ASSERT_EQ(release_sem(id), B_OK);
    waiter.Join();
    EXPECT_EQ(acquired, B_OK);
    EXPECT_TRUE(sawRelease) << "acquire returned before the release";

    EXPECT_EQ(delete_sem(id), B_OK);
    EXPECT_EQ(count_sems(), before);
  }
}

TEST_F(SemaphoreTest, EachReleaseLetsOneWaiterThrough) {
  constexpr int kWaiters = 6;
  sem_id id = create_sem(0, nullptr);
  ASSERT_GE(id, 0);
  sem_id done = create_sem(0, nullptr);
  ASSERT_GE(done, 0);
  std::atomic<int> through{0};
  ThreadGroup group("waiters let through one release at a time");
  group.Start(kWaiters, [&](int) {
    if (acquire_sem(id) == B_OK) ++through;
    release_sem(done);
  });
  group.Start([&] {
    for (int i = 1; i <= kWaiters; ++i) {
      ASSERT_EQ(release_sem(id), B_OK);
      ASSERT_EQ(acquire_sem(done), B_OK);
      EXPECT_EQ(through.load(), i);
    }
  });
  group.Join();
  EXPECT_EQ(delete_sem(id), B_OK);
  EXPECT_EQ(delete_sem(done), B_OK);
}

// One release_sem_count(n) lets exactly n blocked waiters through and no
// more; units released with nobody waiting are kept, and a timed acquire
// takes them at once or, with none left, returns B_TIMED_OUT. The waits for
// the woken waiters are bounded by kStallLimit: a release that wakes fewer
// sleepers than it adds units fails in seconds.
TEST_F(SemaphoreTest, CountedReleaseLetsThatManyThrough) {
  constexpr int kWaiters = 8;
  sem_id id = create_sem(0, nullptr);
  ASSERT_GE(id, 0);
  std::atomic<int> through{0};
  std::atomic<int> started{0};
  ThreadGroup group("waiters woken by one counted release");
  group.WatchProgress();
  // One release per waiter: each wakes a sleeper even if counted ones do not.
  group.OnHang([&] {
    for (int i = 0; i < kWaiters; ++i) release_sem(id);
  });
  group.Start(kWaiters, [&](int) {
    started.fetch_add(1);
    if (acquire_sem(id) == B_OK) through.fetch_add(1);
    group.Progress();
  });
  ASSERT_TRUE(WaitUntil("the waiters to start", [&] { return started.load() == kWaiters; }));
  ASSERT_EQ(release_sem_count(id, kWaiters - 2), B_OK);
  ASSERT_TRUE(WaitUntil(
      "n waiters woken by a release of n", [&] { return through.load() == kWaiters - 2; },
      kStallLimit));
  EXPECT_EQ(acquire_sem_timeout(id, 0), B_TIMED_OUT);  // no unit left over
  ASSERT_EQ(release_sem_count(id, 2), B_OK);
  group.Join();
  EXPECT_EQ(through.load(), kWaiters);

  EXPECT_EQ(release_sem_count(id, 0), B_OK);
  EXPECT_EQ(release_sem_count(id, -3), B_OK);
  EXPECT_EQ(acquire_sem_timeout(id, 1000), B_TIMED_OUT);
  ASSERT_EQ(release_sem_count(id, 3), B_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acquire_sem_timeout(id, 0), B_OK) << i;
  EXPECT_EQ(acquire_sem_timeout(id, 0), B_TIMED_OUT);
  EXPECT_EQ(delete_sem(id), B_OK);
  EXPECT_EQ(release_sem_count(id, 2), B_BAD_SEM_ID);
  EXPECT_EQ(acquire_sem_timeout(id, 1000), B_BAD_SEM_ID);
}

// Releases past the largest count saturate it: the semaphore stays usable,
// with its id intact, and gives out units and takes them back as before.
TEST_F(SemaphoreTest, CountAtItsLimitStaysUsable) {
  sem_id id = create_sem(1, nullptr);
  ASSERT_GE(id, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(release_sem_count(id, INT32_MAX), B_OK) << i;
  EXPECT_EQ(acquire_sem(id), B_OK);
  EXPECT_EQ(acquire_sem_timeout(id, 0), B_OK);
  EXPECT_EQ(release_sem(id), B_OK);
  EXPECT_EQ(release_sem_count(id, INT32_MAX), B_OK);
  EXPECT_EQ(acquire_sem_timeout(id, 0), B_OK);
  EXPECT_EQ(delete_sem(id), B_OK);
  EXPECT_EQ(acquire_sem_timeout(id, 0), B_BAD_SEM_ID);
}

TEST_F(SemaphoreTest, CapacityLimitsCreation) {
  const int32 live = count_sems();

  set_sem_capacity(0);
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS);
  set_sem_capacity(-7);  // clamped to 0
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS);

  set_sem_capacity(live + 2);
  sem_id a = create_sem(1, nullptr);
  sem_id b = create_sem(1, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS);
  EXPECT_EQ(count_sems(), live + 2);

  // Lowering the capacity below the live count deletes nothing.
  set_sem_capacity(live + 1);
  EXPECT_EQ(count_sems(), live + 2);
  EXPECT_EQ(release_sem(a), B_OK);
  EXPECT_EQ(release_sem(b), B_OK);
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS);
  EXPECT_EQ(delete_sem(a), B_OK);
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS) << "still at the lowered capacity";
  EXPECT_EQ(delete_sem(b), B_OK);
  sem_id c = create_sem(1, nullptr);
  EXPECT_GE(c, 0);
  EXPECT_EQ(create_sem(1, nullptr), B_NO_MORE_SEMS);
  EXPECT_EQ(delete_sem(c), B_OK);
}

// Takes every unit `id` has now without waiting; B_BAD_SEM_ID and other
// failures count as none.
int32 DrainNow(sem_id id) {
  int32 units = 0;
  while (acquire_sem_timeout(id, 0) == B_OK) ++units;
  return units;
}

// Many more semaphores than one chunk of the table holds, and more than the
// old fixed table had: every id is distinct and each semaphore keeps its own
// count, so no two ids share a slot across chunk boundaries.
TEST_F(SemaphoreTest, TableGrowsAcrossChunksWithoutAliasing) {
  constexpr int32 kCount = 20000;
  std::vector<sem_id> ids;
  ids.reserve(kCount);
  for (int32 i = 0; i < kCount; ++i) {
    sem_id id = create_sem(i % 5, nullptr);
    if (id < 0) {
      ADD_FAILURE() << "create_sem failed after " << i << ": " << id;
      break;
    }
    ids.push_back(id);
  }
  std::vector<sem_id> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate ids";
  // One more unit each, so a count of 0 is told from a lost semaphore.
  for (sem_id id : ids) ASSERT_EQ(release_sem(id), B_OK);
  int32 wrong = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (DrainNow(ids[i]) != static_cast<int32>(i % 5) + 1 && ++wrong <= 5) {
      ADD_FAILURE() << "semaphore " << i << " (id " << ids[i] << ") has a wrong count";
    }
  }
  EXPECT_EQ(wrong, 0);
  for (sem_id id : ids) ASSERT_EQ(delete_sem(id), B_OK);
}

// Filling the whole id space: exactly kSemTableSlots semaphores exist at
// once, whatever the capacity asks. (Distinct ids across chunks are checked
// above at a size that stays cheap under the sanitizers.)
TEST_F(SemaphoreTest, TableStopsAtTheIdSpace) {
  set_sem_capacity(kSemTableSlots + 1000);  // clamped to kSemTableSlots
  std::vector<sem_id> ids;
  const int32 room = kSemTableSlots - count_sems();
  ids.reserve(static_cast<size_t>(room));
  for (int32 i = 0; i < room; ++i) {
    sem_id id = create_sem(0, nullptr);
    if (id < 0) {
      ADD_FAILURE() << "create_sem failed after " << i << " of " << room << ": " << id;
      break;
    }
    ids.push_back(id);
  }
  EXPECT_EQ(count_sems(), kSemTableSlots);
  EXPECT_EQ(create_sem(0, nullptr), B_NO_MORE_SEMS);
  // The last slot works, and deleting one semaphore makes room for one.
  ASSERT_EQ(release_sem(ids.back()), B_OK);
  EXPECT_EQ(DrainNow(ids.back()), 1);
  ASSERT_EQ(delete_sem(ids.back()), B_OK);
  sem_id again = create_sem(0, nullptr);
  EXPECT_GE(again, 0);
  EXPECT_EQ(create_sem(0, nullptr), B_NO_MORE_SEMS);
  ids.back() = again;
  for (sem_id id : ids) ASSERT_EQ(delete_sem(id), B_OK);
}

TEST_F(SemaphoreTest, StaleAndForeignIdsAreRejected) {
  // Ids that never named a semaphore.
  for (sem_id bogus : {sem_id{-1}, B_NO_MORE_SEMS, B_BAD_SEM_ID, sem_id{0x7fffffff}}) {
    SCOPED_TRACE("id " + std::to_string(bogus));
    EXPECT_EQ(acquire_sem(bogus), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem_timeout(bogus, 0), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem_timeout(bogus, 1000), B_BAD_SEM_ID);
    EXPECT_EQ(release_sem(bogus), B_BAD_SEM_ID);
    EXPECT_EQ(delete_sem(bogus), B_BAD_SEM_ID);
  }

  // Deleted ids stay dead, and are not handed out again, while their slots
  // are reused by new semaphores many times over.
  constexpr int kCycles = 20000;
  std::vector<sem_id> dead;
  std::unordered_set<sem_id> deadSet;
  sem_id live = create_sem(0, nullptr);
  ASSERT_GE(live, 0);
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(delete_sem(live), B_OK);
    dead.push_back(live);
    deadSet.insert(live);
    live = create_sem(0, nullptr);
    ASSERT_GE(live, 0);
    ASSERT_EQ(deadSet.count(live), 0u) << "deleted id " << live << " handed out again, cycle " << i;
  }
  const int32 liveCount = count_sems();
  for (sem_id id : dead) {
    EXPECT_EQ(release_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem_timeout(id, 1000), B_BAD_SEM_ID);
    EXPECT_EQ(delete_sem(id), B_BAD_SEM_ID);
  }
  EXPECT_EQ(count_sems(), liveCount) << "a stale delete removed a live semaphore";

  // The stale releases above gave the live semaphore no units: one release
  // now lets exactly one acquire through.
  std::latch started(1);
  status_t acquired = B_ERROR;
  ThreadGroup waiter("acquire after release");
  StartAcquire(waiter, live, &started, &acquired);
  started.wait();
  ASSERT_EQ(release_sem(live), B_OK);
  waiter.Join();
  EXPECT_EQ(acquired, B_OK);
  EXPECT_EQ(delete_sem(live), B_OK);
}

TEST_F(SemaphoreTest, DeleteWakesBlockedWaitersWithBadId) {
  constexpr int kWaiters = 4;
  sem_id id = create_sem(0, nullptr);
  ASSERT_GE(id, 0);
  std::latch started(kWaiters);
  std::vector<status_t> results(kWaiters, B_ERROR);
  ThreadGroup waiters("waiters on a deleted semaphore");
  for (int i = 0; i < kWaiters; ++i) StartAcquire(waiters, id, &started, &results[i]);
  waiters.OnHang([&] { release_sem_count(id, kWaiters); });
  started.wait();

  ASSERT_EQ(delete_sem(id), B_OK);
  waiters.Join();
  for (status_t r : results) EXPECT_EQ(r, B_BAD_SEM_ID);
  EXPECT_EQ(release_sem(id), B_BAD_SEM_ID);
}

// The woken waiter deletes the semaphore while the releasing thread may still
// be inside release_sem, and meanwhile another thread keeps creating and
// deleting semaphores so that the freed slot is reused at once. Run under the
// sanitizers, this finds a release that touches its slot after waking.
TEST_F(SemaphoreTest, ReleaseRacingWithDeleteByTheWokenWaiter) {
  constexpr int kIterations = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> churnErrors{0};
  ThreadGroup churn("a thread creating and deleting semaphores");
  churn.StopWith([&] { stop = true; });
  churn.Start([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      sem_id id = create_sem(0, nullptr);
      if (id < 0 || release_sem(id) != B_OK || delete_sem(id) != B_OK) ++churnErrors;
    }
  });

  int failures = 0;
  for (int i = 0; i < kIterations && failures == 0; ++i) {
    sem_id id = create_sem(0, nullptr);
    ASSERT_GE(id, 0);
    status_t acquired = B_ERROR;
    status_t deleted = B_ERROR;
    ThreadGroup waiter("a waiter woken by release_sem");
    waiter.Start([&] {
      acquired = acquire_sem(id);
      deleted = delete_sem(id);
    });
    status_t released = release_sem(id);
    waiter.Join();
    if (released != B_OK || acquired != B_OK || deleted != B_OK) {
      ++failures;
      ADD_FAILURE() << "iteration " << i << ": release " << released << ", acquire " << acquired
                    << ", delete " << deleted;
    }
  }
  churn.Join();
  EXPECT_EQ(churnErrors.load(), 0);
}

// Two threads hand one unit back and forth, so each release lands while the
// other thread is on its way to sleep: a release that slips in between a
// waiter's look at the count and its sleep must still wake it. A lost
// wake-up hangs both threads. Half the waits are timed, far too long to run
// out.
TEST_F(SemaphoreTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  sem_id ping = create_sem(0, nullptr);
  sem_id pong = create_sem(0, nullptr);
  ASSERT_GE(ping, 0);
  ASSERT_GE(pong, 0);
  auto wait = [](sem_id id, int i) {
    return i % 2 == 0 ? acquire_sem(id) : acquire_sem_timeout(id, int64{1} << 40);
  };
  int echoErrors = 0;
  int serveErrors = 0;
  ThreadGroup players("an echoing and a serving thread");
  players.OnHang([&] {
    release_sem_count(ping, kRounds);
    release_sem_count(pong, kRounds);
  });
  players.Start([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (wait(ping, i) != B_OK || release_sem(pong) != B_OK) ++echoErrors;
    }
  });
  players.Start([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (release_sem(ping) != B_OK || wait(pong, i) != B_OK) ++serveErrors;
    }
  });
  players.Join();
  EXPECT_EQ(serveErrors, 0);
  EXPECT_EQ(echoErrors, 0);
  EXPECT_EQ(delete_sem(ping), B_OK);
  EXPECT_EQ(delete_sem(pong), B_OK);
}

// The timed acquire against each way a wait can end. Timeouts meant to pass
// are short or sub-second; those meant not to are an hour, so only the hang
// deadline of the waiter's group can end a wait that misses its wake-up. A
// timeout must not end the wait early (checked against the time asked for);
// that it ends at all is only checked against a generous liveness bound.
TEST_F(SemaphoreTest, TimedAcquire) {
  enum class During { kNothing, kRelease, kDelete };
  constexpr int64 kShortUs = 20'000;
  constexpr int64 kHourUs = int64{3600} * 1'000'000;
  constexpr auto kEndsWithin = std::chrono::seconds(5);  // liveness, not speed
  struct Case {
    const char* name;
    int32 initial;
    int64 timeoutUs;
    During during;
    status_t expected;
    int32 unitsLeft;  // afterwards, unless deleted
  };
  const Case cases[] = {
      {"timeout 0, a unit available", 1, 0, During::kNothing, B_OK, 0},
      {"timeout 0, no unit", 0, 0, During::kNothing, B_TIMED_OUT, 0},
      {"negative timeout counts as 0", 0, -5, During::kNothing, B_TIMED_OUT, 0},
      {"short timeout, no release", 0, kShortUs, During::kNothing, B_TIMED_OUT, 0},
      {"200 ms timeout, no release", 0, 200'000, During::kNothing, B_TIMED_OUT, 0},
      {"short timeout, takes one of two units", 2, kShortUs, During::kNothing, B_OK, 1},
      {"released before the wait", 1, kHourUs, During::kNothing, B_OK, 0},
      {"released while waiting", 0, kHourUs, During::kRelease, B_OK, 0},
      {"released 20 ms into a 500 ms wait", 0, 500'000, During::kRelease, B_OK, 0},
      {"deleted while waiting", 0, kHourUs, During::kDelete, B_BAD_SEM_ID, 0},
      {"largest timeout, released while waiting", 0, INT64_MAX, During::kRelease, B_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sem_id id = create_sem(c.initial, nullptr);
    ASSERT_GE(id, 0);
    std::latch started(1);
    status_t result = B_ERROR;
    std::chrono::steady_clock::duration waited{};
    ThreadGroup waiter(c.name);
    waiter.OnHang([id] { release_sem(id); });
    waiter.Start([&] {
      started.count_down();
      const auto begin = std::chrono::steady_clock::now();
      result = acquire_sem_timeout(id, c.timeoutUs);
      waited = std::chrono::steady_clock::now() - begin;
    });
    started.wait();
    if (c.during != During::kNothing) {
      // Most likely asleep by now; the outcome is the same if not.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(c.during == During::kRelease ? release_sem(id) : delete_sem(id), B_OK);
    }
    waiter.Join();
    EXPECT_EQ(result, c.expected);
    if (result == B_TIMED_OUT) {
      EXPECT_GE(waited, std::chrono::microseconds(c.timeoutUs)) << "the timeout ended early";
      EXPECT_LT(waited, kEndsWithin) << "the timeout did not end the wait";
    }
    if (c.during == During::kDelete) continue;
    EXPECT_EQ(DrainNow(id), c.unitsLeft) << "a timeout took or left a unit";
    EXPECT_EQ(delete_sem(id), B_OK);
  }
}

// Plain data written before a release is seen after the acquire that takes
// the unit, by either acquire. Under ThreadSanitizer this fails if a unit
// does not carry the releaser's writes.
TEST_F(SemaphoreTest, AUnitOrdersWhatWasWrittenBeforeItsRelease) {
  constexpr int kItems = 2000;
  std::vector<int> data(kItems, 0);
  sem_id ready = create_sem(0, nullptr);
  ASSERT_GE(ready, 0);
  int wrong = 0;
  ThreadGroup reader("the reader");
  reader.OnHang([&] { release_sem_count(ready, kItems); });
  reader.Start([&] {
    for (int i = 0; i < kItems; ++i) {
      status_t r = i % 2 == 0 ? acquire_sem(ready) : acquire_sem_timeout(ready, int64{1} << 40);
      if (r != B_OK || data[i] != i + 1) ++wrong;
    }
  });
  for (int i = 0; i < kItems; ++i) {
    data[i] = i + 1;
    ASSERT_EQ(release_sem(ready), B_OK);
  }
  reader.Join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(delete_sem(ready), B_OK);
}

// A timed waiter and, queued after it, a patient one wait for one unit,
// and the release comes around the moment the timed waiter's time runs out.
// Whatever the timed waiter returns, the unit must reach one of them: B_OK
// means it took the unit (and hands it on), B_TIMED_OUT that it left it for
// the patient waiter. A timed waiter that is woken for the unit but reports a
// timeout leaves the patient one asleep beside a unit it never gets.
TEST_F(SemaphoreTest, TimeoutRacingAReleaseLosesNoUnit) {
  constexpr int kRounds = 3000;
  constexpr int64 kTimeoutUs = 50;
  constexpr int64 kRoundBoundUs = int64{5} * 1'000'000;  // only a hang exceeds it
  sem_id unit = create_sem(0, nullptr);
  sem_id timedGo = create_sem(0, nullptr);
  sem_id timedDone = create_sem(0, nullptr);
  sem_id patientGo = create_sem(0, nullptr);
  sem_id patientDone = create_sem(0, nullptr);
  for (sem_id id : {unit, timedGo, timedDone, patientGo, patientDone}) ASSERT_GE(id, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> tookUnit{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> errors{0};
  ThreadGroup waiters("a timed and a patient waiter on one unit");
  // Each waiter ends at its next go; a unit more frees the patient waiter
  // when the test thread left a round before its release.
  waiters.StopWith([&] {
    stop = true;
    release_sem(timedGo);
    release_sem(patientGo);
    release_sem(unit);
  });
  waiters.Start([&] {
    while (acquire_sem(timedGo) == B_OK && !stop.load()) {
      status_t r = acquire_sem_timeout(unit, kTimeoutUs);
      if (r == B_OK) {
        ++tookUnit;
        if (release_sem(unit) != B_OK) ++errors;
      } else if (r == B_TIMED_OUT) {
        ++timedOut;
      } else {
        ++errors;
      }
      release_sem(timedDone);
    }
  });
  waiters.Start([&] {
    while (acquire_sem(patientGo) == B_OK && !stop.load()) {
      if (acquire_sem(unit) != B_OK) ++errors;
      release_sem(patientDone);
    }
  });
  std::mt19937 rng(4242);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(release_sem(timedGo), B_OK);
    ASSERT_EQ(release_sem(patientGo), B_OK);
    // Release somewhere between at once and twice the timeout.
    auto at = std::chrono::steady_clock::now() +
              std::chrono::microseconds(static_cast<int64>(rng() % (2 * kTimeoutUs)));
    while (std::chrono::steady_clock::now() < at) {
    }
    ASSERT_EQ(release_sem(unit), B_OK);
    ASSERT_EQ(acquire_sem_timeout(timedDone, kRoundBoundUs), B_OK) << "timed waiter hung";
    if (acquire_sem_timeout(patientDone, kRoundBoundUs) != B_OK) {
      ADD_FAILURE() << "round " << i << ": the unit never reached the patient waiter";
      ASSERT_EQ(release_sem(unit), B_OK);  // let it finish
      ASSERT_EQ(acquire_sem_timeout(patientDone, kRoundBoundUs), B_OK);
      DrainNow(unit);
      break;
    }
    ASSERT_EQ(DrainNow(unit), 0) << "round " << i << ": a unit appeared";
  }
  waiters.Join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(tookUnit.load(), 0) << "the release never came in time";
  EXPECT_GT(timedOut.load(), 0) << "the timeout never ran out first";
  for (sem_id id : {unit, timedGo, timedDone, patientGo, patientDone}) {
    EXPECT_EQ(delete_sem(id), B_OK);
  }
}

// Owners create and delete batches of semaphores while checking each one's
// count, so the table grows across chunks and reuses slots under lock-free
// lookups; other threads meanwhile release, acquire and delete ids the
// owners have deleted. Every stale use must fail and leave the live
// semaphores' counts alone. Fewer deletions than the reuse delay covers
// (see Semaphore.h), so no stale id can have come back.
TEST_F(SemaphoreTest, ConcurrentCreateDeleteWithStaleIds) {
  constexpr int kOwners = 6;
  constexpr int kStaleUsers = 3;
  constexpr int kRounds = 10;
  constexpr int kBatch = 500;  // 6 x 500 live at once: several chunks
  constexpr int kRing = 1024;
  std::atomic<sem_id> ring[kRing];
  for (auto& r : ring) r.store(-1);
  std::atomic<int> ringNext{0};
  std::atomic<bool> stop{false};
  std::atomic<int> staleAccepted{0};
  ThreadGroup staleUsers("threads using deleted ids");
  staleUsers.StopWith([&] { stop = true; });
  staleUsers.Start(kStaleUsers, [&](int t) {
    std::mt19937 rng(991 + t);
    while (!stop.load(std::memory_order_relaxed)) {
      sem_id id = ring[rng() % kRing].load();
      if (id < 0) continue;
      status_t r = B_BAD_SEM_ID;
      switch (rng() % 4) {
        case 0:
          r = release_sem(id);
          break;
        case 1:
          r = acquire_sem_timeout(id, 0);
          break;
        case 2:
          r = acquire_sem_timeout(id, 100);
          break;
        default:
          r = delete_sem(id);
          break;
      }
      if (r != B_BAD_SEM_ID) ++staleAccepted;
    }
  });
  std::vector<int> wrongs(kOwners, 0);
  ThreadGroup owners("owners creating and deleting batches");
  owners.Start(kOwners, [&](int t) {
    int wrong = 0;
    std::vector<sem_id> ids;
    for (int round = 0; round < kRounds; ++round) {
      ids.clear();
      for (int j = 0; j < kBatch; ++j) {
        sem_id id = create_sem(j % 3, nullptr);
        if (id < 0) {
          ++wrong;
          continue;
        }
        ids.push_back(id);
      }
      for (size_t j = 0; j < ids.size(); ++j) {
        if (release_sem(ids[j]) != B_OK) ++wrong;
        if (DrainNow(ids[j]) != static_cast<int32>(j % 3) + 1) ++wrong;
      }
      for (sem_id id : ids) {
        if (delete_sem(id) != B_OK) ++wrong;
        ring[ringNext.fetch_add(1) % kRing].store(id);
      }
    }
    wrongs[t] = wrong;
  });
  owners.Join();
  for (int wrong : wrongs) EXPECT_EQ(wrong, 0);
  staleUsers.Join();
  EXPECT_EQ(staleAccepted.load(), 0) << "a deleted id was accepted";
}

}  // namespace
