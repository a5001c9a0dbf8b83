// The reader-writer locks. A many-readers lock must let readers hold it
// together, keep its exclusive side exclusive against both sides, keep a
// writer out until the last reader has left, order what one holder wrote
// before the next holder, and let a waiting writer in while readers keep
// arriving. The scalable one must also let readers that wait behind a
// writer in before the writers queued after them. The single lock is
// exclusive on both sides. The holder checks tell the holder from every
// other thread. No test sleeps to
// make a race likely: readers meet inside the lock, and every wait has a
// generous hang deadline (ThreadGroup.h).
#include "BasicReaderWriter.h"
#include "ReaderWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <latch>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "ReaderWriterPeer.h"
#include "ThreadGroup.h"
#include "ThreadSlot.h"

namespace {

using Clock = std::chrono::steady_clock;
// How long a passing case may take at worst: 300 threads started under
// ThreadSanitizer on a loaded 2-core machine need seconds. Only a failing run
// waits this long.
constexpr auto kLiveness = std::chrono::seconds(30);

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
    ThreadGroup group("readers waiting for each other inside the lock");
    group.Start(readers, [&](int) {
      this->fLock.ReadLock();
      ++inside;
      while (inside.load() < readers && Clock::now() < deadline) std::this_thread::yield();
      if (inside.load() >= readers) ++metAll;
      this->fLock.ReadUnlock();
    });
    group.Join();
    EXPECT_EQ(metAll.load(), readers) << "readers did not share the lock";
  }
}

// Readers and writers hammer the lock; a writer must find nobody else inside
// and a reader must find no writer inside. Everything the threads share is
// either a relaxed probe or plain data ordered by the lock alone, so a lock
// whose release or acquire is too weak shows as lost updates, as a reader
// seeing a value newer than the counter, or (under ThreadSanitizer) as a data
// race: nothing in the test itself orders one holder before the next.
TYPED_TEST(ReaderWriterTest, ExclusiveSideExcludesReadersAndWriters) {
  struct Case {
    int writers;
    int readers;
    int rounds;
  };
  // The last case has more readers than a lock may have per-thread counters.
  const Case cases[] = {{1, 1, 5000}, {3, 3, 3000}, {2, 300, 50}};
  constexpr auto kRelaxed = std::memory_order_relaxed;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writers << " writers, " << c.readers << " readers");
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> violations{0};
    long counter = 0;                   // written under the exclusive side
    std::vector<long> seen(c.readers);  // seen[r]: reader r's last read, under the shared side
    std::latch start(c.writers + c.readers);

    ThreadGroup group("readers and writers taking turns");
    group.WatchProgress();
    group.Start(c.writers, [&](int) {
      start.arrive_and_wait();
      for (int i = 0; i < c.rounds; ++i) {
        this->fLock.WriteLock();
        if (writersInside.fetch_add(1, kRelaxed) != 0 || readersInside.load(kRelaxed) != 0) {
          violations.fetch_add(1, kRelaxed);
        }
        // No reader can have seen more than was written.
        if (std::any_of(seen.begin(), seen.end(), [&](long s) { return s > counter; })) {
          violations.fetch_add(1, kRelaxed);
        }
        ++counter;
        writersInside.fetch_sub(1, kRelaxed);
        this->fLock.WriteUnlock();
        group.Progress();
      }
    });
    group.Start(c.readers, [&](int r) {
      start.arrive_and_wait();
      for (int i = 0; i < c.rounds; ++i) {
        this->fLock.ReadLock();
        readersInside.fetch_add(1, kRelaxed);
        if (writersInside.load(kRelaxed) != 0) violations.fetch_add(1, kRelaxed);
        if (counter < seen[r]) violations.fetch_add(1, kRelaxed);  // the counter never goes back
        seen[r] = counter;
        readersInside.fetch_sub(1, kRelaxed);
        this->fLock.ReadUnlock();
        group.Progress();
      }
    });
    group.Join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(counter, long{c.writers} * c.rounds);
  }
}

