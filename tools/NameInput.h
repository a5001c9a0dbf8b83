// Reading the list of names. Each line (or NAME argument) is trimmed of
// surrounding white space; empty lines and lines starting with '#' are
// skipped. A name the resolver is not given (longer than kMaxNameLength
// bytes, holding a NUL byte, or an empty NAME argument) is kept in the list
// but marked invalid, so the output still has one line per input name.
//
// Memory: a line is held only up to kMaxNameLength bytes, whatever its
// length. The name of an over-long line is its first kMaxNameLength bytes
// (after the leading white space) followed by kCutMark; the rest of the line
// is read and dropped.
#ifndef DNSRESOLVER_TOOLS_NAMEINPUT_H_
#define DNSRESOLVER_TOOLS_NAMEINPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kMaxNameLength = 1024;
constexpr std::string_view kCutMark = "...";

struct NameEntry {
  std::string name;
  bool valid;  // false: not looked up, reported as INVALID_NAME
};

// Accumulates names from lines. Not thread-safe. Every member may throw
// std::bad_alloc; the names added before it stay in the list.
class NameListBuilder {
 public:
  // With `countOnly`, names are counted (Counted()) but not kept.
  explicit NameListBuilder(bool countOnly = false) : fCountOnly(countOnly) {}

  // Adds one line (without its line terminator).
  void AddLine(std::string_view line);
  // Adds a NAME argument: as a line, except that one empty after trimming
  // was asked for on purpose and becomes an invalid entry, not nothing.
  void AddArgument(std::string_view argument);
  // Splits `bytes` on '\n', carrying an unterminated last line over to the
  // next call or to Finish().
  void AddBytes(std::string_view bytes);
  // Adds the carried-over line, if any.
  void Finish();

  std::vector<NameEntry>& Names() { return fNames; }
  // Names added since construction, kept or not.
  uint64_t Counted() const { return fCounted; }
  // Bytes held of the line not yet ended (at most kMaxNameLength).
  size_t HeldBytes() const { return fLine.capacity(); }

 private:
  // Takes the next piece of the current line.
  void Feed(std::string_view piece);
  // Ends the current line and adds its name, if it has one.
  void EndLine();

  void Add(NameEntry&& entry);

  const bool fCountOnly;
  uint64_t fCounted = 0;
  std::vector<NameEntry> fNames;
  // The current line without its leading white space, at most
  // kMaxNameLength bytes; fOverLong once a byte other than white space came
  // past that.
  std::string fLine;
  bool fOverLong = false;
};

// Reads all of `path` ("-" is the file descriptor `standardInput`) into
// `builder`. Returns "" or a one-line description of the failure (which
// names the file).
std::string ReadNameFile(const std::string& path, NameListBuilder& builder, int standardInput);

// Reads one batch of `fd` into `builder`: waits for the first bytes, then
// takes what is ready at once, stopping after about `limit` bytes. At the
// end of input it calls builder.Finish() and sets *ended. Returns "" or a
// one-line description of the failure, naming the input as `shown`. A
// stream that does not end (a live log) is so read in pieces that can be
// resolved as they arrive, and a file of any size in pieces of bounded size.
std::string ReadBatch(int fd, const std::string& shown, NameListBuilder& builder, size_t limit,
                      bool* ended);

#endif  // DNSRESOLVER_TOOLS_NAMEINPUT_H_
