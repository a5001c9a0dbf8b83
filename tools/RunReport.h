// The texts dnsresolve writes to standard error: the --stats block and the
// progress line. Pure formatting; the caller gathers the figures.
#ifndef DNSRESOLVER_TOOLS_RUNREPORT_H_
#define DNSRESOLVER_TOOLS_RUNREPORT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "DNSResolver.h"
#include "LatencyHistogram.h"

struct RunSummary {
  bool useCache = true;
  uint64_t lookups = 0;                  // resolver calls made (invalid names are not looked up)
  uint64_t distinctNames = 0;            // distinct valid names in the list
  std::map<int32_t, uint64_t> failures;  // outcome -> count over every pass
  double wallSeconds = 0;
  LatencyHistogram latency;  // one sample per resolver call
};

// One "label: value" line per figure. Without the cache, system resolutions
// are the lookups and the cache figures are 0.
std::string FormatStats(const RunSummary& run, const DNSResolverStatistics& resolver);

// "412 ns", "1.23 us", "45.6 ms", "2.05 s": three significant digits.
std::string FormatDuration(uint64_t nanoseconds);

// "dnsresolve: 1200/5000 (24%), 80000/s, ETA 0.05 s", fitted to a terminal
// `columns` wide (0: width unknown, nothing is dropped). The line stays off
// the last column, where a terminal would wrap it: the ETA goes first, then
// the rate, the percentage and the "dnsresolve: " prefix, and what still
// does not fit is cut.
std::string FormatProgress(uint64_t done, uint64_t total, double elapsedSeconds,
                           size_t columns = 0);

#endif  // DNSRESOLVER_TOOLS_RUNREPORT_H_
