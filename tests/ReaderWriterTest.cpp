// The reader-writer locks. A many-readers lock must let readers hold it
// together, keep its exclusive side exclusive against both sides, and let a
// waiting writer in while readers keep arriving. The single lock is
// exclusive on both sides. No test sleeps to make a race likely: readers meet
// inside the lock, and every wait has a generous liveness deadline.
#include "ReaderWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLiveness = std::chrono::seconds(5);

// Every many-readers-single-writer implementation; add new ones here.
using LockTypes = ::testing::Types<MReaderSWriter, BasicReaderWriter>;

template <typename Lock>
class ReaderWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fLock.InitLock()); }
  Lock fLock;
};
TYPED_TEST_SUITE(ReaderWriterTest, LockTypes);

TYPED_TEST(ReaderWriterTest, InitLockAgainKeepsTheLockUsable) {
  EXPECT_TRUE(this->fLock.InitLock());
  this->fLock.WriteLock();
  this->fLock.WriteUnlock();
  this->fLock.ReadLock();
  this->fLock.ReadUnlock();
}

// Each reader takes the shared side and waits, still holding it, until all
// of them are inside. An exclusive read side never gets them all in. The
// largest count puts more readers inside than a lock may have per-thread
// counters, so some of them share one.
TYPED_TEST(ReaderWriterTest, ReadersHoldTheLockTogether) {
  for (int readers : {2, 4, 8, 300}) {
    SCOPED_TRACE(testing::Message() << readers << " readers");
    std::atomic<int> inside{0};
    std::atomic<int> metAll{0};
    const auto deadline = Clock::now() + kLiveness;
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        this->fLock.ReadLock();
        ++inside;
        while (inside.load() < readers && Clock::now() < deadline) std::this_thread::yield();
        if (inside.load() >= readers) ++metAll;
        this->fLock.ReadUnlock();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(metAll.load(), readers) << "readers did not share the lock";
  }
}

// Readers and writers hammer the lock; a writer must find nobody else inside
// and a reader must find no writer inside. The writers' plain counter
// catches lost updates (and data races under TSan).
TYPED_TEST(ReaderWriterTest, ExclusiveSideExcludesReadersAndWriters) {
  struct Case {
    int writers;
    int readers;
    int rounds;
  };
  // The last case has more readers than a lock may have per-thread counters.
  const Case cases[] = {{1, 1, 5000}, {3, 3, 3000}, {2, 300, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writers << " writers, " << c.readers << " readers");
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> violations{0};
    long counter = 0;  // guarded by the exclusive side
    std::latch start(c.writers + c.readers);

    std::vector<std::thread> threads;
    for (int w = 0; w < c.writers; ++w) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < c.rounds; ++i) {
          this->fLock.WriteLock();
          if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++violations;
          ++counter;
          writersInside.fetch_sub(1);
          this->fLock.WriteUnlock();
        }
      });
    }
    for (int r = 0; r < c.readers; ++r) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        long seen = 0;
        for (int i = 0; i < c.rounds; ++i) {
          this->fLock.ReadLock();
          readersInside.fetch_add(1);
          if (writersInside.load() != 0) ++violations;
          if (counter < seen) ++violations;  // a reader never sees the counter go back
          seen = counter;
          readersInside.fetch_sub(1);
          this->fLock.ReadUnlock();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(counter, long{c.writers} * c.rounds);
  }
}

// Readers keep the shared side occupied: each holds it until another reader
// has come in after it (or a bounded number of yields has passed), so with a
// lock that admits new readers while a writer waits, some reader is always
// inside and the writer starves. With a writer-preferring lock the newcomers
// queue behind the writer, the holders leave, and the writer gets in. The
// readers give up at the liveness deadline, which lets even a starving lock
// finish the test and fail it.
TYPED_TEST(ReaderWriterTest, WaitingWriterGetsInWhileReadersKeepArriving) {
  constexpr int kReaders = 4;
  constexpr int kMaxHoldYields = 10000;
  std::atomic<bool> writerDone{false};
  std::atomic<bool> deadlinePassed{false};
  std::atomic<long> entries{0};
  std::latch readersRunning(kReaders);
  const auto deadline = Clock::now() + kLiveness;

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!writerDone.load()) {
        if (Clock::now() >= deadline) {
          deadlinePassed = true;
          break;
        }
        this->fLock.ReadLock();
        const long mine = ++entries;
        if (!counted) {
          readersRunning.count_down();
          counted = true;
        }
        for (int i = 0; i < kMaxHoldYields && entries.load() == mine; ++i) {
          std::this_thread::yield();
        }
        this->fLock.ReadUnlock();
      }
      if (!counted) readersRunning.count_down();
    });
  }

  readersRunning.wait();
  this->fLock.WriteLock();
  const bool inTime = !deadlinePassed.load();
  writerDone = true;
  this->fLock.WriteUnlock();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(inTime) << "the writer waited until the readers stopped";
}

// The single lock: one holder at a time, whichever side is asked for.
TEST(SReaderSWriterTest, BothSidesAreExclusive) {
  SReaderSWriter lock;
  ASSERT_TRUE(lock.InitLock());
  ASSERT_TRUE(lock.InitLock());

  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  long counter = 0;  // guarded by the lock, on either side
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto body = [&] {
        if (inside.fetch_add(1) != 0) ++violations;
        ++counter;
        inside.fetch_sub(1);
      };
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 2 == 0) {
          lock.ReadLock();
          body();
          lock.ReadUnlock();
        } else {
          lock.WriteLock();
          body();
          lock.WriteUnlock();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
