// The thread-safe system resolver. The real one is asked only for
// "localhost" (answered from /etc/hosts); everything else runs against
// scripted stand-ins for gethostbyname_r that play out the replies glibc
// gives: buffer too small, the error codes, success with a stale h_errno;
// and against a scripted getaddrinfo for the address lists.
#include "HostResolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ThreadGroup.h"

namespace {

uint32_t FirstAddress(const hostent* entry) {
  uint32_t address = 0;
  std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
  return address;
}

// Runs body on a thread of its own and waits for it: the body starts with
// that thread's fresh buffers, and when this returns the thread has exited,
// so its buffers have been released.
void OnFreshThread(const char* what, const std::function<void()>& body) {
  ThreadGroup thread(what);
  thread.Start(body);
  thread.Join();
}

// Builds a one-address entry inside the caller's buffer, as gethostbyname_r
// does. False when the buffer is too small.
bool BuildEntry(const char* name, uint32_t address, hostent* ret, char* buf, size_t buflen) {
  const size_t nameLen = std::strlen(name) + 1;
  const size_t pad =
      (alignof(char*) - reinterpret_cast<uintptr_t>(buf) % alignof(char*)) % alignof(char*);
  const size_t need = pad + 3 * sizeof(char*) + sizeof(address) + nameLen;
  if (buf == nullptr || buflen < need) return false;
  char** addrList = reinterpret_cast<char**>(buf + pad);
  char** aliases = addrList + 2;
  char* addr = reinterpret_cast<char*>(aliases + 1);
  char* storedName = addr + sizeof(address);
  std::memcpy(addr, &address, sizeof(address));
  std::memcpy(storedName, name, nameLen);
  addrList[0] = addr;
  addrList[1] = nullptr;
  aliases[0] = nullptr;
  ret->h_name = storedName;
  ret->h_aliases = aliases;
  ret->h_addrtype = AF_INET;
  ret->h_length = sizeof(address);
  ret->h_addr_list = addrList;
  return true;
}

// --- scripted gethostbyname_r ----------------------------------------------

// Per-thread script, so that threads can run their own.
struct Script {
  size_t needBuffer = 0;  // reply ERANGE while buflen is smaller
  int returnValue = 0;    // what to return once the buffer is large enough
  int herr = 0;           // what to store in *herr
  bool succeed = true;    // build an entry and set *result
  uint32_t address = 0;
  int errnoAfter = 0;           // errno as the call leaves it (0: untouched)
  std::vector<size_t> buflens;  // every buffer length offered
  bool badArguments = false;
};
thread_local Script tScript;

int ScriptedGetHostByNameR(const char* name, hostent* ret, char* buf, size_t buflen,
                           hostent** result, int* herr) {
  Script& s = tScript;
  s.buflens.push_back(buflen);
  if (name == nullptr || ret == nullptr || buf == nullptr || result == nullptr || herr == nullptr) {
    s.badArguments = true;
    return EINVAL;
  }
  *result = nullptr;
  if (buflen < s.needBuffer) {
    *herr = NETDB_INTERNAL;
    return ERANGE;
  }
  *herr = s.herr;
  if (s.succeed) {
    if (!BuildEntry(name, s.address, ret, buf, buflen)) {
      *herr = NETDB_INTERNAL;
      return ERANGE;
    }
    *result = ret;
  }
  if (s.errnoAfter != 0) errno = s.errnoAfter;
  return s.returnValue;
}

// --- tests -------------------------------------------------------------------

TEST(HostResolverTest, LocalhostResolvesToLoopback) {
  hostent* entry = platform_gethostbyname("localhost");
  ASSERT_NE(entry, nullptr) << "h_errno " << h_errno;
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_addr_list, nullptr);
  ASSERT_NE(entry->h_addr_list[0], nullptr);
  EXPECT_EQ(FirstAddress(entry), htonl(INADDR_LOOPBACK));
}

