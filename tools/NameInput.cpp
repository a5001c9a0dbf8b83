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

}  // namespace

void NameListBuilder::AddLine(std::string_view line) {
  line = Trimmed(line);
  if (line.empty() || line.front() == '#') return;
  bool valid = line.size() <= kMaxNameLength && line.find('\0') == std::string_view::npos;
  fNames.push_back(NameEntry{std::string(line), valid});
}

void NameListBuilder::AddArgument(std::string_view argument) {
  if (Trimmed(argument).empty()) {
    fNames.push_back(NameEntry{std::string(), false});
  } else {
    AddLine(argument);
  }
}

void NameListBuilder::AddBytes(std::string_view bytes) {
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    if (fPartial.empty()) {
      AddLine(bytes.substr(0, nl));
    } else {
      fPartial.append(bytes.substr(0, nl));
      AddLine(fPartial);
      fPartial.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  fPartial.append(bytes);
}

void NameListBuilder::Finish() {
  if (!fPartial.empty()) AddLine(fPartial);
  fPartial.clear();
}

std::string ReadNameFile(const std::string& path, NameListBuilder& builder) {
  const bool isStdin = path == "-";
  const std::string shown = isStdin ? std::string("standard input") : "'" + path + "'";
  int fd = isStdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + shown + ": " + std::strerror(errno);
  std::string error;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      builder.AddBytes(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = "cannot read " + shown + ": " + std::strerror(errno);
      break;
    }
  }
  builder.Finish();
  if (!isStdin) close(fd);
  return error;
}

std::string ReadStandardInputBatch(NameListBuilder& builder, size_t limit, bool* ended) {
  *ended = false;
  char buffer[64 * 1024];
  size_t taken = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read standard input: ") + std::strerror(errno);
    if (n == 0) {
      builder.Finish();
      *ended = true;
      return "";
    }
    builder.AddBytes(std::string_view(buffer, static_cast<size_t>(n)));
    taken += static_cast<size_t>(n);
    if (taken >= limit) return "";
    // More without waiting? Otherwise this batch is what has arrived.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return "";
  }
}
