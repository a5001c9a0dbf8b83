/*
 * Turns a name and its Answer into one line of TSV or JSON, handed piece by piece to a TextSink.
 * The functions that return a string run the same writers over a StringSink, so both routes
 * produce the same bytes. Both escapers work alike: they count a run of bytes that need no change,
 * then pass the run to the sink in one Put when an escape interrupts it or the input ends.
 */
#include "ResultFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <dnsresolver/DNSResolver.h>
#include <cstring>

const char* StatusName(int32_t status) {
  if (status == kStatusInvalidName) return "INVALID_NAME";
  return DNSResolverStatusName(status);
}

size_t AddressText(const Address& address, char (&text)[kAddressTextSize]) {
  const int family = address.family;
  // The family is tested first, so inet_ntop sees only the two families it knows. A failure of
  // either kind leaves "?" and a length of 1, so callers have text to print in every case.
  if ((family != AF_INET && family != AF_INET6) ||
      inet_ntop(family, address.bytes, text, sizeof text) == nullptr) {
    std::strcpy(text, "?");
  }
  return std::strlen(text);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void PutStatus(TextSink& out, int32_t status) { out.Put(StatusName(status)); }

void PutAddress(TextSink& out, const Address& address) {
  char text[kAddressTextSize];
  // The call fills the buffer before the view is built over it, and its result spares a second
  // strlen.
  out.Put(std::string_view(text, AddressText(address, text)));
}

void PutTsvName(TextSink& out, std::string_view name) {
  size_t plain = 0;  // bytes at the front of `name` that need no escape
  // Emits the plain run, then drops it together with `skip` source bytes, so that name[plain] is
  // again the next unread byte. For a, TAB, b it puts "a" at the TAB and leaves "b".
  auto flush = [&](size_t skip) {
    out.Put(name.substr(0, plain));
    name.remove_prefix(plain + skip);
    plain = 0;
  };
  while (plain < name.size()) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the
    // control-byte test; they pass through unescaped.
    const auto c = static_cast<unsigned char>(name[plain]);
    const char* escape = c == '\t'   ? "\\t"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                         : c == '\\' ? "\\\\"
                                     : nullptr;
    if (escape != nullptr) {
      flush(1);
      out.Put(escape);
    } else if (c < 0x20 || c == 0x7f) {
      flush(1);
      // Byte 0x1b picks digits 1 and b, giving \x1b. The array has no NUL, hence the explicit
      // length.
      const char hex[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.Put(std::string_view(hex, sizeof hex));
    } else {
      ++plain;
    }
  }
  out.Put(name);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one. `*skip` receives how many bytes an ill-formed
// start spans (its maximal subpart, at least 1), so that each such subpart
// becomes one replacement character.
size_t Utf8Sequence(std::string_view s, size_t* skip) {
  // `s` must not be empty. WriteJsonString keeps to this by calling only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so they fall to the last branch along
  // with stray continuation bytes.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong forms
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;   // no overlong forms
    if (b0 == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    *skip = 1;
    return 0;
  }
  size_t i = 1;
  // Stops at the first byte that does not fit or at the end of input. With e2 82 followed by a
  // quote, i ends at 2: those two bytes become one replacement and the quote is examined afresh.
  for (; i < length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xbf;
    if (b < lo || b > hi) break;
  }
  if (i == length) return length;
  *skip = i;
  return 0;
}

// The escape of a one-byte character in a JSON string, or null when it
// stands for itself; `hex` receives a \u00XX form.
const char* JsonEscape(unsigned char c, char (&hex)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      if (c >= 0x20) return nullptr;
      std::memcpy(hex, "\\u00", 4);
      hex[4] = kHex[c >> 4];
      hex[5] = kHex[c & 15];
      hex[6] = '\0';
      return hex;
  }
}

const char* FamilyWord(const Address& address) {
  return address.family == AF_INET6 ? "ipv6" : "ipv4";
}

}  // namespace

void WriteJsonString(TextSink& out, std::string_view bytes) {
  out.Put("\"");
  size_t plain = 0;  // bytes at the front of `bytes` written as they are
  while (plain < bytes.size()) {
    size_t skip = 0;
    const std::string_view rest = bytes.substr(plain);
    const size_t n = Utf8Sequence(rest, &skip);
    char hex[7];
    // Only a one-byte sequence can need an escape. The result may point into `hex`, which lives
    // for this pass of the loop, so it must be put before the next pass.
    const char* escape = n == 1 ? JsonEscape(static_cast<unsigned char>(rest[0]), hex) : nullptr;
    if (n > 0 && escape == nullptr) {
      plain += n;
      continue;
    }
    out.Put(bytes.substr(0, plain));
    out.Put(escape != nullptr ? escape : "\\ufffd");
    bytes.remove_prefix(plain + (n > 0 ? n : skip));
    plain = 0;
  }
  out.Put(bytes);
  out.Put("\"");
}

void WriteTsvLine(TextSink& out, std::string_view name, const Answer& answer) {
  PutTsvName(out, name);
  out.Put("\t");
  PutStatus(out, answer.status);
  out.Put("\t");
  if (answer.count == 0) out.Put("-");
  for (int32_t i = 0; i < answer.count; ++i) {
    if (i > 0) out.Put(",");
    PutAddress(out, answer.At(i));
  }
  out.Put("\n");
}

void WriteJsonLine(TextSink& out, std::string_view name, const Answer& answer) {
  out.Put("{\"name\":");
  WriteJsonString(out, name);
  out.Put(",\"status\":\"");
  PutStatus(out, answer.status);
  out.Put("\",\"addresses\":[");
  for (int32_t i = 0; i < answer.count; ++i) {
    out.Put(i > 0 ? ",{\"address\":\"" : "{\"address\":\"");
    PutAddress(out, answer.At(i));
    out.Put("\",\"family\":\"");
    out.Put(FamilyWord(answer.At(i)));
    out.Put("\"}");
  }
  out.Put("],\"ttl\":");
  if (answer.ttl >= 0) {
    // Twelve bytes hold any 32-bit int with its sign and NUL, so n is the full length of the text
    // and never a truncated one.
    char seconds[12];
    const int n = std::snprintf(seconds, sizeof seconds, "%d", static_cast<int>(answer.ttl));
    out.Put(std::string_view(seconds, static_cast<size_t>(n)));
  } else {
    out.Put("null");
  }
  out.Put(answer.stale ? ",\"stale\":true}\n" : ",\"stale\":false}\n");
}

std::string TsvLine(std::string_view name, const Answer& answer) {
  std::string s;
  StringSink sink(s);
  WriteTsvLine(sink, name, answer);
  return s;
}

std::string JsonLine(std::string_view name, const Answer& answer) {
  std::string s;
  StringSink sink(s);
  WriteJsonLine(sink, name, answer);
  return s;
}

std::string JsonString(std::string_view bytes) {
  std::string s;
  StringSink sink(s);
  WriteJsonString(sink, bytes);
  return s;
}