TEST(HostResolverTest, BufferGrowsOnErangeUntilTheEntryFits) {
  OnFreshThread("a thread growing its buffer", [] {
    tScript = Script{};
    tScript.needBuffer = 5000;
    tScript.address = htonl(0x0a010203);
    hostent* entry = platform_gethostbyname_with("grow.test", ScriptedGetHostByNameR);
    ASSERT_NE(entry, nullptr) << "h_errno " << h_errno;
    EXPECT_STREQ(entry->h_name, "grow.test");
    EXPECT_EQ(FirstAddress(entry), htonl(0x0a010203));

    const std::vector<size_t>& lens = tScript.buflens;
    EXPECT_FALSE(tScript.badArguments);
    ASSERT_GE(lens.size(), 2u);
    EXPECT_GE(lens.front(), kInitialHostBuffer);
    EXPECT_LT(lens.front(), 5000u);
    EXPECT_GE(lens.back(), 5000u);
    for (size_t i = 1; i < lens.size(); ++i) {
      EXPECT_GT(lens[i], lens[i - 1]) << "call " << i << " did not offer a larger buffer";
    }
  });
}

TEST(HostResolverTest, BufferGrowthStopsAtTheCap) {
  OnFreshThread("a thread growing its buffer to the cap", [] {
    tScript = Script{};
    tScript.needBuffer = SIZE_MAX;
    h_errno = 0;
    EXPECT_EQ(platform_gethostbyname_with("huge.test", ScriptedGetHostByNameR), nullptr);
    EXPECT_EQ(h_errno, TRY_AGAIN);

    const std::vector<size_t>& lens = tScript.buflens;
    ASSERT_FALSE(lens.empty());
    size_t largest = 0;
    for (size_t len : lens) largest = std::max(largest, len);
    EXPECT_LE(largest, kMaxHostBuffer);
    EXPECT_GT(2 * largest, kMaxHostBuffer) << "gave up long before the cap";
    EXPECT_LE(lens.size(), 64u) << "growth is not geometric";

    // The thread can still resolve afterwards.
    tScript = Script{};
    tScript.address = htonl(0x0a000001);
    hostent* entry = platform_gethostbyname_with("after.test", ScriptedGetHostByNameR);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(FirstAddress(entry), htonl(0x0a000001));
  });
}

