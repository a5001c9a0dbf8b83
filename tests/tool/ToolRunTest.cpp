// The whole tool run in-process on the scripted system resolver: a stream
// that stays open, every address of a long answer, one JSON shape whatever
// the flags, over-long lines, and exit status 2 when standard error cannot
// take what the user asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedResolver.h"
#include "Tool.h"

namespace {

// Names "ok-<n>.test" resolve to 10.0.0.n (and 2001:db8::7); "twenty.test" to 20 addresses
// 10.20.0.1 ... 10.20.0.20 and 2001:db8::1; every other name is not found.
ScriptedAnswer Answer(const std::string& name) {
  if (name == "twenty.test") {
    std::vector<HostAddress> all;
    for (int i = 1; i <= 20; ++i) all.push_back(V4(10, 20, 0, i));
    all.push_back(V6("2001:db8::1"));
    ScriptedAnswer a = AllOf(all);
    a.address = Ipv4(10, 20, 0, 1);
    return a;
  }
  if (name.rfind("ok-", 0) == 0) {
    const int n = std::atoi(name.c_str() + 3);
    ScriptedAnswer a = AllOf({V4(10, 0, 0, n), V6("2001:db8::7")});
    a.address = Ipv4(10, 0, 0, n);
    return a;
  }
  ScriptedAnswer missing;
  missing.herr = HOST_NOT_FOUND;
  return missing;
}

// A FILE that collects what the tool writes.
class Capture {
 public:
  Capture() : fFile(open_memstream(&fBuffer, &fSize)) {}
  ~Capture() {
    std::fclose(fFile);
    std::free(fBuffer);
  }
  FILE* file() { return fFile; }
  std::string Text() {
    std::fflush(fFile);
    return std::string(fBuffer, fSize);
  }

 private:
  char* fBuffer = nullptr;
  size_t fSize = 0;
  FILE* fFile;
};

struct Ran {
  int status;
  std::string out, err;
};

class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedResolver::Reset();
    ScriptedResolver::SetAnswerFunction(Answer);
  }
  void TearDown() override { ScriptedResolver::Reset(); }

  // Runs the tool on `args` with standard input from a file holding `input`.
  static Ran RunOn(const std::vector<std::string>& args, const std::string& input = "",
                   FILE* err = nullptr) {
    FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    Capture out, errors;
    Ran r;
    r.status = RunTool(args, ToolIo{fileno(in), out.file(), err != nullptr ? err : errors.file()});
    r.out = out.Text();
    r.err = errors.Text();
    std::fclose(in);
    return r;
  }
};

// Reads one line from `fd`, failing after 10 s instead of hanging.
std::string ReadLine(int fd) {
  std::string line;
  for (char c = 0; c != '\n';) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1) return line + "<no line within 10 s>";
    line += c;
  }
  return line;
}

void RunOpenStream(const std::vector<std::string>& mode);

// The exit status covers every batch of a stream, not only the last: a name
// that failed in the first batch still gives 1 when every later one resolves.
// So does it with lookups pending through LookupAsync.
TEST_F(ToolRunTest, EarlyFailureInOpenStreamStillExitsOne) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"-j", "2"}, std::vector<std::string>{"--async", "2"}}) {
    SCOPED_TRACE(mode[0]);
    RunOpenStream(mode);
  }
}

void RunOpenStream(const std::vector<std::string>& mode) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  FILE* outFile = fdopen(out[1], "w");
  auto tool = std::async(std::launch::async, [&] {
    return RunTool(mode, ToolIo{in[0], outFile, stderr});
  });
  const std::pair<const char*, const char*> steps[] = {
      {"missing.test\n", "missing.test\tHOST_NOT_FOUND\t-\n"},
      {"ok-1.test\n", "ok-1.test\tOK\t10.0.0.1\n"},
      {"ok-2.test\n", "ok-2.test\tOK\t10.0.0.2\n"},
  };
  for (const auto& [name, line] : steps) {
    // Each line is answered while the input stays open: one batch each.
    ASSERT_EQ(write(in[1], name, strlen(name)), static_cast<ssize_t>(strlen(name)));
    EXPECT_EQ(ReadLine(out[0]), line);
  }
  close(in[1]);
  ASSERT_EQ(tool.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the tool did not end with its input";
  EXPECT_EQ(tool.get(), kExitSomeFailed);
  std::fclose(outFile);
  close(in[0]);
  close(out[0]);
}

