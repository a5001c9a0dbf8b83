// BString: the text is always readable and never null, copies are deep on
// both sides of the inline/heap boundary, a string may be assigned from its
// own text, and Compare follows strcmp's sign byte for byte.
#include "BString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

// Lengths on both sides of the inline capacity, plus a large heap string.
std::vector<int32> InterestingLengths() {
  const int32 k = BString::kInlineCapacity;
  return {0, 1, k - 1, k, k + 1, k + 2, 2 * k + 5, 4096};
}

std::string TextOfLength(int32 n) {
  std::string s;
  for (int32 i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(BStringTest, DefaultAndNullAreEmptyNeverNull) {
  BString def;
  BString fromNull(nullptr);
  BString assignedNull("something");
  assignedNull = static_cast<const char*>(nullptr);
  BString setNull("something longer than the inline capacity of the string");
  EXPECT_TRUE(setNull.SetTo(nullptr));

  for (const BString* s : {&def, &fromNull, &assignedNull, &setNull}) {
    ASSERT_NE(s->String(), nullptr);
    EXPECT_STREQ(s->String(), "");
    EXPECT_EQ(s->Length(), 0);
    EXPECT_TRUE(s->MemOK());
    EXPECT_EQ(s->Compare(""), 0);
    EXPECT_EQ(s->Compare(BString()), 0);
  }
}

TEST(BStringTest, EveryWayOfSettingKeepsTheTextAndLength) {
  for (int32 n : InterestingLengths()) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string text = TextOfLength(n);

    BString constructed(text.c_str());
    BString copied(constructed);
    BString assigned;
    assigned = text.c_str();
    BString assignedString;
    assignedString = constructed;
    BString set;
    EXPECT_TRUE(set.SetTo(text.c_str()));

    for (const BString* s : {&constructed, &copied, &assigned, &assignedString, &set}) {
      EXPECT_EQ(std::string(s->String()), text);
      EXPECT_EQ(s->Length(), n);
      EXPECT_TRUE(s->MemOK());
    }
    // A copy owns its own buffer, inline or not.
    EXPECT_NE(copied.String(), constructed.String());
    EXPECT_NE(assignedString.String(), constructed.String());
  }
}

TEST(BStringTest, CopyOutlivesItsSource) {
  for (int32 n : InterestingLengths()) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string text = TextOfLength(n);
    auto* source = new BString(text.c_str());
    BString copy(*source);
    BString assigned("x");
    assigned = *source;
    delete source;
    EXPECT_EQ(std::string(copy.String()), text);
    EXPECT_EQ(std::string(assigned.String()), text);
  }
}

// Reassigning one string through every length moves it between the inline
// buffer and the heap in both directions.
TEST(BStringTest, ReassignmentAcrossTheInlineBoundary) {
  std::vector<int32> order = InterestingLengths();
  std::vector<int32> back(order.rbegin(), order.rend());
  order.insert(order.end(), back.begin(), back.end());
  order.insert(order.end(),
               {4096, 0, 4096, 1, BString::kInlineCapacity + 1, BString::kInlineCapacity});

  BString s;
  BString other;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string text = TextOfLength(order[i]);
    SCOPED_TRACE("step " + std::to_string(i) + " length " + std::to_string(order[i]));
    if (i % 2 == 0) {
      s = text.c_str();
    } else {
      other = text.c_str();
      s = other;
    }
    EXPECT_EQ(std::string(s.String()), text);
    EXPECT_EQ(s.Length(), order[i]);
    EXPECT_TRUE(s.MemOK());
  }
}

