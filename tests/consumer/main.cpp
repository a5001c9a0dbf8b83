// A consumer program that grew up on several platforms: before including the
// library it defines the names such code commonly defines itself. Where the
// library once used the same name with another meaning, this one differs, so
// any leak of the library's own definitions fails to compile. status_t has
// the library's meaning (int32_t) and is used for its results.
#include <cstdint>

typedef int32_t status_t;
typedef long int32;
typedef unsigned int uint8;
typedef unsigned long uint32;
typedef long long int64;
typedef unsigned long long uint64;
typedef long sem_id;
enum {
  B_OK = 1,
  B_ERROR = 2,
  B_NO_MEMORY = 3,
  B_NO_MORE_SEMS = 4,
  B_TIMED_OUT = 5,
  B_BAD_VALUE = 6
};
static const char kCacheLinePad[] = "program's own";
static int CurrentThreadSlot() { return 0; }
static int tThreadSlotPlusOne;

// The library's header first, so that it has to bring what it needs itself.
#include <dnsresolver/DNSResolver.h>

// Names the library's engine uses, defined after the include as this
// program's own and of other kinds: the header declares none of them in the
// global namespace, so these compile.
using HostTable = int;
struct AgeHeap {
  int depth;
};
typedef const char* NameKey;
enum InProgressTable { kProgramTable = 7 };
namespace CacheTables {
constexpr int kCount = 2;
}
class MReaderSWriter {
 public:
  int Readers() const { return 1; }
};

static int UseOwnNames() {
  const HostTable table = 3;
  const AgeHeap heap{4};
  const NameKey key = "key";
  const MReaderSWriter lock;
  const int sum = table + heap.depth + static_cast<int>(key[0] == 'k') + kProgramTable +
                  CacheTables::kCount + lock.Readers();
  return sum == 18 ? 0 : 1;
}

// What this program needs besides.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

// In own_platform.cpp: the program's own create_sem and platform_time, and
// the check that the library neither calls nor exports its versions.
int CheckOwnPlatformNames();

static_assert(DNSResolver::kNoMemory == static_cast<int32_t>(0x80000000u), "kNoMemory");
static_assert(DNSResolver::kNoMoreSems == static_cast<int32_t>(0x80001001u), "kNoMoreSems");
static_assert(DNSResolver::kTimedOut == static_cast<int32_t>(0x80000009u), "kTimedOut");
static_assert(DNSResolver::kBadValue == static_cast<int32_t>(0x80000005u), "kBadValue");

// Resolves localhost cached and direct, expects a loopback address both
// times, names the codes through the library, and checks that the library
// left the program's own platform functions alone.
int main() {
  const long level = __cplusplus;
  DNSResolver resolver(16);
  if (!resolver.Init()) {
    std::fprintf(stderr, "Init failed\n");
    return 1;
  }
  for (bool useCache : {true, false}) {
    sockaddr_in address{};
    status_t result = resolver.Lookup("localhost", &address, useCache);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    if (result != 0 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "localhost (%s): %s, address %s\n", useCache ? "cached" : "direct",
                   DNSResolverStatusName(result), text);
      return 1;
    }
    std::printf("C++ %ld, localhost (%s): %s %s\n", level, useCache ? "cached" : "direct",
                DNSResolverStatusName(result), text);
  }
  for (bool useCache : {true, false}) {
    sockaddr_storage all[4];
    int32_t count = 0;
    status_t result = resolver.LookupAll("localhost", AF_INET, all, 4, &count, useCache);
    if (result != 0 || count < 1 || all[0].ss_family != AF_INET) {
      std::fprintf(stderr, "LookupAll localhost (%s): %s, %d addresses\n",
                   useCache ? "cached" : "direct", DNSResolverStatusName(result),
                   static_cast<int>(count));
      return 1;
    }
  }
  if (std::strcmp(DNSResolverStatusName(DNSResolver::kNoMemory), "B_NO_MEMORY") != 0) return 1;
  // The program's own names still mean what it defined.
  const bool ownNames = B_OK == 1 && B_ERROR == 2 && B_NO_MEMORY == 3 && B_NO_MORE_SEMS == 4 &&
                        B_TIMED_OUT == 5 && B_BAD_VALUE == 6 && CurrentThreadSlot() == 0 &&
                        tThreadSlotPlusOne == 0 && kCacheLinePad[0] == 'p';
  return ownNames && UseOwnNames() == 0 && CheckOwnPlatformNames() == 0 ? 0 : 1;
}
