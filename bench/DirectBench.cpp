// The direct branch of the real library against calling gethostbyname_r
// itself, for a name from the hosts file ("localhost"): the library's cost
// on top of the system resolver it wraps.
//   direct/library          DNSResolver::Lookup("localhost", &address, false)
//   direct/gethostbyname_r  gethostbyname_r with a 1 KiB stack buffer, the
//                           first address copied out
// Both read /etc/hosts on every call (glibc does), so the two figures are
// close and noisy: run with repetitions and compare medians.
//
// Flags besides Google Benchmark's: --smoke (accepted; nothing to shrink).
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "DNSResolver.h"

namespace {

constexpr const char* kHostsName = "localhost";

void DirectLibrary(benchmark::State& state) {
  DNSResolver resolver(16);
  uint64_t failures = 0;
  for (auto _ : state) {
    sockaddr_in address{};
    failures += resolver.Lookup(kHostsName, &address, false) != 0;
    benchmark::DoNotOptimize(address);
  }
  state.counters["failures"] = static_cast<double>(failures);
}

void DirectGethostbynameR(benchmark::State& state) {
  uint64_t failures = 0;
  for (auto _ : state) {
    sockaddr_in address{};
    hostent entry;
    hostent* result = nullptr;
    char buffer[1024];
    int herr = 0;
    if (gethostbyname_r(kHostsName, &entry, buffer, sizeof(buffer), &result, &herr) == 0 &&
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("direct/library", DirectLibrary)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("direct/gethostbyname_r", DirectGethostbynameR)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
