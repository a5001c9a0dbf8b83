// The direct branch of the real library against calling gethostbyname_r
// itself: the library's cost on top of the system resolver it wraps.
//   direct/library          DNSResolver::Lookup(name, &address, false)
//   direct/gethostbyname_r  gethostbyname_r with a 1 KiB stack buffer, the
//                           first address copied out
// Each pair runs twice:
//   .../hosts    "localhost" through glibc, which reads /etc/hosts on every
//                call, so the two figures are close and noisy: run with
//                repetitions and compare medians.
//   .../instant  through an instant stand-in for gethostbyname_r that fills
//                the caller's buffer from the name and returns: what is left
//                is the whole of the library's own work (its buffer, the
//                result's normalisation, the copy).
// This program defines gethostbyname_r itself, so the library (a shared
// object that imports the symbol) and the baseline both call the same
// function; it forwards to glibc's in the hosts mode. The mode switch costs
// both sides the same predictable branch.
//
// Flags besides Google Benchmark's: --smoke (accepted; nothing to shrink).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DNSResolver.h"

namespace {

using GetHostByNameR = int (*)(const char*, hostent*, char*, size_t, hostent**, int*);

GetHostByNameR gGlibc = nullptr;  // glibc's gethostbyname_r
bool gInstant = false;            // set only between benchmarks

// Fills `ret` and `buf` the way glibc lays out an answer with one address:
// the address, a two-slot address list, an empty alias list, the name.
int InstantGetHostByNameR(const char* name, hostent* ret, char* buf, size_t buflen,
                          hostent** result, int* herr) {
  struct Layout {
    char* addresses[2];
    char* aliases[1];
    in_addr_t address;
  };
  const size_t nameBytes = strlen(name) + 1;
  if (buflen < sizeof(Layout) + nameBytes) {
    *result = nullptr;
    *herr = NETDB_INTERNAL;
    return ERANGE;
  }
  Layout* layout = reinterpret_cast<Layout*>(buf);
  layout->address = htonl(0x0a000001u + static_cast<uint32_t>(nameBytes));
  layout->addresses[0] = reinterpret_cast<char*>(&layout->address);
  layout->addresses[1] = nullptr;
  layout->aliases[0] = nullptr;
  char* copy = buf + sizeof(Layout);
  memcpy(copy, name, nameBytes);
  ret->h_name = copy;
  ret->h_aliases = layout->aliases;
  ret->h_addrtype = AF_INET;
  ret->h_length = sizeof(in_addr_t);
  ret->h_addr_list = layout->addresses;
  *result = ret;
  return 0;
}

}  // namespace

extern "C" int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen,
                               hostent** result, int* herr) {
  if (gInstant) return InstantGetHostByNameR(name, ret, buf, buflen, result, herr);
  return gGlibc(name, ret, buf, buflen, result, herr);
}

namespace {

constexpr const char* kHostsName = "localhost";
constexpr const char* kInstantName = "ip-10-0-12-34.ec2.internal";

void DirectLibrary(benchmark::State& state, const char* name, bool instant) {
  gInstant = instant;
  DNSResolver resolver(16);
  uint64_t failures = 0;
  for (auto _ : state) {
    sockaddr_in address{};
    failures += resolver.Lookup(name, &address, false) != 0;
    benchmark::DoNotOptimize(address);
  }
  state.counters["failures"] = static_cast<double>(failures);
}

void DirectGethostbynameR(benchmark::State& state, const char* name, bool instant) {
  gInstant = instant;
  uint64_t failures = 0;
  for (auto _ : state) {
    sockaddr_in address{};
    hostent entry;
    hostent* result = nullptr;
    char buffer[1024];
    int herr = 0;
    if (gethostbyname_r(name, &entry, buffer, sizeof(buffer), &result, &herr) == 0 &&
        result != nullptr && result->h_addr_list[0] != nullptr) {
      memcpy(&address.sin_addr.s_addr, result->h_addr_list[0], sizeof(address.sin_addr.s_addr));
    } else {
      ++failures;
    }
    benchmark::DoNotOptimize(address);
  }
  state.counters["failures"] = static_cast<double>(failures);
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") != 0) argv[kept++] = argv[i];
  }
  argc = kept;
  gGlibc = reinterpret_cast<GetHostByNameR>(dlsym(RTLD_NEXT, "gethostbyname_r"));
  if (gGlibc == nullptr) {
    fprintf(stderr, "cannot find glibc's gethostbyname_r\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("direct/library/hosts", DirectLibrary, kHostsName, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("direct/gethostbyname_r/hosts", DirectGethostbynameR, kHostsName,
                               false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("direct/library/instant", DirectLibrary, kInstantName, true)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("direct/gethostbyname_r/instant", DirectGethostbynameR, kInstantName,
                               true)
      ->Unit(benchmark::kNanosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
