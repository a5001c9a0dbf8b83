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
//
// The bracketed labels name the steps of the proof in ReaderWriter.h.

namespace {

// W: writers waiting or holding in the low half, the epoch in the high half.
constexpr uint64 kOneWriter = 1;
constexpr uint64 kWriterMask = 0xffffffffu;
constexpr uint64 kOneEpoch = uint64{1} << 32;

inline bool HasWriter(uint64 w) { return (w & kWriterMask) != 0; }
inline uint32 EpochOf(uint64 w) { return static_cast<uint32>(w >> 32); }

}  // namespace

// Defined inline here so that the fast paths below call nothing through the
// shared library's symbol table.
inline std::atomic<uint64>& MReaderSWriter::ReaderCount() {
  return fSlots[1 + (ThreadSlotIndex() & fSlotMask)].fValue;
}

MReaderSWriter::MReaderSWriter()
    : fSlots(nullptr),
      fSlotMask(0),
      fWriterMutex(),
      fSleepMutex(),
      fWaitingReaders(0),
      fAdmittedReaders(0),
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
  PaddedWord* slots = new (std::nothrow) PaddedWord[count + 1];
  if (slots == nullptr) return false;
  for (uint32 i = 0; i <= count; ++i) slots[i].fValue.store(0, std::memory_order_relaxed);
  fSlotMask = count - 1;
  fSlots = slots;
  return true;
}

inline void MReaderSWriter::ReleaseReader(std::atomic<uint64>& mine) {
  // Release: the section happens before the writer whose [W3] sees 0.
  if (mine.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      HasWriter(WriterWord().load(std::memory_order_seq_cst))) {
    WakeWriter();
  }
}

void MReaderSWriter::WakeWriter() {
  // The writer may be asleep in [W3]: taking the mutex orders this wake-up
  // after its test or after its wait began.
  pthread_mutex_lock(&fSleepMutex);
  pthread_cond_signal(&fReadersDrained);
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  std::atomic<uint64>& mine = ReaderCount();
  mine.fetch_add(1, std::memory_order_seq_cst);                   // [R1]
  const uint64 w = WriterWord().load(std::memory_order_seq_cst);  // [R2]
  if (!HasWriter(w)) return;
  ReadLockSlow(mine, w);
}

void MReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { ReleaseReader(ReaderCount()); }

void MReaderSWriter::ReadLockSlow(std::atomic<uint64>& mine, uint64 seen) {
  std::atomic<uint64>& word = WriterWord();
  const uint32 arrival = EpochOf(seen);
  // Still holding the unit of [R1]: once the epoch moves on, every writer
  // that has yet to drain R[i] will wait for it (proof step (b)). Writer
  // sections are short, so most readers get in here without sleeping; the
  // spin is short because a writer still draining waits for this unit.
  for (int i = 0; i < kReaderSpins; ++i) {
    if (EpochOf(word.load(std::memory_order_seq_cst)) != arrival) return;  // [R3]
    CpuRelax();
  }
  pthread_mutex_lock(&fSleepMutex);
  // The epoch moves only under this mutex, so from here it stays put unless
  // it already moved on.
  if (EpochOf(word.load(std::memory_order_seq_cst)) != arrival) {  // [R3]
    pthread_mutex_unlock(&fSleepMutex);
    return;
  }
  // The phase we arrived in is still going, and its writer may be draining
  // R[i]: back off. W still counts that writer, whose WriteUnlock will find
  // us in fWaitingReaders.
  if (mine.fetch_sub(1, std::memory_order_seq_cst) == 1) pthread_cond_signal(&fReadersDrained);
  ++fWaitingReaders;
  while (EpochOf(word.load(std::memory_order_relaxed)) == arrival) {
    // Relaxed is enough: the epoch moves under the mutex this wait holds.
    pthread_cond_wait(&fReadersMayGo, &fSleepMutex);
  }
  // Admitted: in without looking at W. A writer that came meanwhile waits in
  // [W2] until this reader's unit is in its counter.
  mine.fetch_add(1, std::memory_order_seq_cst);  // [R4]
  if (fAdmittedReaders.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    pthread_cond_signal(&fReadersDrained);
  }
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  WriterWord().fetch_add(kOneWriter, std::memory_order_seq_cst);  // [W1]
  pthread_mutex_lock(&fWriterMutex);
  WaitForAdmitted();
  WaitForReaders();
}

void MReaderSWriter::WaitForAdmitted() {
  // [W2] Only WriteUnlock raises the count, and we hold the writer mutex, so
  // a 0 read here stays 0. The seq_cst load that sees a reader's decrement
  // orders that reader's [R4] before our [W3].
  if (fAdmittedReaders.load(std::memory_order_seq_cst) == 0) return;
  pthread_mutex_lock(&fSleepMutex);
  while (fAdmittedReaders.load(std::memory_order_seq_cst) != 0) {
    pthread_cond_wait(&fReadersDrained, &fSleepMutex);
  }
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::WaitForReaders() {
  // [W3] A reader that arrives after [W1] either backs off or, having kept
  // its unit, waits for an epoch that only our WriteUnlock can move; so each
  // counter, once seen at 0, holds no reader that can be inside with us.
  for (uint32 i = 1; i <= fSlotMask + 1; ++i) {
    std::atomic<uint64>& count = fSlots[i].fValue;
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
  const int32 woken = fWaitingReaders;
  fWaitingReaders = 0;
  // Before the epoch moves, so that [W2] of the next writer (which cannot
  // start before we release the writer mutex) counts them.
  fAdmittedReaders.fetch_add(woken, std::memory_order_seq_cst);
  // [W4] One epoch on, one writer fewer, in one change: a reader never sees
  // the epoch move while this writer is still counted.
  WriterWord().fetch_add(kOneEpoch - kOneWriter, std::memory_order_seq_cst);
  pthread_mutex_unlock(&fSleepMutex);
  if (woken != 0) pthread_cond_broadcast(&fReadersMayGo);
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