// Figures of --stats that depend on the list and the outcomes only, not
// on which lookups happened to overlap: "label value" lines, from either
// form.
std::string StableStats(const std::string& err) {
  const std::pair<const char*, const char*> figures[] = {
      {"lookups:", "\"lookups\":"},
      {"distinct names:", "\"distinct_names\":"},
      {"names answered:", "\"names_answered\":"},
      {"system resolutions:", "\"system_resolutions\":"},
      {"failures:", "\"failures\":"},
      {"failure records added:", "\"failure_records_added\":"},
      {"records in cache now:", "\"records_in_cache_now\":"},
      {"stopped early:", "\"stopped_early\":"},
  };
  std::string stable;
  for (const auto& [label, key] : figures) {
    const bool json = !err.empty() && err[0] == '{';
    const std::string find = json ? key : std::string("\n") + label;
    size_t at = err.find(find);
    if (at == std::string::npos && !json && err.rfind(label, 0) == 0) at = 0;
    if (at == std::string::npos) {
      stable += std::string(label) + " <missing>\n";
      continue;
    }
    at = err.find_first_not_of(" \n", err.find(':', at) + 1);
    stable += std::string(label) + " " + err.substr(at, err.find_first_of(",}\n", at) - at) + "\n";
  }
  return stable;
}

// --async N writes what the threaded mode writes, byte for byte, whatever
// the flags and whatever N (one pending lookup, a few, more than the names).
// Completions come back out of input order: hits and invalid names at
// once, and the earlier an ok- name is in the list, the longer its
// resolution takes.
TEST_F(ToolRunTest, AsyncWritesWhatThreadsWrite) {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    ScriptedAnswer a = Answer(name);
    if (name.rfind("ok-", 0) == 0) a.delayMs = 10 - std::atoi(name.c_str() + 3);
    return a;
  });
  const std::string input = "ok-1.test\nmissing.test\nok-2.test\ntwenty.test\n\xff\nok-1.test\n" +
                            std::string(1100, 'l') +
                            "\n# a comment\nok-3.test\nok-4.test\nok-5.test\nmissing-2.test\n"
                            "ok-6.test\nok-7.test\nok-8.test\nok-2.test\n";
  const std::vector<std::vector<std::string>> flagSets = {
      {},
      {"--json"},
      {"--all"},
      {"-6"},
      {"-4", "-6", "--all", "--json"},
      {"--no-cache"},
      {"--no-cache", "--all", "-6"},
      {"--stats"},
      {"--stats", "--json", "--all"},
      {"--progress"},
      {"-r", "3", "--stats"},
      {"--max-age", "60", "--json"},
      {"-q", "--stats"},
  };
  for (const std::vector<std::string>& flags : flagSets) {
    std::string shown;
    for (const std::string& f : flags) shown += f + " ";
    const Ran threaded = RunOn(flags, input);
    ASSERT_EQ(threaded.status, kExitSomeFailed) << shown << threaded.err;
    for (const char* n : {"1", "3", "64"}) {
      std::vector<std::string> args = flags;
      args.insert(args.end(), {"--async", n});
      const Ran async = RunOn(args, input);
      EXPECT_EQ(async.status, threaded.status) << shown << "--async " << n;
      EXPECT_EQ(async.out, threaded.out) << shown << "--async " << n;
      if (threaded.err.find("lookups") != std::string::npos) {
        EXPECT_EQ(StableStats(async.err), StableStats(threaded.err)) << shown << "--async " << n;
      }
    }
  }
}

// Every lookup of --async goes through LookupAsync, and the report counts it.
TEST_F(ToolRunTest, AsyncLookupsAreCounted) {
  const Ran threaded = RunOn({"--stats", "ok-1.test", "ok-2.test", "ok-1.test", ""});
  EXPECT_NE(threaded.err.find("async lookups:          0\n"), std::string::npos) << threaded.err;
  const Ran async = RunOn({"--stats", "--async", "2", "ok-1.test", "ok-2.test", "ok-1.test", ""});
  EXPECT_NE(async.err.find("lookups:                3\n"), std::string::npos) << async.err;
  EXPECT_NE(async.err.find("async lookups:          3\n"), std::string::npos) << async.err;
}

TEST_F(ToolRunTest, AllPrintsEveryAddressInOrder) {
  std::string want;
  for (int i = 1; i <= 20; ++i) want += (i > 1 ? "," : "") + ("10.20.0." + std::to_string(i));
  for (const char* cache : {"--max-age=0", "--no-cache"}) {
    const Ran r = RunOn({"--all", cache, "twenty.test"});
    EXPECT_EQ(r.status, kExitOk) << cache;
    EXPECT_EQ(r.out, "twenty.test\tOK\t" + want + "\n") << cache;
  }
  const Ran both = RunOn({"--all", "-4", "-6", "twenty.test"});
  EXPECT_EQ(both.out, "twenty.test\tOK\t" + want + ",2001:db8::1\n");
}

