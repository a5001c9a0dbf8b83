// The texts dnsresolve writes to standard error: the --stats block (text or
// one JSON object) and the progress line. Pure formatting; the caller
// gathers the figures.
#ifndef DNSRESOLVER_TOOLS_RUNREPORT_H_
#define DNSRESOLVER_TOOLS_RUNREPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <dnsresolver/DNSResolver.h>

#include "LatencyHistogram.h"

// Outcome counts without allocating, in order of the status value: a few
// distinct outcomes occur in a run (the library's codes and INVALID_NAME);
// any beyond kSlots are counted under the last slot's status.
class FailureCounts {
 public:
  static constexpr int kSlots = 16;
  void Add(int32_t status, uint64_t n = 1);
  void Merge(const FailureCounts& other);
  uint64_t Total() const;
  int Size() const { return fUsed; }
  int32_t StatusAt(int i) const { return fStatus[i]; }
  uint64_t CountAt(int i) const { return fCount[i]; }

 private:
  int fUsed = 0;
  int32_t fStatus[kSlots] = {};
  uint64_t fCount[kSlots] = {};
};

// A count the run could not keep (see RunSummary::distinctNames).
constexpr uint64_t kUnknownCount = ~uint64_t{0};

struct RunSummary {
  bool useCache = true;
  uint64_t lookups = 0;        // resolver calls made (invalid names are not looked up)
  uint64_t distinctNames = 0;  // distinct valid names in the list, or kUnknownCount
  uint64_t answered = 0;       // names of the first pass whose outcome is known
  FailureCounts failures;      // outcome -> count over every pass
  double wallSeconds = 0;
  LatencyHistogram latency;  // one sample per resolver call
  // Null when the run went through its input; else why it stopped early.
  const char* stopped = nullptr;
};

// One "label: value" line per figure. Without the cache, system resolutions
// are the lookups and the cache figures are 0. "failure records added" is
// a running total since the start; "records in cache now" the count at the
// end.
std::string FormatStats(const RunSummary& run, const DNSResolverStatistics& resolver);
// The same figures as one JSON object on one line.
std::string FormatStatsJson(const RunSummary& run, const DNSResolverStatistics& resolver);

// "412 ns", "1.23 us", "45.6 ms", "2.05 s": three significant digits.
std::string FormatDuration(uint64_t nanoseconds);

// The total of FormatProgress when the number of names is not known.
constexpr uint64_t kUnknownTotal = ~uint64_t{0};

// "dnsresolve: 1200/5000 (24%), 80000/s, ETA 0.05 s", or with an unknown
// total "dnsresolve: 1200 names, 80000/s", fitted to a terminal `columns`
// wide (0: width unknown, nothing is dropped). The line stays off the last
// column, where a terminal would wrap it: the ETA goes first, then the
// rate, the percentage and the "dnsresolve: " prefix, and what still does
// not fit is cut.
std::string FormatProgress(uint64_t done, uint64_t total, double elapsedSeconds,
                           size_t columns = 0);

#endif  // DNSRESOLVER_TOOLS_RUNREPORT_H_
