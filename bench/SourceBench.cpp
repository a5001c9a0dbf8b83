// A cache hit costs the same whatever the source: Lookup and LookupAll hits
// on a resolver using kSystemResolver and one using kDNSServers, in the same
// run, on the same names and addresses:
//   source-hits/SOURCE/RECORDS/CALL
//     SOURCE   system | dns
//     RECORDS  hosts: names from the hosts file (no TTL with either source)
//              dns:   names dnsmasq answers with TTL 3600 (with the dns
//                     source the record keeps that TTL, a branch of its own
//                     on the hit path; with the system source it has none)
//     CALL     lookup (Lookup, first IPv4 address) | lookup-all
//              (LookupAll(AF_INET), one slot)
// 1000 names of each kind (500 with --smoke), every one resolved once by
// both calls on both resolvers before any timing, then picked at random per
// thread, at one thread and at all usable cores (at most 14). Read
// items_per_second of dns against system for the same RECORDS, CALL and
// thread count; "misses" counts hits that failed (none, when the cache
// holds every name).
//
// It resolves real names, so it runs only inside the private namespace
// that tests/integration/run-in-namespace.sh makes, which passes its work
// folder (whose hosts file is /etc/hosts there) and dnsmasq's path first:
//   run-in-namespace.sh build/bench/bench/bench_source [--smoke] [benchmark flags]
// dnsmasq listens on 127.0.0.1, the namespace's only server.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "BenchNames.h"
#include "DNSResolver.h"
#include "LocalDnsServer.h"