TEST(HostResolverTest, ResultPointerDecidesSuccessAndErrorsAreNormalised) {
  struct Case {
    const char* name;
    int returnValue;
    int herr;
    bool succeed;
    int errnoAfter;
    int expectedHerr;  // -100: expect success
  };
  constexpr int kSuccess = -100;
  const Case cases[] = {
      {"not found", 0, HOST_NOT_FOUND, false, 0, HOST_NOT_FOUND},
      {"no data", 0, NO_DATA, false, 0, NO_DATA},
      {"no recovery, returns 0", 0, NO_RECOVERY, false, 0, NO_RECOVERY},
      {"not found, an errno that is no shortage", 0, HOST_NOT_FOUND, false, ENOENT, HOST_NOT_FOUND},
      {"server failure", EAGAIN, TRY_AGAIN, false, 0, TRY_AGAIN},
      // A CNAME without an address record: glibc returns EAGAIN with it.
      {"no recovery", EAGAIN, NO_RECOVERY, false, 0, NO_RECOVERY},
      {"no recovery with errno EMFILE", EAGAIN, NO_RECOVERY, false, EMFILE, TRY_AGAIN},
      {"not found, returns EMFILE", EMFILE, HOST_NOT_FOUND, false, 0, TRY_AGAIN},
      {"not found with errno EMFILE", 0, HOST_NOT_FOUND, false, EMFILE, TRY_AGAIN},
      {"not found with errno ENFILE", 0, HOST_NOT_FOUND, false, ENFILE, TRY_AGAIN},
      {"no data with errno ENOMEM", 0, NO_DATA, false, ENOMEM, TRY_AGAIN},
      {"no recovery with errno ENOBUFS", 0, NO_RECOVERY, false, ENOBUFS, TRY_AGAIN},
      {"not found with errno EAGAIN", 0, HOST_NOT_FOUND, false, EAGAIN, TRY_AGAIN},
      {"netdb internal", ENOENT, NETDB_INTERNAL, false, 0, TRY_AGAIN},
      {"netdb internal, returns 0", 0, NETDB_INTERNAL, false, 0, TRY_AGAIN},
      {"null result and herr 0", 0, 0, false, 0, TRY_AGAIN},
      {"null result, error return, herr 0", EAGAIN, 0, false, 0, TRY_AGAIN},
      {"unknown herr", 0, 77, false, 0, TRY_AGAIN},
      {"success with stale herr", 0, HOST_NOT_FOUND, true, 0, kSuccess},
      {"success with netdb internal herr", 0, NETDB_INTERNAL, true, 0, kSuccess},
      {"success with errno EMFILE", 0, 0, true, EMFILE, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tScript = Script{};
    tScript.returnValue = c.returnValue;
    tScript.herr = c.herr;
    tScript.succeed = c.succeed;
    tScript.errnoAfter = c.errnoAfter;
    tScript.address = htonl(0xc0a80001);
    h_errno = 0;
    // A shortage before the call is not the call's.
    errno = EMFILE;
    hostent* entry = platform_gethostbyname_with("case.test", ScriptedGetHostByNameR);
    EXPECT_EQ(tScript.buflens.size(), 1u) << "only ERANGE asks again";
    if (c.expectedHerr == kSuccess) {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(FirstAddress(entry), htonl(0xc0a80001));
    } else {
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(h_errno, c.expectedHerr);
    }
  }
}

TEST(HostResolverTest, NormalizeHostErrorKeepsOnlyResolverCodes) {
  EXPECT_EQ(NormalizeHostError(HOST_NOT_FOUND), HOST_NOT_FOUND);
  EXPECT_EQ(NormalizeHostError(TRY_AGAIN), TRY_AGAIN);
  EXPECT_EQ(NormalizeHostError(NO_RECOVERY), NO_RECOVERY);
  EXPECT_EQ(NormalizeHostError(NO_DATA), NO_DATA);
  for (int other : {0, NETDB_INTERNAL, 5, -7, 1000}) {
    EXPECT_EQ(NormalizeHostError(other), TRY_AGAIN) << other;
  }
}

// Two threads resolve at the same time; each entry must still hold its own
// thread's answer after the other thread's call.
TEST(HostResolverTest, EachThreadGetsItsOwnEntry) {
  std::barrier bothResolved(2);
  hostent* entries[2] = {nullptr, nullptr};
  uint32_t seen[2] = {0, 0};
  auto run = [&](int index) {
    tScript = Script{};
    tScript.address = htonl(0x0a000000u + static_cast<uint32_t>(index) + 1);
    const std::string name = "thread" + std::to_string(index) + ".test";
    entries[index] = platform_gethostbyname_with(name.c_str(), ScriptedGetHostByNameR);
    bothResolved.arrive_and_wait();
    if (entries[index] != nullptr) seen[index] = FirstAddress(entries[index]);
  };
  ThreadGroup group("two threads resolving at once");
  group.Start(2, run);
  group.Join();
  ASSERT_NE(entries[0], nullptr);
  ASSERT_NE(entries[1], nullptr);
  EXPECT_NE(entries[0], entries[1]);
  EXPECT_EQ(seen[0], htonl(0x0a000001));
  EXPECT_EQ(seen[1], htonl(0x0a000002));
}

// A thread's buffer is released when the thread exits, however large it
// grew. A buffer of the cap is a chunk of its own that glibc maps and unmaps
// (counted in hblkhd), so a leak shows as mapped bytes left behind. Under
// the sanitizers' allocators hblkhd stays 0 and their leak check covers it.
TEST(HostResolverTest, GrownBufferIsFreedWhenItsThreadExits) {
  const size_t mappedBefore = mallinfo2().hblkhd;
  for (int i = 0; i < 4; ++i) {
    OnFreshThread("a thread growing its buffer to the cap", [] {
      tScript = Script{};
      tScript.needBuffer = kMaxHostBuffer;
      tScript.address = htonl(0x0a000009);
      EXPECT_NE(platform_gethostbyname_with("large.test", ScriptedGetHostByNameR), nullptr);
    });
  }
  EXPECT_EQ(mallinfo2().hblkhd, mappedBefore);
}

// --- scripted getaddrinfo ----------------------------------------------------

// What the scripted getaddrinfo answers on this thread: either a failure
// code, or `entries` as a linked list (family AF_UNIX stands for an entry of
// a family the library does not take).
struct AddrEntry {
  int family;
  const char* text;  // address text for inet_pton
  int socktype;
};
struct AddrScript {
  int rc = 0;
  int errnoAfter = 0;  // errno as the call leaves it (0: untouched)
  std::vector<AddrEntry> entries;
  addrinfo hints{};  // as received
  int calls = 0;
  int released = 0;
};
thread_local AddrScript tAddr;

int ScriptedGetAddrInfo(const char* /*node*/, const char* service, const addrinfo* hints,
                        addrinfo** result) {
  AddrScript& s = tAddr;
  ++s.calls;
  s.hints = *hints;
  if (service != nullptr) return EAI_SERVICE;
  if (s.errnoAfter != 0) errno = s.errnoAfter;
  if (s.rc != 0) return s.rc;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const AddrEntry& e : s.entries) {
    auto* ai = new addrinfo{};
    ai->ai_family = e.family;
    ai->ai_socktype = e.socktype;
    if (e.family == AF_INET6) {
      auto* sa = new sockaddr_in6{};
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(80);
      sa->sin6_scope_id = 3;
      inet_pton(AF_INET6, e.text, &sa->sin6_addr);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
      ai->ai_addrlen = sizeof *sa;
    } else {
      auto* sa = new sockaddr_in{};
      sa->sin_family = static_cast<sa_family_t>(e.family);
      sa->sin_port = htons(80);
      inet_pton(AF_INET, e.text, &sa->sin_addr);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
      ai->ai_addrlen = sizeof *sa;
    }
    *tail = ai;
    tail = &ai->ai_next;
  }
  *result = head;
  return 0;
}

