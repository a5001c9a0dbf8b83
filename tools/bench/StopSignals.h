// How the benchmarks' servers stop: on SIGTERM or SIGINT, seen at the next
// wait however busy their loop is and never lost in between, because both
// stay blocked except inside ppoll.
#ifndef DNSRESOLVER_TOOLS_BENCH_STOPSIGNALS_H_
#define DNSRESOLVER_TOOLS_BENCH_STOPSIGNALS_H_

#include <signal.h>

// Set once a stop signal arrived.
inline volatile sig_atomic_t gStop = 0;

// Blocks the two signals and makes them set gStop: the mask to hand ppoll,
// which lets them through.
inline sigset_t BlockStopSignals() {
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  struct sigaction action {};
  action.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return waitMask;
}

#endif  // DNSRESOLVER_TOOLS_BENCH_STOPSIGNALS_H_
