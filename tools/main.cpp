// dnsresolve: resolves a list of host names through one caching DNSResolver
// shared by many threads. See UsageText() in Options.cpp.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BulkRun.h"
#include "DNSResolver.h"
#include "NameInput.h"
#include "Options.h"

#ifndef DNSRESOLVE_VERSION
#define DNSRESOLVE_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitError = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "dnsresolve: %s\n", message.c_str());
  return kExitError;
}

int AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t DistinctValidNames(const std::vector<NameEntry>& names) {
  std::unordered_set<std::string_view> seen;
  for (const NameEntry& e : names) {
    if (e.valid) seen.insert(e.name);
  }
  return seen.size();
}

// A batch of standard input is what has arrived, up to this many bytes.
constexpr size_t kStreamBatchBytes = 1 << 20;

// True when the names come from standard input alone and it may never end
// (a pipe, a terminal, a socket): such input is resolved batch by batch as
// it arrives instead of being read whole first. --repeat needs the whole
// list, so it keeps the read-everything path.
bool StreamStandardInput(const Options& options) {
  if (!options.names.empty() || options.repeat != 1) return false;
  if (!(options.files.empty() || (options.files.size() == 1 && options.files[0] == "-"))) {
    return false;
  }
  struct stat st;
  return fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode);
}

// Resolves standard input batch by batch until it ends; each batch's lines
// are written (and flushed) before the next batch is read. The figures are
// summed over the batches; the wall time is the time spent resolving.
BulkRunResult RunStream(DNSResolver& resolver, BulkRunConfig config, bool countDistinct) {
  config.progress = false;  // there is no total to show progress against
  BulkRunResult total;
  total.summary.useCache = config.useCache;
  std::unordered_set<std::string> distinct;
  NameListBuilder builder;
  for (bool ended = false; !ended;) {
    total.error = ReadStandardInputBatch(builder, kStreamBatchBytes, &ended);
    if (!total.error.empty()) return total;
    std::vector<NameEntry>& names = builder.Names();
    if (names.empty()) continue;
    BulkRunResult batch = RunBulk(names, resolver, config, stdout, stderr);
    if (!batch.error.empty()) return batch;
    RunSummary& sum = total.summary;
    sum.lookups += batch.summary.lookups;
    for (const auto& [status, count] : batch.summary.failures) sum.failures[status] += count;
    sum.wallSeconds += batch.summary.wallSeconds;
    sum.latency.Merge(batch.summary.latency);
    total.anyFailed = total.anyFailed || batch.anyFailed;
    if (countDistinct) {
      for (const NameEntry& e : names) {
        if (e.valid) distinct.insert(e.name);
      }
    }
    names.clear();
  }
  total.summary.distinctNames = distinct.size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) return Fail(parsed.error + " (see --help)");
  const Options& options = parsed.options;
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitError;
  }
  if (options.version) {
    std::printf("dnsresolve %s\n", DNSRESOLVE_VERSION);
    return std::fflush(stdout) == 0 ? kExitOk : kExitError;
  }

  const bool stream = StreamStandardInput(options);
  NameListBuilder builder;
  if (!stream) {
    for (const std::string& name : options.names) builder.AddArgument(name);
    std::vector<std::string> files = options.files;
    if (files.empty() && options.names.empty()) files.push_back("-");
    for (const std::string& file : files) {
      std::string error = ReadNameFile(file, builder);
      if (!error.empty()) return Fail(error);
    }
  }
  const std::vector<NameEntry>& names = builder.Names();

  DNSResolver resolver(options.cacheSize);
  resolver.Expiry(DNSResolverExpiry{options.maxAge, options.failureMaxAge, options.maxStale,
                                    options.tryAgainMaxAge});
  if (!options.noCache && !resolver.Init()) return Fail("cannot initialise the resolver");

  BulkRunConfig config;
  config.threads = options.threads > 0 ? options.threads : AvailableCores();
  config.repeat = options.repeat;
  config.useCache = !options.noCache;
  config.all = options.all;
  config.family = AddressFamily(options);
  config.print = !options.quiet;
  config.json = options.json;
  config.progress = options.progress == ProgressMode::kOn ||
                    (options.progress == ProgressMode::kAuto && isatty(STDERR_FILENO));

  // Output is written in blocks the run flushes itself.
  static char outBuffer[64 * 1024];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

  BulkRunResult result = stream ? RunStream(resolver, config, options.stats)
                                : RunBulk(names, resolver, config, stdout, stderr);
  if (!result.error.empty()) return Fail(result.error);
  if (options.stats) {
    if (!stream) result.summary.distinctNames = DistinctValidNames(names);
    std::fputs(FormatStats(result.summary, resolver.Statistics()).c_str(), stderr);
  }
  return result.anyFailed ? kExitSomeFailed : kExitOk;
}
