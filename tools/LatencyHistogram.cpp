/*
 * Counts latencies in buckets one nanosecond wide for small values and doubling in width with each
 * further power of two, so quantiles come from fixed memory.
 */
#include "LatencyHistogram.h"

#include <cmath>

int LatencyHistogram::BucketOf(uint64_t ns) {
  if (ns < 2 * kSub) return static_cast<int>(ns);
  const int exponent = 63 - __builtin_clzll(ns);  // >= kSubBits + 1
  const int shift = exponent - kSubBits;
  const int mantissa = static_cast<int>((ns >> shift) & (kSub - 1));
  // The first value past the exact range, 2 * kSub, has shift 1 and mantissa 0, giving bucket 2 *
  // kSub: the numbering has no gap.
  return (shift + 1) * kSub + mantissa;
}

uint64_t LatencyHistogram::BucketLow(int bucket) {
  if (bucket < 2 * kSub) return static_cast<uint64_t>(bucket);
  const int shift = bucket / kSub - 1;
  return static_cast<uint64_t>(kSub + bucket % kSub) << shift;
}

uint64_t LatencyHistogram::BucketWidth(int bucket) {
  return bucket < 2 * kSub ? 1 : uint64_t{1} << (bucket / kSub - 1);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) fBuckets[i] += other.fBuckets[i];
  fCount += other.fCount;
}

uint64_t LatencyHistogram::Quantile(double q) const {
  if (fCount == 0) return 0;
  // One-based rank: of 10 samples, q 0.5 picks the 5th and 0.99 the 10th.
  auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(fCount)));
  if (rank < 1) rank = 1;
  if (rank > fCount) rank = fCount;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += fBuckets[i];
    if (seen >= rank) return BucketLow(i) + BucketWidth(i) / 2;
  }
  return 0;  // not reached: the buckets sum to fCount
}
