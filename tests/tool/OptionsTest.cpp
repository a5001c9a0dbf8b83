// dnsresolve's option parser: accepted spellings and every kind of usage
// error, as tables.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "Options.h"

namespace {

// Runs ParseOptions over argument lists and checks either the filled Options or the error text.
// Accepted rows carry a predicate, so each looks only at the fields its arguments should touch,
// along with helpers such as Threads, FailureMaxAge and AddressFamily that turn stored fields into
// effective values. Rejected rows carry a piece of text that the error must contain. An empty
// error string is the sign of success, so callers have to look at it before they use the options.
TEST(OptionsTest, AcceptedSpellings) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::function<bool(const Options&)> holds;
  };
  // Short flags can share one dash, and a letter that takes a value ends the bundle: "-64j2" reads
  // as -6, -4 and -j with the value 2. Either family flag alone selects that family, both together
  // give AF_UNSPEC, and neither gives AF_INET.
  const Case cases[] = {
      {"defaults",
       {},
       [](const Options& o) {
         // A stored thread count of 0 means that none was given, as "-j 0" is rejected; Threads(o)
         // then supplies kDefaultThreads. FailureMaxAge(o) follows maxAge unless --failure-max-age
         // is given, so it is 0 here, 60 after "--max-age 60" alone, and 0 again when an explicit
         // 0 accompanies that 60.
         return o.threads == 0 && o.cacheSize == 10000 && o.repeat == 1 && !o.noCache && !o.json &&
                !o.stats && !o.quiet && o.progress == ProgressMode::kAuto && o.names.empty() &&
                o.files.empty() && o.maxAge == 0 && FailureMaxAge(o) == 0 && o.maxStale == 0 &&
                o.tryAgainMaxAge == 0 && o.waitLimit == 0 && Threads(o) == kDefaultThreads;
       }},
      {"long options with separate values",
       {"--threads", "8", "--cache-size", "5", "--repeat", "3", "--file", "x"},
       [](const Options& o) {
         return o.threads == 8 && o.cacheSize == 5 && o.repeat == 3 &&
                o.files == std::vector<std::string>{"x"};
       }},
      {"long options with =",
       {"--threads=2", "--file=-", "--repeat=1000000000"},
       [](const Options& o) {
         // 1000000000 is the largest repeat count accepted; the error table tries one more. "-" is
         // stored as an ordinary file value here.
         return o.threads == 2 && o.files == std::vector<std::string>{"-"} &&
                o.repeat == kMaxRepeat;
       }},
      {"short options, attached and separate",
       {"-j4", "-c", "7", "-r2", "-f", "a", "-fb"},
       [](const Options& o) {
         // A repeated -f appends rather than replaces, so "-f a -fb" yields both files in the
         // order given.
         return o.threads == 4 && o.cacheSize == 7 && o.repeat == 2 &&
                o.files == std::vector<std::string>{"a", "b"};
       }},
      {"bundled flags ending in a value",
       {"-qj", "3"},
       [](const Options& o) { return o.quiet && o.threads == 3; }},
      {"flags",
       {"--no-cache", "--json", "--stats", "-q"},
       [](const Options& o) { return o.noCache && o.json && o.stats && o.quiet; }},
      {"last progress flag wins",
       {"--progress", "--no-progress"},
       [](const Options& o) { return o.progress == ProgressMode::kOff; }},
      {"names keep their order around options",
       {"b.test", "-j1", "a.test", "-"},
       [](const Options& o) {
         // A lone "-" counts as a name, not as an option without a letter. The value attached to
         // -j1 must not end up among the names.
         return o.names == std::vector<std::string>{"b.test", "a.test", "-"};
       }},
      {"-- ends the options",
       {"--", "-j", "--json"},
       [](const Options& o) {
         // After "--" even "-j" is a name. It therefore asks for no value, and threads stays at
         // its unset 0.
         return !o.json && o.threads == 0 && o.names == std::vector<std::string>{"-j", "--json"};
       }},
      {"largest cache limit",
       {"-c", "2147483647"},
       [](const Options& o) { return o.cacheSize == 2147483647; }},
      {"freshness policy, each field its own",
       {"--max-age", "300", "--failure-max-age=20", "--max-stale", "0", "--try-again-max-age",
        "2147483647"},
       [](const Options& o) {
         // An explicit 0 for maxStale and the largest 32-bit signed value both have to pass. Four
         // different fields are set in one call, so a value stored in the wrong field would show.
         return o.maxAge == 300 && o.failureMaxAge == 20 && o.maxStale == 0 &&
                o.tryAgainMaxAge == 2147483647;
       }},
      {"--max-age alone: failures expire with it",
       {"--max-age", "60"},
       [](const Options& o) { return o.maxAge == 60 && FailureMaxAge(o) == 60; }},
      {"--failure-max-age 0 keeps failures with --max-age",
       {"--failure-max-age", "0", "--max-age", "60"},
       [](const Options& o) { return FailureMaxAge(o) == 0; }},
      {"wait limit in milliseconds",
       {"--wait-limit", "250"},
       [](const Options& o) { return o.waitLimit == 250; }},
      {"asynchronous mode, resolution limit and refresh ahead",
       {"--async", "1000000", "--resolution-limit=0", "--refresh-ahead", "5", "--max-age=60"},
       [](const Options& o) {
         // --async leaves threads at 0, so the parser can tell that -j was not given; the error
         // table shows that the two options exclude each other in either order. 1000000 is the
         // upper limit for --async, and 0 is valid for --resolution-limit.
         return o.async == 1000000 && o.threads == 0 && o.resolutionLimit == 0 &&
                o.refreshAhead == 5 && o.maxAge == 60;
       }},
      {"largest resolution limit",
       {"--resolution-limit", "2147483647"},
       [](const Options& o) { return o.resolutionLimit == 2147483647 && o.async == 0; }},
      {"help and version",
       {"-h", "--version"},
       [](const Options& o) { return o.help && o.version; }},
      {"IPv4 by default, one address",
       {},
       [](const Options& o) { return !o.all && AddressFamily(o) == AF_INET; }},
      {"--all -4",
       {"--all", "-4"},
       [](const Options& o) { return o.all && AddressFamily(o) == AF_INET; }},
      {"-6", {"-6"}, [](const Options& o) { return !o.all && AddressFamily(o) == AF_INET6; }},
      {"-4 and -6, bundled with a value: both families",
       {"-64j2"},
       [](const Options& o) { return AddressFamily(o) == AF_UNSPEC && o.threads == 2; }},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseOptions(c.args);
    // EXPECT does not stop the test, so a row that fails to parse still has its predicate run and
    // the remaining rows are still tried.
    EXPECT_EQ(r.error, "") << c.label;
    EXPECT_TRUE(c.holds(r.options)) << c.label;
  }
}

