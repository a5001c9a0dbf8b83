// Runs a body on several threads at once and waits for all of them within a
// generous limit (a soak round under a sanitizer can take a while): a thread
// still running then fails the test through ThreadGroup, with `what` in the
// message, and ends the binary, since the stuck thread still uses the
// resolver.
#ifndef DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_
#define DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_

#include <chrono>
#include <functional>

#include "ThreadGroup.h"

// Starts body(0) .. body(count - 1), each on its own thread, and joins them.
inline void RunThreads(int count, const std::function<void(int)>& body, const char* what,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  ThreadGroup group(what, limit);
  group.Start(count, body);
  group.Join();
}

#endif  // DNSRESOLVER_TESTS_RELIABILITY_THREADS_H_
