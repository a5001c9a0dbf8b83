#include "BenchNames.h"

#include <unordered_set>

namespace {

std::string Label(FastRandom& rng, uint32_t minLength, uint32_t maxLength) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint32_t length = minLength + rng.Below(maxLength - minLength + 1);
  std::string label;
  for (uint32_t i = 0; i < length; ++i) label += kChars[rng.Below(i == 0 ? 26 : 36)];
  return label;
}

}  // namespace

HostNameStream::HostNameStream(uint64_t seed) : fState(seed), fCount(0) {}

std::string HostNameStream::Next() {
  static const char* const kSuffixes[] = {".com", ".net", ".org", ".io", ".example"};
  FastRandom rng(fState);
  fState = rng.Next();
  return Label(rng, 4, 12) + "." + Label(rng, 3, 6) + std::to_string(fCount++) +
         kSuffixes[rng.Below(5)];
}

std::vector<std::string> MakeHostNames(size_t count, uint64_t seed, bool longNames) {
  static const char* const kSuffixes[] = {".com", ".net", ".org", ".io", ".example"};
  FastRandom rng(seed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name = Label(rng, 4, 12) + "." + Label(rng, 3, 9) + kSuffixes[rng.Below(5)];
    if (longNames) name += ".cdn-edge-cluster.example";
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

uint32_t AddressFor(const char* name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = name; *p != '\0'; ++p)
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  return 0x0a000000u | (hash & 0x00ffffffu);  // 10.x.y.z
}
