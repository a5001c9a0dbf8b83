#include "ReaderWriter.h"

#include <unistd.h>

#include <new>

namespace {

// Rounds of the pause instruction a writer spends on a reader that is still
// inside (a hit holds the lock for well under a microsecond) and a reader
// spends on a writer before each falls back to sleeping.
constexpr int kWriterSpins = 2000;
constexpr int kReaderSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A power of two, at least twice the online processors, within 8 .. max.
uint32 ReaderSlotCount(int32 max) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  uint32 count = 8;
  while (count < 2 * static_cast<uint64>(cpus) && count < static_cast<uint32>(max)) count *= 2;
  return count;
}

// The calling thread's slot plus one (0 until first asked). Constant-
// initialised and initial-exec, so that reading it costs one load relative
// to the thread pointer, even inside a shared library.
__attribute__((tls_model("initial-exec"))) thread_local uint32 tSlotPlusOne = 0;

__attribute__((noinline)) uint32 AssignThreadSlot() {
  tSlotPlusOne = CurrentThreadSlot() + 1;
  return tSlotPlusOne;
}

inline uint32 ThreadSlotIndex() {
  uint32 slot = tSlotPlusOne;
  if (__builtin_expect(slot == 0, 0)) slot = AssignThreadSlot();
  return slot - 1;
}

}  // namespace

// ---------------------------------------------------------------- MReaderSWriter

// Defined inline here so that the fast paths below call nothing through the
// shared library's symbol table.
inline std::atomic<int32>& MReaderSWriter::ReaderCount() {
  return fSlots[1 + (ThreadSlotIndex() & fSlotMask)].fValue;
}

MReaderSWriter::MReaderSWriter()
    : fSlots(nullptr),
      fSlotMask(0),
      fWriterMutex(),
      fSleepMutex(),
      fReadersMayGo(),
      fReadersDrained(),
      fInitStage(0) {}

MReaderSWriter::~MReaderSWriter() {
  delete[] fSlots;
  if (fInitStage >= 4) pthread_cond_destroy(&fReadersDrained);
  if (fInitStage >= 3) pthread_cond_destroy(&fReadersMayGo);
  if (fInitStage >= 2) pthread_mutex_destroy(&fSleepMutex);
  if (fInitStage >= 1) pthread_mutex_destroy(&fWriterMutex);
}

bool MReaderSWriter::InitLock() {
  if (fSlots != nullptr) return true;
  if (fInitStage == 0) {
    if (pthread_mutex_init(&fWriterMutex, nullptr) != 0) return false;
    fInitStage = 1;
  }
  if (fInitStage == 1) {
    if (pthread_mutex_init(&fSleepMutex, nullptr) != 0) return false;
    fInitStage = 2;
  }
  if (fInitStage == 2) {
    if (pthread_cond_init(&fReadersMayGo, nullptr) != 0) return false;
    fInitStage = 3;
  }
  if (fInitStage == 3) {
    if (pthread_cond_init(&fReadersDrained, nullptr) != 0) return false;
    fInitStage = 4;
  }
  uint32 count = ReaderSlotCount(kMaxReaderSlots);
  PaddedCount* slots = new (std::nothrow) PaddedCount[count + 1];
  if (slots == nullptr) return false;
  for (uint32 i = 0; i <= count; ++i) slots[i].fValue.store(0, std::memory_order_relaxed);
  fSlotMask = count - 1;
  fSlots = slots;
  return true;
}

inline void MReaderSWriter::ReleaseReader(std::atomic<int32>& mine) {
  if (mine.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      WriterCount().load(std::memory_order_seq_cst) != 0) {
    WakeWriter();
  }
}

void MReaderSWriter::WakeWriter() {
  // The writer may be asleep waiting for a counter to drain: taking the
  // mutex orders this wake-up after its test or after its wait began.
  pthread_mutex_lock(&fSleepMutex);
  pthread_cond_signal(&fReadersDrained);
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  std::atomic<int32>& mine = ReaderCount();
  mine.fetch_add(1, std::memory_order_seq_cst);
  if (WriterCount().load(std::memory_order_seq_cst) == 0) return;
  ReadLockSlow(mine);
}

void MReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { ReleaseReader(ReaderCount()); }

void MReaderSWriter::ReadLockSlow(std::atomic<int32>& mine) {
  std::atomic<int32>& writers = WriterCount();
  for (;;) {
    ReleaseReader(mine);  // back off, so that the writer can drain our counter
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

void MReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  WriterCount().fetch_add(1, std::memory_order_seq_cst);
  pthread_mutex_lock(&fWriterMutex);
  WaitForReaders();
}

void MReaderSWriter::WaitForReaders() {
  // A reader that arrives after W was raised backs off, so each counter,
  // once seen at 0, holds no reader that entered before this writer.
  for (uint32 i = 1; i <= fSlotMask + 1; ++i) {
    std::atomic<int32>& count = fSlots[i].fValue;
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

void MReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&fSleepMutex);
  bool last = WriterCount().fetch_sub(1, std::memory_order_seq_cst) == 1;
  pthread_mutex_unlock(&fSleepMutex);
  if (last) pthread_cond_broadcast(&fReadersMayGo);
  pthread_mutex_unlock(&fWriterMutex);
}

// ------------------------------------------------------------- BasicReaderWriter

BasicReaderWriter::BasicReaderWriter() : fLock(), fInitOK(false) {}

BasicReaderWriter::~BasicReaderWriter() {
  if (fInitOK) pthread_rwlock_destroy(&fLock);
}

bool BasicReaderWriter::InitLock() {
  if (fInitOK) return true;
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) return false;
  // glibc's default kind lets new readers overtake a waiting writer; this
  // kind queues them behind it, so writers cannot starve.
  bool ok =
      pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) == 0 &&
      pthread_rwlock_init(&fLock, &attr) == 0;
  pthread_rwlockattr_destroy(&attr);
  fInitOK = ok;
  return ok;
}

// The annotations describe the lock to its callers; the bodies are the
// primitive itself, which the analysis cannot follow.
void BasicReaderWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_rwlock_rdlock(&fLock); }
void BasicReaderWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_wrlock(&fLock);
}
void BasicReaderWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_unlock(&fLock);
}
void BasicReaderWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_unlock(&fLock);
}

// ---------------------------------------------------------------- SReaderSWriter

SReaderSWriter::SReaderSWriter() : fMutex(), fInitOK(false) {}

SReaderSWriter::~SReaderSWriter() {
  if (fInitOK) pthread_mutex_destroy(&fMutex);
}

bool SReaderSWriter::InitLock() {
  if (fInitOK) return true;
  fInitOK = pthread_mutex_init(&fMutex, nullptr) == 0;
  return fInitOK;
}

void SReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&fMutex); }
void SReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&fMutex); }
void SReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&fMutex); }
void SReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&fMutex); }
