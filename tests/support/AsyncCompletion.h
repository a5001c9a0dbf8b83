// What one LookupAsync's `done` was given, recorded for a test: how many
// times it ran, on which thread, whether before LookupAsync returned, and
// the first call's result and addresses (copied, as they are valid only
// during the call). StartAsync makes the call and marks its return, so a
// test tells an inline completion from a later one.
//
//   Completion c;
//   ASSERT_EQ(StartAsync(r, "name", AF_INET, true, &c), 0);
//   ASSERT_TRUE(c.Wait());                // a liveness bound, not a timing claim
//   EXPECT_TRUE(c.Inline());              // ran on this thread before the return
//
// Thread-safe; a Completion must outlive every call of its `done`. Allocates
// in Done, so not for the allocation-failure binary.
#ifndef DNSRESOLVER_TESTS_SUPPORT_ASYNCCOMPLETION_H_
#define DNSRESOLVER_TESTS_SUPPORT_ASYNCCOMPLETION_H_

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "DNSResolver.h"

class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // The DNSResolverDone to pass with `this` as the context.
  static void Done(void* context, int32_t result, const sockaddr_storage* addresses,
                   int32_t count) {
    auto* c = static_cast<Completion*>(context);
    std::function<void(int32_t)> then;
    {
      std::lock_guard<std::mutex> lock(c->fMutex);
      if (c->fCalls++ == 0) {
        c->fResult = result;
        c->fCount = count;
        if (addresses != nullptr && count > 0) c->fAddresses.assign(addresses, addresses + count);
        c->fThread = std::this_thread::get_id();
        c->fBeforeReturn = !c->fReturned;
      }
      then = c->fThen;
    }
    // Run outside the mutex: it may look up again, and so complete others.
    if (then) then(result);
    // Notified under the mutex: a waiter may destroy the Completion as soon
    // as it sees the count.
    std::lock_guard<std::mutex> lock(c->fMutex);
    ++c->fFinished;
    c->fChanged.notify_all();
  }

  // Runs in `done` after the call is recorded (a reentrant call, a slow
  // completion). Set before the lookup starts.
  void Then(std::function<void(int32_t result)> then) {
    std::lock_guard<std::mutex> lock(fMutex);
    fThen = std::move(then);
  }

  // Mark the calling thread before LookupAsync and its return after it
  // (StartAsync does both).
  void Calling() {
    std::lock_guard<std::mutex> lock(fMutex);
    fCaller = std::this_thread::get_id();
  }
  void Returned() {
    std::lock_guard<std::mutex> lock(fMutex);
    fReturned = true;
  }

  // Waits until `done` has run (and returned) at least `n` times; false at
  // the limit.
  bool Wait(int n = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(fMutex);
    return fChanged.wait_for(lock, limit, [&] { return fFinished >= n; });
  }

  int Calls() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls;
  }
  int32_t Result() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fResult;
  }
  int32_t Count() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCount;
  }
  std::vector<sockaddr_storage> Addresses() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fAddresses;
  }
  std::thread::id Thread() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fThread;
  }
  // Ran on the thread that called LookupAsync, before it returned.
  bool Inline() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls > 0 && fBeforeReturn && fThread == fCaller;
  }
  // Ran on another thread (which a test that holds the resolution knows to
  // be after the return).
  bool Later() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls > 0 && fThread != fCaller;
  }

 private:
  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  // Guarded by fMutex.
  int fCalls = 0;
  int fFinished = 0;
  int32_t fResult = -1;
  int32_t fCount = -1;
  std::vector<sockaddr_storage> fAddresses;
  std::thread::id fThread;
  std::thread::id fCaller;
  bool fReturned = false;
  bool fBeforeReturn = false;
  std::function<void(int32_t)> fThen;
};

// LookupAsync completing into `c`, with the calling thread and the return
// marked in it.
inline int32_t StartAsync(DNSResolver& r, const char* name, int family, bool useCache,
                          Completion* c) {
  c->Calling();
  const int32_t result = r.LookupAsync(name, family, useCache, &Completion::Done, c);
  c->Returned();
  return result;
}

#endif  // DNSRESOLVER_TESTS_SUPPORT_ASYNCCOMPLETION_H_
