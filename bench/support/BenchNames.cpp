/*
 * Builds made-up host names from a seeded generator and derives an address from a name. Label
 * draws random labels, which the name builders join with fixed text. The two batch builders redraw
 * duplicates until they hold the requested count, while the stream keeps just a state and a
 * counter between calls. AddressFor depends on nothing but the name, so whoever writes the records
 * and whoever checks the answers reach the same address independently.
 */
#include "BenchNames.h"

#include <unordered_set>

namespace {

std::string Label(FastRandom& rng, uint32_t minLength, uint32_t maxLength) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint32_t length = minLength + rng.Below(maxLength - minLength + 1);
  std::string label;
  // The first 26 entries are the letters, so a label never starts with a digit.
  for (uint32_t i = 0; i < length; ++i) label += kChars[rng.Below(i == 0 ? 26 : 36)];
  return label;
}

}  // namespace

HostNameStream::HostNameStream(uint64_t seed) : fState(seed), fCount(0) {}

std::string HostNameStream::Next() {
  static const char* const kSuffixes[] = {".com", ".net", ".org", ".io", ".example"};
  FastRandom rng(fState);
  // The first draw becomes the next call's seed; the rest of this name comes from the local
  // generator.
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
    // insert copies the name, so moving it afterwards leaves the set's entry intact.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

const char* NameShapeLabel(NameShape shape) {
  switch (shape) {
    case NameShape::kDifferEarly:
      return "early";
    case NameShape::kSharedPrefix:
      return "prefix";
    case NameShape::kCloud:
      return "cloud";
    case NameShape::kLong:
      return "long";
  }
  return "?";
}

std::vector<std::string> MakeShapedNames(NameShape shape, size_t count, uint64_t seed) {
  static const char* const kRegions[] = {"west", "east", "north", "south"};
  FastRandom rng(seed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(count);
  // Numbers are drawn from a range a few times the count, so the names are
  // sparse like real ones rather than a dense run.
  const uint32_t spread = static_cast<uint32_t>(count < 1000 ? 4000 : count * 4);
  while (names.size() < count) {
    std::string name;
    switch (shape) {
      case NameShape::kDifferEarly:
        name = "host" + std::to_string(rng.Below(spread)) + ".example.net";
        break;
      case NameShape::kSharedPrefix:
        name = "www.shared-prefix-" + std::to_string(rng.Below(spread)) + ".example.com";
        break;
      case NameShape::kCloud:
        // Ignores spread: there are 256^3 = 16777216 such names, and a larger count would never
        // leave the loop.
        name = "ip-10-" + std::to_string(rng.Below(256)) + "-" + std::to_string(rng.Below(256)) +
               "-" + std::to_string(rng.Below(256)) + ".ec2.internal";
        break;
      case NameShape::kLong: {
        name = "api-v" + std::to_string(1 + rng.Below(3)) + ".service-mesh.cluster-" +
               std::to_string(rng.Below(spread)) + ".region-" + kRegions[rng.Below(4)] + "-" +
               std::to_string(1 + rng.Below(4)) + ".";
        // Pad with a label so lengths spread over 60-100 bytes.
        const size_t suffix = sizeof(".example-corp.internal") - 1;
        const size_t target = 60 + rng.Below(41);
        // The test keeps the unsigned subtraction from wrapping. With 47 bytes so far and a
        // 22-byte suffix, target 90 pads 21 bytes to reach exactly 90; target 60 gets the single
        // x, giving 70. Either way the label between the two dots is not empty.
        if (name.size() + suffix + 1 < target)
          name += Label(rng, static_cast<uint32_t>(target - name.size() - suffix),
                        static_cast<uint32_t>(target - name.size() - suffix));
        else
          name += "x";
        name += ".example-corp.internal";
        break;
      }
    }
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// Keeps the hash's low 24 bits under a fixed top byte of 10, so the result is never 0, but
// different names can share an address. An empty name leaves the start value 0x811c9dc5, giving
// 10.28.157.197.
uint32_t AddressFor(const char* name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = name; *p != '\0'; ++p)
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  return 0x0a000000u | (hash & 0x00ffffffu);  // 10.x.y.z
}
