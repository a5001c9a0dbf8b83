// The tool never aborts when memory runs out. The whole tool runs in-process
// while the process's nth allocation fails (once, or from then on), for
// n = 1, 2, 3 ... until a run no longer reaches it; allocations of every
// thread are counted, the tool's workers and the library's included. After
// every run: the exit status is 1 or 2 (some names never resolve), 2 comes
// with a "dnsresolve:" line, and the output is the unfailed run's lines in
// order, each whole or that name's B_NO_MEMORY line, all of them unless the
// status is 2, and then as many as --stats says were answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FailingAllocator.h"
#include "QuietSeam.h"
#include "Tool.h"

namespace {

using failing_allocator::Mode;

constexpr int64_t kMaxN = 50000;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// A FILE whose buffer is not allocated, so the armed allocator cannot make
// its writes fail.
class Output {
 public:
  Output() : fFile(std::tmpfile()) { std::setvbuf(fFile, fBuffer, _IOFBF, sizeof fBuffer); }
  ~Output() { std::fclose(fFile); }
  FILE* file() { return fFile; }
  std::string Text() {
    std::fflush(fFile);
    std::string text;
    char chunk[4096];
    for (ssize_t n, at = 0; (n = pread(fileno(fFile), chunk, sizeof chunk, at)) > 0; at += n) {
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  FILE* fFile;
  char fBuffer[1 << 16];
};

struct Ran {
  int status;
  bool fired;
  std::string out, err;
};

// The input on a pipe (read as a stream) or in a file.
int Input(const std::string& text, bool stream) {
  if (stream) {
    int p[2];
    if (pipe(p) != 0 || write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return -1;
    close(p[1]);
    return p[0];
  }
  FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  const int fd = dup(fileno(f));
  std::fclose(f);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

Ran RunArmed(const std::vector<std::string>& args, const std::string& input, bool stream, int64_t n,
             Mode mode) {
  const int in = Input(input, stream);
  Output out, err;
  Ran r;
  if (n > 0) failing_allocator::ArmProcess(n, mode);
  r.status = RunTool(args, ToolIo{in, out.file(), err.file()});
  r.fired = n > 0 && failing_allocator::DisarmProcess();
  close(in);
  r.out = out.Text();
  r.err = err.Text();
  return r;
}

// Empty when `got` is a right outcome of a run whose unfailed output is `want`.
std::string Check(const Ran& got, const std::vector<std::string>& want, bool json) {
  if (got.status != 1 && got.status != 2) return "exit status " + std::to_string(got.status);
  if (got.status == 2 && got.err.find("dnsresolve: ") == std::string::npos)
    return "exit 2 without a dnsresolve: line";
  const std::vector<std::string> lines = Split(got.out);
  if (lines.size() > want.size()) return "more lines than names";
  if (got.status != 2 && lines.size() != want.size()) return "a line is missing";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& w = want[i];
    std::string noMemory;
    if (json) {
      const size_t status = w.find(",\"status\":");
      noMemory = w.substr(0, status) + R"(,"status":"B_NO_MEMORY","addresses":[],"ttl":null,"stale":false})";
    } else {
      noMemory = w.substr(0, w.find('\t')) + "\tB_NO_MEMORY\t-";
    }
    if (lines[i] != w && lines[i] != noMemory) return "line " + std::to_string(i) + ": " + lines[i];
  }
  const std::string answered = json ? "\"names_answered\":" : "names answered:";
  const size_t at = got.err.find(answered);
  if (at != std::string::npos) {
    const size_t digits = got.err.find_first_of("0123456789", at);
    if (std::stoull(got.err.substr(digits)) != lines.size())
      return "--stats answered " + got.err.substr(digits, 8) + ", lines " +
             std::to_string(lines.size());
  }
  return "";
}

struct Case {
  const char* label;
  std::vector<std::string> args;
  bool stream;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ToolAllocFailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToolAllocFailureTest, NeverAbortsAndKeepsEveryAnsweredLine) {
  const Case& c = GetParam();
  quiet_seam::Reset();
  quiet_seam::ExtraAddresses(3);  // --all answers need memory of their own
  std::string input;
  for (int i = 0; i < 24; ++i) {
    input += (i % 5 == 4 ? "missing-" : "host-") + std::to_string(i) +
             "-whose-name-exceeds-any-inline-buffer.example\n";
  }
  input += std::string(1500, 'x') + "\n";
  const bool json = c.args[0] == "--json";
  const Ran clean = RunArmed(c.args, input, c.stream, 0, Mode::kOnce);
  ASSERT_EQ(clean.status, 1) << clean.err;
  const std::vector<std::string> want = Split(clean.out);
  ASSERT_EQ(want.size(), 25u);
  for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
    int64_t n = 1;
    int stoppedEarly = 0;
    for (; n <= kMaxN; ++n) {
      const Ran r = RunArmed(c.args, input, c.stream, n, mode);
      const std::string error = Check(r, want, json);
      ASSERT_EQ(error, "") << c.label << ", allocation " << n
                           << (mode == Mode::kOnce ? " once" : " from then on") << "\n"
                           << r.out << r.err;
      if (r.status == 2) ++stoppedEarly;
      if (!r.fired) break;
    }
    EXPECT_LE(n, kMaxN) << c.label << ": the run kept reaching the failure";
    // From then on, early failures stop the run: the sweep saw that path.
    if (mode == Mode::kFromThenOn) {
      EXPECT_GT(stoppedEarly, 0) << c.label;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolAllocFailureTest,
    ::testing::Values(
        Case{"a file, --all, three threads", {"--all", "-j", "3", "--stats"}, false},
        Case{"a stream, --json --all", {"--json", "--all", "-j", "2", "--stats"}, true},
        Case{"a file, Lookup, one thread", {"-j", "1", "--stats"}, false},
        Case{"a file, --all, four pending", {"--all", "--async", "4", "--stats"}, false},
        Case{"a stream, --json, one pending", {"--json", "--async", "1", "--stats"}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

}  // namespace
