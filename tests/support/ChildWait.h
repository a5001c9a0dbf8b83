// Waits for a forked test child with a liveness bound: a child that hangs
// (a lock inherited held, a resolution that never ends there) is killed
// instead of stalling the suite.
#ifndef DNSRESOLVER_TESTS_SUPPORT_CHILDWAIT_H_
#define DNSRESOLVER_TESTS_SUPPORT_CHILDWAIT_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// True, with the child's wait status in *status, when `child` ended within
// `limit`; false when it had to be killed (then *status is the kill's).
inline bool WaitForChild(pid_t child, std::chrono::seconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = waitpid(child, status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done != 0) return true;
  kill(child, SIGKILL);
  waitpid(child, status, 0);
  return false;
}

#endif  // DNSRESOLVER_TESTS_SUPPORT_CHILDWAIT_H_
