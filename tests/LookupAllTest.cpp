// Every address of a name: the answer for each family, what the caller's
// capacity lets through, failures, and the argument checks, in both modes;
// and what the cache does with such answers (one record per family, refreshes
// that change an answer's size, Forget, coalescing), driven through the
// scripted system resolver. The rules LookupAll shares with Lookup (expiry,
// wait limit, hold-down, allocation failures) run through both interfaces in
// the tests of those rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

constexpr unsigned char kUntouchedByte = 0xab;

sockaddr_storage Untouched() {
  sockaddr_storage s;
  memset(&s, kUntouchedByte, sizeof s);
  return s;
}

bool IsUntouched(const sockaddr_storage& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  for (size_t i = 0; i < sizeof s; ++i) {
    if (bytes[i] != kUntouchedByte) return false;
  }
  return true;
}

// What LookupAll must write for `a`: the address, its family, port 0, and
// every other byte zero.
sockaddr_storage Expected(const HostAddress& a) {
  sockaddr_storage s{};
  if (a.length == 4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    v4->sin_family = AF_INET;
    memcpy(&v4->sin_addr, a.bytes, 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    v6->sin6_family = AF_INET6;
    memcpy(&v6->sin6_addr, a.bytes, 16);
  }
  return s;
}

std::string Text(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof text);
  } else if (s.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof text);
  }
  return text;
}

struct AnswerCase {
  const char* label;
  ScriptedAnswer answer;
};

ScriptedAnswer Failure(int herr) {
  ScriptedAnswer answer;
  answer.herr = herr;
  return answer;
}

std::vector<HostAddress> Twenty() {
  std::vector<HostAddress> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(V4(198, 51, 100, i + 1));
    all.push_back(V6(("2001:db8::" + std::to_string(i + 1)).c_str()));
  }
  return all;
}

const std::vector<AnswerCase>& Answers() {
  static const std::vector<AnswerCase> answers = {
      {"v4", AllOf({V4(192, 0, 2, 1)})},
      {"v6", AllOf({V6("2001:db8::1")})},
      {"both", AllOf({V6("2001:db8::a"), V4(192, 0, 2, 10), V6("2001:db8::b"), V4(192, 0, 2, 11)})},
      {"twenty", AllOf(Twenty())},
      {"HOST_NOT_FOUND", Failure(HOST_NOT_FOUND)},
      {"TRY_AGAIN", Failure(TRY_AGAIN)},
      {"NO_RECOVERY", Failure(NO_RECOVERY)},
      {"NO_DATA", Failure(NO_DATA)},
      {"NETDB_INTERNAL", Failure(NETDB_INTERNAL)},
      {"B_NO_MEMORY", Failure(B_NO_MEMORY)},
  };
  return answers;
}

enum class Capacity { kOne, kExact, kLarger };

using Param = std::tuple<bool, size_t, int, Capacity>;  // useCache, answer, family, capacity

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  const auto [useCache, answer, family, capacity] = info.param;
  const char* families = family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "unspec";
  const char* capacities = capacity == Capacity::kOne     ? "capacity1"
                           : capacity == Capacity::kExact ? "exact"
                                                          : "larger";
  return std::string(useCache ? "cached_" : "direct_") + Answers()[answer].label + "_" + families +
         "_" + capacities;
}

class LookupAllTest : public ScriptedResolverTest, public ::testing::WithParamInterface<Param> {};

