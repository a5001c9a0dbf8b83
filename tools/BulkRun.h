// Resolves a list of names `repeat` times through one DNSResolver from a pool
// of worker threads, writing one line per name of the first pass in input
// order as the results arrive. Memory is bounded by the list: one result
// slot per name, reused by no later pass; later passes only count.
#ifndef DNSRESOLVER_TOOLS_BULKRUN_H_
#define DNSRESOLVER_TOOLS_BULKRUN_H_

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "NameInput.h"
#include "RunReport.h"

struct BulkRunConfig {
  int threads = 1;  // capped at the number of lookups
  uint64_t repeat = 1;
  bool useCache = true;
  // Through LookupAll when `all` is set or `family` is not AF_INET (one
  // address of the family, or every one with `all`); else through Lookup.
  bool all = false;
  int family = AF_INET;
  bool print = true;  // write per-name lines to `out`
  bool json = false;
  bool progress = false;  // progress line on `progressOut`
};

struct BulkRunResult {
  RunSummary summary;  // everything but distinctNames
  bool anyFailed = false;
  std::string error;  // an output or thread failure, one line; the run stopped early
};

// REQUIRES: `resolver` is initialised (or config.useCache is false).
BulkRunResult RunBulk(const std::vector<NameEntry>& names, DNSResolver& resolver,
                      const BulkRunConfig& config, FILE* out, FILE* progressOut);

#endif  // DNSRESOLVER_TOOLS_BULKRUN_H_