namespace {

constexpr size_t kPicks = 4096;  // per-thread sequence of random names

// "10.x.y.z" from the name, the same for the hosts file and dnsmasq.
std::string AddressText(const std::string& name) {
  const uint32_t a = AddressFor(name.c_str());
  return "10." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

struct Resolvers {
  std::vector<std::string> hostsNames, dnsNames;
  std::unique_ptr<DNSResolver> system, dns;
};

Resolvers* gResolvers = nullptr;

void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_source: %s\n", why.c_str());
  std::exit(1);
}

// `name` through both calls, answered with its own address.
void Warm(DNSResolver& resolver, const std::string& name, const char* label) {
  sockaddr_in address{};
  sockaddr_storage one[1];
  int32_t n = 0;
  const int32_t first = resolver.Lookup(name.c_str(), &address, true);
  const int32_t all = resolver.LookupAll(name.c_str(), AF_INET, one, 1, &n, true);
  if (first != 0 || all != 0) {
    Fail(std::string(label) + ": " + name + ": " + DNSResolverStatusName(first) + " / " +
         DNSResolverStatusName(all));
  }
  const uint32_t want = htonl(10u << 24 | (AddressFor(name.c_str()) & 0xffffffu));
  if (address.sin_addr.s_addr != want ||
      reinterpret_cast<const sockaddr_in*>(&one[0])->sin_addr.s_addr != want) {
    Fail(std::string(label) + ": " + name + ": a wrong address");
  }
}

const std::vector<std::string>& NamesOf(bool dnsRecords) {
  return dnsRecords ? gResolvers->dnsNames : gResolvers->hostsNames;
}

std::vector<const char*> Picks(const std::vector<std::string>& names, int thread) {
  FastRandom rng(7 + static_cast<uint64_t>(thread));
  std::vector<const char*> picks(kPicks);
  for (const char*& p : picks) p = names[rng.Below(static_cast<uint32_t>(names.size()))].c_str();
  return picks;
}

template <typename Hit>
void RunHits(benchmark::State& state, DNSResolver& resolver, bool dnsRecords, Hit hit) {
  const std::vector<const char*> picks = Picks(NamesOf(dnsRecords), state.thread_index());
  uint64_t misses = 0;
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t address = hit(resolver, picks[i++ & (kPicks - 1)]);
    misses += address == 0;
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["misses"] = static_cast<double>(misses);
}

uint32_t LookupHit(DNSResolver& r, const char* name) {
  sockaddr_in address{};
  return r.Lookup(name, &address, true) == 0 ? address.sin_addr.s_addr : 0;
}

uint32_t LookupAllHit(DNSResolver& r, const char* name) {
  sockaddr_storage one[1];
  int32_t count = 0;
  if (r.LookupAll(name, AF_INET, one, 1, &count, true) != 0) return 0;
  return reinterpret_cast<const sockaddr_in*>(&one[0])->sin_addr.s_addr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Fail("usage: run-in-namespace.sh bench_source [--smoke] [benchmark flags]");
  const std::string work = argv[1], dnsmasqPath = argv[2];
  argv[2] = argv[0];
  argc -= 2;
  argv += 2;
  const BenchArgs args = ParseBenchArgs(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string outside = NotInPrivateNamespace();
  if (!outside.empty()) Fail("not in a private network namespace: " + outside);

  // Distinct names shaped like real ones, under test. (dnsmasq's domain);
  // the first half in the hosts file, the second half at dnsmasq.
  const size_t count = args.smoke ? 500 : 1000;
  Resolvers resolvers;
  for (const std::string& name : MakeHostNames(2 * count, 20261226)) {
    (resolvers.hostsNames.size() < count ? resolvers.hostsNames : resolvers.dnsNames)
        .push_back(name + ".test");
  }
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n", records;
  for (const std::string& name : resolvers.hostsNames)
    hosts += AddressText(name) + "\t" + name + "\n";
  for (const std::string& name : resolvers.dnsNames)
    records += AddressText(name) + " " + name + "\n";
  WriteFile(work + "/hosts", hosts);  // the namespace's /etc/hosts
  LocalDnsServer dnsmasq(dnsmasqPath, work, "source", "127.0.0.1", records, {"--local-ttl=3600"});
  const std::string started = dnsmasq.Start();
  if (!started.empty()) Fail(started);

  resolvers.system = std::make_unique<DNSResolver>(static_cast<int32_t>(8 * count));
  resolvers.dns = std::make_unique<DNSResolver>(static_cast<int32_t>(8 * count));
  if (resolvers.dns->Source(DNSResolver::kDNSServers) != 0) Fail("Source(kDNSServers) failed");
  if (!resolvers.system->Init() || !resolvers.dns->Init()) Fail("Init failed");
  // Name by name, one resolver then the other, so neither gets the more
  // compact records from the allocator.
  for (const std::vector<std::string>* names : {&resolvers.hostsNames, &resolvers.dnsNames}) {
    for (const std::string& name : *names) {
      Warm(*resolvers.system, name, "system");
      Warm(*resolvers.dns, name, "dns");
    }
  }
  // Each DNS name asked by both calls of both resolvers, no hosts-file name
  // at all: the records are what the labels say.
  const long asked = dnsmasq.AllQueries("A");
  if (asked != static_cast<long>(4 * count)) {
    Fail("dnsmasq saw " + std::to_string(asked) + " A queries, not " + std::to_string(4 * count));
  }
  dnsmasq.Stop();  // every timed call is a hit
  gResolvers = &resolvers;

  const int all = std::min(UsableCores(), args.smoke ? 2 : 14);
  std::vector<int> threads = {1};
  if (all > 1) threads.push_back(all);
  for (int t : threads) {
    for (const bool dnsRecords : {false, true}) {
      for (const bool dnsSource : {false, true}) {
        const std::string prefix = std::string("source-hits/") + (dnsSource ? "dns" : "system") +
                                   (dnsRecords ? "/dns/" : "/hosts/");
        for (const bool every : {false, true}) {
          benchmark::RegisterBenchmark((prefix + (every ? "lookup-all" : "lookup")).c_str(),
                                       [dnsSource, dnsRecords, every](benchmark::State& state) {
                                         DNSResolver& r =
                                             dnsSource ? *gResolvers->dns : *gResolvers->system;
                                         if (every) {
                                           RunHits(state, r, dnsRecords, LookupAllHit);
                                         } else {
                                           RunHits(state, r, dnsRecords, LookupHit);
                                         }
                                       })
              ->Threads(t)
              ->UseRealTime();
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gResolvers = nullptr;
  return 0;
}