// The answer of the asked family, in the resolver's order; `capacity`
// entries at most are written, *count tells the whole; a failure writes
// nothing. A name with addresses only of the other family is NO_DATA.
TEST_P(LookupAllTest, AnswersTheAskedFamilyUpToCapacity) {
  const auto [useCache, answerIndex, family, capacityKind] = GetParam();
  const AnswerCase& c = Answers()[answerIndex];
  ScriptedResolver::SetAnswer("name.test", c.answer);

  std::vector<HostAddress> expected;
  for (const HostAddress& a : c.answer.all) {
    if (family == AF_UNSPEC || a.Family() == family) expected.push_back(a);
  }
  status_t expectedResult = 0;
  if (c.answer.herr != 0) {
    expectedResult = c.answer.herr == NETDB_INTERNAL ? TRY_AGAIN : c.answer.herr;
  } else if (expected.empty()) {
    expectedResult = NO_DATA;
  }
  const int n = static_cast<int>(expected.size());
  const int capacity = capacityKind == Capacity::kOne     ? 1
                       : capacityKind == Capacity::kExact ? (n > 0 ? n : 1)
                                                          : n + 3;

  // A cached answer or authoritative failure is served from the cache on
  // the second ask; a transient failure is asked again.
  const bool transient = expectedResult == TRY_AGAIN || expectedResult == B_NO_MEMORY;
  DNSResolver resolver(16);
  ASSERT_TRUE(resolver.Init());
  for (int ask = 1; ask <= 2; ++ask) {
    SCOPED_TRACE("ask " + std::to_string(ask));
    std::vector<sockaddr_storage> out(static_cast<size_t>(capacity) + 1, Untouched());
    int32_t count = -7;
    ASSERT_EQ(resolver.LookupAll("name.test", family, out.data(), capacity, &count, useCache),
              expectedResult);
    EXPECT_EQ(ScriptedResolver::AddressCalls("name.test", family),
              useCache && !transient ? 1 : ask);
    if (expectedResult != 0) {
      EXPECT_EQ(count, -7);
      for (const sockaddr_storage& s : out) EXPECT_TRUE(IsUntouched(s));
      continue;
    }
    EXPECT_EQ(count, n);
    const int written = n < capacity ? n : capacity;
    for (int i = 0; i < written; ++i) {
      const sockaddr_storage want = Expected(expected[static_cast<size_t>(i)]);
      EXPECT_EQ(memcmp(&out[static_cast<size_t>(i)], &want, sizeof want), 0)
          << "entry " << i << ": " << Text(out[static_cast<size_t>(i)]) << ", expected "
          << Text(want);
    }
    for (size_t i = static_cast<size_t>(written); i < out.size(); ++i) {
      EXPECT_TRUE(IsUntouched(out[i])) << "entry " << i << " beyond the answer or the capacity";
    }
  }
  const DNSResolverStatistics stats = resolver.Statistics();
  EXPECT_EQ(stats.hits, useCache && !transient ? 1u : 0u);
  EXPECT_EQ(stats.cached, useCache && !transient ? 1 : 0);
  EXPECT_EQ(ScriptedResolver::TotalCalls(), 0) << "LookupAll must not ask gethostbyname";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupAllTest,
    ::testing::Combine(::testing::Bool(), ::testing::Range<size_t>(0, Answers().size()),
                       ::testing::Values(AF_INET, AF_INET6, AF_UNSPEC),
                       ::testing::Values(Capacity::kOne, Capacity::kExact, Capacity::kLarger)),
    ParamName);

class LookupAllArgumentsTest : public ScriptedResolverTest {};

// Arguments the call does not accept: kBadValue, nothing written, nothing
// asked, whichever mode and whether initialised or not.
TEST_F(LookupAllArgumentsTest, RejectedBeforeAnyLookup) {
  ScriptedResolver::SetDefault(AllOf({V4(192, 0, 2, 1)}));
  struct Case {
    const char* label;
    int family;
    bool nullAddresses;
    int32_t capacity;
    bool nullCount;
  } cases[] = {
      {"capacity 0", AF_INET, false, 0, false},
      {"negative capacity", AF_UNSPEC, false, -1, false},
      {"lowest capacity", AF_INET6, false, INT32_MIN, false},
      {"null addresses", AF_INET, true, 4, false},
      {"null count", AF_INET, false, 4, true},
      {"AF_UNIX", AF_UNIX, false, 4, false},
      {"family -1", -1, false, 4, false},
      {"family 12345", 12345, false, 4, false},
  };
  for (int mode = 0; mode < 4; ++mode) {
    const bool init = mode >= 2;
    const bool useCache = mode % 2 == 1;
    DNSResolver resolver(16);
    if (init) {
      ASSERT_TRUE(resolver.Init());
    }
    for (const Case& c : cases) {
      sockaddr_storage out[4] = {Untouched(), Untouched(), Untouched(), Untouched()};
      int32_t count = -7;
      EXPECT_EQ(resolver.LookupAll("name.test", c.family, c.nullAddresses ? nullptr : out,
                                   c.capacity, c.nullCount ? nullptr : &count, useCache),
                DNSResolver::kBadValue)
          << c.label << ", mode " << mode;
      EXPECT_EQ(count, -7) << c.label;
      for (const sockaddr_storage& s : out) EXPECT_TRUE(IsUntouched(s)) << c.label;
    }
  }
  EXPECT_EQ(ScriptedResolver::TotalAddressCalls(), 0);
  EXPECT_EQ(ScriptedResolver::TotalCalls(), 0);
}

