// One output line per looked-up name, as tab-separated values or JSON Lines.
//   TSV:  NAME<TAB>STATUS<TAB>ADDRESS\n
//         TAB, CR, LF and backslash inside NAME are written as \t, \r, \n and
//         a doubled backslash, so that every line keeps three fields.
//   JSON: {"name":...,"status":...,"address":"a.b.c.d"|null}\n
// With several addresses (AppendTsvLineAll, AppendJsonLineAll), ADDRESS is
// them all in order, separated by commas, and JSON has "addresses":[...]
// (null on failure) in place of "address".
//         NAME is escaped as JSON requires; bytes that are not UTF-8 are
//         written as \ufffd, so the line is valid UTF-8 whatever the input.
// STATUS is "ok" or the failure's name (StatusName).
#ifndef DNSRESOLVER_TOOLS_RESULTFORMAT_H_
#define DNSRESOLVER_TOOLS_RESULTFORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr_storage;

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

// The text form of a sockaddr_in (dotted) or sockaddr_in6; "?" for any
// other family.
std::string FormatSockaddr(const sockaddr_storage& address);

// Appends one line for `name`; `address` is used only when `status` is 0.
void AppendTsvLine(std::string& out, std::string_view name, int32_t status, uint32_t address);
void AppendJsonLine(std::string& out, std::string_view name, int32_t status, uint32_t address);

// One line for `name` with the text form of each address; `addresses` is
// used only when `status` is 0. With `asArray` false, the JSON line has the
// first address as "address", for a lookup of one address of any family.
void AppendTsvLineAll(std::string& out, std::string_view name, int32_t status,
                      const std::vector<std::string>& addresses);
void AppendJsonLineAll(std::string& out, std::string_view name, int32_t status,
                       const std::vector<std::string>& addresses, bool asArray);

// Appends `bytes` as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view bytes);

#endif  // DNSRESOLVER_TOOLS_RESULTFORMAT_H_