TEST(BStringTest, AssignmentFromOwnText) {
  struct Case {
    const char* name;
    int32 length;
    int32 offset;  // assign String() + offset
  };
  const int32 k = BString::kInlineCapacity;
  const Case cases[] = {
      {"empty, whole", 0, 0},
      {"inline, whole", 5, 0},
      {"inline, suffix", 5, 2},
      {"inline, empty suffix", 5, 5},
      {"full inline, suffix", k, 1},
      {"heap, whole", 4 * k, 0},
      {"heap, heap suffix", 4 * k, 3},
      {"heap, suffix that fits inline", 4 * k, 4 * k - 3},
      {"just over inline, suffix at the boundary", k + 1, 1},
      {"heap, empty suffix", 4 * k, 4 * k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = TextOfLength(c.length);
    const std::string expected = text.substr(static_cast<size_t>(c.offset));

    BString viaOperator(text.c_str());
    viaOperator = viaOperator.String() + c.offset;
    EXPECT_EQ(std::string(viaOperator.String()), expected);
    EXPECT_EQ(viaOperator.Length(), static_cast<int32>(expected.size()));
    EXPECT_TRUE(viaOperator.MemOK());

    BString viaSetTo(text.c_str());
    EXPECT_TRUE(viaSetTo.SetTo(viaSetTo.String() + c.offset));
    EXPECT_EQ(std::string(viaSetTo.String()), expected);
    EXPECT_EQ(viaSetTo.Length(), static_cast<int32>(expected.size()));

    BString self(text.c_str());
    const BString& alias = self;
    self = alias;
    EXPECT_EQ(std::string(self.String()), text);
    EXPECT_EQ(self.Length(), c.length);
    EXPECT_TRUE(self.MemOK());
  }
}

// A string that refers to a caller's text reads it in place, and never frees
// or writes it: the text below sits on the stack, where a free() aborts in
// any build. Every way of replacing it, and a copy, leaves it as it was.
TEST(BStringTest, ExternalTextIsReadInPlaceAndNeverFreed) {
  const std::string text = TextOfLength(3 * BString::kInlineCapacity);
  char external[3 * BString::kInlineCapacity + 1];
  memcpy(external, text.c_str(), text.size() + 1);
  const int32 length = static_cast<int32>(text.size());
  const std::string suffix = text.substr(5);

  for (const char* replacement : {"short", suffix.c_str(), static_cast<const char*>(nullptr)}) {
    BString s;
    s.SetToExternal(external, length);
    EXPECT_EQ(s.String(), external);
    EXPECT_EQ(s.Length(), length);
    EXPECT_EQ(s.Head(), BString::HeadOf(text.c_str()));
    EXPECT_EQ(s.Compare(BString(text.c_str())), 0);
    BString copy(s);
    EXPECT_NE(copy.String(), external);
    EXPECT_EQ(std::string(copy.String()), text);
    // A replacement may point into the external text itself.
    const char* next = replacement == suffix.c_str() ? s.String() + 5 : replacement;
    const std::string expected = next != nullptr ? next : "";
    EXPECT_TRUE(s.SetTo(next));
    EXPECT_EQ(std::string(s.String()), expected);
    EXPECT_NE(s.String(), external + 5);
  }
  {
    BString s;
    s.SetToExternal(external, length);
  }  // destroyed while referring to it
  EXPECT_EQ(std::string(external), text);
}

TEST(BStringTest, CompareHasTheSignOfStrcmp) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"both empty", "", "", 0},
      {"empty before text", "", "a", -1},
      {"text after empty", "a", "", 1},
      {"equal", "host.example", "host.example", 0},
      {"less", "a", "b", -1},
      {"greater", "b", "a", 1},
      {"upper case sorts before lower", "A", "a", -1},
      {"case matters", "HOST", "host", -1},
      {"prefix first", "ab", "abc", -1},
      {"longer after prefix", "abc", "ab", 1},
      {"bytes are unsigned", "\xff", "a", 1},
      {"high byte after ascii", "a", "\xe9", -1},
      {"long names differ at the end",
       "a-very-long-host-name-beyond-the-inline-buffer.example.com1",
       "a-very-long-host-name-beyond-the-inline-buffer.example.com2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sign(std::strcmp(c.a, c.b)), c.sign) << "bad case";
    BString a(c.a);
    BString b(c.b);
    EXPECT_EQ(Sign(a.Compare(c.b)), c.sign);
    EXPECT_EQ(Sign(a.Compare(b)), c.sign);
    EXPECT_EQ(Sign(b.Compare(a)), -c.sign);
  }
}

}  // namespace
