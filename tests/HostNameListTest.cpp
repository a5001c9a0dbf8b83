// HostNameList: after Sort, binary search finds every name at its position
// and none of the names between them, on lists of every small size, with
// byte-wise case-sensitive order, and still after removals from anywhere.
// The index never owns its records: the tests keep them.
#include "HostNameList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeleteWatch.h"

namespace {

// Records owned by the test, indexed by a HostNameList.
class HostNameListTest : public ::testing::Test {
 protected:
  HostInfoItem* Make(const std::string& name) {
    fRecords.push_back(std::make_unique<HostInfoItem>(name.c_str(), fNextAddress++));
    return fRecords.back().get();
  }

  // Adds records with `names` in a scrambled order, then sorts.
  void Fill(HostNameList& list, const std::vector<std::string>& names) {
    std::vector<HostInfoItem*> items;
    for (const std::string& name : names) items.push_back(Make(name));
    std::shuffle(items.begin(), items.end(), fRng);
    for (HostInfoItem* item : items) ASSERT_TRUE(list.AddItem(item));
    list.Sort();
  }

  // Every record is found at a position holding its name, and the index is
  // in strcmp order.
  static void ExpectSearchable(const HostNameList& list) {
    for (int32 i = 0; i < list.CountItems(); ++i) {
      const char* name = list.HostAt(i)->HostName();
      if (i > 0) {
        EXPECT_LT(std::string(list.HostAt(i - 1)->HostName()), std::string(name))
            << "not in name order at " << i;
      }
      const int32 found = list.FindHostName(name);
      ASSERT_GE(found, 0) << "\"" << name << "\" not found";
      EXPECT_STREQ(list.HostAt(found)->HostName(), name);
    }
  }

  std::vector<std::unique_ptr<HostInfoItem>> fRecords;
  uint32 fNextAddress = 1;
  std::mt19937 fRng{2024};
};

// "b", "d", "f", ...: every other letter, so the odd letters and the names
// extended by one letter fall between neighbours.
std::vector<std::string> SpacedNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string name(1, static_cast<char>('b' + 2 * (i % 12)));
    if (i >= 12) name = std::string(static_cast<size_t>(i / 12), 'z') + name;
    names.push_back(name);
  }
  return names;
}

// An index with no records finds nothing in every state that leaves it
// empty, including those the resolver never produces: the index is usable
// on its own.
TEST_F(HostNameListTest, EmptyIndexFindsNothing) {
  struct Case {
    const char* label;
    std::vector<std::string> names;  // filled and sorted first
    bool sortAfterEmptying;
  };
  const Case cases[] = {
      {"never sorted", {}, false},
      {"sorted while empty", {}, true},
      {"emptied after a sort", {"anything", "other"}, false},
      {"emptied after a sort, sorted again", {"anything", "other"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostNameList list(4);
    if (!c.names.empty()) Fill(list, c.names);
    while (!list.IsEmpty()) list.RemoveItem(int32{0});
    if (c.sortAfterEmptying) list.Sort();
    EXPECT_EQ(list.FindHostName(""), -1);
    EXPECT_EQ(list.FindHostName("anything"), -1);
  }
}

TEST_F(HostNameListTest, FindsEveryNameAndNoNeighbourAtEverySize) {
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 31, 64}) {
    SCOPED_TRACE(testing::Message() << n << " records");
    HostNameList list(4);
    const std::vector<std::string> names = SpacedNames(n);
    Fill(list, names);
    ASSERT_EQ(list.CountItems(), n);
    ExpectSearchable(list);

    // Names that sort before, between and after the held ones.
    std::vector<std::string> absent = {"", "a", "{"};
    for (const std::string& name : names) {
      absent.push_back(name + "b");  // "bb" lies between "b" and "d"
      std::string lower = name;
      lower.back() = static_cast<char>(lower.back() - 1);  // "c" between "b" and "d"
      absent.push_back(lower);
      absent.push_back(name.substr(0, name.size() - 1) + "B");  // other case
    }
    for (const std::string& name : absent) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      EXPECT_EQ(list.FindHostName(name.c_str()), -1) << "found absent \"" << name << "\"";
    }
  }
}