TEST_F(LookupAllArgumentsTest, DirectFormNeedsNoInitAndAsksOnEveryCall) {
  ScriptedResolver::SetAnswer("direct.test", AllOf({V6("2001:db8::5"), V4(192, 0, 2, 5)}));
  DNSResolver resolver(16);
  for (int i = 0; i < 3; ++i) {
    sockaddr_storage out[2];
    int32_t count = 0;
    ASSERT_EQ(resolver.LookupAll("direct.test", AF_UNSPEC, out, 2, &count, false), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Text(out[0]), "2001:db8::5");
    EXPECT_EQ(Text(out[1]), "192.0.2.5");
  }
  EXPECT_EQ(ScriptedResolver::AddressCalls("direct.test", AF_UNSPEC), 3);
  EXPECT_EQ(ScriptedResolver::TotalCalls(), 0) << "LookupAll must not ask gethostbyname";
}

// A name asked through both interfaces keeps both answers: Lookup's first
// IPv4 address from its own resolution and cache record, LookupAll's whole
// answer, whichever is asked first and however often.
TEST_F(LookupAllArgumentsTest, NameAskedThroughBothInterfacesKeepsBothAnswers) {
  ScriptedAnswer answer = AllOf({V6("2001:db8::9"), V4(192, 0, 2, 9), V4(192, 0, 2, 8)});
  answer.address = Ipv4(203, 0, 113, 1);  // what gethostbyname gives
  ScriptedResolver::SetAnswer("both.test", answer);
  DNSResolver resolver(16);
  ASSERT_TRUE(resolver.Init());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round != 1) {
      sockaddr_in v4{};
      ASSERT_EQ(resolver.Lookup("both.test", &v4, true), 0);
      EXPECT_EQ(v4.sin_addr.s_addr, Ipv4(203, 0, 113, 1));
    }
    for (int family : {AF_INET, AF_UNSPEC, AF_INET6}) {
      sockaddr_storage out[4];
      int32_t count = 0;
      ASSERT_EQ(resolver.LookupAll("both.test", family, out, 4, &count, true), 0) << family;
      std::vector<std::string> texts;
      for (int32_t i = 0; i < count; ++i) texts.push_back(Text(out[i]));
      const std::vector<std::string> expected =
          family == AF_INET    ? std::vector<std::string>{"192.0.2.9", "192.0.2.8"}
          : family == AF_INET6 ? std::vector<std::string>{"2001:db8::9"}
                               : std::vector<std::string>{"2001:db8::9", "192.0.2.9", "192.0.2.8"};
      EXPECT_EQ(texts, expected) << family;
    }
  }
  EXPECT_EQ(ScriptedResolver::Calls("both.test"), 1) << "Lookup answers from its cache record";
}

// TimeToLive through the system resolver: its answers carry no TTL of their
// own; a name not cached (never asked, a cached failure, forgotten, or the
// resolver not initialised) has none; the kind asked is the record read.
TEST_F(LookupAllArgumentsTest, TimeToLiveOfSystemAnswersIsNoTtl) {
  ScriptedResolver::SetAnswer("kept.test", AllOf({V4(192, 0, 2, 7)}));
  ScriptedResolver::SetAnswer("gone.test", Failure(HOST_NOT_FOUND));
  DNSResolver resolver(16);
  EXPECT_EQ(resolver.TimeToLive("kept.test"), DNSResolver::kNotCached) << "not initialised";
  ASSERT_TRUE(resolver.Init());
  sockaddr_storage out[2];
  int32_t count = 0;
  ASSERT_EQ(resolver.LookupAll("kept.test", AF_INET, out, 2, &count, true), 0);
  ASSERT_EQ(resolver.LookupAll("gone.test", AF_INET, out, 2, &count, true), HOST_NOT_FOUND);
  EXPECT_EQ(resolver.TimeToLive("kept.test", AF_INET), DNSResolver::kNoTtl);
  EXPECT_EQ(resolver.TimeToLive("kept.test", AF_UNSPEC), DNSResolver::kNotCached);
  EXPECT_EQ(resolver.TimeToLive("kept.test"), DNSResolver::kNotCached) << "Lookup's record";
  EXPECT_EQ(resolver.TimeToLive("gone.test", AF_INET), DNSResolver::kNotCached);
  EXPECT_EQ(resolver.TimeToLive(nullptr), DNSResolver::kBadValue);
  EXPECT_EQ(resolver.TimeToLive(nullptr, AF_INET), DNSResolver::kBadValue);
  EXPECT_EQ(resolver.TimeToLive("kept.test", AF_UNIX), DNSResolver::kBadValue);
  const uint64_t hits = resolver.Statistics().hits;
  EXPECT_EQ(resolver.TimeToLive("kept.test", AF_INET), DNSResolver::kNoTtl);
  EXPECT_EQ(resolver.Statistics().hits, hits) << "a TimeToLive is no hit";
  resolver.Forget("kept.test");
  EXPECT_EQ(resolver.TimeToLive("kept.test", AF_INET), DNSResolver::kNotCached);
}

