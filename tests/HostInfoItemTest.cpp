// HostInfoItem: every copy path carries name, address, result and stamp and
// owns its own name; self-assignment changes nothing; stamps come from the
// real clock and compare as signed 64-bit values.
#include "HostInfoItem.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "DeleteWatch.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, since strcmp promises only a sign and no particular
// magnitude: for -5 it gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

const std::string kLongName = "a-host-name-well-beyond-the-inline-buffer-of-the-string.example.org";

TEST(HostInfoItemTest, ConstructorsSetDefaults) {
  HostInfoItem empty;
  // A record without a name still hands out an empty string, so callers can pass HostName() to
  // string functions without a null check.
  ASSERT_NE(empty.HostName(), nullptr);
  EXPECT_STREQ(empty.HostName(), "");
  EXPECT_EQ(empty.IPAddress(), 0u);
  EXPECT_EQ(empty.Result(), 0);
  EXPECT_EQ(empty.TimeStamp(), 0);
  EXPECT_TRUE(empty.MemOK());

  for (const std::string& name : {std::string("h"), kLongName}) {
    // The address has its top bit set, so a detour through a signed or narrower type would show in
    // the comparison below.
    HostInfoItem named(name.c_str(), 0xfffffffeu);
    EXPECT_EQ(std::string(named.HostName()), name);
    EXPECT_EQ(named.IPAddress(), 0xfffffffeu);
    EXPECT_EQ(named.Result(), 0);
    EXPECT_EQ(named.TimeStamp(), 0);
    EXPECT_TRUE(named.MemOK());
  }
}

TEST(HostInfoItemTest, AccessorsRoundTrip) {
  HostInfoItem item("first", 1);
  item.HostName(kLongName.c_str());
  item.IPAddress(0xffffffffu);
  item.Result(B_NO_MEMORY);
  // 2^40 has its low 32 bits all zero, so a stamp cut to 32 bits would read back as 0.
  item.TimeStamp(int64{1} << 40);
  EXPECT_EQ(std::string(item.HostName()), kLongName);
  EXPECT_EQ(item.IPAddress(), 0xffffffffu);
  EXPECT_EQ(item.Result(), B_NO_MEMORY);
  EXPECT_EQ(item.TimeStamp(), int64{1} << 40);
  // The name goes from long back to empty, so nothing of the longer text may remain visible.
  item.HostName("");
  EXPECT_STREQ(item.HostName(), "");
}

// Runs each way of copying with three source names and three target names, 27 rounds in all, so
// that every change between empty, short and long names is covered.
TEST(HostInfoItemTest, CopiesCarryEveryFieldAndOwnTheirName) {
  // Each way yields a copy of `source`; assignments go over a record that
  // already holds other values.
  using Copier = std::function<std::unique_ptr<HostInfoItem>(HostInfoItem&, const std::string&)>;
  // The values 99, 7 and 5 differ from those given to the source, so a field that an assignment
  // forgets keeps its old value and fails the check.
  auto filledTarget = [](const std::string& name) {
    auto target = std::make_unique<HostInfoItem>(name.c_str(), 99);
    target->Result(7);
    target->TimeStamp(5);
    return target;
  };
  const std::pair<const char*, Copier> ways[] = {
      {"copy constructor",
       [](HostInfoItem& source, const std::string&) {
         // A newly constructed record has no earlier contents, so the target name plays no part
         // here.
         return std::make_unique<HostInfoItem>(source);
       }},
      {"operator=",
       [&](HostInfoItem& source, const std::string& targetName) {
         auto target = filledTarget(targetName);
         *target = source;
         return target;
       }},
      {"SetTo",
       [&](HostInfoItem& source, const std::string& targetName) {
         auto target = filledTarget(targetName);
         target->SetTo(source);
         return target;
       }},
  };
  const std::string sourceNames[] = {"", "short.example", kLongName};
  // The last target name is longer than any source name, so assignment has to shrink a long name
  // as well as grow a short one.
  const std::string targetNames[] = {"", "t", kLongName + ".target"};

  for (const auto& [wayName, copy] : ways) {
    for (const std::string& sourceName : sourceNames) {
      for (const std::string& targetName : targetNames) {
        SCOPED_TRACE(std::string(wayName) + " of \"" + sourceName + "\" over \"" + targetName +
                     "\"");
        // Built anew in each round, because the round ends by renaming it.
        HostInfoItem source(sourceName.c_str(), 0x0100007fu);
        source.Result(HOST_NOT_FOUND);
        source.TimeStamp(1234567890123);

        std::unique_ptr<HostInfoItem> target = copy(source, targetName);
        EXPECT_EQ(std::string(target->HostName()), sourceName);
        EXPECT_EQ(target->IPAddress(), 0x0100007fu);
        EXPECT_EQ(target->Result(), HOST_NOT_FOUND);
        EXPECT_EQ(target->TimeStamp(), 1234567890123);
        EXPECT_TRUE(target->MemOK());

        // The copy keeps its name when the source changes.
        source.HostName("changed");
        EXPECT_EQ(std::string(target->HostName()), sourceName);
      }
    }
  }
}

