/*
 * Fills an Options value from the argument list by looking each option up in one table whose rows
 * say how to store it. ParseOptions walks the arguments and sends options to ParseLong or
 * ParseShortBundle, which find the row, settle the value and hand both to Apply; other arguments
 * become names. An error comes back as a non-empty string and stops the walk. The index is passed
 * by pointer, so a helper that uses the next argument as a value also moves the walk past it.
 * Checks that span several options wait until the walk is over.
 */
#include "Options.h"

#include <sys/socket.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The upper bound of options stored in an int32_t without a tighter limit of their own; it keeps
// the narrowing casts in the table from changing the value.
constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();

// One row per option. A plain flag names the member it sets; any other
// option says how it is applied: a number within [low, high] handed to
// `number`, a text handed to `text`, or `act` for a value-less option that
// is not a plain flag.
struct OptionDef {
  char shortName;  // 0: none
  std::string_view longName;
  // The builder functions below set exactly one of flag, number, text and act. Apply relies on
  // this: it tests the other three and then calls number without a null check.
  bool Options::*flag = nullptr;
  void (*number)(Options&, uint64_t) = nullptr;
  // Inclusive bounds, read only for a row that has `number`.
  uint64_t low = 0, high = 0;
  void (*text)(Options&, const std::string&) = nullptr;
  void (*act)(Options&) = nullptr;

  // The parsers ask this before Apply, because it decides whether an "=value", the rest of a
  // bundle or the next argument belongs to the option.
  bool TakesValue() const { return number != nullptr || text != nullptr; }
};

// Like the other builders, starts from a row whose handlers are all null and sets just its own,
// which keeps the rule of one handler per row.
constexpr OptionDef Flag(char s, std::string_view l, bool Options::*flag) {
  OptionDef d{s, l};
  d.flag = flag;
  return d;
}
constexpr OptionDef Number(char s, std::string_view l, uint64_t low, uint64_t high,
                           void (*store)(Options&, uint64_t)) {
  OptionDef d{s, l};
  d.number = store;
  d.low = low;
  d.high = high;
  return d;
}
constexpr OptionDef Text(char s, std::string_view l, void (*text)(Options&, const std::string&)) {
  OptionDef d{s, l};
  d.text = text;
  return d;
}
constexpr OptionDef Act(std::string_view l, void (*act)(Options&)) {
  OptionDef d{0, l};
  d.act = act;
  return d;
}

// The lambdas capture nothing, so they convert to the plain function pointers of OptionDef. A
// repeated number or text option overwrites its member, so "-j 4 -j 8" leaves 8, while each -f
// appends to the list. The lower bound 1 of threads and async keeps 0 free to mean "not given";
// failure-max-age accepts 0 as a real value, and its "not given" mark, -1, cannot be typed because
// ParseNumber takes no sign.
const OptionDef kOptionDefs[] = {
    Text('f', "file", [](Options& o, const std::string& v) { o.files.push_back(v); }),
    Number('j', "threads", 1, kMaxThreads,
           [](Options& o, uint64_t n) { o.threads = static_cast<int>(n); }),
    Number(0, "async", 1, kMaxAsync,
           [](Options& o, uint64_t n) { o.async = static_cast<int32_t>(n); }),
    Number(0, "resolution-limit", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.resolutionLimit = static_cast<int32_t>(n); }),
    Number('c', "cache-size", 1, kInt32Max,
           [](Options& o, uint64_t n) { o.cacheSize = static_cast<int32_t>(n); }),
    Flag(0, "no-cache", &Options::noCache),
    Flag(0, "all", &Options::all),
    Flag('4', "", &Options::ipv4),
    Flag('6', "", &Options::ipv6),
    Number('r', "repeat", 1, kMaxRepeat, [](Options& o, uint64_t n) { o.repeat = n; }),
    Number(0, "max-age", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.maxAge = static_cast<int32_t>(n); }),
    Number(0, "failure-max-age", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.failureMaxAge = static_cast<int32_t>(n); }),
    Number(0, "max-stale", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.maxStale = static_cast<int32_t>(n); }),
    Number(0, "try-again-max-age", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.tryAgainMaxAge = static_cast<int32_t>(n); }),
    Number(0, "refresh-ahead", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.refreshAhead = static_cast<int32_t>(n); }),
    Number(0, "min-age", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.minAge = static_cast<int32_t>(n); }),
    Text(0, "source", [](Options& o, const std::string& v) { o.source = v; }),
    Number(0, "wait-limit", 0, kInt32Max,
           [](Options& o, uint64_t n) { o.waitLimit = static_cast<int32_t>(n); }),
    Flag(0, "json", &Options::json),
    Flag(0, "stats", &Options::stats),
    Act("progress", [](Options& o) { o.progress = ProgressMode::kOn; }),
    Act("no-progress", [](Options& o) { o.progress = ProgressMode::kOff; }),
    Flag('q', "quiet", &Options::quiet),
    Flag('h', "help", &Options::help),
    Flag(0, "version", &Options::version),
};

