// parallel_lookup: resolves a list of host names from several threads through
// one shared DNSResolver, prints each name's address, then the resolver's
// statistics.
//
// Usage: parallel_lookup NAMES_FILE [THREADS]
// Every thread asks every name of the file (one per line), each in its own
// order, so the same names are asked at once from several threads: the
// statistics show one system resolution per distinct name, the other
// lookups answered from the cache or by joining a resolution under way.
// Exit status: 0 when every name resolved, 1 when any did not, 2 on a usage
// error.
#include <arpa/inet.h>
#include <dnsresolver/DNSResolver.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> ReadNames(const char* path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s NAMES_FILE [THREADS]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> names = ReadNames(argv[1]);
  const int threads = argc == 3 ? std::atoi(argv[2]) : 4;
  if (names.empty() || threads < 1) {
    std::fprintf(stderr, "%s: no names in %s, or THREADS below 1\n", argv[0], argv[1]);
    return 2;
  }

  DNSResolver resolver(10000);  // keeps at most 10 000 names
  if (!resolver.Init()) {
    std::fprintf(stderr, "%s: out of memory\n", argv[0]);
    return 1;
  }

  // Each thread writes the outcome of its own lookups only; thread 0's are
  // printed. Every thread's answer for a name is the same cached outcome.
  std::vector<std::vector<int32_t>> results(threads, std::vector<int32_t>(names.size()));
  std::vector<std::vector<sockaddr_in>> addresses(threads, std::vector<sockaddr_in>(names.size()));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<size_t> order(names.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (size_t i : order) {
        results[t][i] = resolver.Lookup(names[i].c_str(), &addresses[t][i], true);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  int failed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    char text[INET_ADDRSTRLEN] = "-";
    if (results[0][i] == 0) {
      inet_ntop(AF_INET, &addresses[0][i].sin_addr, text, sizeof text);
    } else {
      ++failed;
    }
    std::printf("%s\t%s\t%s\n", names[i].c_str(),
                results[0][i] == 0 ? "OK" : DNSResolverStatusName(results[0][i]), text);
  }

  const DNSResolverStatistics stats = resolver.Statistics();
  std::printf(
      "%d threads x %zu names: %zu lookups; %llu system resolutions, %llu cache hits, "
      "%llu joined a resolution under way; %d records cached\n",
      threads, names.size(), names.size() * threads, static_cast<unsigned long long>(stats.leads),
      static_cast<unsigned long long>(stats.hits), static_cast<unsigned long long>(stats.joins),
      stats.cached);
  return failed == 0 ? 0 : 1;
}
