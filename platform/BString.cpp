#include "BString.h"

#include <cstdlib>
#include <cstring>

BString::BString() : fData(fInline), fLength(0), fMemOK(true) { fInline[0] = '\0'; }

BString::BString(const char* text) : BString() { SetTo(text); }

BString::BString(const BString& other) : BString() { SetTo(other.String()); }

BString::~BString() { Reset(); }

void BString::Reset() {
  if (fData != fInline) free(fData);
  fData = fInline;
  fLength = 0;
  fInline[0] = '\0';
}

bool BString::SetTo(const char* text) {
  if (text == nullptr) text = "";
  if (text == fData) return fMemOK;  // assigning our own text: unchanged
  size_t length = strlen(text);
  if (length > static_cast<size_t>(INT32_MAX - 1)) {
    Reset();
    fMemOK = false;
    return false;
  }
  if (length <= static_cast<size_t>(kInlineCapacity)) {
    // `text` may point into our heap buffer (a suffix of it): copy first.
    char* old = fData != fInline ? fData : nullptr;
    memmove(fInline, text, length + 1);
    fData = fInline;
    free(old);
  } else {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
      Reset();
      fMemOK = false;
      return false;
    }
    memcpy(copy, text, length + 1);
    if (fData != fInline) free(fData);
    fData = copy;
  }
  fLength = static_cast<int32>(length);
  fMemOK = true;
  return true;
}

BString& BString::operator=(const char* text) {
  SetTo(text);
  return *this;
}

BString& BString::operator=(const BString& other) {
  if (&other != this) SetTo(other.String());
  return *this;
}

int BString::Compare(const char* other) const {
  int r = strcmp(fData, other != nullptr ? other : "");
  return (r > 0) - (r < 0);
}

int BString::Compare(const BString& other) const { return Compare(other.fData); }