// The texts of the first `count` addresses, or the failure's name.
std::vector<std::string> AskAll(DNSResolver& r, const char* name, int family, status_t* code) {
  sockaddr_storage out[32];
  int32_t count = -7;
  *code = r.LookupAll(name, family, out, 32, &count, true);
  std::vector<std::string> texts;
  if (*code != 0) {
    EXPECT_EQ(count, -7) << name << ": a failure wrote the count";
    return texts;
  }
  for (int32_t i = 0; i < count && i < 32; ++i) texts.push_back(Text(out[i]));
  return texts;
}

std::vector<std::string> Texts(const std::vector<HostAddress>& list) {
  std::vector<std::string> texts;
  for (const HostAddress& a : list) texts.push_back(Text(Expected(a)));
  return texts;
}

class LookupAllCacheTest : public ScriptedResolverTest {};

// Refreshes of one record whose answer grows, shrinks, keeps its size, turns
// into a failure and back, and fails transiently while the old answer is
// servable: every lookup gets the whole answer it should, and the name
// keeps one record throughout.
TEST_F(LookupAllCacheTest, RefreshMayChangeTheNumberOfAddresses) {
  const std::vector<HostAddress> one = {V4(192, 0, 2, 1)};
  const std::vector<HostAddress> three = {V6("2001:db8::3"), V4(192, 0, 2, 3), V4(192, 0, 2, 4)};
  const std::vector<HostAddress> otherThree = {V4(192, 0, 2, 7), V6("2001:db8::7"),
                                               V6("2001:db8::8")};
  const std::vector<HostAddress> two = {V6("2001:db8::2"), V4(192, 0, 2, 2)};
  struct Step {
    const char* label;
    int64_t advance;
    ScriptedAnswer answer;
    status_t code;
    std::vector<HostAddress> expected;
    int calls;
  } steps[] = {
      {"first answer, one address", 0, AllOf(one), 0, one, 1},
      {"grows to twenty", 61, AllOf(Twenty()), 0, Twenty(), 2},
      {"still fresh", 60, AllOf(one), 0, Twenty(), 2},
      {"shrinks to three", 1, AllOf(three), 0, three, 3},
      {"a hit on the three", 1, AllOf(one), 0, three, 3},
      {"three others, in place", 61, AllOf(otherThree), 0, otherThree, 4},
      {"the name is removed", 61, Failure(HOST_NOT_FOUND), HOST_NOT_FOUND, {}, 5},
      {"the failure is still fresh", 10, AllOf(two), HOST_NOT_FOUND, {}, 5},
      {"back with two", 1, AllOf(two), 0, two, 6},
      {"an outage serves the old answer", 61, Failure(TRY_AGAIN), 0, two, 7},
      {"and pauses the retries", 29, AllOf(one), 0, two, 7},
      {"the retry after the pause", 1, AllOf(one), 0, one, 8},
  };
  DNSResolver r(8);
  r.Expiry(DNSResolverExpiry{60, 10, 100, 0, 0, 0});
  ASSERT_TRUE(r.Init());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ScriptedResolver::AdvanceTime(step.advance);
    ScriptedResolver::SetAnswer("grow.test", step.answer);
    status_t code = -1;
    EXPECT_EQ(AskAll(r, "grow.test", AF_UNSPEC, &code), Texts(step.expected));
    EXPECT_EQ(code, step.code);
    EXPECT_EQ(ScriptedResolver::AddressCalls("grow.test", AF_UNSPEC), step.calls);
    EXPECT_EQ(r.Statistics().cached, 1);
    ExpectConsistent(r);
  }
  EXPECT_EQ(r.Statistics().refreshes, 7u);
  EXPECT_EQ(r.Statistics().staleAnswers, 2u);
}

