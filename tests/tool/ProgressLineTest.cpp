// The progress line as a terminal shows it: a one-row terminal model that
// keeps its cells when the window shrinks, as terminals do, and checks that
// no character of an earlier, longer line stays behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ProgressLine.h"

namespace {

size_t gColumns = 80;
size_t Columns(int) { return gColumns; }

// One row of a terminal: '\r' returns to column 0, ESC [ K erases to the end
// of the row, other bytes are written at the cursor; a byte past the last
// column would wrap, which the line must never cause.
struct Row {
  std::string cells;
  size_t cursor = 0;
  bool wrapped = false;

  void Resize(size_t width) { cells.resize(width, ' '); }
  void Apply(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        cursor = 0;
      } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
        for (size_t k = cursor; k < cells.size(); ++k) cells[k] = ' ';
        i += 2;
      } else if (cursor < cells.size()) {
        cells[cursor++] = c;
      } else {
        wrapped = true;
      }
    }
  }
};

class ProgressLineTest : public ::testing::Test {
 protected:
  void SetUp() override { fOut = open_memstream(&fBuffer, &fSize); }
  void TearDown() override {
    std::fclose(fOut);
    std::free(fBuffer);
  }
  // What was written since the last call.
  std::string Written() {
    std::fflush(fOut);
    std::string bytes(fBuffer + fSeen, fSize - fSeen);
    fSeen = fSize;
    return bytes;
  }

  FILE* fOut = nullptr;
  char* fBuffer = nullptr;
  size_t fSize = 0;
  size_t fSeen = 0;
};

TEST_F(ProgressLineTest, ShrunkTerminalKeepsNoOldCharacter) {
  Row row;
  row.Resize(gColumns = 80);
  ProgressLine line(fOut, 987654321, Columns);
  line.Draw(123456789, true);
  row.Apply(Written());
  ASSERT_GT(row.cells.find_last_not_of(' '), 40u) << row.cells;
  // The window shrinks to 41 columns: the row keeps its first 41 cells.
  row.Resize(gColumns = 41);
  line.Draw(123456790, true);
  row.Apply(Written());
  const std::string shown = row.cells.substr(0, row.cells.find_last_not_of(' ') + 1);
  EXPECT_EQ(row.cells, shown + std::string(41 - shown.size(), ' ')) << "[" << row.cells << "]";
  EXPECT_EQ(shown.find("ETA"), std::string::npos) << shown;  // refitted to 41 columns
  EXPECT_EQ(row.cells.back(), ' ') << "old text left in the last column: [" << row.cells << "]";
  line.Clear();
  row.Apply(Written());
  EXPECT_EQ(row.cells, std::string(41, ' '));
  EXPECT_FALSE(row.wrapped);
  EXPECT_TRUE(line.ok());
}

TEST_F(ProgressLineTest, FailedWriteIsReported) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  ProgressLine line(full, 10, Columns);
  line.Draw(1, true);
  EXPECT_FALSE(line.ok());
  std::fclose(full);
}

}  // namespace
