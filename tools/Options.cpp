#include "Options.h"

#include <sys/socket.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace {

enum class Id {
  kFile,
  kThreads,
  kCacheSize,
  kNoCache,
  kAll,
  kIpv4,
  kIpv6,
  kRepeat,
  kMaxAge,
  kFailureMaxAge,
  kMaxStale,
  kTryAgainMaxAge,
  kJson,
  kStats,
  kProgress,
  kNoProgress,
  kQuiet,
  kHelp,
  kVersion
};

struct OptionDef {
  Id id;
  char shortName;  // 0: none
  std::string_view longName;
  bool takesValue;
};

constexpr OptionDef kOptionDefs[] = {
    {Id::kFile, 'f', "file", true},
    {Id::kThreads, 'j', "threads", true},
    {Id::kCacheSize, 'c', "cache-size", true},
    {Id::kNoCache, 0, "no-cache", false},
    {Id::kAll, 0, "all", false},
    {Id::kIpv4, '4', "", false},
    {Id::kIpv6, '6', "", false},
    {Id::kRepeat, 'r', "repeat", true},
    {Id::kMaxAge, 0, "max-age", true},
    {Id::kFailureMaxAge, 0, "failure-max-age", true},
    {Id::kMaxStale, 0, "max-stale", true},
    {Id::kTryAgainMaxAge, 0, "try-again-max-age", true},
    {Id::kJson, 0, "json", false},
    {Id::kStats, 0, "stats", false},
    {Id::kProgress, 0, "progress", false},
    {Id::kNoProgress, 0, "no-progress", false},
    {Id::kQuiet, 'q', "quiet", false},
    {Id::kHelp, 'h', "help", false},
    {Id::kVersion, 0, "version", false},
};

const OptionDef* FindShort(char c) {
  for (const OptionDef& s : kOptionDefs) {
    if (s.shortName == c) return &s;
  }
  return nullptr;
}

const OptionDef* FindLong(std::string_view name) {
  if (name.empty()) return nullptr;  // options with a short name only
  for (const OptionDef& s : kOptionDefs) {
    if (s.longName == name) return &s;
  }
  return nullptr;
}

// Decimal digits only, no sign, no blanks, within [low, high].
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t low, uint64_t high) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string Display(const OptionDef& s) {
  return s.longName.empty() ? std::string("-") + s.shortName : "--" + std::string(s.longName);
}

// Applies one option; returns an error line or "".
std::string Apply(const OptionDef& def, const std::string& value, Options& o) {
  auto bad = [&](uint64_t low, uint64_t high) {
    return "bad number for " + Display(def) + ": '" + value + "' (expected " + std::to_string(low) +
           ".." + std::to_string(high) + ")";
  };
  switch (def.id) {
    case Id::kFile:
      o.files.push_back(value);
      break;
    case Id::kThreads: {
      auto n = ParseNumber(value, 1, kMaxThreads);
      if (!n) return bad(1, kMaxThreads);
      o.threads = static_cast<int>(*n);
      break;
    }
    case Id::kCacheSize: {
      constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
      auto n = ParseNumber(value, 1, kMax);
      if (!n) return bad(1, kMax);
      o.cacheSize = static_cast<int32_t>(*n);
      break;
    }
    case Id::kRepeat: {
      auto n = ParseNumber(value, 1, kMaxRepeat);
      if (!n) return bad(1, kMaxRepeat);
      o.repeat = *n;
      break;
    }
    case Id::kMaxAge:
    case Id::kFailureMaxAge:
    case Id::kMaxStale:
    case Id::kTryAgainMaxAge: {
      constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
      auto n = ParseNumber(value, 0, kMax);
      if (!n) return bad(0, kMax);
      const auto seconds = static_cast<int32_t>(*n);
      if (def.id == Id::kMaxAge) o.maxAge = seconds;
      if (def.id == Id::kFailureMaxAge) o.failureMaxAge = seconds;
      if (def.id == Id::kMaxStale) o.maxStale = seconds;
      if (def.id == Id::kTryAgainMaxAge) o.tryAgainMaxAge = seconds;
      break;
    }
    case Id::kNoCache:
      o.noCache = true;
      break;
    case Id::kAll:
      o.all = true;
      break;
    case Id::kIpv4:
      o.ipv4 = true;
      break;
    case Id::kIpv6:
      o.ipv6 = true;
      break;
    case Id::kJson:
      o.json = true;
      break;
    case Id::kStats:
      o.stats = true;
      break;
    case Id::kProgress:
      o.progress = ProgressMode::kOn;
      break;
    case Id::kNoProgress:
      o.progress = ProgressMode::kOff;
      break;
    case Id::kQuiet:
      o.quiet = true;
      break;
    case Id::kHelp:
      o.help = true;
      break;
    case Id::kVersion:
      o.version = true;
      break;
  }
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      o.names.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body(arg);
      body.remove_prefix(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const OptionDef* def = FindLong(name);
      if (def == nullptr) {
        r.error = "unknown option '--" + std::string(name) + "'";
        return r;
      }
      std::string value;
      if (eq != std::string_view::npos) {
        if (!def->takesValue) {
          r.error = "option '--" + std::string(name) + "' takes no value";
          return r;
        }
        value = std::string(body.substr(eq + 1));
      } else if (def->takesValue) {
        if (i + 1 >= args.size()) {
          r.error = "option '--" + std::string(name) + "' needs a value";
          return r;
        }
        value = args[++i];
      }
      r.error = Apply(*def, value, o);
      if (!r.error.empty()) return r;
      continue;
    }
    // A bundle of short options; the first one that takes a value ends it.
    for (size_t k = 1; k < arg.size(); ++k) {
      const OptionDef* def = FindShort(arg[k]);
      if (def == nullptr) {
        r.error = std::string("unknown option '-") + arg[k] + "'";
        return r;
      }
      std::string value;
      if (def->takesValue) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          r.error = std::string("option '-") + arg[k] + "' needs a value";
          return r;
        }
        k = arg.size();
      }
      r.error = Apply(*def, value, o);
      if (!r.error.empty()) return r;
    }
  }
  return r;
}

