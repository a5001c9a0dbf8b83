/*
 * Keeps one status line current by writing a carriage return, fresh text and an erase sequence,
 * flushed at once. Draw and Clear share fShown, which tells whether a line is on screen, and the
 * first failed write stops later output.
 */
#include "ProgressLine.h"

#include <sys/ioctl.h>

#include <new>
#include <string>

#include "RunReport.h"

size_t TerminalColumns(int fd) {
  winsize size{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {
using Clock = std::chrono::steady_clock;
constexpr char kEraseToEnd[] = "\033[K";
}  // namespace

ProgressLine::ProgressLine(FILE* out, uint64_t total, size_t (*columns)(int fd))
    : fOut(out), fTotal(total), fColumns(columns), fStart(Clock::now()) {}

void ProgressLine::Write(const char* text, size_t length) {
  if (!fOk) return;
  if (std::fwrite(text, 1, length, fOut) != length || std::fflush(fOut) != 0) fOk = false;
}

void ProgressLine::Draw(uint64_t done, bool now) {
  const auto when = Clock::now();
  // fLastDraw means nothing before the first draw, so fShown is tested first. After Clear, the
  // next Draw is therefore not held back by kPeriod.
  if (!fOk || (!now && fShown && when - fLastDraw < kPeriod)) return;
  const double elapsed = std::chrono::duration<double>(when - fStart).count();
  try {
    std::string line = FormatProgress(done, fTotal, elapsed, fColumns(fileno(fOut)));
    line.insert(0, 1, '\r');
    line += kEraseToEnd;
    Write(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    return;  // no memory for the text: this draw is skipped, the next one may succeed
  }
  fLastDraw = when;
  fShown = true;
}

void ProgressLine::Clear() {
  if (!fShown) return;
  // The length 4 counts the carriage return, ESC, '[' and 'K'.
  Write("\r\033[K", 4);
  fShown = false;
}