const OptionDef* FindShort(char c) {
  for (const OptionDef& d : kOptionDefs) {
    if (d.shortName == c) return &d;
  }
  return nullptr;
}

// The argument "--=x" gives an empty name. Without the first test it would match the row of -4,
// whose long name is empty. Names must match in full; abbreviations are not accepted.
const OptionDef* FindLong(std::string_view name) {
  if (name.empty()) return nullptr;  // options with a short name only
  for (const OptionDef& d : kOptionDefs) {
    if (d.longName == name) return &d;
  }
  return nullptr;
}

// Decimal digits only, no sign, no blanks, within [low, high].
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t low, uint64_t high) {
  // Nineteen digits give at most 10^19 - 1, which is below 2^64, so the loop cannot overflow.
  // Leading zeros count towards the 19.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "128" builds up as 1, then 12, then 128.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The long name is preferred even when the short one was typed: "-j 0" is reported as "bad number
// for --threads: '0' (expected 1..4096)".
std::string Display(const OptionDef& d) {
  return d.longName.empty() ? std::string("-") + d.shortName : "--" + std::string(d.longName);
}

// Applies one option and its value (empty for one that takes none);
// returns an error line or "".
std::string Apply(const OptionDef& def, const std::string& value, Options& o) {
  if (def.flag != nullptr) {
    // The member access in def.flag binds tighter than .*, so this sets the member of `o` that the
    // row points to. A flag can only be switched on; repeating it changes nothing.
    o.*def.flag = true;
  } else if (def.act != nullptr) {
    def.act(o);
  } else if (def.text != nullptr) {
    def.text(o, value);
  } else {
    // Only number rows get this far. A missing result covers both malformed text and a number out
    // of range, so one message serves both, and `o` is left unchanged.
    const std::optional<uint64_t> n = ParseNumber(value, def.low, def.high);
    if (!n) {
      return "bad number for " + Display(def) + ": '" + value + "' (expected " +
             std::to_string(def.low) + ".." + std::to_string(def.high) + ")";
    }
    def.number(o, *n);
  }
  return "";
}

// A long option at args[*i] ("--name" or "--name=value"); may take the next
// argument as its value.
std::string ParseLong(const std::vector<std::string>& args, size_t* i, Options& o) {
  // A view into args[*i], which nothing here modifies, so it stays valid after *i has moved on.
  std::string_view body(args[*i]);
  body.remove_prefix(2);
  // Only the first '=' splits: "--threads=8" gives the name "threads" and the value "8", and
  // "--file=a=b" gives the value "a=b". Without '=', find returns npos and substr takes the whole
  // body as the name.
  const size_t eq = body.find('=');
  const std::string name(body.substr(0, eq));
  const OptionDef* def = FindLong(name);
  if (def == nullptr) return "unknown option '--" + name + "'";
  std::string value;
  if (eq != std::string_view::npos) {
    // An attached value must not be dropped silently: "--json=1" is an error, and so is "--json="
    // with nothing after the sign.
    if (!def->TakesValue()) return "option '--" + name + "' takes no value";
    value = std::string(body.substr(eq + 1));
  } else if (def->TakesValue()) {
    if (*i + 1 >= args.size()) return "option '--" + name + "' needs a value";
    // Taken as it stands even when it starts with '-', which lets "--file -" name standard input.
    // Advancing *i keeps the value from being parsed again as an option or a NAME.
    value = args[++*i];
  }
  return Apply(*def, value, o);
}

// A bundle of short options at args[*i]; the first one that takes a value
// ends it, with the rest of the bundle or the next argument as its value.
std::string ParseShortBundle(const std::vector<std::string>& args, size_t* i, Options& o) {
  const std::string& arg = args[*i];
  // Starts at 1 to skip the dash. For "-qj8", k = 1 sets quiet; at k = 2, j takes a value and the
  // rest, "8", becomes it. For "-qj" followed by "8", nothing is left in the bundle, so the next
  // argument is used.
  for (size_t k = 1; k < arg.size(); ++k) {
    const OptionDef* def = FindShort(arg[k]);
    if (def == nullptr) return std::string("unknown option '-") + arg[k] + "'";
    std::string value;
    if (def->TakesValue()) {
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (*i + 1 < args.size()) {
        value = args[++*i];
      } else {
        return std::string("option '-") + arg[k] + "' needs a value";
      }
      // Ends the loop after this option has been applied; otherwise the characters of the value
      // would be looked up as options too.
      k = arg.size();
    }
    // Options earlier in the bundle have already been stored when a later one fails, so a result
    // with an error holds partly filled options.
    std::string error = Apply(*def, value, o);
    if (!error.empty()) return error;
  }
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  bool optionsEnded = false;
  // Stops at the first error, so that is the one reported. ParseLong and ParseShortBundle may
  // advance i themselves, and the increment then steps past the last argument they used.
  for (size_t i = 0; i < args.size() && r.error.empty(); ++i) {
    const std::string& arg = args[i];
    // The size test makes a lone "-" and an empty argument names, and it also guards the reads of
    // arg[0] and arg[1]. The "--" test has to come before the one for long options, or ParseLong
    // would reject it as an unknown option with an empty name.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      r.options.names.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg[1] == '-') {
      r.error = ParseLong(args, &i, r.options);
    } else {
      r.error = ParseShortBundle(args, &i, r.options);
    }
  }
  // Checked after the walk because the two options may come in either order. Both default to 0 and
  // accept nothing below 1, so a value above 0 means the option was given. The test of r.error
  // keeps an earlier message from being overwritten.
  if (r.error.empty() && r.options.async > 0 && r.options.threads > 0) {
    r.error = "-j and --async exclude each other";
  }
  // Looks at the final value only, so a later --source replaces an earlier one before it is
  // judged.
  if (r.error.empty() && r.options.source != "system" && r.options.source != "dns") {
    r.error = "bad value for --source: '" + r.options.source + "' (expected dns or system)";
  }
  return r;
}

