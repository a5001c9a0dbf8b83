#include "Tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <dnsresolver/DNSResolver.h>

#include "AsyncRun.h"
#include "BulkRun.h"
#include "NameInput.h"
#include "Options.h"
#include "ProgressLine.h"
#include "RunReport.h"

#ifndef DNSRESOLVE_VERSION
#define DNSRESOLVE_VERSION "unknown"
#endif

namespace {

// A batch of input is what has arrived, up to this many bytes: memory for
// the names of a run without --repeat is bounded by it, whatever the input.
constexpr size_t kBatchBytes = 1 << 20;

// An input of names: its descriptor and how messages name it.
struct Input {
  int fd;
  std::string shown;
  bool owned;  // opened here (closed by Session), not standard input
};

constexpr char kOutOfMemory[] = "out of memory";

int Fail(FILE* err, const std::string& message) {
  std::fprintf(err, "dnsresolve: %s\n", message.c_str());
  return kExitError;
}

BulkRunConfig MakeConfig(const Options& options) {
  BulkRunConfig config;
  config.threads = Threads(options);
  config.async = options.async;
  config.repeat = options.repeat;
  config.useCache = !options.noCache;
  config.all = options.all;
  config.family = AddressFamily(options);
  config.print = !options.quiet;
  config.json = options.json;
  config.markStale = config.useCache && options.maxAge > 0;
  config.reportTtl = config.useCache && options.json && options.source == "dns";
  return config;
}

// Distinct valid names over a run, for --stats. Without memory for the set
// it gives up the count (and the memory) rather than the run.
class DistinctNames {
 public:
  void Add(const NameEntry* names, size_t count) {
    if (fLost) return;
    try {
      for (size_t i = 0; i < count; ++i) {
        if (names[i].valid) fSeen.insert(names[i].name);
      }
    } catch (const std::bad_alloc&) {
      fLost = true;
      std::unordered_set<std::string>().swap(fSeen);
    }
  }
  uint64_t Count() const { return fLost ? kUnknownCount : fSeen.size(); }

 private:
  std::unordered_set<std::string> fSeen;
  bool fLost = false;
};

// One run of the tool over its input, once the options are known.
class Session {
 public:
  Session(const Options& options, const ToolIo& io)
      : fOptions(options), fIo(io), fConfig(MakeConfig(options)), fResolver(options.cacheSize) {
    fSummary.useCache = fConfig.useCache;
  }

  int Execute();

 private:
  bool InitResolver();
  bool ProgressWanted() const;
  void StartProgress(uint64_t total);
  // The names of a list read whole (for --repeat), or of every input
  // batch by batch.
  void RunList();
  void RunBatches();
  // Opens every input before any is resolved; false (with fError) when
  // one cannot be opened.
  bool OpenInputs(std::vector<Input>* inputs);
  // The names in `inputs` when every one is a regular file (read once more
  // for the count); else kUnknownTotal.
  uint64_t CountNames(const std::vector<Input>& inputs);
  // RunBulk over names[0, count), in smaller pieces when the memory for all
  // of them at once cannot be had; false once the run is to stop.
  bool RunInPieces(const NameEntry* names, size_t count);
  int Finish();

