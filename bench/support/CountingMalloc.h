// Allocation counting for the hit benchmarks: a binary that links
// CountingMalloc.cpp has malloc, calloc and realloc forward to glibc's own,
// counting the calls of each thread, so that a benchmark can report
// allocations per hit. Thread-safe: each thread counts its own.
#ifndef DNSRESOLVER_BENCH_SUPPORT_COUNTINGMALLOC_H_
#define DNSRESOLVER_BENCH_SUPPORT_COUNTINGMALLOC_H_

#include <cstdint>

// Allocations made by the calling thread so far.
uint64_t AllocationsOnThisThread();

#endif  // DNSRESOLVER_BENCH_SUPPORT_COUNTINGMALLOC_H_
