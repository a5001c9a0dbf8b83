// BString owns a NUL-terminated byte string, empty by default. Strings of up
// to kInlineCapacity bytes live inside the object; longer ones are allocated
// with malloc. The first 8 bytes of the text always sit at a fixed place in
// the object (Head()), so an ordered search can compare most strings without
// following a pointer or calling strcmp. Nothing throws: when a copy cannot
// be allocated the string becomes empty and MemOK() turns false until the
// next successful assignment, so an owner can tell a failed copy from a real
// empty string.
//
// Not thread-safe: a string may be read by many threads at once, but any
// write needs the caller's exclusion.
#ifndef DNSRESOLVER_PLATFORM_BSTRING_H_
#define DNSRESOLVER_PLATFORM_BSTRING_H_

#include <cstring>

#include "SupportDefs.h"

class DNSRESOLVER_EXPORT BString {
 public:
  // Longest text kept inline, without a heap allocation.
  static constexpr int32 kInlineCapacity = 31;

  BString();
  explicit BString(const char* text);  // null counts as ""
  BString(const BString& other);
  ~BString();

  // Replaces the contents with a copy of `text` (null counts as ""). `text`
  // may point into this string's own buffer. Returns *this; check MemOK().
  BString& operator=(const char* text);
  BString& operator=(const BString& other);

  // Same as operator=, reporting whether the copy succeeded.
  [[nodiscard]] bool SetTo(const char* text);

  // Makes the string refer to `text`, `length` bytes (more than
  // kInlineCapacity) and a NUL, without copying or owning it: the caller
  // keeps the text alive and unchanged while the string refers to it. Any
  // later assignment replaces it as usual, neither freeing nor writing the
  // external text; a copy of the string owns its own text. Cannot fail.
  void SetToExternal(const char* text, int32 length);

  // The text; "" when empty, never null.
  const char* String() const { return fLength <= kInlineCapacity ? fStorage : HeapText(); }
  int32 Length() const { return fLength; }

  // False after a copy that could not be allocated; the string is then "".
  bool MemOK() const { return fMemOK; }

  // Sign of strcmp(String(), other): byte-wise, case-sensitive.
  int Compare(const char* other) const;
  int Compare(const BString& other) const;

  // The first 8 bytes of the text, zero-filled, as one big-endian number, so
  // that comparing heads orders strings as strcmp does. Equal heads decide
  // nothing for texts of 8 bytes or more (HeadIsWhole false); below that
  // they mean equal texts.
  uint64 Head() const {
    uint64 word;
    memcpy(&word, fStorage, sizeof(word));
    return BigEndian(word);
  }
  static uint64 HeadOf(const char* text) {
    uint64 head = 0;
    for (int i = 0; i < 8 && text[i] != '\0'; ++i) {
      head |= static_cast<uint64>(static_cast<unsigned char>(text[i])) << (56 - 8 * i);
    }
    return head;
  }
  // True when a head holds its whole text (the text is under 8 bytes).
  static bool HeadIsWhole(uint64 head) { return (head & 0xff) == 0; }

 private:
  // Where a heap text's pointer sits in fStorage, after its copied head.
  static constexpr int kHeapPointerOffset = 24;

  static uint64 BigEndian(uint64 word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
  }
  const char* HeapText() const {
    char* text;
    memcpy(&text, fStorage + kHeapPointerOffset, sizeof(text));
    return text;
  }
  DNSRESOLVER_HIDDEN void Reset();

  int32 fLength;
  bool fMemOK;
  bool fExternal;  // a long text that SetToExternal gave, not ours to free
  // A text of up to kInlineCapacity bytes lives here, NUL-terminated and
  // zero-filled to at least 8 bytes. A longer one lives in a malloc'ed
  // buffer (or one the caller owns, fExternal): then the first 8 bytes here
  // are a copy of its head and the pointer sits at kHeapPointerOffset. Either way bytes 0..7 are
  // the head.
  alignas(8) char fStorage[kInlineCapacity + 1];
};

#endif  // DNSRESOLVER_PLATFORM_BSTRING_H_
