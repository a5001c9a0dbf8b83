// A fixed-size histogram of durations in nanoseconds with logarithmic
// buckets: exact below 16 ns, then eight buckets per power of two, so a
// reported quantile is within 1/16 of a recorded value. Memory does not grow
// with the number of samples. Not thread-safe: keep one per thread and Merge.
#ifndef DNSRESOLVER_TOOLS_LATENCYHISTOGRAM_H_
#define DNSRESOLVER_TOOLS_LATENCYHISTOGRAM_H_

#include <array>
#include <cstdint>

class LatencyHistogram {
 public:
  void Add(uint64_t nanoseconds) {
    ++fBuckets[BucketOf(nanoseconds)];
    ++fCount;
  }
  void Merge(const LatencyHistogram& other);
  uint64_t Count() const { return fCount; }

  // The sample of rank ceil(q * Count()) (at least 1), as the middle of its
  // bucket; 0 when empty. REQUIRES: 0 < q <= 1.
  uint64_t Quantile(double q) const;

  static int BucketOf(uint64_t nanoseconds);
  static uint64_t BucketLow(int bucket);
  static uint64_t BucketWidth(int bucket);

 private:
  static constexpr int kSubBits = 3;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

  std::array<uint64_t, kBuckets> fBuckets{};
  uint64_t fCount = 0;
};

#endif  // DNSRESOLVER_TOOLS_LATENCYHISTOGRAM_H_
