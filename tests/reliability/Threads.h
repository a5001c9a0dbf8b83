// Runs a body on several threads at once and waits for all of them with a
// generous liveness bound. A thread still running at the bound means a hang:
// the process reports it and aborts (the stuck thread still uses the
// resolver, so the test cannot go on).
#ifndef DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_
#define DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Starts body(0) .. body(count - 1), each on its own thread, and joins them.
inline void RunThreads(int count, const std::function<void(int)>& body, const char* what,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::mutex mutex;
  std::condition_variable done;
  int running = count;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      body(i);
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return running == 0; })) {
      std::fprintf(stderr, "HANG: %s: %d of %d threads still running after %lld s\n", what, running,
                   count, static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  for (std::thread& t : threads) t.join();
}

#endif  // DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_