// Create gives the same record as the constructor, in one chunk: a long
// name lies right after the record, and deleting the record frees both (the
// delete watch sees the chunk freed; a separately freed name would be a bad
// free). Renaming and copying such a record work as for any record.
TEST(HostInfoItemTest, CreateKeepsALongNameInTheRecordsChunk) {
  const int32 k = BString::kInlineCapacity;
  // The lengths k and k + 1 lie on either side of the inline limit: up to k the name's position is
  // left unchecked, and from k + 1 on it must follow the record.
  for (size_t length : {size_t{0}, size_t{7}, size_t(k), size_t(k) + 1, size_t{255}}) {
    const std::string name(length, 'n');
    SCOPED_TRACE(testing::Message() << length << " bytes");
    HostInfoItem* record = HostInfoItem::Create(name.c_str(), 0x01020304u);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(delete_watch::Watch(record));
    EXPECT_EQ(std::string(record->HostName()), name);
    EXPECT_EQ(record->IPAddress(), 0x01020304u);
    EXPECT_EQ(record->Result(), 0);
    EXPECT_TRUE(record->MemOK());
    HostInfoItem plain(name.c_str(), 0);
    // A record built by the plain constructor serves as reference: equal names must compare equal
    // and give the same Head() whichever way the record was made.
    EXPECT_EQ(record->CompareHostName(plain), 0);
    EXPECT_EQ(record->Head(), plain.Head());
    if (length > static_cast<size_t>(k)) {
      // record + 1 is the first byte past the record object, so equal pointers prove the name was
      // not stored elsewhere.
      EXPECT_EQ(record->HostName(), reinterpret_cast<const char*>(record + 1));
    }

    HostInfoItem copy(*record);
    EXPECT_EQ(std::string(copy.HostName()), name);
    // Sharing the pointer would leave the copy reading memory that goes away with the record's
    // chunk.
    EXPECT_NE(copy.HostName(), record->HostName());
    // After a short name, a long one and then SetTo below, the delete has to cope with a record
    // that no longer holds the name it was created with.
    for (const std::string& renamed : {std::string("short"), kLongName}) {
      record->HostName(renamed.c_str());
      EXPECT_EQ(std::string(record->HostName()), renamed);
    }
    record->SetTo(copy);
    EXPECT_EQ(std::string(record->HostName()), name);
    // Through a pointer the compiler cannot follow: the check after it only
    // compares the freed address.
    void (*volatile destroy)(HostInfoItem*) = [](HostInfoItem* r) { delete r; };
    destroy(record);
    EXPECT_TRUE(delete_watch::Freed(record));
    delete_watch::Reset();
  }
}

