// Deadlines for tests that wait on other threads. A lost wake-up or a
// deadlock in the code under test must fail the test with a message saying
// what it waited for, not stall the runner until its timeout. Every wait
// here has one generous deadline, kHangLimit, and a progress-watched group
// also the stall bound kStallLimit (below): both detect hangs and neither is
// a performance bound, so no test may rely on them to judge speed.
//
//   ThreadGroup group("readers holding the lock");  // what a hang waits for
//   group.Start(8, [&](int i) { ... });             // body(0) .. body(7)
//   group.Start([&] { ... });                       // one more thread
//   ASSERT_TRUE(WaitUntil("the lead to block", [&] { return ...; }));
//   group.OnHang([] { ScriptedResolver::Release("x"); });  // optional
//   group.StopWith([&] { stop = true; });           // optional
//   group.Join();                                   // or let ~ThreadGroup join
//
// Bodies that run until told to end get the telling as a StopWith action:
// Join runs it before it waits, so a test that returns early (a failed
// ASSERT_* on the test thread) still ends its threads and fails at once
// instead of at the deadline.
//
// Join() waits until every body has returned. When one is still running at
// the deadline, the test fails, on the thread that called Join, with
//   HANG: readers holding the lock: 2 of 9 threads still running after 30 s
// Then the OnHang action (if any) runs, to release what the test holds (a
// scripted resolution, a parked hook), and the group waits kReleaseGrace
// more: if the threads now end, the test goes on as failed. If they still do not, the
// process ends at once with exit status 1, because the stuck threads still
// use the test's objects; the failure has been printed by then.
//
// A group whose bodies loop through waits that another thread's wake-up
// ends (a lock, a semaphore) can also be watched for progress:
//   group.WatchProgress();         // before Join
//   ... group.Progress(); ...      // in a body, after each wait it got past
// Join then fails as soon as kStallLimit passes with threads running and no
// Progress() call, so a lost wake-up fails in seconds, not at kHangLimit:
//   HANG: readers holding the lock: no thread got past its wait for 5 s
//   (2 of 9 threads still running)
// Like kHangLimit it is a liveness bound: a correct run gets past some wait
// every few milliseconds, under any sanitizer on a loaded machine.
//
// Watchdog, at the end of this file, covers a wait that must stay on the
// test thread.
//
// Bodies may use EXPECT_* (GoogleTest reports from any thread); an ASSERT_*
// returns only from the body. Declare the group after the objects its bodies
// use, so that the destructor joins before they are destroyed. Not
// thread-safe: one thread starts and joins a group.
#ifndef DNSRESOLVER_TESTS_SUPPORT_THREADGROUP_H_
#define DNSRESOLVER_TESTS_SUPPORT_THREADGROUP_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline constexpr std::chrono::seconds kHangLimit{30};
// How long threads get to end after a hang's OnHang action released them.
inline constexpr std::chrono::seconds kReleaseGrace{10};
// How long a progress-watched group may go with no thread getting past a
// wait.
inline constexpr std::chrono::seconds kStallLimit{5};

class ThreadGroup {
 public:
  explicit ThreadGroup(std::string what, std::chrono::seconds limit = kHangLimit,
                       const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : fWhat(std::move(what)), fLimit(limit), fFile(file), fLine(line) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { Join(fFile, fLine); }

  // Runs body() on a new thread.
  void Start(std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      ++fRunning;
    }
    fThreads.emplace_back([this, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> lock(fMutex);
      if (--fRunning == 0) fDone.notify_all();
    });
  }

  // Runs body(0) .. body(count - 1), each on a new thread.
  void Start(int count, const std::function<void(int)>& body) {
    for (int i = 0; i < count; ++i) Start([body, i] { body(i); });
  }

  // Run when Join meets a hang, before its last wait; see the header comment.
  void OnHang(std::function<void()> release) { fOnHang = std::move(release); }

  // Run by every Join (so by ~ThreadGroup too) that has threads to wait
  // for, before it waits; see the header comment.
  void StopWith(std::function<void()> stop) { fStop = std::move(stop); }

  // See the header comment. Progress is thread-safe and allocates nothing.
  void WatchProgress() { fWatchProgress = true; }
  void Progress() { fProgress.fetch_add(1, std::memory_order_relaxed); }

