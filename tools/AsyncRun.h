// Resolves a list of names `repeat` times through one DNSResolver with up to
// config.async lookups pending at once, all submitted by the calling thread
// through LookupAsync. It writes the same lines in the same order as RunBulk
// and fills the same result, so the two modes differ only in how they wait.
//
// Completions arrive on the resolver's worker threads, or on the calling
// thread inside LookupAsync; each fills the answer slot of its lookup and
// wakes the calling thread, which writes the lines of the slots ready in
// input order. The slots form a ring of min(async, lookups) entries reused
// once written, so memory is bounded by config.async, not by the list.
//
// Running out of memory: an answer that cannot be held is reported as
// B_NO_MEMORY, lines that cannot be buffered are written straight to the
// output, and a ring that cannot be allocated is reported as noMemory with
// nothing resolved (the caller runs a shorter list). Every pending lookup
// has completed when RunAsync returns, an output failure included.
#ifndef DNSRESOLVER_TOOLS_ASYNCRUN_H_
#define DNSRESOLVER_TOOLS_ASYNCRUN_H_

#include <cstddef>
#include <cstdio>

#include <dnsresolver/DNSResolver.h>

#include "BulkRun.h"
#include "NameInput.h"
#include "ProgressLine.h"

// Resolves names[0, count) as RunBulk does (see BulkRun.h), with
// config.async lookups pending at most.
// REQUIRES: config.async > 0; `resolver` is initialised (with useCache
// false too, or every lookup is answered on the calling thread).
BulkRunResult RunAsync(const NameEntry* names, size_t count, DNSResolver& resolver,
                       const BulkRunConfig& config, FILE* out, ProgressLine* progress,
                       uint64_t progressBase);

#endif  // DNSRESOLVER_TOOLS_ASYNCRUN_H_
