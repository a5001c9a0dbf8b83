#include "OutputWriter.h"

#include <cerrno>
#include <new>

#include "ResultFormat.h"

// The block grows as lines come (a run of a few names needs little), and
// when it cannot, lines go straight to the file.
OutputWriter::OutputWriter(FILE* out, bool json) : fOut(out), fJson(json) {}

void OutputWriter::Line(std::string_view name, const Answer& answer) {
  if (!ok()) return;
  const size_t before = fBlock.size();
  try {
    WriteLine(name, answer);
  } catch (const std::bad_alloc&) {
    fBlock.resize(before);  // shrinking allocates nothing
    if (!Flush()) return;
    FileSink direct(fOut);
    if (fJson) {
      WriteJsonLine(direct, name, answer);
    } else {
      WriteTsvLine(direct, name, answer);
    }
    if (!direct.ok()) fErrno = errno != 0 ? errno : EIO;
    return;
  }
  if (fBlock.size() >= kBlockBytes) Flush();
}

void OutputWriter::WriteLine(std::string_view name, const Answer& answer) {
  StringSink sink(fBlock);
  if (fJson) {
    WriteJsonLine(sink, name, answer);
  } else {
    WriteTsvLine(sink, name, answer);
  }
}

bool OutputWriter::Flush() {
  if (ok()) {
    errno = 0;
    if (std::fwrite(fBlock.data(), 1, fBlock.size(), fOut) != fBlock.size() ||
        std::fflush(fOut) != 0) {
      fErrno = errno != 0 ? errno : EIO;
    }
  }
  fBlock.clear();
  return ok();
}
