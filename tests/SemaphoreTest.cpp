// Semaphores: counts, the capacity limit, ids that stay invalid after delete
// (also once the slot is reused), delete waking blocked waiters, and a
// release racing with the woken waiter's delete. Threads are synchronised by
// the semaphores under test or by latches; the only time bound is a generous
// liveness limit against hangs.
#include "Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SemaphoreTableTest.h"
#include "ThreadGroup.h"

namespace {

class SemaphoreTest : public SemaphoreTableTest {};

// Acquires `id` on another thread; the future resolves with acquire's result.
std::future<status_t> AcquireAsync(sem_id id, std::latch* started) {
  return std::async(std::launch::async, [id, started] {
    started->count_down();
    return acquire_sem(id);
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
    auto waiter = std::async(std::launch::async, [&] {
      started.count_down();
      status_t r = acquire_sem(id);
      sawRelease = released.load();
      return r;
    });
    started.wait();
    released = true;
    ASSERT_EQ(release_sem(id), B_OK);
    EXPECT_EQ(GetWithin(waiter, "acquire after release"), B_OK);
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

TEST_F(SemaphoreTest, TableHoldsExactlyItsSlotsWhateverTheCapacity) {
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
  EXPECT_EQ(std::set<sem_id>(ids.begin(), ids.end()).size(), ids.size()) << "duplicate ids";
  for (sem_id id : ids) ASSERT_EQ(delete_sem(id), B_OK);
}

TEST_F(SemaphoreTest, StaleAndForeignIdsAreRejected) {
  // Ids that never named a semaphore.
  for (sem_id bogus : {sem_id{-1}, B_NO_MORE_SEMS, B_BAD_SEM_ID, sem_id{0x7fffffff}}) {
    SCOPED_TRACE("id " + std::to_string(bogus));
    EXPECT_EQ(acquire_sem(bogus), B_BAD_SEM_ID);
    EXPECT_EQ(release_sem(bogus), B_BAD_SEM_ID);
    EXPECT_EQ(delete_sem(bogus), B_BAD_SEM_ID);
  }

  // Deleted ids stay dead while their slots are reused by new semaphores.
  std::vector<sem_id> dead;
  sem_id live = create_sem(0, nullptr);
  ASSERT_GE(live, 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(delete_sem(live), B_OK);
    dead.push_back(live);
    live = create_sem(0, nullptr);
    ASSERT_GE(live, 0);
  }
  const int32 liveCount = count_sems();
  for (sem_id id : dead) {
    ASSERT_NE(id, live) << "a deleted id was handed out again";
    EXPECT_EQ(release_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem(id), B_BAD_SEM_ID);
    EXPECT_EQ(delete_sem(id), B_BAD_SEM_ID);
  }
  EXPECT_EQ(count_sems(), liveCount) << "a stale delete removed a live semaphore";

  // The stale releases above gave the live semaphore no units: one release
  // now lets exactly one acquire through.
  std::latch started(1);
  auto waiter = AcquireAsync(live, &started);
  started.wait();
  ASSERT_EQ(release_sem(live), B_OK);
  EXPECT_EQ(GetWithin(waiter, "acquire after release"), B_OK);
  EXPECT_EQ(delete_sem(live), B_OK);
}

TEST_F(SemaphoreTest, DeleteWakesBlockedWaitersWithBadId) {
  constexpr int kWaiters = 4;
  sem_id id = create_sem(0, nullptr);
  ASSERT_GE(id, 0);
  std::latch started(kWaiters);
  std::vector<std::future<status_t>> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(AcquireAsync(id, &started));
  started.wait();

  ASSERT_EQ(delete_sem(id), B_OK);
  for (auto& w : waiters) EXPECT_EQ(GetWithin(w, "waiter on a deleted semaphore"), B_BAD_SEM_ID);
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
  stop = true;
  churn.Join();
  EXPECT_EQ(churnErrors.load(), 0);
}

}  // namespace