// More readers than the lock may have reader counters hold the shared side,
// and a writer asks for the exclusive side: it must stay out until the last
// of them has left. The readers leave one after another. A lock that spreads
// readers over counters by thread slot, reduced modulo a power of two up to
// kMaxReaderSlots, puts the readers whose slot ends in the most one bits on
// its last counter whatever its count, so those leave last, which a writer
// that scans one counter too few gets wrong; each of them (about one in
// eight) gives such a writer a moment to come in before it leaves. A correct
// lock only pays those moments.
TYPED_TEST(ReaderWriterTest, WriterStaysOutUntilTheLastOfManyReadersHasLeft) {
  constexpr int kReaders = 300;
  static_assert(kReaders > MReaderSWriter::kMaxReaderSlots);
  constexpr int kLateOnes = 3;  // trailing one bits that make a reader wait for the writer
  constexpr auto kWriterChance = std::chrono::milliseconds(2);
  std::vector<uint32> slots(kReaders);
  std::unique_ptr<std::atomic<bool>[]> go(new std::atomic<bool>[kReaders]);
  std::vector<int> next(kReaders, -1);  // the reader to let go after this one; -1: none
  std::atomic<int> inside{0};
  std::atomic<bool> writerIn{false};
  std::atomic<int> writerSawInside{-1};
  std::atomic<int> readersPassedByTheWriter{0};
  for (int i = 0; i < kReaders; ++i) go[i].store(false);

  ThreadGroup group("readers leaving one by one while a writer waits");
  group.OnHang([&] {
    for (int i = 0; i < kReaders; ++i) {
      go[i].store(true);
      go[i].notify_one();
    }
  });
  group.Start(kReaders, [&](int i) {
    slots[i] = CurrentThreadSlot();
    this->fLock.ReadLock();
    inside.fetch_add(1);
    go[i].wait(false);
    if (std::countr_one(slots[i]) >= kLateOnes) {
      const auto until = Clock::now() + kWriterChance;
      while (!writerIn.load() && Clock::now() < until) std::this_thread::yield();
    }
    if (writerIn.load()) readersPassedByTheWriter.fetch_add(1);
    inside.fetch_sub(1);
    this->fLock.ReadUnlock();
    if (next[i] >= 0) {
      go[next[i]].store(true);
      go[next[i]].notify_one();
    }
  });
  ASSERT_TRUE(WaitUntil("all readers inside the lock", [&] { return inside.load() == kReaders; }));

  // Fewest trailing one bits first; slots are final once every reader is in.
  std::vector<int> order(kReaders);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::countr_one(slots[a]) < std::countr_one(slots[b]);
  });
  for (int k = 0; k + 1 < kReaders; ++k) next[order[k]] = order[k + 1];

  // Joined once every reader has left, so all it waits for is the last
  // reader's wake-up: one that is lost fails within kStallLimit.
  ThreadGroup writer("the writer woken by the last reader out");
  writer.WatchProgress();
  writer.Start([&] {
    this->fLock.WriteLock();
    writerSawInside.store(inside.load());
    writerIn.store(true);
    this->fLock.WriteUnlock();
  });
  go[order[0]].store(true);
  go[order[0]].notify_one();
  group.Join();
  writer.Join();
  EXPECT_EQ(readersPassedByTheWriter.load(), 0) << "the writer came in while readers held the lock";
  EXPECT_EQ(writerSawInside.load(), 0);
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

  bool inTime = false;
  ThreadGroup group("readers streaming while a writer waits");
  group.WatchProgress();
  group.Start(kReaders, [&](int) {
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
      group.Progress();
    }
    if (!counted) readersRunning.count_down();
  });

  ASSERT_TRUE(WaitUntil("readers inside the lock", [&] { return readersRunning.try_wait(); }));
  group.Start([&] {
    this->fLock.WriteLock();
    inTime = !deadlinePassed.load();
    writerDone = true;
    this->fLock.WriteUnlock();
  });
  group.Join();
  EXPECT_TRUE(inTime) << "the writer waited until the readers stopped";
}

