#include "ResultFormat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "DNSResolver.h"

std::string StatusName(int32_t status) {
  if (status == 0) return "ok";
  if (status == kStatusInvalidName) return "INVALID_NAME";
  std::string_view name = DNSResolverStatusName(status);
  if (name == "UNKNOWN") return "ERROR_" + std::to_string(status);
  if (name.substr(0, 2) == "B_") name.remove_prefix(2);
  return std::string(name);
}

std::string FormatAddress(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
         std::to_string(b[3]);
}

std::string FormatSockaddr(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

namespace {

void AppendTsvName(std::string& out, std::string_view name) {
  for (char c : name) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void AppendTsvLine(std::string& out, std::string_view name, int32_t status, uint32_t address) {
  AppendTsvName(out, name);
  out += '\t';
  out += StatusName(status);
  out += '\t';
  out += status == 0 ? FormatAddress(address) : "-";
  out += '\n';
}

void AppendTsvLineAll(std::string& out, std::string_view name, int32_t status,
                      const std::vector<std::string>& addresses) {
  AppendTsvName(out, name);
  out += '\t';
  out += StatusName(status);
  out += '\t';
  if (status != 0 || addresses.empty()) {
    out += '-';
  } else {
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) out += ',';
      out += addresses[i];
    }
  }
  out += '\n';
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one. `*skip` receives how many bytes an ill-formed
// start spans (its maximal subpart, at least 1), so that each such subpart
// becomes one replacement character.
size_t Utf8Sequence(std::string_view s, size_t* skip) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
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
  for (; i < length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xbf;
    if (b < lo || b > hi) break;
  }
  if (i == length) return length;
  *skip = i;
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  while (!bytes.empty()) {
    size_t skip = 0;
    size_t n = Utf8Sequence(bytes, &skip);
    if (n == 0) {
      out += "\\ufffd";
      bytes.remove_prefix(skip);
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[0]);
    if (n > 1) {
      out.append(bytes.substr(0, n));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    bytes.remove_prefix(n);
  }
  out += '"';
}

void AppendJsonLine(std::string& out, std::string_view name, int32_t status, uint32_t address) {
  out += "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"status\":\"";
  out += StatusName(status);
  out += "\",\"address\":";
  if (status == 0) {
    out += '"';
    out += FormatAddress(address);
    out += '"';
  } else {
    out += "null";
  }
  out += "}\n";
}

void AppendJsonLineAll(std::string& out, std::string_view name, int32_t status,
                       const std::vector<std::string>& addresses, bool asArray) {
  out += "{\"name\":";
  AppendJsonString(out, name);
  out += ",\"status\":\"";
  out += StatusName(status);
  out += asArray ? "\",\"addresses\":" : "\",\"address\":";
  if (status != 0 || addresses.empty()) {
    out += "null";
  } else if (!asArray) {
    AppendJsonString(out, addresses[0]);
  } else {
    out += '[';
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, addresses[i]);
    }
    out += ']';
  }
  out += "}\n";
}