void ScriptedFreeAddrInfo(addrinfo* list) {
  ++tAddr.released;
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    if (list->ai_family == AF_INET6) {
      delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    } else {
      delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    }
    delete list;
    list = next;
  }
}

std::string Text(const HostAddress& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(a.Family(), a.bytes, text, sizeof text);
  return text;
}

std::vector<std::string> Texts(const HostAddressList& list) {
  std::vector<std::string> texts;
  for (int32 i = 0; i < list.count; ++i) texts.push_back(Text(list.addresses[i]));
  return texts;
}

TEST(HostResolverTest, LocalhostHasAnIpv4LoopbackAddress) {
  HostAddressList list{};
  ASSERT_EQ(platform_getaddrinfo("localhost", AF_INET, &list), 0);
  ASSERT_GE(list.count, 1);
  EXPECT_EQ(Texts(list)[0], "127.0.0.1");
}

// One call per lookup, asking for stream sockets of the family; the answer
// keeps getaddrinfo's order, drops repeats (one per socket type) and
// addresses of other families, and releases getaddrinfo's list.
TEST(HostResolverTest, AddressListKeepsOrderDropsRepeatsAndOtherFamilies) {
  // The scripted getaddrinfo ignores the family hint, so the filter shows.
  const std::vector<AddrEntry> answer = {
      {AF_INET, "192.0.2.1", SOCK_STREAM},         {AF_INET6, "2001:db8::1", SOCK_STREAM},
      {AF_INET, "192.0.2.1", SOCK_DGRAM},          {AF_UNIX, "192.0.2.9", SOCK_STREAM},
      {AF_INET6, "2001:db8::1", SOCK_DGRAM},       {AF_INET, "192.0.2.2", SOCK_STREAM},
      {AF_INET6, "::ffff:192.0.2.1", SOCK_STREAM},
  };
  struct Case {
    int family;
    std::vector<std::string> expected;
  } cases[] = {
      {AF_UNSPEC, {"192.0.2.1", "2001:db8::1", "192.0.2.2", "::ffff:192.0.2.1"}},
      {AF_INET, {"192.0.2.1", "192.0.2.2"}},
      {AF_INET6, {"2001:db8::1", "::ffff:192.0.2.1"}},
  };
  for (const Case& c : cases) {
    tAddr = AddrScript{};
    tAddr.entries = answer;
    HostAddressList list{};
    ASSERT_EQ(platform_getaddrinfo_with("mixed.test", c.family, &list, ScriptedGetAddrInfo,
                                        ScriptedFreeAddrInfo),
              0)
        << c.family;
    EXPECT_EQ(Texts(list), c.expected) << c.family;
    EXPECT_EQ(tAddr.calls, 1);
    EXPECT_EQ(tAddr.released, 1);
    EXPECT_EQ(tAddr.hints.ai_family, c.family);
    EXPECT_EQ(tAddr.hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(tAddr.hints.ai_flags, 0);
  }
}

// An answer larger than the thread's list grows it and still drops every
// repeat, keeping first places; a smaller one after it is not mixed with
// what the larger left behind.
TEST(HostResolverTest, AddressListGrowsForLargeAnswers) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i)
    texts.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  tAddr = AddrScript{};
  for (const std::string& t : texts) tAddr.entries.push_back({AF_INET, t.c_str(), SOCK_STREAM});
  // Repeats of every address after them, in reverse, and of one at once.
  tAddr.entries.insert(tAddr.entries.begin() + 1, {AF_INET, texts[0].c_str(), SOCK_DGRAM});
  for (size_t i = texts.size(); i-- > 0;) {
    tAddr.entries.push_back({AF_INET, texts[i].c_str(), SOCK_DGRAM});
  }
  HostAddressList list{};
  ASSERT_EQ(platform_getaddrinfo_with("many.test", AF_INET, &list, ScriptedGetAddrInfo,
                                      ScriptedFreeAddrInfo),
            0);
  EXPECT_EQ(Texts(list), texts);

  tAddr = AddrScript{};
  tAddr.entries = {{AF_INET6, "2001:db8::7", SOCK_STREAM}};
  ASSERT_EQ(platform_getaddrinfo_with("one.test", AF_UNSPEC, &list, ScriptedGetAddrInfo,
                                      ScriptedFreeAddrInfo),
            0);
  EXPECT_EQ(Texts(list), std::vector<std::string>{"2001:db8::7"});
}