// Phase fairness, step by step: this thread holds the exclusive side; the
// readers block in ReadLock, then writers queue behind them; when this
// thread lets go, every reader must get in before any queued writer. A
// writer-preferring lock lets the queued writers go first, and a lock that
// loses a waiting reader's wake-up hangs.
TEST(MReaderSWriterTest, ReadersWaitingBehindAWriterGetInBeforeTheWritersQueuedAfterThem) {
  struct Case {
    int readers;
    int queuedWriters;
  };
  // The last case has more readers than the lock has counters.
  for (const Case& c : {Case{1, 1}, Case{4, 2}, Case{300, 2}}) {
    SCOPED_TRACE(testing::Message() << c.readers << " readers, " << c.queuedWriters << " writers");
    MReaderSWriter lock;
    ASSERT_TRUE(lock.InitLock());
    std::atomic<int> order{0};
    std::atomic<int> lastReader{0};
    std::atomic<int> firstWriter{1 << 30};
    auto record = [](std::atomic<int>& slot, int at, bool keepLarger) {
      int seen = slot.load();
      while ((keepLarger ? at > seen : at < seen) && !slot.compare_exchange_weak(seen, at)) {
      }
    };

    lock.WriteLock();
    ThreadGroup group("readers and writers queued behind a writer");
    group.WatchProgress();
    group.Start(c.readers, [&](int) {
      lock.ReadLock();
      record(lastReader, ++order, true);
      lock.ReadUnlock();
      group.Progress();
    });
    // Not ASSERT: this thread must go on to let go of the lock.
    EXPECT_TRUE(WaitUntil("the readers to wait in ReadLock", [&] {
      return MReaderSWriterPeer::WaitingReaders(lock) == static_cast<uint32>(c.readers);
    }));
    group.Start(c.queuedWriters, [&](int) {
      lock.WriteLock();
      record(firstWriter, ++order, false);
      lock.WriteUnlock();
      group.Progress();
    });
    EXPECT_TRUE(WaitUntil("the writers to queue in WriteLock", [&] {
      return MReaderSWriterPeer::CountedWriters(lock) == 1u + c.queuedWriters;
    }));
    lock.WriteUnlock();
    group.Join();
    EXPECT_LT(lastReader.load(), firstWriter.load())
        << "a writer queued after the readers got in first";
    EXPECT_EQ(order.load(), c.readers + c.queuedWriters);
  }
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
  ThreadGroup group("threads taking the single lock in turn");
  group.WatchProgress();
  group.Start(kThreads, [&](int t) {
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
      group.Progress();
    }
  });
  group.Join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// The holder checks that functions requiring a lock start with. They must
// pass for the holder and, in a build with assertions, abort for any other
// thread: one that holds nothing, only the shared side, or waits while
// another thread holds the exclusive side. Without assertions they are
// empty, so only the passing half can run.
namespace holder_checks {

// Runs `check` in a death-test child while another thread holds `lock`
// exclusively; the parent then lets that thread go.
template <typename Lock, typename Check>
void ExpectDeathWhileAnotherThreadWrites(Lock& lock, Check check) {
  std::latch held(1);
  std::latch done(1);
  ThreadGroup writer("a writer holding the lock while a death test runs");
  writer.Start([&] {
    lock.WriteLock();
    held.count_down();
    done.wait();
    lock.WriteUnlock();
  });
  held.wait();
  EXPECT_DEATH(check(), "does not hold");
  done.count_down();
  writer.Join();
}

}  // namespace holder_checks

TYPED_TEST(ReaderWriterTest, AssertHeldPassesForTheWriterAndAbortsForAnyOtherThread) {
  this->fLock.WriteLock();
  this->fLock.AssertHeld();
  this->fLock.WriteUnlock();
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out (NDEBUG)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(this->fLock.AssertHeld(), "does not hold") << "nothing held";
  this->fLock.ReadLock();
  EXPECT_DEATH(this->fLock.AssertHeld(), "does not hold") << "only the shared side held";
  this->fLock.ReadUnlock();
  holder_checks::ExpectDeathWhileAnotherThreadWrites(this->fLock,
                                                     [this] { this->fLock.AssertHeld(); });
#endif
}

TEST(MReaderSWriterTest, AssertReaderHeldPassesOnEitherSideAndAbortsWithoutAHold) {
  MReaderSWriter lock;
  ASSERT_TRUE(lock.InitLock());
  lock.ReadLock();
  lock.AssertReaderHeld();
  lock.ReadUnlock();
  lock.WriteLock();
  lock.AssertReaderHeld();
  lock.WriteUnlock();
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out (NDEBUG)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lock.AssertReaderHeld(), "does not hold") << "nothing held";
  holder_checks::ExpectDeathWhileAnotherThreadWrites(lock, [&] { lock.AssertReaderHeld(); });
#endif
}

TEST(SReaderSWriterTest, AssertHeldPassesForTheHolderOfEitherSideAndAbortsForAnyOtherThread) {
  SReaderSWriter lock;
  ASSERT_TRUE(lock.InitLock());
  lock.ReadLock();
  lock.AssertHeld();
  lock.ReadUnlock();
  lock.WriteLock();
  lock.AssertHeld();
  lock.WriteUnlock();
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out (NDEBUG)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lock.AssertHeld(), "does not hold") << "nothing held";
  holder_checks::ExpectDeathWhileAnotherThreadWrites(lock, [&] { lock.AssertHeld(); });
#endif
}

}  // namespace
