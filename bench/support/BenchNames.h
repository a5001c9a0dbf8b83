// Host names for the benchmarks: distinct, reproducible, shaped like real
// ones (a random first label, a random second label and a common suffix),
// so that sorted neighbours rarely share a long prefix.
#ifndef DNSRESOLVER_BENCH_SUPPORT_BENCHNAMES_H_
#define DNSRESOLVER_BENCH_SUPPORT_BENCHNAMES_H_

#include <cstdint>
#include <string>
#include <vector>

// `count` distinct names from the generator seeded with `seed`. With
// `longNames` every name is padded past the string's inline capacity.
std::vector<std::string> MakeHostNames(size_t count, uint64_t seed, bool longNames = false);

// Name shapes that stress a name index differently:
//   kDifferEarly   host123.example.net: names differ in their first 8 bytes
//   kSharedPrefix  www.shared-prefix-123.example.com: 18 equal leading bytes
//   kCloud         ip-10-0-12-34.ec2.internal: equal heads, differ late
//   kLong          60-100 bytes, a long shared suffix and a numbered middle
enum class NameShape { kDifferEarly, kSharedPrefix, kCloud, kLong };

// The shape's short label for benchmark names ("early", "prefix", ...).
const char* NameShapeLabel(NameShape shape);

// `count` distinct names of `shape`, in random order, from `seed`.
std::vector<std::string> MakeShapedNames(NameShape shape, size_t count, uint64_t seed);

// An endless supply of distinct names of the same shape, for workloads that
// keep missing: every name carries its sequence number.
class HostNameStream {
 public:
  explicit HostNameStream(uint64_t seed);
  std::string Next();

 private:
  uint64_t fState;
  uint64_t fCount;
};

// A host-order IPv4 address derived from the name, for answers and checks.
uint32_t AddressFor(const char* name);

// A small, fast generator (splitmix64) for picking names in timed loops.
class FastRandom {
 public:
  explicit FastRandom(uint64_t seed) : fState(seed) {}
  uint64_t Next() {
    uint64_t z = (fState += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  uint32_t Below(uint32_t bound) {
    return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(Next())) * bound) >>
                                 32);
  }

 private:
  uint64_t fState;
};

#endif  // DNSRESOLVER_BENCH_SUPPORT_BENCHNAMES_H_