// The keys of a JSON line, in order, with every address's keys: the shape.
std::string Shape(const std::string& line) {
  std::string keys;
  for (size_t at = 0; (at = line.find('"', at)) != std::string::npos; ++at) {
    const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + 1);
    if (end != std::string::npos && end > at + 1 && line.compare(end, 2, "\":") == 0) {
      keys += line.substr(at + 1, end - at - 1) + " ";
      at = end + 1;
    }
  }
  return keys;
}

TEST_F(ToolRunTest, JsonShapeIsTheSameWhateverTheFlags) {
  const std::string input = "ok-3.test\nmissing.test\n\xff\n";
  const std::string one = "name status addresses address family ttl stale ";
  const std::string none = "name status addresses ttl stale ";
  const std::vector<std::vector<std::string>> flags = {
      {"--json"},
      {"--json", "-4"},
      {"--json", "-6"},
      {"--json", "-4", "-6"},
      {"--json", "--all"},
      {"--json", "--no-cache", "-6"},
      {"--json", "--max-age", "60"},
  };
  for (const std::vector<std::string>& f : flags) {
    std::string shown;
    for (const std::string& s : f) shown += s + " ";
    const Ran r = RunOn(f, input);
    EXPECT_EQ(r.status, kExitSomeFailed) << shown;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(r.out.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 3u) << shown << r.out;
    EXPECT_EQ(Shape(lines[0]), one) << shown << lines[0];
    EXPECT_EQ(Shape(lines[1]), none) << shown << lines[1];
    EXPECT_EQ(Shape(lines[2]), none) << shown << lines[2];
  }
}

// An answer served past --max-age says so: "stale" on its line only.
TEST_F(ToolRunTest, StaleAnswerIsMarked) {
  static std::atomic<int> refreshes{0};
  refreshes = 0;
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    if (name == "tick.test") ScriptedResolver::AdvanceTime(20);  // past --max-age
    if (name == "s.test" && refreshes++ > 0) {
      ScriptedAnswer outage;  // the refresh fails: the old answer is served
      outage.herr = TRY_AGAIN;
      return outage;
    }
    return Answer(name == "s.test" ? "ok-9.test" : name);
  });
  const std::string fresh =
      R"({"name":"s.test","status":"OK","addresses":[{"address":"10.0.0.9","family":"ipv4"}],"ttl":null,"stale":false})"
      "\n";
  const std::string stale =
      R"({"name":"s.test","status":"OK","addresses":[{"address":"10.0.0.9","family":"ipv4"}],"ttl":null,"stale":true})"
      "\n";
  const std::string tick =
      R"({"name":"tick.test","status":"HOST_NOT_FOUND","addresses":[],"ttl":null,"stale":false})"
      "\n";
  // One lookup at a time, so that tick.test's resolution comes between. The
  // second s.test is the failed refresh's old answer, the third a hit on it
  // while the failure holds.
  for (const char* mode : {"-j", "--async"}) {
    refreshes = 0;
    ScriptedResolver::SetTime(0);
    const Ran r = RunOn({"--json", mode, "1", "--max-age", "10", "--max-stale", "100"},
                        "s.test\ntick.test\ns.test\ns.test\n");
    // The failed refresh's old answer reaches --async's `done` on the
    // resolver's completion thread, which counts it among its own stale
    // answers, so both modes mark it.
    EXPECT_EQ(r.out, fresh + tick + stale + stale) << mode;
  }
}

// --refresh-ahead reaches the resolver: a hit within S seconds of --max-age
// is answered from the record and refreshes the name in the background.
TEST_F(ToolRunTest, RefreshAheadRefreshesAPopularName) {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    if (name == "tick.test") ScriptedResolver::AdvanceTime(8);  // within 5 s of --max-age 10
    return Answer(name);
  });
  for (const char* mode : {"-j", "--async"}) {
    ScriptedResolver::SetTime(0);
    const Ran r = RunOn({"--stats", mode, "1", "--max-age", "10", "--refresh-ahead", "5"},
                        "ok-1.test\ntick.test\nok-1.test\n");
    EXPECT_EQ(r.out,
              "ok-1.test\tOK\t10.0.0.1\ntick.test\tHOST_NOT_FOUND\t-\nok-1.test\tOK\t10.0.0.1\n")
        << mode;
    EXPECT_NE(r.err.find("refreshes ahead:        1\n"), std::string::npos) << mode << r.err;
  }
}