// Each interface and family has a record of its own, which counts once
// toward the limit whatever its size; Forget drops every one of the name,
// Flush every record.
TEST_F(LookupAllCacheTest, EveryKindIsARecordOfItsOwnAndForgetDropsThemAll) {
  ScriptedAnswer answer = AllOf(Twenty());
  answer.address = Ipv4(203, 0, 113, 1);
  ScriptedResolver::SetDefault(answer);
  DNSResolver r(5);
  ASSERT_TRUE(r.Init());
  auto askEvery = [&](const char* name) {
    sockaddr_in v4{};
    EXPECT_EQ(r.Lookup(name, &v4, true), 0);
    EXPECT_EQ(v4.sin_addr.s_addr, Ipv4(203, 0, 113, 1));
    for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
      status_t code = -1;
      EXPECT_EQ(AskAll(r, name, family, &code).size(), family == AF_UNSPEC ? 20u : 10u);
      EXPECT_EQ(code, 0);
    }
  };
  askEvery("kinds.test");
  ScriptedResolver::AdvanceTime(1);
  sockaddr_in v4{};
  ASSERT_EQ(r.Lookup("other.test", &v4, true), 0);
  EXPECT_EQ(r.Statistics().cached, 5);
  EXPECT_EQ(r.Statistics().evictions, 0u);
  ExpectConsistent(r);

  r.Forget("kinds.test");
  EXPECT_EQ(r.Statistics().cached, 1);
  for (uint32 kind = 0; kind < kRecordKinds; ++kind) {
    EXPECT_EQ(DNSResolverPeer::Find(r, "kinds.test", kind), nullptr) << kind;
  }
  EXPECT_NE(DNSResolverPeer::Find(r, "other.test"), nullptr);
  ExpectConsistent(r);
  askEvery("kinds.test");  // each kind resolved again
  EXPECT_EQ(ScriptedResolver::Calls("kinds.test"), 2);
  for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
    EXPECT_EQ(ScriptedResolver::AddressCalls("kinds.test", family), 2) << family;
  }
  // One more record: the oldest (other.test) makes room.
  ScriptedResolver::AdvanceTime(1);
  status_t code = -1;
  EXPECT_EQ(AskAll(r, "third.test", AF_INET6, &code).size(), 10u);
  EXPECT_EQ(r.Statistics().cached, 5);
  EXPECT_EQ(r.Statistics().evictions, 1u);
  EXPECT_EQ(DNSResolverPeer::Find(r, "other.test"), nullptr);
  ExpectConsistent(r);

  r.Flush();
  EXPECT_EQ(r.Statistics().cached, 0);
  ExpectConsistent(r);
}

// Threads asking one name through every interface and family at once: one
// resolution per family (and one for Lookup), the others join it, and
// every thread gets the answer of what it asked.
TEST_F(LookupAllCacheTest, ConcurrentMissesCoalescePerFamily) {
  constexpr int kPerKind = 4;
  const std::vector<HostAddress> all = {V6("2001:db8::1"), V4(192, 0, 2, 1), V4(192, 0, 2, 2)};
  ScriptedAnswer answer = AllOf(all);
  answer.address = Ipv4(203, 0, 113, 9);
  const char* name = "herd.test";
  ScriptedResolver::SetAnswer(name, answer);
  ScriptedResolver::Hold(name);
  DNSResolver r(8);
  ASSERT_TRUE(r.Init());
  const int families[] = {-1, AF_INET, AF_INET6, AF_UNSPEC};  // -1: Lookup
  std::vector<std::vector<std::string>> got(4 * kPerKind);
  std::vector<status_t> codes(4 * kPerKind, -1);
  ThreadGroup group("threads asking one name in every family");
  group.OnHang([name] { ScriptedResolver::Release(name); });
  group.Start(4 * kPerKind, [&](int t) {
    const int family = families[t % 4];
    if (family == -1) {
      sockaddr_in v4{};
      codes[t] = r.Lookup(name, &v4, true);
      got[t] = {std::to_string(v4.sin_addr.s_addr)};
    } else {
      got[t] = AskAll(r, name, family, &codes[t]);
    }
  });
  EXPECT_TRUE(WaitUntil("one lead per family and every other thread joined", [&] {
    return ScriptedResolver::Blocked(name) == 4 && r.Statistics().joins == 4 * (kPerKind - 1);
  }));
  ScriptedResolver::Release(name);
  group.Join();
  for (int t = 0; t < 4 * kPerKind; ++t) {
    const int family = families[t % 4];
    std::vector<HostAddress> want;
    for (const HostAddress& a : all) {
      if (family == AF_UNSPEC || a.Family() == family) want.push_back(a);
    }
    EXPECT_EQ(codes[t], 0) << t;
    EXPECT_EQ(got[t], family == -1 ? std::vector<std::string>{std::to_string(Ipv4(203, 0, 113, 9))}
                                   : Texts(want))
        << t;
  }
  EXPECT_EQ(ScriptedResolver::Calls(name), 1);
  for (int family : {AF_INET, AF_INET6, AF_UNSPEC}) {
    EXPECT_EQ(ScriptedResolver::AddressCalls(name, family), 1) << family;
  }
  const DNSResolverStatistics stats = r.Statistics();
  EXPECT_EQ(stats.leads, 4u);
  EXPECT_EQ(stats.cached, 4);
  ExpectConsistent(r);
}

}  // namespace