int AddressFamily(const Options& options) {
  if (options.ipv6) return options.ipv4 ? AF_UNSPEC : AF_INET6;
  return AF_INET;
}

std::string UsageText() {
  return "Usage: dnsresolve [options] [NAME...]\n"
         "Resolves host names to addresses through one caching resolver shared by\n"
         "many threads, and prints one line per name in input order.\n"
         "\n"
         "  -f, --file FILE      names, one per line ('-' = standard input); read from\n"
         "                       standard input when no NAME and no -f is given\n"
         "  -j, --threads N      worker threads (default: the number of cores)\n"
         "  -c, --cache-size N   cache limit (default 10000)\n"
         "      --no-cache       direct lookups (bypass the cache)\n"
         "      --all            every address of each name, not only the first\n"
         "  -4, -6               IPv4 (the default) or IPv6 addresses; both for both\n"
         "  -r, --repeat N       resolve the whole list N times (default 1)\n"
         "      --max-age S      an answer is refreshed once it is older than S\n"
         "                       seconds (default 0: answers never expire)\n"
         "      --failure-max-age S\n"
         "                       the same for a cached failure (HOST_NOT_FOUND,\n"
         "                       NO_RECOVERY, NO_DATA; default 0: never)\n"
         "      --max-stale S    while a refresh is under way or failing, serve the\n"
         "                       old answer up to S seconds past --max-age (default 0)\n"
         "      --try-again-max-age S\n"
         "                       remember a TRY_AGAIN outcome for S seconds: asks of\n"
         "                       the name meanwhile fail at once (default 0: never)\n"
         "      --json           JSON Lines instead of tab-separated values\n"
         "      --stats          statistics on standard error at the end\n"
         "      --progress, --no-progress\n"
         "                       progress line on standard error (default: on when\n"
         "                       standard error is a terminal)\n"
         "  -q, --quiet          no per-name output\n"
         "  -h, --help           this text\n"
         "      --version        the version\n"
         "\n"
         "Input: surrounding white space is trimmed; empty lines and lines starting\n"
         "with '#' are skipped; a name longer than 1024 bytes, and an empty NAME\n"
         "argument, is not looked up (INVALID_NAME).\n"
         "Output: NAME<TAB>STATUS<TAB>ADDRESS, STATUS being 'ok' or HOST_NOT_FOUND,\n"
         "TRY_AGAIN, NO_RECOVERY, NO_DATA, NO_MEMORY, NO_MORE_SEMS, INVALID_NAME, and\n"
         "ADDRESS dotted IPv4, IPv6 text or '-'; with --all, every address, separated\n"
         "by commas (JSON: \"addresses\", an array). NO_DATA: the name has no address\n"
         "of the family asked. With --repeat, only the first pass is printed.\n"
         "Exit status: 0 all names resolved, 1 some failed, 2 usage or I/O error.\n"
         "\n"
         "Standard input that is a pipe or a terminal, read alone and without\n"
         "--repeat, is resolved in batches as it arrives, so a stream that does not\n"
         "end (tail -f LOG | dnsresolve) is answered line by line; give it --max-age\n"
         "(and --max-stale) so that its answers follow changes of address.\n";
}
