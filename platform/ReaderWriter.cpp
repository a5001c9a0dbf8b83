#include "ReaderWriter.h"

#include <unistd.h>

#include <new>

namespace {

// Rounds of the pause instruction a writer spends on a reader that is still
// inside (a hit holds the lock for well under a microsecond) and a reader
// spends on a writer before each falls back to sleeping.
constexpr int kWriterSpins = 2000;
constexpr int kReaderSpins = 2000;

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

// The calling thread's mark in a holder field: never 0, and no other thread
// has the same (thread slots are not reused).
inline uint32 HolderMark() { return ThreadSlotIndex() + 1; }

}  // namespace

uint32 LockHolderMark() { return HolderMark(); }

uint32 ReaderSlotCount(int32 max) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  uint32 count = 8;
  while (count < 2 * static_cast<uint64>(cpus) && count < static_cast<uint32>(max)) count *= 2;
  return count;
}

// ---------------------------------------------------------------- MReaderSWriter
//
// [R1] .. [W4] name the steps of the algorithm and "step N" the steps of
// the argument, both in ReaderWriter.h; the same labels mark verification/
// rwlock.pml.

namespace {

// W: bits 0-23 the writers counted (waiting or holding), bits 24-47 the
// readers registered in the current phase, bits 48-63 the epoch.
constexpr uint64 kOneWriter = 1;
constexpr uint64 kWriterMask = (uint64{1} << 24) - 1;
constexpr uint64 kOneWaiting = uint64{1} << 24;
constexpr uint64 kWaitingMask = kWriterMask << 24;
constexpr uint64 kOneEpoch = uint64{1} << 48;

inline bool HasWriter(uint64 w) { return (w & kWriterMask) != 0; }
inline uint32 WaitingOf(uint64 w) { return static_cast<uint32>((w & kWaitingMask) >> 24); }
inline uint32 EpochOf(uint64 w) { return static_cast<uint32>(w >> 48); }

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
      fSleepingReaders(0),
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
  // Relaxed: InitLock is not thread-safe, so whoever shares the lock with
  // other threads afterwards orders these stores before their first use.
  for (uint32 i = 0; i <= count; ++i) {
    slots[i].fValue.store(0, std::memory_order_relaxed);
    slots[i].fWriterAsleep.store(0, std::memory_order_relaxed);
    slots[i].fAdmitted.store(0, std::memory_order_relaxed);
    slots[i].fHolder.store(0, std::memory_order_relaxed);
  }
  fSlotMask = count - 1;
  fSlots = slots;
  return true;
}

inline void MReaderSWriter::ReleaseReader(std::atomic<uint64>& mine) {
  // Step 6: a release, so the section happens before the writer whose [W3]
  // sees 0. Step 9: seq_cst, and the flag is read after it.
  if (mine.fetch_sub(1, std::memory_order_seq_cst) == 1 && WriterAsleep()) WakeWriter();
}

inline bool MReaderSWriter::WriterAsleep() {
  // Step 9: the reader's side of the flag/count pair.
  return fSlots[0].fWriterAsleep.load(std::memory_order_seq_cst) != 0;
}

void MReaderSWriter::WakeWriter() {
  // Step 9: the writer is asleep in [W2] or [W3], or about to be: taking the
  // mutex orders this wake-up after its test or after its wait began.
  pthread_mutex_lock(&fSleepMutex);
  pthread_cond_signal(&fReadersDrained);
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::ReadLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  std::atomic<uint64>& mine = ReaderCount();
  // [R1], [R2]. Step 2: seq_cst, the reader's side of the pair with [W1] and
  // [W3]; step 3 places both in S. Step 7: [R2] is an acquire, so a reader
  // that finds no writer sees the last writer's section.
  mine.fetch_add(1, std::memory_order_seq_cst);
  const uint64 w = WriterWord().load(std::memory_order_seq_cst);
  if (!HasWriter(w)) return;
  ReadLockSlow(mine, w);
}

void MReaderSWriter::ReadUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS { ReleaseReader(ReaderCount()); }

void MReaderSWriter::ReadLockSlow(std::atomic<uint64>& mine, uint64 w) {
  std::atomic<uint64>& word = WriterWord();
  const uint32 arrival = EpochOf(w);
  // [R3] Register in the phase we arrived in, still holding the unit of
  // [R1]. While the epoch stays, W still counts the writer we saw, whose
  // WriteUnlock will move us into the admitted count.
  for (;;) {
    if (EpochOf(w) != arrival) {
      // The phase is over before we could register, and every writer that
      // has yet to drain R[i] will wait for our unit (step 3).
      return;
    }
    // Step 7: acquire, for a failure that sees the epoch moved and lets us
    // in. A success orders nothing (step 5), but g++ 12 refuses a failure
    // order stronger than the success order.
    if (word.compare_exchange_weak(w, w + kOneWaiting, std::memory_order_acquire)) break;
  }
  // Back off: the writer of this phase may be draining R[i].
  ReleaseReader(mine);
  // Write sections are short: most readers see the epoch move while they
  // spin, and sleep only when it does not.
  bool moved = false;
  for (int i = 0; i < kReaderSpins && !moved; ++i) {
    CpuRelax();
    // Step 7: acquire, so the section that ended happens before ours.
    moved = EpochOf(word.load(std::memory_order_acquire)) != arrival;
  }
  if (!moved) {
    pthread_mutex_lock(&fSleepMutex);
    ++fSleepingReaders;
    // Step 7: acquire, as in the spin. Step 8: the sleep mutex, not this
    // load's order, keeps the wake-up from being lost.
    while (EpochOf(word.load(std::memory_order_acquire)) == arrival) {
      pthread_cond_wait(&fReadersMayGo, &fSleepMutex);
    }
    --fSleepingReaders;
    pthread_mutex_unlock(&fSleepMutex);
  }
  // [R4] Admitted: in without looking at W. A writer that came meanwhile
  // waits in [W2] until our unit is in our counter. Step 4: both seq_cst,
  // the unit before the decrement in S. Step 9: the decrement is the
  // reader's side of the flag/count pair.
  mine.fetch_add(1, std::memory_order_seq_cst);
  if (AdmittedReaders().fetch_sub(1, std::memory_order_seq_cst) == 1 && WriterAsleep()) {
    WakeWriter();
  }
}

void MReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  // [W1] Step 2: seq_cst, the writer's side of the pair with [R1] and [R2].
  WriterWord().fetch_add(kOneWriter, std::memory_order_seq_cst);
  pthread_mutex_lock(&fWriterMutex);
  WaitUntilZero(AdmittedReaders());                                             // [W2]
  for (uint32 i = 1; i <= fSlotMask + 1; ++i) WaitUntilZero(fSlots[i].fValue);  // [W3]
  MarkLockHolder(fSlots[0].fHolder, true);
}

bool MReaderSWriter::HeldByCaller() const {
  return fSlots != nullptr && IsLockHolder(fSlots[0].fHolder);
}

bool MReaderSWriter::HeldByCallerOnEitherSide() const {
  // Relaxed: the caller's own changes of its counter are all it asks about.
  return HeldByCaller() ||
         (fSlots != nullptr &&
          fSlots[1 + (ThreadSlotIndex() & fSlotMask)].fValue.load(std::memory_order_relaxed) != 0);
}

template <typename Count>
void MReaderSWriter::WaitUntilZero(std::atomic<Count>& count) {
  // [W2]: only WriteUnlock raises the admitted count, and we hold the writer
  // mutex, so a 0 seen there stays 0. [W3]: a reader that arrives after [W1]
  // holds its unit only for the exchange that registers it, unless it sees
  // an epoch move that only our WriteUnlock can now make (step 3); so a
  // counter seen at 0 holds no reader that can be inside with us.
  // Every load here is seq_cst: for [W3] step 2 (the writer's side of the
  // pair with [R1] and [R2]) and step 6 (an acquire), for [W2] step 4; and
  // the last test, after the flag is set, is step 9's.
  if (count.load(std::memory_order_seq_cst) == 0) return;
  for (int spin = 0; spin < kWriterSpins; ++spin) {
    CpuRelax();
    if (count.load(std::memory_order_seq_cst) == 0) return;
  }
  pthread_mutex_lock(&fSleepMutex);
  // Step 9: seq_cst, set before the last test, so a reader that then takes
  // the count to 0 sees the flag and wakes us under the mutex.
  fSlots[0].fWriterAsleep.store(1, std::memory_order_seq_cst);
  while (count.load(std::memory_order_seq_cst) != 0) {
    pthread_cond_wait(&fReadersDrained, &fSleepMutex);
  }
  // Step 9: relaxed; a reader that still reads 1 only signals nobody.
  fSlots[0].fWriterAsleep.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&fSleepMutex);
}

void MReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  MarkLockHolder(fSlots[0].fHolder, false);
  std::atomic<uint64>& word = WriterWord();
  // [W4] In one change of W: one epoch on, one writer fewer, no reader
  // registered. The readers registered in this phase are added to the
  // admitted count first, so that a reader sees the epoch move only after it
  // is counted there (the count never goes below 0); readers that register
  // while the exchange is retried make it fail and are added on the next
  // pass.
  // Step 5: relaxed, a guess that the exchange checks.
  uint64 w = word.load(std::memory_order_relaxed);
  uint32 added = 0;
  for (;;) {
    const uint32 waiting = WaitingOf(w);
    if (waiting > added) {
      // Step 5: relaxed; [W4] publishes it to the readers it admits, and
      // the writer mutex to the next writer.
      AdmittedReaders().fetch_add(static_cast<int32>(waiting - added), std::memory_order_relaxed);
      added = waiting;
    }
    const uint64 next = (w & ~kWaitingMask) + kOneEpoch - kOneWriter;
    // [W4] Step 7: a release. Step 3: seq_cst, so S orders it after the [R2]
    // of every reader that saw this phase. A failure only reloads the guess
    // (step 5).
    if (word.compare_exchange_weak(w, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      break;
    }
  }
  if (added != 0) {
    // Step 8: a sleeper tests the epoch under the mutex, so taking it orders
    // this wake-up after its test or after its wait began.
    pthread_mutex_lock(&fSleepMutex);
    if (fSleepingReaders != 0) pthread_cond_broadcast(&fReadersMayGo);
    pthread_mutex_unlock(&fSleepMutex);
  }
  pthread_mutex_unlock(&fWriterMutex);
}

// ---------------------------------------------------------------- SReaderSWriter

SReaderSWriter::SReaderSWriter() : fMutex(), fInitOK(false), fHolder(0) {}

SReaderSWriter::~SReaderSWriter() {
  if (fInitOK) pthread_mutex_destroy(&fMutex);
}

bool SReaderSWriter::InitLock() {
  if (fInitOK) return true;
  fInitOK = pthread_mutex_init(&fMutex, nullptr) == 0;
  return fInitOK;
}

void SReaderSWriter::WriteLock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&fMutex);
  MarkLockHolder(fHolder, true);
}
void SReaderSWriter::WriteUnlock() DNSR_NO_THREAD_SAFETY_ANALYSIS {
  MarkLockHolder(fHolder, false);
  pthread_mutex_unlock(&fMutex);
}

bool SReaderSWriter::HeldByCaller() const { return IsLockHolder(fHolder); }