  // Waits for every thread started so far; the group can be reused after.
  // A hang is reported at the caller's line (the group's, from ~ThreadGroup).
  void Join(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (fThreads.empty()) return;
    if (fStop) fStop();
    bool stalled = false;
    if (!WaitAll(fLimit, fWatchProgress ? &stalled : nullptr)) {
      if (stalled) {
        ADD_FAILURE_AT(file, line)
            << "HANG: " << fWhat << ": no thread got past its wait for " << kStallLimit.count()
            << " s (" << Running() << " of " << fThreads.size() << " threads still running)";
      } else {
        ADD_FAILURE_AT(file, line)
            << "HANG: " << fWhat << ": " << Running() << " of " << fThreads.size()
            << " threads still running after " << fLimit.count() << " s";
      }
      if (fOnHang) fOnHang();
      if (!fOnHang || !WaitAll(kReleaseGrace)) {
        std::fprintf(stderr, "HANG: %s: cannot go on with threads stuck; exiting\n", fWhat.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    for (std::thread& t : fThreads) t.join();
    fThreads.clear();
  }

 private:
  // False at the limit, or, given `stalled`, once a whole kStallLimit passes
  // with no Progress() call (then *stalled is set).
  bool WaitAll(std::chrono::seconds limit, bool* stalled = nullptr) {
    std::unique_lock<std::mutex> lock(fMutex);
    auto ended = [this] { return fRunning == 0; };
    if (stalled == nullptr) return fDone.wait_for(lock, limit, ended);
    auto now = std::chrono::steady_clock::now();
    const auto deadline = now + limit;
    uint64_t seen = fProgress.load(std::memory_order_relaxed);
    auto lastProgress = now;
    for (;;) {
      const auto until = std::min(deadline, now + std::chrono::milliseconds(100));
      if (fDone.wait_until(lock, until, ended)) return true;
      now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const uint64_t progress = fProgress.load(std::memory_order_relaxed);
      if (progress != seen) {
        seen = progress;
        lastProgress = now;
      } else if (now - lastProgress >= kStallLimit) {
        *stalled = true;
        return false;
      }
    }
  }
  int Running() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRunning;
  }

  const std::string fWhat;
  const std::chrono::seconds fLimit;
  const char* const fFile;  // where the group was made, for ~ThreadGroup's report
  const int fLine;
  std::function<void()> fOnHang;
  std::function<void()> fStop;
  bool fWatchProgress = false;
  // Progress() calls; relaxed: only compared with an earlier reading.
  std::atomic<uint64_t> fProgress{0};
  std::vector<std::thread> fThreads;
  std::mutex fMutex;
  std::condition_variable fDone;
  int fRunning = 0;  // guarded by fMutex
};

// Waits until pred() holds: polls it between yields for a moment (so a
// condition that holds soon costs no sleep), then every millisecond. False,
// with a test failure "HANG: waited 30 s for <what>", when it does not hold
// by the deadline; use as ASSERT_TRUE(WaitUntil(...)).
template <typename Pred>
bool WaitUntil(const std::string& what, Pred pred, std::chrono::seconds limit = kHangLimit,
               const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int polls = 0; !pred(); ++polls) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE_AT(file, line) << "HANG: waited " << limit.count() << " s for " << what;
      return false;
    }
    if (polls < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Watchdog covers a wait that must stay on the test thread itself: a call
// that blocks until another thread acts and has to run where it is measured
// (an allocation-failure run arms the calling thread). Between Arm(what) and
// Disarm(), once the limit passes, it fails the test with
//   HANG: <what> still running after 30 s
// and ends the binary. Arm and Disarm neither allocate nor block, so they
// may bracket measured calls; the watchdog's own thread starts in the
// constructor, so make it before any baseline is taken.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = kHangLimit)
      : fLimit(limit), fThread([this] { Loop(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fQuit = true;
    }
    fChanged.notify_all();
    fThread.join();
  }

  // REQUIRES: `what` outlives the arming.
  void Arm(const char* what) {
    fDeadline.store(std::chrono::steady_clock::now() + fLimit);
    fWhat.store(what);
  }
  void Disarm() { fWhat.store(nullptr); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(fMutex);
    while (!fChanged.wait_for(lock, std::chrono::milliseconds(100), [this] { return fQuit; })) {
      const char* what = fWhat.load();
      if (what != nullptr && std::chrono::steady_clock::now() > fDeadline.load()) {
        ADD_FAILURE() << "HANG: " << what << " still running after " << fLimit.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds fLimit;
  std::atomic<const char*> fWhat{nullptr};
  std::atomic<std::chrono::steady_clock::time_point> fDeadline{};
  std::mutex fMutex;
  std::condition_variable fChanged;
  bool fQuit = false;   // guarded by fMutex
  std::thread fThread;  // last: starts once the rest is built
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_THREADGROUP_H_