TEST(HostInfoItemTest, SelfAssignmentChangesNothing) {
  for (const std::string& name : {std::string(""), std::string("self"), kLongName}) {
    SCOPED_TRACE("\"" + name + "\"");
    HostInfoItem item(name.c_str(), 0x0a0b0c0du);
    item.Result(3);
    item.TimeStamp(42);
    HostInfoItem& alias = item;

    // An assignment that released its own name before reading the source would lose the text here,
    // as both are the same object.
    item = alias;
    item.SetTo(alias);
    EXPECT_EQ(std::string(item.HostName()), name);
    EXPECT_EQ(item.IPAddress(), 0x0a0b0c0du);
    EXPECT_EQ(item.Result(), 3);
    EXPECT_EQ(item.TimeStamp(), 42);
    EXPECT_TRUE(item.MemOK());
  }
}

TEST(HostInfoItemTest, UpdateTimeStampUsesTheCurrentTime) {
  HostInfoItem item("stamped", 1);
  // The stamp is bracketed by two clock readings instead of compared with one, because a second
  // may tick over between the calls: with readings of 100 and 101, either stamp passes.
  const int64 before = static_cast<int64>(std::time(nullptr));
  item.UpdateTimeStamp();
  const int64 after = static_cast<int64>(std::time(nullptr));
  EXPECT_GT(item.TimeStamp(), 0);
  EXPECT_GE(item.TimeStamp(), before);
  EXPECT_LE(item.TimeStamp(), after);

  // A stamp set by hand far in the past is replaced.
  item.TimeStamp(1);
  item.UpdateTimeStamp();
  // There is no upper bound here, as the clock may have moved past the earlier second reading.
  EXPECT_GE(item.TimeStamp(), before);
}

TEST(HostInfoItemTest, CompareTimeStampIsNewerFirstSign) {
  struct Case {
    const char* name;
    int64 mine;
    int64 other;
    int expected;
  };
  const int64 big = int64{1} << 40;
  // The wide cases fail if stamps are narrowed: big + 1 and 1 share the same low 32 bits and would
  // look equal, and 3000000000 - 0 squeezed into a 32-bit int turns negative, which reverses the
  // order.
  const Case cases[] = {
      {"older", 5, 9, -1},
      {"newer", 9, 5, 1},
      {"equal", 7, 7, 0},
      {"never stamped vs stamped", 0, 1700000000, -1},
      {"differ beyond 32 bits", big + 1, 1, 1},
      {"differ only above 32 bits", big, big + (int64{1} << 32), -1},
      {"difference overflows int", 3000000000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Name and address differ in every case, so the "equal" case also shows that the stamp alone
    // decides.
    HostInfoItem a("a", 1);
    HostInfoItem b("b", 2);
    a.TimeStamp(c.mine);
    b.TimeStamp(c.other);
    EXPECT_EQ(a.CompareTimeStamp(b), c.expected);
    // Swapping the operands must flip the sign, which a sort relies on for a consistent order.
    EXPECT_EQ(b.CompareTimeStamp(a), -c.expected);
  }
}

TEST(HostInfoItemTest, CompareHostNameHasTheSignOfStrcmp) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  };
  // In "unsigned bytes", 0xe9 is 233 and sorts after 'z' (122); compared as signed chars it would
  // be -23 and sort before.
  const Case cases[] = {
      {"equal", "host", "host"},         {"less", "alpha", "beta"},
      {"case matters", "Host", "host"},  {"prefix", "host", "host.example"},
      {"unsigned bytes", "h\xe9", "hz"}, {"empty", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInfoItem a(c.a, 1);
    HostInfoItem b(c.b, 2);
    const int expected = Sign(std::strcmp(c.a, c.b));
    EXPECT_EQ(Sign(a.CompareHostName(b)), expected);
    // The overload taking a plain string must agree with the one taking a record.
    EXPECT_EQ(Sign(a.CompareHostName(c.b)), expected);
    EXPECT_EQ(Sign(b.CompareHostName(a)), -expected);
  }
}

}  // namespace
