// Command-line options of dnsresolve. ParseOptions is a pure function of the
// arguments: it reads no files and prints nothing, so the caller decides what
// a usage error does.
#ifndef DNSRESOLVER_TOOLS_OPTIONS_H_
#define DNSRESOLVER_TOOLS_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

enum class ProgressMode { kAuto, kOn, kOff };

// Lookups in flight when -j is not given. A lookup mostly waits for a DNS
// server, not for a core, so the default is sized for the server: 128 keep
// a server 50 ms away answering about 2 400 names a second (one thread per
// core: about 100), and stay below what a local forwarder takes at once
// (dnsmasq forwards at most 150 queries at a time by default) and what one
// UDP socket with the default receive buffer holds (about 230 queries):
// with 256, the project's dnsmasq test lost about 5 % of its queries.
constexpr int kDefaultThreads = 128;

struct Options {
  std::vector<std::string> names;  // NAME arguments, in order
  std::vector<std::string> files;  // -f arguments, in order; "-" is standard input
  int threads = 0;                 // 0: kDefaultThreads
  // --async N: N lookups pending at once through LookupAsync from one
  // thread, instead of -j threads; 0: the threaded mode.
  int32_t async = 0;
  int32_t resolutionLimit = 0;  // DNSResolver::ResolutionLimit; 0: none
  int32_t cacheSize = 10000;
  bool noCache = false;
  bool all = false;   // --all: every address of each name
  bool ipv4 = false;  // -4
  bool ipv6 = false;  // -6; with -4 as well, both families
  uint64_t repeat = 1;
  // The resolver's freshness policy, in seconds (0: the library's default).
  int32_t maxAge = 0;
  int32_t failureMaxAge = -1;  // -1: not given (see FailureMaxAge)
  int32_t maxStale = 0;
  int32_t tryAgainMaxAge = 0;
  int32_t refreshAhead = 0;       // only acts with maxAge > 0
  int32_t minAge = 0;             // only acts with --source dns
  std::string source = "system";  // "system" or "dns" (checked by the parser)
  int32_t waitLimit = 0;          // milliseconds; 0: joined lookups wait as long as it takes
  bool json = false;
  bool stats = false;
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty on success; otherwise one line naming the problem
};

// Limits for the numeric options (inclusive).
constexpr int kMaxThreads = 4096;
constexpr uint64_t kMaxRepeat = 1000000000;
constexpr uint64_t kMaxAsync = 1000000;

// Parses argv[1..]: short options may be bundled (-qj8) and take a value
// attached or as the next argument; long options take --opt=value or
// --opt value; "--" ends the options; a lone "-" is a NAME. -j and --async
// exclude each other.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The address family the options ask for: AF_INET unless -6 is given
// (AF_INET6), or both -4 and -6 (AF_UNSPEC).
int AddressFamily(const Options& options);

// The worker threads to run: -j, or kDefaultThreads.
int Threads(const Options& options);

// How long a cached failure stays fresh: --failure-max-age when given, else
// --max-age, so that a failure cached during a long run is asked again as
// answers are.
int32_t FailureMaxAge(const Options& options);

// The --help text.
std::string UsageText();

#endif  // DNSRESOLVER_TOOLS_OPTIONS_H_