TEST(OptionsTest, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a substring, which leaves the rest of the message free to change.
    const char* mentions;
  };
  // A bad value is reported under the long option name even when the short one was typed, while a
  // missing value is reported under the spelling used. An unknown letter in a bundle is named
  // alone, so "-qx" gives '-x'. Numbers must be plain digits: a leading blank or plus sign and a
  // trailing unit are refused. The 23-digit repeat count checks that a value too large for an
  // integer type is refused rather than wrapped into range.
  const Case cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"-x"}, "'-x'"},
      {{"-qx"}, "'-x'"},
      {{"--thread=2"}, "'--thread'"},
      {{"-j"}, "'-j' needs a value"},
      {{"--file"}, "'--file' needs a value"},
      {{"--json=yes"}, "'--json' takes no value"},
      {{"-j", "0"}, "--threads: '0'"},
      {{"-j", "4097"}, "--threads: '4097'"},
      {{"-j", "abc"}, "--threads: 'abc'"},
      {{"-j", "-1"}, "--threads: '-1'"},
      {{"-j", " 8"}, "--threads: ' 8'"},
      {{"-j", "+8"}, "--threads: '+8'"},
      {{"--threads="}, "--threads: ''"},
      {{"-c", "0"}, "--cache-size: '0'"},
      {{"-c", "2147483648"}, "--cache-size: '2147483648'"},
      {{"-r", "1000000001"}, "--repeat: '1000000001'"},
      {{"--max-age", "-1"}, "--max-age: '-1'"},
      {{"--max-stale", "2147483648"}, "--max-stale: '2147483648'"},
      {{"--failure-max-age", "5s"}, "--failure-max-age: '5s'"},
      {{"--wait-limit", "-5"}, "--wait-limit: '-5'"},
      {{"--wait-limit"}, "'--wait-limit' needs a value"},
      {{"-r", "99999999999999999999999"}, "--repeat"},
      {{"--async", "0"}, "--async: '0'"},
      {{"--async", "1000001"}, "--async: '1000001'"},
      {{"--async"}, "'--async' needs a value"},
      {{"--async=8", "-j", "8"}, "-j and --async exclude each other"},
      {{"-j8", "--async", "8"}, "-j and --async exclude each other"},
      {{"--resolution-limit", "-1"}, "--resolution-limit: '-1'"},
      {{"--resolution-limit", "2147483648"}, "--resolution-limit: '2147483648'"},
      {{"--refresh-ahead", "x"}, "--refresh-ahead: 'x'"},
      {{"--refresh-ahead"}, "'--refresh-ahead' needs a value"},
  };
  for (const Case& c : cases) {
    // Labels a failure with at most the first two arguments; the size check keeps one-argument
    // rows from reading past the end.
    const std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ParseResult r = ParseOptions(c.args);
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << shown << ": " << r.error;
    // An error has to stay on one line.
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << shown;
  }
}

}  // namespace
