/*
 * Keeps a byte string inline, in a malloc'ed buffer or in a caller's buffer, with fLength and
 * fExternal together telling which. Copies and assignments go through SetTo, while SetToExternal
 * only records a pointer. Both leave the first 8 bytes in fStorage, and comparing two strings
 * starts there.
 */
#include "BString.h"

#include <cstdlib>
#include <cstring>

BString::BString() : fLength(0), fMemOK(true), fExternal(false), fStorage() {}

// A failed copy leaves the string empty with MemOK() false, which is how the
// constructors and assignments report it; their callers check MemOK().
BString::BString(const char* text) : BString() { (void)SetTo(text); }

BString::BString(const BString& other) : BString() { (void)SetTo(other.String()); }

BString::~BString() { Reset(); }

void BString::Reset() {
  // fLength must still describe the old text here, since it decides whether fStorage holds a
  // pointer to free.
  if (fLength > kInlineCapacity && !fExternal) free(const_cast<char*>(HeapText()));
  fLength = 0;
  fExternal = false;
  memset(fStorage, 0, 8);
}

bool BString::SetTo(const char* text) {
  if (text == nullptr) text = "";
  if (text == String()) return fMemOK;  // assigning our own text: unchanged
  size_t length = strlen(text);
  if (length > static_cast<size_t>(INT32_MAX - 1)) {
    Reset();
    fMemOK = false;
    return false;
  }
  // Freed only after the copy, because `text` may be a tail of this buffer.
  char* old = fLength > kInlineCapacity && !fExternal ? const_cast<char*>(HeapText()) : nullptr;
  if (length <= static_cast<size_t>(kInlineCapacity)) {
    // `text` may point into our own storage or heap buffer: move first, free
    // after.
    memmove(fStorage, text, length + 1);
    // Head() reads all 8 bytes, so after "abc" bytes 4 to 7 must not keep old text, or equal
    // strings would compare unequal.
    if (length < 8) memset(fStorage + length, 0, 8 - length);
  } else {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
      Reset();
      fMemOK = false;
      return false;
    }
    memcpy(copy, text, length + 1);
    memcpy(fStorage, copy, 8);
    memcpy(fStorage + kHeapPointerOffset, &copy, sizeof(copy));
  }
  free(old);
  fLength = static_cast<int32>(length);
  fMemOK = true;
  fExternal = false;
  return true;
}

void BString::SetToExternal(const char* text, int32 length) {
  Reset();
  memcpy(fStorage, text, 8);
  memcpy(fStorage + kHeapPointerOffset, &text, sizeof(text));
  fLength = length;
  fMemOK = true;
  fExternal = true;
}

BString& BString::operator=(const char* text) {
  (void)SetTo(text);
  return *this;
}

BString& BString::operator=(const BString& other) {
  if (&other != this) (void)SetTo(other.String());
  return *this;
}

int BString::Compare(const char* other) const {
  int r = strcmp(String(), other != nullptr ? other : "");
  return (r > 0) - (r < 0);
}

int BString::Compare(const BString& other) const {
  uint64 mine = Head();
  uint64 theirs = other.Head();
  if (mine != theirs) return mine < theirs ? -1 : 1;
  // With equal heads, either both texts end here or both have at least 8 bytes, so skipping 8
  // stays inside them.
  if (HeadIsWhole(mine)) return 0;
  int r = strcmp(String() + 8, other.String() + 8);
  return (r > 0) - (r < 0);
}
