// Resolves a list of names `repeat` times through one DNSResolver from a pool
// of worker threads, writing one line per name of the first pass in input
// order as the results arrive. Memory is bounded by the list: one answer
// slot per name, reused by no later pass; later passes only count.
//
// Running out of memory: the workers allocate only without throwing (an
// answer that cannot be held is reported as B_NO_MEMORY, like one the
// library cannot hold), lines that cannot be buffered are written straight
// to the output, and a pool that cannot start every thread runs with those
// that started (with none, the calling thread resolves the list itself).
// Only the slots for the list are needed up front: without them RunBulk
// resolves nothing and says so.
#ifndef DNSRESOLVER_TOOLS_BULKRUN_H_
#define DNSRESOLVER_TOOLS_BULKRUN_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include <dnsresolver/DNSResolver.h>

#include "NameInput.h"
#include "ProgressLine.h"
#include "RunReport.h"

struct BulkRunConfig {
  int threads = 1;  // capped at the number of lookups
  // N > 0: RunAsync's mode (AsyncRun.h), N lookups pending at once from
  // the calling thread; `threads` is then unused.
  int32_t async = 0;
  uint64_t repeat = 1;
  bool useCache = true;
  // Through LookupAll when `all` is set or `family` is not AF_INET (one
  // address of the family, or every one with `all`); else through Lookup.
  bool all = false;
  int family = AF_INET;
  bool print = true;  // write per-name lines to `out`
  bool json = false;
  // Marks an answer stale when the count of stale answers served to the
  // worker's thread rose across its lookup.
  bool markStale = false;
  // Reads each answer's TimeToLive after its lookup (DNS-server answers
  // carry one; 0 for an answer the cache did not keep).
  bool reportTtl = false;
};

// The `ttl` of an answer `name` got with `status`: TimeToLive of Lookup's
// record (`first`) or of LookupAll's for `family`; -1 for none.
int32_t AnswerTtl(const DNSResolver& resolver, const char* name, int family, bool first,
                  int32_t status);

struct BulkRunResult {
  RunSummary summary;  // everything but distinctNames
  bool anyFailed = false;
  bool noMemory = false;  // the slots for the list could not be had; nothing was resolved
  std::string error;      // an output failure, one line; the run stopped early
};

// Resolves names[0, count). `progress`, when not null, is drawn with
// `progressBase` + the lookups done so far.
// REQUIRES: `resolver` is initialised (or config.useCache is false).
BulkRunResult RunBulk(const NameEntry* names, size_t count, DNSResolver& resolver,
                      const BulkRunConfig& config, FILE* out, ProgressLine* progress,
                      uint64_t progressBase);

#endif  // DNSRESOLVER_TOOLS_BULKRUN_H_
