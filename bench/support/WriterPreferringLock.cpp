/*
 * A reader raises its slot and then checks the writer count; a writer raises that count and then
 * checks the reader slots. Sequentially consistent operations ensure that at least one notices the
 * other. A reader that meets a writer withdraws, spins briefly and sleeps until the count is zero,
 * while writers take turns through fWriterMutex. InitLock must succeed before any locking.
 */
#include "WriterPreferringLock.h"

#include <new>

#include "ReaderWriter.h"

namespace {

constexpr int kWriterSpins = 2000;
constexpr int kReaderSpins = 200;

}  // namespace

WriterPreferringLock::WriterPreferringLock()
    : fSlots(nullptr),
      fSlotMask(0),
      fWriterMutex(),
      fSleepMutex(),
      fReadersMayGo(),
      fReadersDrained(),
      fInitOK(false) {}

WriterPreferringLock::~WriterPreferringLock() {
  delete[] fSlots;
  if (fInitOK) {
    pthread_cond_destroy(&fReadersDrained);
    pthread_cond_destroy(&fReadersMayGo);
    pthread_mutex_destroy(&fSleepMutex);
    pthread_mutex_destroy(&fWriterMutex);
  }
}

bool WriterPreferringLock::InitLock() {
  if (fInitOK) return true;
  uint32 count = ReaderSlotCount(256);
  fSlots = new (std::nothrow) PaddedCount[count + 1];
  if (fSlots == nullptr) return false;
  for (uint32 i = 0; i <= count; ++i) fSlots[i].fValue.store(0, std::memory_order_relaxed);
  // With 8 reader slots the mask is 7, and slots 1 to 8 follow the writer count in slot 0.
  fSlotMask = count - 1;
  fInitOK = pthread_mutex_init(&fWriterMutex, nullptr) == 0 &&
            pthread_mutex_init(&fSleepMutex, nullptr) == 0 &&
            pthread_cond_init(&fReadersMayGo, nullptr) == 0 &&
            pthread_cond_init(&fReadersDrained, nullptr) == 0;
  return fInitOK;
}

inline void WriterPreferringLock::ReleaseReader(std::atomic<int32>& mine) {
  if (mine.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      WriterCount().load(std::memory_order_seq_cst) != 0) {
    WakeWriter();
  }
}

void WriterPreferringLock::WakeWriter() {
  // The writer tests its slot under this mutex, so the signal cannot fall between that test and
  // its wait.
  pthread_mutex_lock(&fSleepMutex);
  pthread_cond_signal(&fReadersDrained);
  pthread_mutex_unlock(&fSleepMutex);
}

void WriterPreferringLock::ReadLock() {
  std::atomic<int32>& mine = ReaderCount();
  mine.fetch_add(1, std::memory_order_seq_cst);
  if (WriterCount().load(std::memory_order_seq_cst) == 0) return;
  ReadLockSlow(mine);
}

void WriterPreferringLock::ReadUnlock() { ReleaseReader(ReaderCount()); }

void WriterPreferringLock::ReadLockSlow(std::atomic<int32>& mine) {
  std::atomic<int32>& writers = WriterCount();
  for (;;) {
    // Keeping the count raised would deadlock: the writer waits for it to drain while this reader
    // waits for the writer.
    ReleaseReader(mine);
    for (int i = 0; i < kReaderSpins && writers.load(std::memory_order_relaxed) != 0; ++i) {
      CpuRelax();
    }
    pthread_mutex_lock(&fSleepMutex);
    while (writers.load(std::memory_order_seq_cst) != 0) {
      pthread_cond_wait(&fReadersMayGo, &fSleepMutex);
    }
    pthread_mutex_unlock(&fSleepMutex);
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (writers.load(std::memory_order_seq_cst) == 0) return;
  }
}

void WriterPreferringLock::WriteLock() {
  // Counted before queueing, so waiting writers keep readers out between one writer and the next.
  WriterCount().fetch_add(1, std::memory_order_seq_cst);
  pthread_mutex_lock(&fWriterMutex);
  WaitForReaders();
}

void WriterPreferringLock::WaitForReaders() {
  for (uint32 i = 1; i <= fSlotMask + 1; ++i) {
    std::atomic<int32>& count = fSlots[i].fValue;
    // A drained slot needs no second look: a later reader sees the writer count and withdraws.
    if (count.load(std::memory_order_seq_cst) == 0) continue;
    for (int spin = 0; spin < kWriterSpins && count.load(std::memory_order_seq_cst) != 0; ++spin) {
      CpuRelax();
    }
    if (count.load(std::memory_order_seq_cst) == 0) continue;
    pthread_mutex_lock(&fSleepMutex);
    while (count.load(std::memory_order_seq_cst) != 0) {
      pthread_cond_wait(&fReadersDrained, &fSleepMutex);
    }
    pthread_mutex_unlock(&fSleepMutex);
  }
}

void WriterPreferringLock::WriteUnlock() {
  pthread_mutex_lock(&fSleepMutex);
  // Lowered under fSleepMutex so that a reader cannot test the count and then miss the broadcast;
  // going from 2 to 1 wakes no reader.
  bool last = WriterCount().fetch_sub(1, std::memory_order_seq_cst) == 1;
  pthread_mutex_unlock(&fSleepMutex);
  if (last) pthread_cond_broadcast(&fReadersMayGo);
  pthread_mutex_unlock(&fWriterMutex);
}
