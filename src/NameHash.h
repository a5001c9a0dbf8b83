// NameKey is a host name prepared for the cache's hash indexes: the text, its
// length and a 32-bit hash of every byte of it. It is computed once per
// lookup, before any lock is taken, and then serves the cache probe, the
// in-progress search and the publication alike.
//
// The hash reads the name 8 bytes at a time and folds each word into the
// state with a 64x64->128-bit multiply, so every byte influences every bit of
// the result: names that share long prefixes (`ip-10-0-12-34.ec2.internal`)
// or differ only in their last byte spread as well as any others. It is not
// keyed; it is a fast, well-mixing hash, not a defence against chosen
// collisions.
//
// Internal to the library; not installed.
#ifndef DNSRESOLVER_SRC_NAMEHASH_H_
#define DNSRESOLVER_SRC_NAMEHASH_H_

#include <cstddef>
#include <cstring>

#include "SupportDefs.h"

namespace name_hash_detail {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64 kSeed0 = 0xa0761d6478bd642full;
constexpr uint64 kSeed1 = 0xe7037ed1a0b428dbull;
constexpr uint64 kSeed2 = 0x8ebc6af09c88c6e3ull;

// The high and low halves of a*b folded together: a cheap, strong mix.
inline uint64 Fold(uint64 a, uint64 b) {
  Wide product = static_cast<Wide>(a) * b;
  return static_cast<uint64>(product) ^ static_cast<uint64>(product >> 64);
}

inline uint64 Load64(const char* p) {
  uint64 word;
  memcpy(&word, p, sizeof(word));
  return word;
}

inline uint64 Load32(const char* p) {
  uint32 word;
  memcpy(&word, p, sizeof(word));
  return word;
}

}  // namespace name_hash_detail

// The hash of `length` bytes at `text`. Pure: equal bytes give equal hashes.
inline uint32 HashName(const char* text, size_t length) {
  using namespace name_hash_detail;
  uint64 state = kSeed0 ^ Fold(static_cast<uint64>(length) ^ kSeed1, kSeed2);
  const char* p = text;
  size_t left = length;
  if (left > 8) {
    // Whole words, then the last 8 bytes (overlapping the previous word when
    // the length is not a multiple of 8; the length in the seed keeps such
    // names apart).
    while (left > 8) {
      state = Fold(Load64(p) ^ kSeed1, state ^ kSeed2);
      p += 8;
      left -= 8;
    }
    state = Fold(Load64(text + length - 8) ^ kSeed2, state ^ kSeed1);
  } else if (left >= 4) {
    uint64 word = (Load32(p) << 32) | Load32(p + left - 4);
    state = Fold(word ^ kSeed1, state ^ kSeed2);
  } else if (left > 0) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    uint64 word =
        (static_cast<uint64>(u[0]) << 16) | (static_cast<uint64>(u[left >> 1]) << 8) | u[left - 1];
    state = Fold(word ^ kSeed1, state ^ kSeed2);
  }
  state = Fold(state ^ kSeed0, kSeed2 ^ length);
  return static_cast<uint32>(state ^ (state >> 32));
}

struct NameKey {
  // REQUIRES: `text` is a NUL-terminated string that outlives the key.
  explicit NameKey(const char* text)
      : name(text), length(strlen(text)), hash(HashName(text, length)) {}

  const char* name;
  size_t length;
  uint32 hash;
};

#endif  // DNSRESOLVER_SRC_NAMEHASH_H_
