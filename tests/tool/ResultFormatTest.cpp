// Output lines: status names, TSV escaping of every control byte, one JSON
// shape for every outcome and family, and JSON that stays valid for any
// bytes in a name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <dnsresolver/DNSResolver.h>

#include "ResultFormat.h"

namespace {

// Builds answers by hand and compares the text that TsvLine, JsonLine, JsonString and AddressText
// make of them. V4 and V6 turn address text into an Address, and Of packs those into socket
// addresses and hands them to Answer::Hold, so the formatters read an answer filled through its
// own interface. The line tests pass each answer to the formatters together with its name, which
// the answer does not carry. Expected strings are compared whole, so key order, separators and the
// final newline are all fixed.
Address V4(const char* dotted) { return FromIpv4(inet_addr(dotted)); }
Address V6(const char* text) {
  Address a;
  a.family = AF_INET6;
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

// The defaults describe a plain failure: no addresses, not stale, and a ttl of -1, which JSON
// shows as null. A ttl of 0 is a real value and prints as 0.
Answer Of(int32_t status, const std::vector<Address>& addresses = {}, bool stale = false,
          int32_t ttl = -1) {
  std::vector<sockaddr_storage> storage;
  for (const Address& a : addresses) {
    // Zeroed first, because only the family and address are filled in below. sockaddr_storage is
    // large and aligned enough for both families, so one vector can mix them in order.
    sockaddr_storage s{};
    if (a.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
      v4->sin_family = AF_INET;
      memcpy(&v4->sin_addr, a.bytes, 4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
      v6->sin6_family = AF_INET6;
      memcpy(&v6->sin6_addr, a.bytes, 16);
    }
    storage.push_back(s);
  }
  Answer answer;
  answer.status = status;
  answer.stale = stale;
  answer.ttl = ttl;
  // With no addresses the count is 0 and data() may be null; Hold must report success for that
  // too. The vector ends with this function, so the returned answer must not depend on it.
  EXPECT_TRUE(answer.Hold(storage.data(), static_cast<int32_t>(storage.size())));
  return answer;
}

// The words are the library's own, so a reader of either can match them.
TEST(ResultFormatTest, StatusWordsAreTheLibrarys) {
  for (int32_t status :
       {0, HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA, DNSResolver::kNoMemory,
        DNSResolver::kNoMoreSems, DNSResolver::kTimedOut, DNSResolver::kBadValue, -7}) {
    // Compares the characters; EXPECT_EQ on two char pointers would compare their addresses.
    EXPECT_STREQ(StatusName(status), DNSResolverStatusName(status)) << status;
  }
  EXPECT_STREQ(StatusName(0), "OK");
  // Kept out of the loop because this status is checked against a fixed word, not against the
  // library's function.
  EXPECT_STREQ(StatusName(kStatusInvalidName), "INVALID_NAME");
}

TEST(ResultFormatTest, Lines) {
  struct Case {
    const char* label;
    std::string name;
    Answer answer;
    const char* tsv;
    const char* json;
  };
  // TSV joins addresses with commas and writes "-" when there are none, so the third field is
  // never empty. Staleness and ttl appear only in the JSON, whose five keys are present for
  // failures as well.
  const Case cases[] = {
      {"one IPv4 address", "localhost", Of(0, {V4("127.0.0.1")}), "localhost\tOK\t127.0.0.1\n",
       R"({"name":"localhost","status":"OK","addresses":[{"address":"127.0.0.1","family":"ipv4"}],"ttl":null,"stale":false})"
       "\n"},
      {"0.0.0.0 is a success", "blocked.test", Of(0, {V4("0.0.0.0")}),
       "blocked.test\tOK\t0.0.0.0\n",
       R"({"name":"blocked.test","status":"OK","addresses":[{"address":"0.0.0.0","family":"ipv4"}],"ttl":null,"stale":false})"
       "\n"},
      {"several of both families, in order", "m.test",
       Of(0, {V6("2001:db8::1"), V4("10.0.0.1"), V4("10.0.0.2")}),
       "m.test\tOK\t2001:db8::1,10.0.0.1,10.0.0.2\n",
       R"({"name":"m.test","status":"OK","addresses":[{"address":"2001:db8::1","family":"ipv6"},)"
       R"({"address":"10.0.0.1","family":"ipv4"},{"address":"10.0.0.2","family":"ipv4"}],"ttl":null,"stale":false})"
       "\n"},
      {"stale", "s.test", Of(0, {V6("::1")}, true), "s.test\tOK\t::1\n",
       R"({"name":"s.test","status":"OK","addresses":[{"address":"::1","family":"ipv6"}],"ttl":null,"stale":true})"
       "\n"},
      {"the largest time to live", "t.test", Of(0, {V4("10.0.0.3")}, false, 2147483647),
       "t.test\tOK\t10.0.0.3\n",
       R"({"name":"t.test","status":"OK","addresses":[{"address":"10.0.0.3","family":"ipv4"}],"ttl":2147483647,"stale":false})"
       "\n"},
      {"a time to live of 0", "z.test", Of(0, {V4("10.0.0.4")}, true, 0), "z.test\tOK\t10.0.0.4\n",
       R"({"name":"z.test","status":"OK","addresses":[{"address":"10.0.0.4","family":"ipv4"}],"ttl":0,"stale":true})"
       "\n"},
      {"failure: no addresses, same keys", "x.test", Of(HOST_NOT_FOUND),
       "x.test\tHOST_NOT_FOUND\t-\n",
       R"({"name":"x.test","status":"HOST_NOT_FOUND","addresses":[],"ttl":null,"stale":false})"
       "\n"},
      {"the library's own codes", "t.test", Of(DNSResolver::kTimedOut), "t.test\tB_TIMED_OUT\t-\n",
       R"({"name":"t.test","status":"B_TIMED_OUT","addresses":[],"ttl":null,"stale":false})"
       "\n"},
      {"invalid", "", Of(kStatusInvalidName), "\tINVALID_NAME\t-\n",
       R"({"name":"","status":"INVALID_NAME","addresses":[],"ttl":null,"stale":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TsvLine(c.name, c.answer), c.tsv) << c.label;
    EXPECT_EQ(JsonLine(c.name, c.answer), c.json) << c.label;
  }
}

// Every control byte is escaped, so a line is one line of three fields and
// TSV readers never meet a NUL, an escape sequence or a bell.
TEST(ResultFormatTest, TsvEscapesEveryControlByte) {
  struct Case {
    const char* label;
    std::string name;
    const char* field;
  };
  // A backslash is doubled so that an escaped tab cannot be confused with a name that holds a
  // backslash and a t. Names with a NUL need an explicit length, as the string constructor would
  // otherwise stop there.
  const Case cases[] = {
      {"separators", "a\tb\\c\rd\ne", "a\\tb\\\\c\\rd\\ne"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape and bell", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"DEL and 0x1f", "\x7f\x1f", "\\x7f\\x1f"},
      {"bytes above 0x7f pass", "caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TsvLine(c.name, Of(TRY_AGAIN)), std::string(c.field) + "\tTRY_AGAIN\t-\n") << c.label;
  }
  for (int b = 0; b < 0x20; ++b) {
    const std::string line = TsvLine(std::string(1, static_cast<char>(b)), Of(TRY_AGAIN));
    // The last character is the line's own newline and is left out; any other newline fails. Tabs
    // are let through as field separators, so the escaping of a tab within a name rests on the
    // "separators" row above.
    for (char ch : line.substr(0, line.size() - 1)) {
      EXPECT_FALSE(ch != '\t' && static_cast<unsigned char>(ch) < 0x20) << "byte " << b;
    }
  }
}

TEST(ResultFormatTest, AddressText) {
  char text[kAddressTextSize];
  // AddressText fills the buffer and returns the length. Both arguments are evaluated before the
  // string is constructed, so it copies the finished text.
  EXPECT_EQ(std::string(text, AddressText(V4("192.0.2.7"), text)), "192.0.2.7");
  EXPECT_EQ(std::string(text, AddressText(V6("2001:db8::7"), text)), "2001:db8::7");
  EXPECT_EQ(std::string(text, AddressText(Address{}, text)), "?");
  // Eight groups of four digits and seven colons make 39 characters, which the buffer must be able
  // to hold.
  const char* widest = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  EXPECT_EQ(std::string(text, AddressText(V6(widest), text)), widest);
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
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.bytes), c.json) << c.label;
}

}  // namespace
