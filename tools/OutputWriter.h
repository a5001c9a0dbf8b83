// Writes the per-name lines to standard output in blocks. When memory for
// the block runs out it writes what it holds and then the line straight to
// the file, so a line whose outcome is known is never lost for want of
// memory. Used by one thread.
#ifndef DNSRESOLVER_TOOLS_OUTPUTWRITER_H_
#define DNSRESOLVER_TOOLS_OUTPUTWRITER_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "Answer.h"

class OutputWriter {
 public:
  OutputWriter(FILE* out, bool json);

  // Adds the line of one name; writes the block once it is full. Nothing
  // is written after a failed write.
  void Line(std::string_view name, const Answer& answer);
  // Writes the block and flushes the file; false once a write has failed.
  bool Flush();
  bool Pending() const { return !fBlock.empty(); }
  bool ok() const { return fErrno == 0; }
  // The failed write's errno; 0 while ok().
  int Errno() const { return fErrno; }

  static constexpr size_t kBlockBytes = 64 * 1024;

 private:
  void WriteLine(std::string_view name, const Answer& answer);

  FILE* const fOut;
  const bool fJson;
  std::string fBlock;
  int fErrno = 0;
};

#endif  // DNSRESOLVER_TOOLS_OUTPUTWRITER_H_
