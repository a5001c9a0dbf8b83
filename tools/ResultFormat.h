// One output line per name, as tab-separated values or JSON Lines.
//   TSV:  NAME<TAB>STATUS<TAB>ADDRESSES\n
//         ADDRESSES: the addresses held, in order, separated by commas, or
//         '-' when there are none. In NAME, TAB, LF, CR and backslash are
//         written as \t, \n, \r and \\, and every other control byte
//         (0x00-0x1f, 0x7f) as \xHH, so every line keeps three fields and
//         holds no control byte.
//   JSON: {"name":NAME,"status":STATUS,"addresses":[{"address":TEXT,
//         "family":"ipv4"|"ipv6"},...],"stale":true|false}\n
//         The same keys on every line, whatever the flags: "addresses" is
//         [] on failure. NAME is escaped as JSON requires; bytes that are
//         not UTF-8 become \ufffd, so the line is valid UTF-8 for any input.
// STATUS is StatusName(status).
//
// Lines go to a TextSink: a string (which may throw std::bad_alloc) or a
// file, written to directly without allocating, for when memory is out.
#ifndef DNSRESOLVER_TOOLS_RESULTFORMAT_H_
#define DNSRESOLVER_TOOLS_RESULTFORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Answer.h"

class TextSink {
 public:
  virtual void Put(std::string_view text) = 0;

 protected:
  ~TextSink() = default;
};

// Appends to a string; Put may throw std::bad_alloc.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : fOut(out) {}
  void Put(std::string_view text) override { fOut.append(text); }

 private:
  std::string& fOut;
};

// Writes to a FILE without allocating; ok() is false after a failed write.
class FileSink final : public TextSink {
 public:
  explicit FileSink(FILE* out) : fOut(out) {}
  void Put(std::string_view text) override {
    if (std::fwrite(text.data(), 1, text.size(), fOut) != text.size()) fOk = false;
  }
  bool ok() const { return fOk; }

 private:
  FILE* fOut;
  bool fOk = true;
};

// The library's name of `status` (DNSResolverStatusName: "OK" for 0), and
// "INVALID_NAME" for kStatusInvalidName. Static; never null.
const char* StatusName(int32_t status);

// Room for the text of any address, NUL included.
constexpr size_t kAddressTextSize = 46;
// The dotted IPv4 or IPv6 text of `address` in `text`; "?" for another
// family. Returns its length.
size_t AddressText(const Address& address, char (&text)[kAddressTextSize]);

void WriteTsvLine(TextSink& out, std::string_view name, const Answer& answer);
void WriteJsonLine(TextSink& out, std::string_view name, const Answer& answer);
// `bytes` as a JSON string literal, quotes included.
void WriteJsonString(TextSink& out, std::string_view bytes);

// The same, as strings.
std::string TsvLine(std::string_view name, const Answer& answer);
std::string JsonLine(std::string_view name, const Answer& answer);
std::string JsonString(std::string_view bytes);

#endif  // DNSRESOLVER_TOOLS_RESULTFORMAT_H_