TEST_F(HostNameListTest, OrderIsByteWiseAndCaseSensitive) {
  HostNameList list(4);
  const std::string longPrefix(60, 'x');
  Fill(list,
       {"a", "A", "b", "B", "host\xe9", "hostz", longPrefix + "1", longPrefix + "2", longPrefix});

  // 'z' (0x7a) sorts before the byte 0xe9; 'x' after 'h'.
  const std::vector<std::string> expected = {
      "A", "B", "a", "b", "hostz", "host\xe9", longPrefix, longPrefix + "1", longPrefix + "2"};
  std::vector<std::string> order;
  for (int32 i = 0; i < list.CountItems(); ++i) order.push_back(list.HostAt(i)->HostName());
  EXPECT_EQ(order, expected);
  ExpectSearchable(list);

  EXPECT_EQ(std::string(list.HostAt(list.FindHostName("A"))->HostName()), "A");
  EXPECT_EQ(std::string(list.HostAt(list.FindHostName("a"))->HostName()), "a");
  EXPECT_EQ(list.FindHostName("HOSTZ"), -1);
  EXPECT_EQ(list.FindHostName((longPrefix + "3").c_str()), -1);
}

TEST_F(HostNameListTest, RemovalsFromAnywhereKeepTheRestSearchable) {
  for (int n : {7, 8, 40}) {
    SCOPED_TRACE(testing::Message() << n << " records");
    HostNameList list(4);
    const std::vector<std::string> names = SpacedNames(n);
    Fill(list, names);

    // Remove the middle, then the ends, then the rest in a scrambled order.
    std::vector<HostInfoItem*> order;
    order.push_back(list.HostAt(n / 2));
    order.push_back(list.HostAt(0));
    order.push_back(list.HostAt(n - 1));
    std::vector<HostInfoItem*> rest;
    for (int32 i = 0; i < n; ++i) {
      HostInfoItem* item = list.HostAt(i);
      if (std::find(order.begin(), order.end(), item) == order.end()) rest.push_back(item);
    }
    std::shuffle(rest.begin(), rest.end(), fRng);
    order.insert(order.end(), rest.begin(), rest.end());

    for (HostInfoItem* victim : order) {
      const std::string gone = victim->HostName();
      ASSERT_TRUE(list.RemoveItem(static_cast<void*>(victim)));
      EXPECT_EQ(list.FindHostName(gone.c_str()), -1) << "removed \"" << gone << "\" still found";
      ExpectSearchable(list);
    }
    EXPECT_EQ(list.CountItems(), 0);
  }
}

TEST_F(HostNameListTest, DuplicateNameIsFoundAtOneOfItsPositions) {
  HostNameList list(4);
  Fill(list, {"a", "dup", "dup", "z"});
  const int32 found = list.FindHostName("dup");
  ASSERT_TRUE(found == 1 || found == 2) << found;
  EXPECT_STREQ(list.HostAt(found)->HostName(), "dup");
}

TEST_F(HostNameListTest, CompareForSortTakesSlotAddresses) {
  HostInfoItem* a = Make("alpha");
  HostInfoItem* b = Make("beta");
  HostInfoItem* a2 = Make("alpha");
  EXPECT_LT(HostNameList::compareforsort(&a, &b), 0);
  EXPECT_GT(HostNameList::compareforsort(&b, &a), 0);
  EXPECT_EQ(HostNameList::compareforsort(&a, &a2), 0);
}

TEST_F(HostNameListTest, CopyingBuildsAnEmptyIndexAndAssignmentDoesNothing) {
  HostNameList source(4);
  Fill(source, {"one", "two"});
  HostNameList copy(source);
  EXPECT_EQ(copy.CountItems(), 0);
  EXPECT_EQ(source.CountItems(), 2);

  HostNameList target(4);
  Fill(target, {"three"});
  target = source;
  ASSERT_EQ(target.CountItems(), 1);
  EXPECT_STREQ(target.HostAt(0)->HostName(), "three");
}

// Destroying an index leaves its records alone: the delete watch sees a
// record freed in any build (and ASan a freed record read below).
TEST_F(HostNameListTest, DestroyingTheIndexLeavesTheRecords) {
  delete_watch::Reset();
  auto* list = new HostNameList(4);
  Fill(*list, {"kept1", "kept2", std::string(80, 'k')});
  for (const auto& record : fRecords) ASSERT_TRUE(delete_watch::Watch(record.get()));
  delete list;
  for (const auto& record : fRecords) {
    ASSERT_FALSE(delete_watch::Freed(record.get())) << "the index freed a record";
  }
  delete_watch::Reset();
  ASSERT_EQ(fRecords.size(), 3u);
  EXPECT_STREQ(fRecords[0]->HostName(), "kept1");
  EXPECT_STREQ(fRecords[1]->HostName(), "kept2");
  EXPECT_EQ(std::string(fRecords[2]->HostName()), std::string(80, 'k'));
}

}  // namespace