// A thread's address list is released when the thread exits: one of 20 000
// addresses is large enough to be a mapped chunk (see above).
TEST(HostResolverTest, GrownAddressListIsFreedWhenItsThreadExits) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    texts.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256));
  }
  const size_t mappedBefore = mallinfo2().hblkhd;
  for (int i = 0; i < 4; ++i) {
    OnFreshThread("a thread growing its address list", [&] {
      tAddr = AddrScript{};
      for (const std::string& t : texts) tAddr.entries.push_back({AF_INET, t.c_str(), SOCK_STREAM});
      HostAddressList list{};
      EXPECT_EQ(platform_getaddrinfo_with("huge.test", AF_INET, &list, ScriptedGetAddrInfo,
                                          ScriptedFreeAddrInfo),
                0);
      EXPECT_EQ(list.count, 20000);
      tAddr = AddrScript{};
    });
  }
  EXPECT_EQ(mallinfo2().hblkhd, mappedBefore);
}

// Every failure reads as one of the resolver codes (or the library's
// no-memory code), never as success, and leaves the caller's list alone.
TEST(HostResolverTest, AddrInfoFailuresAreNormalised) {
  struct Case {
    const char* label;
    int rc;
    std::vector<AddrEntry> entries;
    int family;
    int32 expected;
    int errnoAfter = 0;
  } cases[] = {
      {"EAI_NONAME", EAI_NONAME, {}, AF_INET, HOST_NOT_FOUND},
      {"EAI_AGAIN", EAI_AGAIN, {}, AF_INET, TRY_AGAIN},
      {"EAI_FAIL", EAI_FAIL, {}, AF_INET, NO_RECOVERY},
      {"EAI_NODATA", EAI_NODATA, {}, AF_INET6, NO_DATA},
      {"EAI_ADDRFAMILY", EAI_ADDRFAMILY, {}, AF_INET6, NO_DATA},
      {"EAI_MEMORY", EAI_MEMORY, {}, AF_UNSPEC, B_NO_MEMORY},
      {"EAI_SYSTEM", EAI_SYSTEM, {}, AF_INET, TRY_AGAIN},
      {"EAI_BADFLAGS", EAI_BADFLAGS, {}, AF_INET, TRY_AGAIN},
      {"EAI_FAMILY", EAI_FAMILY, {}, AF_INET, TRY_AGAIN},
      {"an unknown code", -12345, {}, AF_INET, TRY_AGAIN},
      {"success with an empty list", 0, {}, AF_INET, NO_DATA},
      {"success with only IPv4 when IPv6 was asked",
       0,
       {{AF_INET, "192.0.2.1", SOCK_STREAM}},
       AF_INET6,
       NO_DATA},
      {"success with only other families",
       0,
       {{AF_UNIX, "0.0.0.0", SOCK_STREAM}},
       AF_UNSPEC,
       NO_DATA},
      {"EAI_NONAME, an errno that is no shortage", EAI_NONAME, {}, AF_INET, HOST_NOT_FOUND, ENOENT},
      {"EAI_NONAME with errno EMFILE", EAI_NONAME, {}, AF_INET, TRY_AGAIN, EMFILE},
      {"EAI_NONAME with errno ENFILE", EAI_NONAME, {}, AF_INET, TRY_AGAIN, ENFILE},
      {"EAI_NONAME with errno EAGAIN", EAI_NONAME, {}, AF_INET, TRY_AGAIN, EAGAIN},
      {"EAI_NODATA with errno ENOMEM", EAI_NODATA, {}, AF_INET, TRY_AGAIN, ENOMEM},
      {"EAI_FAIL with errno ENOBUFS", EAI_FAIL, {}, AF_INET, TRY_AGAIN, ENOBUFS},
      {"success with no address of the family, errno EMFILE",
       0,
       {{AF_INET, "192.0.2.1", SOCK_STREAM}},
       AF_INET6,
       TRY_AGAIN,
       EMFILE},
  };
  for (const Case& c : cases) {
    tAddr = AddrScript{};
    tAddr.rc = c.rc;
    tAddr.entries = c.entries;
    tAddr.errnoAfter = c.errnoAfter;
    errno = EMFILE;  // a shortage before the call is not the call's
    const HostAddress sentinel{};
    HostAddressList list{&sentinel, 77};
    EXPECT_EQ(platform_getaddrinfo_with("fail.test", c.family, &list, ScriptedGetAddrInfo,
                                        ScriptedFreeAddrInfo),
              c.expected)
        << c.label;
    EXPECT_EQ(list.addresses, &sentinel) << c.label;
    EXPECT_EQ(list.count, 77) << c.label;
    // getaddrinfo's list exists only after a success, and is released.
    EXPECT_EQ(tAddr.released, c.rc == 0 && !c.entries.empty() ? 1 : 0) << c.label;
  }
}

