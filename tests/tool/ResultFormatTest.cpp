// Output lines: status names, TSV escaping, and JSON that stays valid for
// any bytes in a name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "ResultFormat.h"
#include "SupportDefs.h"

namespace {

uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

TEST(ResultFormatTest, StatusNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "ok"},
      {HOST_NOT_FOUND, "HOST_NOT_FOUND"},
      {TRY_AGAIN, "TRY_AGAIN"},
      {NO_RECOVERY, "NO_RECOVERY"},
      {NO_DATA, "NO_DATA"},
      {B_NO_MEMORY, "NO_MEMORY"},
      {B_NO_MORE_SEMS, "NO_MORE_SEMS"},
      {static_cast<int32_t>(0x80000009u), "TIMED_OUT"},
      {kStatusInvalidName, "INVALID_NAME"},
      {-7, "ERROR_-7"},
      {B_BAD_SEM_ID, "ERROR_-2147479550"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(StatusName(status), name) << name;
}

TEST(ResultFormatTest, Lines) {
  struct Case {
    const char* label;
    std::string name;
    int32_t status;
    uint32_t address;
    const char* tsv;
    const char* json;
  };
  const Case cases[] = {
      {"success", "localhost", 0, Addr("127.0.0.1"), "localhost\tok\t127.0.0.1\n",
       R"({"name":"localhost","status":"ok","address":"127.0.0.1"})"
       "\n"},
      {"0.0.0.0 is a success", "blocked.test", 0, Addr("0.0.0.0"), "blocked.test\tok\t0.0.0.0\n",
       R"({"name":"blocked.test","status":"ok","address":"0.0.0.0"})"
       "\n"},
      {"failure ignores the address", "x.test", HOST_NOT_FOUND, Addr("1.2.3.4"),
       "x.test\tHOST_NOT_FOUND\t-\n",
       R"({"name":"x.test","status":"HOST_NOT_FOUND","address":null})"
       "\n"},
      {"separators in the name", "a\tb\\c\rd", TRY_AGAIN, 0, "a\\tb\\\\c\\rd\tTRY_AGAIN\t-\n",
       R"({"name":"a\tb\\c\rd","status":"TRY_AGAIN","address":null})"
       "\n"},
  };
  for (const Case& c : cases) {
    std::string tsv, json;
    AppendTsvLine(tsv, c.name, c.status, c.address);
    AppendJsonLine(json, c.name, c.status, c.address);
    EXPECT_EQ(tsv, c.tsv) << c.label;
    EXPECT_EQ(json, c.json) << c.label;
  }
}

// Lines with every address of a name, and the one-address line a lookup
// of another family prints.
TEST(ResultFormatTest, LinesWithSeveralAddresses) {
  struct Case {
    const char* label;
    int32_t status;
    std::vector<std::string> addresses;
    const char* tsv;
    const char* jsonArray;
    const char* jsonFirst;
  };
  const Case cases[] = {
      {"several, in order",
       0,
       {"2001:db8::1", "10.0.0.1", "10.0.0.2"},
       "m.test\tok\t2001:db8::1,10.0.0.1,10.0.0.2\n",
       R"({"name":"m.test","status":"ok","addresses":["2001:db8::1","10.0.0.1","10.0.0.2"]})"
       "\n",
       R"({"name":"m.test","status":"ok","address":"2001:db8::1"})"
       "\n"},
      {"one",
       0,
       {"::1"},
       "m.test\tok\t::1\n",
       R"({"name":"m.test","status":"ok","addresses":["::1"]})"
       "\n",
       R"({"name":"m.test","status":"ok","address":"::1"})"
       "\n"},
      {"failure ignores the addresses",
       NO_DATA,
       {"10.0.0.1"},
       "m.test\tNO_DATA\t-\n",
       R"({"name":"m.test","status":"NO_DATA","addresses":null})"
       "\n",
       R"({"name":"m.test","status":"NO_DATA","address":null})"
       "\n"},
  };
  for (const Case& c : cases) {
    std::string tsv, jsonArray, jsonFirst;
    AppendTsvLineAll(tsv, "m.test", c.status, c.addresses);
    AppendJsonLineAll(jsonArray, "m.test", c.status, c.addresses, true);
    AppendJsonLineAll(jsonFirst, "m.test", c.status, c.addresses, false);
    EXPECT_EQ(tsv, c.tsv) << c.label;
    EXPECT_EQ(jsonArray, c.jsonArray) << c.label;
    EXPECT_EQ(jsonFirst, c.jsonFirst) << c.label;
  }
}

TEST(ResultFormatTest, SockaddrText) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = Addr("192.0.2.7");
  EXPECT_EQ(FormatSockaddr(s), "192.0.2.7");
  s = sockaddr_storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  v6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &v6->sin6_addr);
  EXPECT_EQ(FormatSockaddr(s), "2001:db8::7");
  s.ss_family = AF_UNIX;
  EXPECT_EQ(FormatSockaddr(s), "?");
}

TEST(ResultFormatTest, JsonStringsForAnyBytes) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "a.test", R"("a.test")"},
      {"quote and backslash", "a\"b\\", R"("a\"b\\")"},
      {"control bytes", std::string("\x01\x1f\n\0", 4), R"("\u0001\u001f\n\u0000")"},
      {"DEL passes", "\x7f", "\"\x7f\""},
      {"UTF-8 passes", "b\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"b\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"Latin-1 byte", "caf\xe9", R"("caf\ufffd")"},
      {"truncated sequence is one replacement", "\xe2\x82z", R"("\ufffdz")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead bytes F5 to F7 never start a sequence", "\xf5\x80\x80\x80\xf6\x90\x80\x80\xf7\xbf",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"0xff", "\xff", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.bytes);
    EXPECT_EQ(out, c.json) << c.label;
  }
}

}  // namespace