int AddressFamily(const Options& options) {
  // ipv4 matters only together with ipv6; -4 alone gives AF_INET, the same as no flag at all.
  if (options.ipv6) return options.ipv4 ? AF_UNSPEC : AF_INET6;
  return AF_INET;
}

int Threads(const Options& options) {
  return options.threads > 0 ? options.threads : kDefaultThreads;
}

int32_t FailureMaxAge(const Options& options) {
  // The test is >= 0 because 0 is a choice of its own. With --max-age 60 the result is 60, but
  // adding --failure-max-age 0 makes it 0.
  return options.failureMaxAge >= 0 ? options.failureMaxAge : options.maxAge;
}

// Adjacent literals join into one string. The text is not built from kOptionDefs or the constants,
// so a new option, or a change to kDefaultThreads, the default cache size, kMaxNameLength or
// kCutMark, has to be repeated here by hand. Doubled backslashes, as in \\t, print the escape
// itself rather than a tab.
std::string UsageText() {
  return "Usage: dnsresolve [options] [NAME...]\n"
         "Resolves host names to addresses through one caching resolver shared by\n"
         "many threads, and prints one line per name in input order.\n"
         "\n"
         "  -f, --file FILE      names, one per line ('-' = standard input); read from\n"
         "                       standard input when no NAME and no -f is given\n"
         "  -j, --threads N      lookups in flight, one thread each (default 128: a\n"
         "                       lookup mostly waits for the DNS server, not for a core;\n"
         "                       128 keep a server 50 ms away busy, about 2 400 names/s,\n"
         "                       and stay below what a local forwarder such as dnsmasq\n"
         "                       takes at once)\n"
         "      --async N        N lookups pending at once from one thread through the\n"
         "                       resolver's asynchronous call, instead of -j threads;\n"
         "                       the same lines in the same order. A pending lookup\n"
         "                       costs a few bytes, not a thread: the resolutions run\n"
         "                       on the resolver's own workers, at most 128 of them\n"
         "                       (as -j's default, for the same reason) or\n"
         "                       --resolution-limit's number. So N can be far above\n"
         "                       128, and --resolution-limit sets how many of the N\n"
         "                       are resolved at once: at most what the server takes\n"
         "      --resolution-limit N\n"
         "                       at most N system resolutions at once, the rest\n"
         "                       waiting their turn (default 0: no limit); with -j,\n"
         "                       of cached lookups only (not with --no-cache)\n"
         "  -c, --cache-size N   cache limit (default 10000)\n"
         "      --no-cache       direct lookups (bypass the cache)\n"
         "      --all            every address of each name, not only the first\n"
         "  -4, -6               IPv4 (the default) or IPv6 addresses; both for both\n"
         "  -r, --repeat N       resolve the whole list N times (default 1)\n"
         "      --max-age S      an answer is refreshed once it is older than S\n"
         "                       seconds (default 0: answers never expire)\n"
         "      --failure-max-age S\n"
         "                       the same for a cached failure (HOST_NOT_FOUND,\n"
         "                       NO_RECOVERY, NO_DATA); default: the --max-age value,\n"
         "                       so with --max-age alone failures expire like answers\n"
         "                       (0: a cached failure never expires)\n"
         "      --max-stale S    while a refresh is under way or failing, serve the\n"
         "                       old answer up to S seconds past --max-age (default 0)\n"
         "      --try-again-max-age S\n"
         "                       remember a TRY_AGAIN outcome for S seconds: asks of\n"
         "                       the name meanwhile fail at once (default 0: never)\n"
         "      --refresh-ahead S\n"
         "                       with --max-age only: a hit on an answer within S\n"
         "                       seconds of --max-age is answered at once and\n"
         "                       refreshes the name in the background (default 0: off)\n"
         "      --source dns|system\n"
         "                       where names are resolved: the system resolver (the\n"
         "                       default: every nsswitch source), or dns: the hosts\n"
         "                       file, then the servers of resolv.conf, keeping each\n"
         "                       answer for its TTL (bounded by --min-age, --max-age)\n"
         "      --min-age S      with --source dns: an answer's TTL below S counts as S\n"
         "                       (default 0)\n"
         "      --wait-limit MS  a lookup that waits for another thread's resolution\n"
         "                       of the same name (with --async: any lookup still\n"
         "                       pending) gives up after MS milliseconds (B_TIMED_OUT;\n"
         "                       default 0: it waits as long as it takes)\n"
         "      --json           JSON Lines instead of tab-separated values (--stats\n"
         "                       is then one JSON object too)\n"
         "      --stats          statistics on standard error at the end\n"
         "      --progress, --no-progress\n"
         "                       progress line on standard error (default: on when\n"
         "                       standard error is a terminal); a count and a rate\n"
         "                       when the number of names is not known in advance\n"
         "  -q, --quiet          no per-name output\n"
         "  -h, --help           this text\n"
         "      --version        the version\n"
         "\n"
         "Input: surrounding white space is trimmed; empty lines and lines starting\n"
         "with '#' are skipped; a name longer than 1024 bytes, one holding a NUL\n"
         "byte, and an empty NAME argument are not looked up (INVALID_NAME); an\n"
         "over-long name is shown as its first 1024 bytes followed by \"...\".\n"
         "Output: NAME<TAB>STATUS<TAB>ADDRESS, STATUS being OK or HOST_NOT_FOUND,\n"
         "TRY_AGAIN, NO_RECOVERY, NO_DATA, B_NO_MEMORY, B_NO_MORE_SEMS, B_TIMED_OUT,\n"
         "INVALID_NAME, and ADDRESS dotted IPv4, IPv6 text or '-'; with --all, every\n"
         "address, separated by commas. Control bytes and backslashes in NAME are\n"
         "escaped (\\t \\n \\r \\\\ \\xHH). JSON: {\"name\", \"status\", \"addresses\": "
         "[{\"address\",\n"
         "\"family\": \"ipv4\"|\"ipv6\"}...], \"ttl\", \"stale\"} on every line, whatever the\n"
         "flags; \"ttl\" is the seconds the cached answer stays fresh with --source dns\n"
         "(0: not kept), null otherwise.\n"
         "NO_DATA: the name has no address of the family asked. With --repeat, only\n"
         "the first pass is printed.\n"
         "Exit status: 0 all names resolved, 1 some failed, 2 usage or I/O error or\n"
         "out of memory (after writing every line already answered).\n"
         "\n"
         "Standard input that is a pipe or a terminal, read alone and without\n"
         "--repeat, is resolved in batches as it arrives, so a stream that does not\n"
         "end (tail -f LOG | dnsresolve) is answered line by line; give it --max-age\n"
         "(and --max-stale) so that its answers follow changes of address.\n";
}