// --resolution-limit reaches the resolver: with a limit of 1, however many
// lookups are pending, one resolution at a time reaches the system
// resolver. Every name is held until the test lets it go.
TEST_F(ToolRunTest, ResolutionLimitLetsOneResolutionAtATime) {
  std::vector<std::string> names;
  std::string input;
  for (int i = 1; i <= 6; ++i) {
    names.push_back("ok-" + std::to_string(i) + ".test");
    ScriptedResolver::Hold(names.back());
    input += names.back() + "\n";
  }
  auto tool = std::async(std::launch::async, [&] {
    return RunOn({"--async", "6", "--resolution-limit", "1", "-6"}, input);
  });
  // Lets every name go however the test ends, so that the tool ends too.
  struct ReleaseAll {
    const std::vector<std::string>& names;
    ~ReleaseAll() {
      for (const std::string& name : names) ScriptedResolver::Release(name);
    }
  } releaseAll{names};
  std::vector<bool> released(names.size(), false);
  for (size_t done = 0; done < names.size(); ++done) {
    // The next held resolution to reach the resolver, within 20 s.
    std::vector<size_t> blocked;
    for (int wait = 0; blocked.empty() && wait < 20000; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (size_t i = 0; i < names.size(); ++i) {
        if (!released[i] && ScriptedResolver::Blocked(names[i]) > 0) blocked.push_back(i);
      }
    }
    ASSERT_FALSE(blocked.empty()) << "no resolution after " << done << " released";
    EXPECT_EQ(blocked.size(), 1u) << names[blocked[0]] << " and " << names[blocked.back()];
    released[blocked[0]] = true;
    ScriptedResolver::Release(names[blocked[0]]);
  }
  ASSERT_EQ(tool.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Ran r = tool.get();
  EXPECT_EQ(r.status, kExitOk) << r.err;
}

TEST_F(ToolRunTest, OverLongLineIsAnsweredOnceCut) {
  const std::string longest(1024, 'a');
  const Ran r = RunOn({}, "ok-1.test\n" + longest + std::string(5000, 'b') + "\nok-2.test\n");
  EXPECT_EQ(r.status, kExitSomeFailed);
  EXPECT_EQ(r.out, "ok-1.test\tOK\t10.0.0.1\n" + longest +
                       "...\tINVALID_NAME\t-\nok-2.test\tOK\t10.0.0.2\n");
}

TEST_F(ToolRunTest, StatsFollowTheOutputFormat) {
  const Ran text = RunOn({"--stats", "ok-1.test", "missing.test"});
  EXPECT_NE(text.err.find("names answered:         2\n"), std::string::npos) << text.err;
  const Ran json = RunOn({"--stats", "--json", "ok-1.test", "missing.test"});
  EXPECT_EQ(json.err.front(), '{') << json.err;
  EXPECT_EQ(json.err.find('\n'), json.err.size() - 1) << json.err;
  EXPECT_NE(json.err.find("\"names_answered\":2,"), std::string::npos) << json.err;
  EXPECT_NE(json.err.find("\"failures_by_status\":{\"HOST_NOT_FOUND\":1}"), std::string::npos)
      << json.err;
}

// What the user asked for on standard error is part of the result: when it
// cannot be written the exit status says so, although every line was.
TEST_F(ToolRunTest, LostStatisticsOrProgressExitTwo) {
  const std::vector<std::string> asked[] = {{"--stats"}, {"--progress"}, {"--stats", "--json"}};
  for (const std::vector<std::string>& flags : asked) {
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::vector<std::string> args = flags;
    args.push_back("ok-1.test");
    const Ran r = RunOn(args, "", full);
    std::fclose(full);
    EXPECT_EQ(r.status, kExitError) << flags[0];
    EXPECT_NE(r.out.find("10.0.0.1"), std::string::npos) << flags[0];  // the line was written
  }
  FILE* closed = std::fopen("/dev/null", "r");  // a stream that takes no writes
  const Ran r = RunOn({"--stats", "ok-1.test"}, "", closed);
  std::fclose(closed);
  EXPECT_EQ(r.status, kExitError);
  EXPECT_EQ(RunOn({"--stats", "ok-1.test"}).status, kExitOk);
}

}  // namespace
