// One output line per looked-up name, as tab-separated values or JSON Lines.
//   TSV:  NAME<TAB>STATUS<TAB>ADDRESS\n
//         TAB, CR, LF and backslash inside NAME are written as \t, \r, \n and
//         a doubled backslash, so that every line keeps three fields.
//   JSON: {"name":...,"status":...,"address":"a.b.c.d"|null}\n
//         NAME is escaped as JSON requires; bytes that are not UTF-8 are
//         written as \ufffd, so the line is valid UTF-8 whatever the input.
// STATUS is "ok" or the failure's name (StatusName).
#ifndef DNSRESOLVER_TOOLS_RESULTFORMAT_H_
#define DNSRESOLVER_TOOLS_RESULTFORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

// The outcome of a name the tool did not look up (see NameInput.h). The
// library never returns this value.
constexpr int32_t kStatusInvalidName = 0x7fff0001;

// "ok" for 0; HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA, NO_MEMORY,
// NO_MORE_SEMS, TIMED_OUT, INVALID_NAME for those outcomes; "ERROR_<n>"
// otherwise. The library's codes are named by DNSResolverStatusName, without
// its "B_" prefix.
std::string StatusName(int32_t status);

// Dotted form of an address in network byte order.
std::string FormatAddress(uint32_t networkOrder);

// Appends one line for `name`; `address` is used only when `status` is 0.
void AppendTsvLine(std::string& out, std::string_view name, int32_t status, uint32_t address);
void AppendJsonLine(std::string& out, std::string_view name, int32_t status, uint32_t address);

// Appends `bytes` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view bytes);

#endif  // DNSRESOLVER_TOOLS_RESULTFORMAT_H_