  const Options& fOptions;
  const ToolIo fIo;
  const BulkRunConfig fConfig;
  DNSResolver fResolver;
  std::unique_ptr<ProgressLine> fProgress;
  RunSummary fSummary;
  DistinctNames fDistinct;
  uint64_t fItemsDone = 0;  // names done over every pass, for the progress line
  bool fAnyFailed = false;
  std::string fError;  // why the run stopped early; "" when it did not
};

int Session::Execute() {
  if (!InitResolver()) return Fail(fIo.err, "cannot initialise the resolver");
  if (fOptions.repeat > 1) {
    RunList();
  } else {
    RunBatches();
  }
  return Finish();
}

bool Session::InitResolver() {
  fResolver.Expiry(DNSResolverExpiry{fOptions.maxAge, FailureMaxAge(fOptions), fOptions.maxStale,
                                     fOptions.tryAgainMaxAge, fOptions.refreshAhead,
                                     fOptions.minAge});
  fResolver.WaitLimit(fOptions.waitLimit);
  if (fOptions.source == "dns" && fResolver.Source(DNSResolver::kDNSServers) != 0) {
    std::fprintf(stderr, "dnsresolve: cannot resolve through the DNS servers in this build\n");
    return false;
  }
  fResolver.ResolutionLimit(fOptions.resolutionLimit);
  // Direct lookups need no cache, but asynchronous ones need the resolver's
  // workers: an uninitialised resolver answers them on this thread.
  // Direct lookups through the DNS servers need its channel too.
  return (fOptions.noCache && fOptions.async == 0 && fOptions.source != "dns") || fResolver.Init();
}

bool Session::ProgressWanted() const {
  return fOptions.progress == ProgressMode::kOn ||
         (fOptions.progress == ProgressMode::kAuto && isatty(fileno(fIo.err)));
}

void Session::StartProgress(uint64_t total) {
  if (ProgressWanted()) fProgress.reset(new (std::nothrow) ProgressLine(fIo.err, total));
}

void Session::RunList() {
  NameListBuilder builder;
  std::string error;
  try {
    for (const std::string& name : fOptions.names) builder.AddArgument(name);
    std::vector<std::string> files = fOptions.files;
    if (files.empty() && fOptions.names.empty()) files.push_back("-");
    for (const std::string& file : files) {
      error = ReadNameFile(file, builder, fIo.in);
      if (!error.empty()) break;
    }
  } catch (const std::bad_alloc&) {
    error = std::string(kOutOfMemory) + " while reading the names";
  }
  if (!error.empty()) {
    fError = error;
    fSummary.stopped = "input could not be read";
    return;
  }
  const std::vector<NameEntry>& names = builder.Names();
  StartProgress(names.size() * fOptions.repeat);
  RunInPieces(names.data(), names.size());
}

bool Session::OpenInputs(std::vector<Input>* inputs) {
  std::vector<std::string> files = fOptions.files;
  if (files.empty() && fOptions.names.empty()) files.push_back("-");
  for (const std::string& file : files) {
    if (file == "-") {
      inputs->push_back(Input{fIo.in, "standard input", false});
      continue;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fError = "cannot open '" + file + "': " + std::strerror(errno);
      fSummary.stopped = "input could not be read";
      return false;
    }
    inputs->push_back(Input{fd, "'" + file + "'", true});
  }
  return true;
}

uint64_t Session::CountNames(const std::vector<Input>& inputs) {
  uint64_t total = fOptions.names.size();
  for (const Input& input : inputs) {
    struct stat st;
    const off_t start = lseek(input.fd, 0, SEEK_CUR);
    if (fstat(input.fd, &st) != 0 || !S_ISREG(st.st_mode) || start < 0) return kUnknownTotal;
    NameListBuilder counter(/*countOnly=*/true);
    bool ended = false;
    while (!ended && ReadBatch(input.fd, input.shown, counter, kBatchBytes, &ended).empty()) {
    }
    if (!ended || lseek(input.fd, start, SEEK_SET) != start) return kUnknownTotal;
    total += counter.Counted();
  }
  return total;
}

void Session::RunBatches() {
  std::vector<Input> inputs;
  const bool opened = OpenInputs(&inputs);
  if (opened) {
    StartProgress(ProgressWanted() ? CountNames(inputs) : kUnknownTotal);
    NameListBuilder builder;
    for (const std::string& name : fOptions.names) builder.AddArgument(name);
    bool going = RunInPieces(builder.Names().data(), builder.Names().size());
    builder.Names().clear();
    for (size_t i = 0; going && i < inputs.size(); ++i) {
      for (bool ended = false; going && !ended;) {
        std::string error;
        try {
          error = ReadBatch(inputs[i].fd, inputs[i].shown, builder, kBatchBytes, &ended);
        } catch (const std::bad_alloc&) {
          // The names read before stay in the builder and are answered.
          error = std::string(kOutOfMemory) + " while reading " + inputs[i].shown;
        }
        std::vector<NameEntry>& names = builder.Names();
        going = RunInPieces(names.data(), names.size());
        names.clear();
        if (going && !error.empty()) {
          fError = error;
          fSummary.stopped = "input could not be read";
          going = false;
        }
      }
    }
  }
  for (const Input& input : inputs) {
    if (input.owned) close(input.fd);
  }
}

bool Session::RunInPieces(const NameEntry* names, size_t count) {
  if (count == 0) return true;
  BulkRunResult r =
      fConfig.async > 0
          ? RunAsync(names, count, fResolver, fConfig, fIo.out, fProgress.get(), fItemsDone)
          : RunBulk(names, count, fResolver, fConfig, fIo.out, fProgress.get(), fItemsDone);
  if (r.noMemory) {
    if (count == 1) {
      fError = kOutOfMemory;
      fSummary.stopped = kOutOfMemory;
      return false;
    }
    return RunInPieces(names, count / 2) && RunInPieces(names + count / 2, count - count / 2);
  }
  fSummary.lookups += r.summary.lookups;
  fSummary.answered += r.summary.answered;
  fSummary.failures.Merge(r.summary.failures);
  fSummary.wallSeconds += r.summary.wallSeconds;
  fSummary.latency.Merge(r.summary.latency);
  fAnyFailed = fAnyFailed || r.anyFailed;
  fItemsDone += count * fOptions.repeat;
  if (fOptions.stats) fDistinct.Add(names, count);
  if (!r.error.empty()) {
    fError = r.error;
    fSummary.stopped = "output could not be written";
    return false;
  }
  return true;
}

int Session::Finish() {
  int status = !fError.empty() ? kExitError : fAnyFailed ? kExitSomeFailed : kExitOk;
  if (fProgress) {
    fProgress->Clear();
    if (!fProgress->ok()) status = kExitError;
  }
  if (fOptions.stats) {
    fSummary.distinctNames = fDistinct.Count();
    const DNSResolverStatistics s = fResolver.Statistics();
    const std::string text =
        fOptions.json ? FormatStatsJson(fSummary, s) : FormatStats(fSummary, s);
    if (std::fputs(text.c_str(), fIo.err) < 0 || std::fflush(fIo.err) != 0) status = kExitError;
  }
  if (!fError.empty()) Fail(fIo.err, fError);
  return status;
}

int RunToolOrThrow(const std::vector<std::string>& args, const ToolIo& io) {
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.error.empty()) return Fail(io.err, parsed.error + " (see --help)");
  const Options& options = parsed.options;
  if (options.help || options.version) {
    const std::string text = options.help ? UsageText() : "dnsresolve " DNSRESOLVE_VERSION "\n";
    const bool written = std::fputs(text.c_str(), io.out) >= 0 && std::fflush(io.out) == 0;
    return written ? kExitOk
                   : Fail(io.err, std::string("cannot write output: ") + std::strerror(errno));
  }
  Session session(options, io);
  return session.Execute();
}

}  // namespace

int RunTool(const std::vector<std::string>& args, const ToolIo& io) {
  try {
    return RunToolOrThrow(args, io);
  } catch (const std::bad_alloc&) {
    // Every line answered before this point has been written (RunBulk
    // writes its lines before it returns).
    std::fputs("dnsresolve: out of memory\n", io.err);
    return kExitError;
  }
}
