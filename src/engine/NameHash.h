// Internal to the library; not installed.
// NameKey is a host name prepared for the cache's hash indexes: the text, its
// length and a 32-bit hash of every byte of it. It is computed once per
// lookup, before any lock is taken, and then serves the cache probe, the
// in-progress search and the publication alike.
//
// The key is the name and the kind of answer asked for (RecordKind), and its
// hash encodes both (see KeyHash).
//
// The hash reads the name 8 bytes at a time and folds each word into the
// state with a 64x64->128-bit multiply, so every byte influences every bit of
// the result: names that share long prefixes (`ip-10-0-12-34.ec2.internal`)
// or differ only in their last byte spread as well as any others. It is not
// keyed; it is a fast, well-mixing hash, not a defence against chosen
// collisions.
#ifndef DNSRESOLVER_SRC_ENGINE_NAMEHASH_H_
#define DNSRESOLVER_SRC_ENGINE_NAMEHASH_H_

#include <cstddef>
#include <cstring>

#include <cstdint>

namespace dnsresolver {

namespace name_hash_detail {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kSeed0 = 0xa0761d6478bd642full;
constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kSeed2 = 0x8ebc6af09c88c6e3ull;

// The high and low halves of a*b folded together: a cheap, strong mix.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  Wide product = static_cast<Wide>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t Load64(const char* p) {
  uint64_t word;
  memcpy(&word, p, sizeof(word));
  return word;
}

inline uint64_t Load32(const char* p) {
  uint32_t word;
  memcpy(&word, p, sizeof(word));
  return word;
}

}  // namespace name_hash_detail

// The hash of `length` bytes at `text`. Pure: equal bytes give equal hashes.
inline uint32_t HashName(const char* text, size_t length) {
  using namespace name_hash_detail;
  uint64_t state = kSeed0 ^ Fold(static_cast<uint64_t>(length) ^ kSeed1, kSeed2);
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
    uint64_t word = (Load32(p) << 32) | Load32(p + left - 4);
    state = Fold(word ^ kSeed1, state ^ kSeed2);
  } else if (left > 0) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    uint64_t word = (static_cast<uint64_t>(u[0]) << 16) |
                    (static_cast<uint64_t>(u[left >> 1]) << 8) | u[left - 1];
    state = Fold(word ^ kSeed1, state ^ kSeed2);
  }
  state = Fold(state ^ kSeed0, kSeed2 ^ length);
  return static_cast<uint32_t>(state ^ (state >> 32));
}

// What a cache record answers for its name. A name may have one record of
// each kind; the kind is part of the record's key.
enum RecordKind : uint32_t {
  kKindFirstV4 = 0,  // Lookup: the first IPv4 address
  kKindAllV4 = 1,    // LookupAll, AF_INET
  kKindAllV6 = 2,    // LookupAll, AF_INET6
  kKindAllBoth = 3,  // LookupAll, AF_UNSPEC
};
constexpr int kRecordKinds = 4;

// The key's hash carries the kind in its top two bits, so two keys of one
// name and different kinds never compare equal by hash, and the name's hash
// mixed with the kind in the rest, so the kinds of one name land in
// different buckets and a lookup of one kind does not walk past the others.
// Kind 0 mixes nothing in: Lookup's keys hash as the name does.
constexpr int kKindShift = 30;
constexpr uint32_t kNameHashMask = (1u << kKindShift) - 1;

inline uint32_t KindMix(uint32_t kind) { return kind * 0x9e3779b9u; }
inline uint32_t KeyHash(uint32_t nameHash, uint32_t kind) {
  return ((nameHash ^ KindMix(kind)) & kNameHashMask) | kind << kKindShift;
}
inline uint32_t KindOfHash(uint32_t keyHash) { return keyHash >> kKindShift; }

struct NameKey {
  // REQUIRES: `text` is a NUL-terminated string that outlives the key;
  // `kind` is a RecordKind.
  explicit NameKey(const char* text, uint32_t kind = kKindFirstV4)
      : name(text), length(strlen(text)), hash(KeyHash(HashName(text, length), kind)) {}
  // The same name under another kind, without hashing it again (the mix is
  // undone first).
  NameKey(const NameKey& other, uint32_t kind)
      : name(other.name),
        length(other.length),
        hash(KeyHash(other.hash ^ KindMix(other.Kind()), kind)) {}

  uint32_t Kind() const { return KindOfHash(hash); }

  const char* name;
  size_t length;
  uint32_t hash;  // KeyHash of the name's hash and the kind
};

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_NAMEHASH_H_
