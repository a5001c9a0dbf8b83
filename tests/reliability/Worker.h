// A thread that runs one job at a time for a test, with a bounded wait for the
// job to end. Tests create their workers before taking an allocation baseline,
// so a measured run creates no thread; a job that does not end within the
// hang limit (ThreadGroup.h) fails the test and ends the binary, since the
// stuck thread still uses the resolver.
#ifndef DNSRESOLVER_TESTS_RELIABILITY_WORKER_H_
#define DNSRESOLVER_TESTS_RELIABILITY_WORKER_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "ThreadGroup.h"

class Worker {
 public:
  Worker() : fThread([this] { Loop(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fQuit = true;
    }
    fChanged.notify_all();
    fThread.join();
  }

  // Starts `job`. REQUIRES: the previous job has ended.
  void Start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(fMutex);
    fJob = std::move(job);
    fBusy = true;
    fChanged.notify_all();
  }

  // Waits up to `limit` for the job to end; false when it is still running.
  bool Wait(std::chrono::seconds limit = kHangLimit) {
    std::unique_lock<std::mutex> lock(fMutex);
    return fChanged.wait_for(lock, limit, [this] { return !fBusy; });
  }

  // Wait(); when the job hangs, fails the test at the caller's line, naming
  // `what`, and ends the binary.
  void WaitOrAbort(const char* what, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
    if (!Wait()) {
      ADD_FAILURE_AT(file, line) << "HANG: " << what << " did not finish within "
                                 << kHangLimit.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(fMutex);
    for (;;) {
      fChanged.wait(lock, [this] { return fQuit || fBusy; });
      if (fBusy) {
        std::function<void()> job = std::move(fJob);
        fJob = nullptr;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        fBusy = false;
        fChanged.notify_all();
      } else {
        return;
      }
    }
  }

  std::mutex fMutex;
  std::condition_variable fChanged;
  std::function<void()> fJob;  // guarded by fMutex
  bool fBusy = false;          // guarded by fMutex
  bool fQuit = false;          // guarded by fMutex
  std::thread fThread;         // last: starts once the rest is built
};

#endif  // DNSRESOLVER_TESTS_RELIABILITY_WORKER_H_
