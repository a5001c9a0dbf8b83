// InProgressItem: a fresh or copied record holds no semaphore; InitSem makes
// both once, keeps none when either creation fails and tries again from the
// start; the destructor deletes what the record has; the item semaphore is a
// mutex over the waiter count and a woken waiter may destroy the record at
// once. Semaphore exhaustion is forced through the table capacity, which
// every test restores.
#include "InProgressItem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Semaphore.h"
#include "SemaphoreTableTest.h"
#include "ThreadGroup.h"

namespace {

class InProgressItemTest : public SemaphoreTableTest {};

void ExpectFresh(const InProgressItem& item) {
  EXPECT_EQ(item.IPAddress(), 0u);
  EXPECT_EQ(item.Result(), 0);
  EXPECT_EQ(item.WaitCount(), 0);
  EXPECT_LT(item.ItemSem(), 0);
  EXPECT_LT(item.WaitSem(), 0);
  EXPECT_TRUE(item.MemOK());
  ASSERT_NE(item.HostName(), nullptr);
  EXPECT_STREQ(item.HostName(), "");
}

TEST_F(InProgressItemTest, FreshAndCopiedRecordsHoldNothing) {
  InProgressItem fresh;
  ExpectFresh(fresh);
  EXPECT_EQ(fresh.ItemSem(), B_NO_MORE_SEMS);
  EXPECT_EQ(fresh.WaitSem(), B_NO_MORE_SEMS);

  InProgressItem source;
  source.HostName("source.example");
  source.IPAddress(0x0100007f);
  source.Result(2);
  source.WaitCount(3);
  ASSERT_EQ(source.InitSem(), B_OK);
  const int32 withSource = count_sems();

  InProgressItem copy(source);
  ExpectFresh(copy);
  EXPECT_EQ(count_sems(), withSource) << "a copy created or shared semaphores";

  InProgressItem target;
  target.HostName("target.example");
  target.Result(4);
  target = source;
  EXPECT_STREQ(target.HostName(), "target.example");
  EXPECT_EQ(target.Result(), 4);
  EXPECT_LT(target.ItemSem(), 0);
  EXPECT_STREQ(source.HostName(), "source.example");
}

TEST_F(InProgressItemTest, HostNameMatchesByteForByte) {
  const std::string longName(90, 'n');
  struct Case {
    const char* name;
    std::string stored;
    std::string asked;
    bool matches;
  };
  const Case cases[] = {
      {"same", "host.example", "host.example", true},
      {"case differs", "host.example", "Host.example", false},
      {"prefix", "host.example", "host", false},
      {"longer", "host", "host.example", false},
      {"empty stored", "", "", true},
      {"empty asked", "host", "", false},
      {"long same", longName, longName, true},
      {"long differs at the end", longName, longName.substr(1) + "m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProgressItem item;
    item.HostName("replaced");
    item.HostName(c.stored.c_str());
    EXPECT_TRUE(item.MemOK());
    EXPECT_EQ(std::string(item.HostName()), c.stored);
    EXPECT_EQ(item.IsHostName(c.asked.c_str()), c.matches);
  }
}

TEST_F(InProgressItemTest, InitSemCreatesBothOnceAndTheDestructorDeletesThem) {
  auto* item = new InProgressItem;
  ASSERT_EQ(item->InitSem(), B_OK);
  const sem_id itemSem = item->ItemSem();
  const sem_id waitSem = item->WaitSem();
  EXPECT_GE(itemSem, 0);
  EXPECT_GE(waitSem, 0);
  EXPECT_NE(itemSem, waitSem);
  EXPECT_EQ(count_sems(), fLiveAtStart + 2);

  EXPECT_EQ(item->InitSem(), B_OK);
  EXPECT_EQ(item->ItemSem(), itemSem);
  EXPECT_EQ(item->WaitSem(), waitSem);
  EXPECT_EQ(count_sems(), fLiveAtStart + 2) << "the repeat created semaphores";

  // Item semaphore: one unit. Wait semaphore: none, so a waiter blocks until
  // the release.
  item->AcquireItemSem();
  item->ReleaseItemSem();
  std::latch started(1);
  bool woke = false;
  ThreadGroup waiter("waiter on the wait semaphore");
  waiter.Start([&] {
    started.count_down();
    item->AcquireWaitSem();
    woke = true;
  });
  started.wait();
  item->ReleaseWaitSem();
  waiter.Join();
  EXPECT_TRUE(woke);

  delete item;
  EXPECT_EQ(count_sems(), fLiveAtStart);
  EXPECT_EQ(release_sem(itemSem), B_BAD_SEM_ID);
  EXPECT_EQ(release_sem(waitSem), B_BAD_SEM_ID);
}

TEST_F(InProgressItemTest, FailedInitSemKeepsNoSemaphoreAndTriesAgain) {
  struct Case {
    const char* name;
    int32 room;  // semaphores that may still be created
  };
  const Case cases[] = {
      {"item semaphore fails", 0},
      {"wait semaphore fails", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Destroyed after a failure, without a retry.
      InProgressItem item;
      set_sem_capacity(count_sems() + c.room);
      EXPECT_EQ(item.InitSem(), B_NO_MORE_SEMS);
      set_sem_capacity(kSemTableSlots);
    }
    EXPECT_EQ(count_sems(), fLiveAtStart);

    InProgressItem item;
    set_sem_capacity(count_sems() + c.room);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(item.InitSem(), B_NO_MORE_SEMS) << "attempt " << attempt;
      EXPECT_LT(item.ItemSem(), 0);
      EXPECT_LT(item.WaitSem(), 0);
      EXPECT_EQ(count_sems(), fLiveAtStart) << "a semaphore was kept, attempt " << attempt;
    }

    // With room again, the retry creates both.
    set_sem_capacity(kSemTableSlots);
    ASSERT_EQ(item.InitSem(), B_OK);
    EXPECT_GE(item.ItemSem(), 0);
    EXPECT_GE(item.WaitSem(), 0);
    EXPECT_EQ(count_sems(), fLiveAtStart + 2);
    item.AcquireItemSem();
    item.ReleaseItemSem();
    EXPECT_EQ(release_sem(item.WaitSem()), B_OK);
    item.AcquireWaitSem();
  }
}

// Threads count themselves in and out under the item semaphore; a count that
// drifts means the semaphore did not exclude (TSan also reports the race).
TEST_F(InProgressItemTest, ItemSemaphoreGuardsTheWaitCount) {
  InProgressItem item;
  ASSERT_EQ(item.InitSem(), B_OK);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::latch start(kThreads);
  ThreadGroup group("threads counting in under the item semaphore");
  group.Start(kThreads, [&](int) {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      item.AcquireItemSem();
      item.WaitCount(item.WaitCount() + 1);
      item.ReleaseItemSem();
    }
  });
  group.Join();
  EXPECT_EQ(item.WaitCount(), kThreads * kRounds);
}

// The lead's last release wakes a waiter that destroys the record at once,
// possibly while ReleaseWaitSem is still returning. Under ASan any read of
// the record after the release is a use-after-free.
TEST_F(InProgressItemTest, WokenWaiterMayDestroyTheRecordAtOnce) {
  constexpr int kIterations = 1000;
  for (int i = 0; i < kIterations; ++i) {
    auto* item = new InProgressItem;
    ASSERT_EQ(item->InitSem(), B_OK);
    item->Result(i);
    std::atomic<int> seenResult{-1};
    ThreadGroup waiter("a waiter on the wait semaphore");
    waiter.Start([&seenResult, item] {
      item->AcquireWaitSem();
      seenResult = item->Result();
      delete item;
    });
    item->ReleaseWaitSem();
    waiter.Join();
    ASSERT_EQ(seenResult.load(), i);
  }
  EXPECT_EQ(count_sems(), fLiveAtStart);
}

}  // namespace
