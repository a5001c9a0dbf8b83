/*
 * Turns raw input into a list of trimmed names while holding at most one unfinished line. The read
 * loops hand blocks to the builder, which cuts them at newlines and gathers each line through
 * Feed; EndLine then decides whether it becomes a valid entry, an invalid one or nothing. fLine
 * and fOverLong carry a line across block borders, so Finish has to follow the last block, or an
 * unterminated last name would stay out of the list.
 */
#include "NameInput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return line;
}

constexpr size_t kReadBytes = 64 * 1024;

}  // namespace

void NameListBuilder::Feed(std::string_view piece) {
  if (fLine.empty()) {
    while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
    if (piece.empty()) return;
  }
  if (fLine.capacity() < kMaxNameLength)
    fLine.reserve(kMaxNameLength);  // once, not doubled past it
  // fLine never grows past kMaxNameLength, so this cannot wrap. With 1000 bytes held, room is 24:
  // a 30-byte piece adds 24 bytes and its last 6 are only checked for white space.
  const size_t room = kMaxNameLength - fLine.size();
  fLine.append(piece.substr(0, room));
  if (piece.size() <= room) return;
  // Past the limit only white space may follow (it would be trimmed).
  for (char c : piece.substr(room)) {
    if (!IsSpace(c)) {
      fOverLong = true;
      return;
    }
  }
}

void NameListBuilder::Add(NameEntry&& entry) {
  if (!fCountOnly) fNames.push_back(std::move(entry));
  ++fCounted;
}

void NameListBuilder::EndLine() {
  // front() is valid here because fOverLong is set only once fLine is full. The '#' test sends an
  // over-long comment line to the other branch, which drops it.
  if (fOverLong && fLine.front() != '#') {
    std::string cut;
    cut.reserve(fLine.size() + kCutMark.size());
    cut.append(fLine).append(kCutMark);
    Add(NameEntry{std::move(cut), false});
  } else {
    const std::string_view line = Trimmed(fLine);
    if (!line.empty() && line.front() != '#') {
      Add(NameEntry{std::string(line), line.find('\0') == std::string_view::npos});
    }
  }
  fLine.clear();
  fOverLong = false;
}

void NameListBuilder::AddLine(std::string_view line) {
  if (!fLine.empty() || fOverLong) EndLine();  // a carried-over line ends first
  Feed(line);
  EndLine();
}

void NameListBuilder::AddArgument(std::string_view argument) {
  if (Trimmed(argument).empty()) {
    Add(NameEntry{std::string(), false});
  } else {
    AddLine(argument);
  }
}

void NameListBuilder::AddBytes(std::string_view bytes) {
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    // The rest of an over-long line is skipped, but EndLine still runs at its newline and resets
    // the flag for the next line.
    if (!fOverLong) Feed(bytes.substr(0, nl));
    EndLine();
    bytes.remove_prefix(nl + 1);
  }
  if (!fOverLong) Feed(bytes);
}

void NameListBuilder::Finish() {
  if (!fLine.empty()) EndLine();
}

std::string ReadNameFile(const std::string& path, NameListBuilder& builder, int standardInput) {
  const bool isStdin = path == "-";
  const std::string shown = isStdin ? std::string("standard input") : "'" + path + "'";
  const int fd = isStdin ? standardInput : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + shown + ": " + std::strerror(errno);
  std::string error;
  char buffer[kReadBytes];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      builder.AddBytes(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = "cannot read " + shown + ": " + std::strerror(errno);
      break;
    }
  }
  if (!isStdin) close(fd);
  // Runs after a read error too, so the names read before it are kept.
  builder.Finish();
  return error;
}

std::string ReadBatch(int fd, const std::string& shown, NameListBuilder& builder, size_t limit,
                      bool* ended) {
  *ended = false;
  char buffer[kReadBytes];
  size_t taken = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + shown + ": " + std::strerror(errno);
    if (n == 0) {
      builder.Finish();
      *ended = true;
      return "";
    }
    builder.AddBytes(std::string_view(buffer, static_cast<size_t>(n)));
    taken += static_cast<size_t>(n);
    // Checked after a whole block, so a batch can pass the limit by almost kReadBytes.
    if (taken >= limit) return "";
    // More without waiting? Otherwise this batch is what has arrived.
    pollfd ready{fd, POLLIN, 0};
    // A timeout of 0 makes poll return at once. A closed pipe also counts as ready, so the next
    // read meets the end of input.
    if (poll(&ready, 1, 0) <= 0) return "";
  }
}
