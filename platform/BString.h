// BString owns a NUL-terminated byte string, empty by default. Strings of up
// to kInlineCapacity bytes live inside the object; longer ones are allocated
// with malloc. Nothing throws: when a copy cannot be allocated the string
// becomes empty and MemOK() turns false until the next successful assignment,
// so an owner can tell a failed copy from a real empty string.
//
// Not thread-safe: a string may be read by many threads at once, but any
// write needs the caller's exclusion.
#ifndef DNSRESOLVER_PLATFORM_BSTRING_H_
#define DNSRESOLVER_PLATFORM_BSTRING_H_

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
  bool SetTo(const char* text);

  // The text; "" when empty, never null.
  const char* String() const { return fData; }
  int32 Length() const { return fLength; }

  // False after a copy that could not be allocated; the string is then "".
  bool MemOK() const { return fMemOK; }

  // Sign of strcmp(String(), other): byte-wise, case-sensitive.
  int Compare(const char* other) const;
  int Compare(const BString& other) const;

 private:
  void Reset();

  char* fData;  // fInline or a malloc'ed buffer; never null
  int32 fLength;
  bool fMemOK;
  char fInline[kInlineCapacity + 1];
};

#endif  // DNSRESOLVER_PLATFORM_BSTRING_H_
