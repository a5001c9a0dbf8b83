// Turning input lines into the name list: trimming, skipped lines, invalid
// names, over-long lines cut with bounded memory, and lines split across
// reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NameInput.h"

namespace {

// Feeds bytes, arguments and unreadable paths to a NameListBuilder and compares the resulting
// entries with an expected string. Shown flattens the list, so one comparison covers order,
// validity and exact bytes: a valid entry prints as [x], an invalid one as [!x]. Byte input needs
// Finish before Names is read, because a last line without a newline is still pending; AddArgument
// makes a complete entry by itself. Each case builds a fresh builder, so no state passes between
// them.
std::string Shown(const std::vector<NameEntry>& names) {
  std::string out;
  for (const NameEntry& e : names) out += (e.valid ? "[" : "[!") + e.name + "]";
  return out;
}

TEST(NameInputTest, LinesBecomeNames) {
  const std::string longest(kMaxNameLength, 'a');
  const std::string tooLong(kMaxNameLength + 1, 'a');
  // A name over the limit is listed as invalid, keeping its first kMaxNameLength bytes followed by
  // kCutMark. Inputs of different lengths therefore share this one expected text.
  const std::string cut = "[!" + longest + std::string(kCutMark) + "]";
  struct Case {
    const char* label;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"trimmed", "  a.test \t\r\nb.test\n", "[a.test][b.test]"},
      {"empty and comment lines skipped", "\n \t \n# c\n  #indented\na#b\n", "[a#b]"},
      {"CRLF and no final newline", "a\r\nb", "[a][b]"},
      {"inner blanks kept", "a b\tc\n", "[a b\tc]"},
      {"repeats kept in order", "b\na\nb\n", "[b][a][b]"},
      {"1024 bytes is valid", longest + "\n", "[" + longest + "]"},
      {"1025 bytes is invalid, cut", tooLong + "\n", cut},
      {"cut after the leading blanks", "  \t" + tooLong + "x\n", cut},
      {"trailing blanks past the limit are trimmed", longest + "   \t \r\nb\n",
       "[" + longest + "][b]"},
      {"an inner blank past the limit is part of the name", longest + " x\n", cut},
      {"one entry for a line of many reads", tooLong + tooLong + tooLong + "\nb\n", cut + "[b]"},
      {"an over-long comment is skipped", "#" + tooLong + "\nb\n", "[b]"},
      {"an over-long last line without a newline", "b\n" + tooLong, "[b]" + cut},
      {"a NUL byte is invalid", std::string("a\0b\n", 4), "[!" + std::string("a\0b", 3) + "]"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    // Whole, and fed one byte at a time: the split points must not matter.
    NameListBuilder whole;
    whole.AddBytes(c.bytes);
    whole.Finish();
    EXPECT_EQ(Shown(whole.Names()), c.expected) << c.label;
    NameListBuilder bytewise;
    // The view points at the loop variable, which changes on the next pass, so the builder must
    // have taken the byte by the time AddBytes returns.
    for (char ch : c.bytes) bytewise.AddBytes(std::string_view(&ch, 1));
    bytewise.Finish();
    EXPECT_EQ(Shown(bytewise.Names()), c.expected) << c.label << " (byte by byte)";
  }
}

// Unlike an empty line, which is skipped, an empty argument keeps its place as an invalid entry:
// "a.test", "", "b.test" gives three entries, the middle one shown as [!].
TEST(NameInputTest, ArgumentsAreNamesEvenWhenEmpty) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"trimmed like a line", {" a.test\t", "b.test"}, "[a.test][b.test]"},
      {"empty is invalid, in its place", {"a.test", "", "b.test"}, "[a.test][!][b.test]"},
      {"blank is empty", {" \t "}, "[!]"},
      {"a NUL byte is invalid", {std::string("a\0b", 3)}, "[!" + std::string("a\0b", 3) + "]"},
  };
  for (const Case& c : cases) {
    NameListBuilder b;
    for (const std::string& a : c.arguments) b.AddArgument(a);
    EXPECT_EQ(Shown(b.Names()), c.expected) << c.label;
  }
}

TEST(NameInputTest, FinishKeepsFilesApart) {
  NameListBuilder b;
  b.AddBytes("a");
  b.Finish();
  // The Finish above closes the pending "a". Without it these bytes would continue the same line
  // and the list would be [ab].
  b.AddBytes("b\n");
  b.Finish();
  EXPECT_EQ(Shown(b.Names()), "[a][b]");
}

TEST(NameInputTest, UnreadableFilesAreNamed) {
  struct Case {
    const char* path;
    const char* mentions;
  };
  // A directory can be opened for reading on Linux but fails at the first read, so "/" reaches the
  // read error rather than the open error.
  const Case cases[] = {
      {"/nonexistent/names.txt", "cannot open '/nonexistent/names.txt'"},
      {"/", "cannot read '/'"},
  };
  for (const Case& c : cases) {
    NameListBuilder b;
    const std::string error = ReadNameFile(c.path, b, 0);
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.path << ": " << error;
  }
}

// An unterminated line of any length keeps at most kMaxNameLength bytes:
// the line buffer never grows past the longest name the tool accepts.
TEST(NameInputTest, UnterminatedLineHoldsBoundedMemory) {
  NameListBuilder b;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 256; ++i) b.AddBytes(chunk);  // 16 MiB, no newline
  // Checked before Finish, while the line is still pending, since that is when an unbounded buffer
  // would show.
  EXPECT_LE(b.HeldBytes(), kMaxNameLength);
  b.Finish();
  ASSERT_EQ(b.Names().size(), 1u);
  EXPECT_FALSE(b.Names()[0].valid);
  EXPECT_EQ(b.Names()[0].name, std::string(kMaxNameLength, 'x') + std::string(kCutMark));
}

}  // namespace