// glibc reports a lookup starved of descriptors as "not found" with errno
// 0: with every descriptor taken, such a failure on either path is
// TRY_AGAIN; with descriptors to spare again it is believed.
TEST(HostResolverTest, FailureWithoutFreeDescriptorsIsTryAgain) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  int32 starved[2] = {0, 0};
  {
    // A low soft limit keeps the fill short; no assertion runs until the
    // descriptors are free again.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) taken.push_back(fd);
    tScript = Script{};
    tScript.succeed = false;
    tScript.herr = HOST_NOT_FOUND;
    starved[0] = platform_gethostbyname_with("starved.test", ScriptedGetHostByNameR) == nullptr
                     ? h_errno
                     : 0;
    tAddr = AddrScript{};
    tAddr.rc = EAI_NONAME;
    HostAddressList list{};
    starved[1] = platform_getaddrinfo_with("starved.test", AF_INET, &list, ScriptedGetAddrInfo,
                                           ScriptedFreeAddrInfo);
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(starved[0], TRY_AGAIN) << "gethostbyname_r";
  EXPECT_EQ(starved[1], TRY_AGAIN) << "getaddrinfo";

  tScript = Script{};
  tScript.succeed = false;
  tScript.herr = HOST_NOT_FOUND;
  EXPECT_EQ(platform_gethostbyname_with("starved.test", ScriptedGetHostByNameR), nullptr);
  EXPECT_EQ(h_errno, HOST_NOT_FOUND);
  tAddr = AddrScript{};
  tAddr.rc = EAI_NONAME;
  HostAddressList list{};
  EXPECT_EQ(platform_getaddrinfo_with("starved.test", AF_INET, &list, ScriptedGetAddrInfo,
                                      ScriptedFreeAddrInfo),
            HOST_NOT_FOUND);
}

}  // namespace
