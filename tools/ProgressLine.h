// The progress line on standard error: redrawn in place, and taken away
// before output lines are written to a terminal they may share, and at the
// end. Every draw returns to the start of the line, writes the text and
// erases the rest of the line (ESC [ K), so no character of a longer earlier
// text stays behind, the last column included, whatever the terminal's width
// did meanwhile. Used by one thread.
#ifndef DNSRESOLVER_TOOLS_PROGRESSLINE_H_
#define DNSRESOLVER_TOOLS_PROGRESSLINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The width of the terminal on `fd`, or 0 when it is not a terminal or does
// not say.
size_t TerminalColumns(int fd);

class ProgressLine {
 public:
  // `total` may be kUnknownTotal (RunReport.h). `columns` gives the width
  // of the terminal on `out`, asked at every draw.
  ProgressLine(FILE* out, uint64_t total, size_t (*columns)(int fd) = TerminalColumns);

  // Shows `done` of the total; at most every kPeriod unless `now`.
  void Draw(uint64_t done, bool now = false);
  // Takes the line away, when one is shown.
  void Clear();
  // False once a write to `out` failed: the user asked for this line.
  bool ok() const { return fOk; }

  static constexpr std::chrono::milliseconds kPeriod{100};

 private:
  void Write(const char* text, size_t length);

  FILE* const fOut;
  const uint64_t fTotal;
  size_t (*const fColumns)(int fd);
  const std::chrono::steady_clock::time_point fStart;
  std::chrono::steady_clock::time_point fLastDraw;
  bool fShown = false;
  bool fOk = true;
};

#endif  // DNSRESOLVER_TOOLS_PROGRESSLINE_H_
