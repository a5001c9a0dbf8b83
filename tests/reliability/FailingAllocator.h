// Allocation-failure injection for the allocation-failure test binary. The
// binary replaces every form of the global operator new/delete and, outside
// ThreadSanitizer builds, the malloc family, so one thread can make its own
// nth allocation fail, either once or from then on. Allocations of other
// threads never fail. Every replaced allocation is counted, so a test can
// compare the number of live blocks with a baseline.
//
// Arm and Disarm affect only the calling thread; ArmProcess, DisarmProcess
// and LiveBlocks are process-wide.
#ifndef DNSRESOLVER_TESTS_RELIABILITY_FAILINGALLOCATOR_H_
#define DNSRESOLVER_TESTS_RELIABILITY_FAILINGALLOCATOR_H_

#include <chrono>
#include <cstdint>
#include <thread>

namespace failing_allocator {

enum class Mode { kOnce, kFromThenOn };

// From now on this thread's allocations are numbered 1, 2, ...; number `n`
// fails, and with kFromThenOn every later one fails too.
void Arm(int64_t n, Mode mode);
// Stops counting; true when the armed failure was reached.
bool Disarm();

// The same over every thread at once: allocations of the whole process are
// numbered in the order they are made, for code under test that allocates on
// threads of its own. Which allocation of which thread is number `n` then
// depends on the schedule.
void ArmProcess(int64_t n, Mode mode);
bool DisarmProcess();

// Blocks allocated and not yet freed, over all threads and all replaced forms.
int64_t LiveBlocks();

// True when the malloc family is replaced too (not under ThreadSanitizer,
// whose runtime must own malloc).
bool CoversMalloc();

// Polls `condition` for up to ten seconds (a liveness bound) without
// allocating, so it may wait while a failure is armed: whether it held.
template <class Condition>
bool Within(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace failing_allocator

#endif  // DNSRESOLVER_TESTS_RELIABILITY_FAILINGALLOCATOR_H_
