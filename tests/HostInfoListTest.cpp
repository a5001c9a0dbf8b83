// HostInfoList: Sort puts the newest record first and the oldest last, with
// stamps compared as full 64-bit values; trimming from the end keeps the
// newest records and leaves the name index searchable; FindIP scans from the
// front; and the list owns its records while the name index does not.
#include "HostInfoList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeleteWatch.h"
#include "HostNameList.h"

namespace {

// The list owns what it holds, so records are heap-allocated and handed over.
HostInfoItem* NewRecord(const std::string& name, uint32 address, int64 stamp) {
  auto* item = new HostInfoItem(name.c_str(), address);
  item->TimeStamp(stamp);
  return item;
}

std::vector<int64> Stamps(const HostInfoList& list) {
  std::vector<int64> out;
  for (int32 i = 0; i < list.CountItems(); ++i) out.push_back(list.HostAt(i)->TimeStamp());
  return out;
}

TEST(HostInfoListTest, SortPutsNewestFirst) {
  const int64 big = int64{1} << 32;
  struct Case {
    const char* name;
    std::vector<int64> stamps;
  };
  const Case cases[] = {
      {"five nine seven", {5, 9, 7}},
      {"already newest first", {9, 7, 5}},
      {"oldest first", {1, 2, 3, 4, 5, 6}},
      {"equal stamps", {4, 4, 8, 4}},
      {"never stamped sorts last", {0, 1700000000, 0, 1700000001}},
      {"stamps beyond 32 bits", {1, big + 1, big, 3000000000, 2 * big}},
      {"one refreshed record", {100, 99, 98, 97, 200, 96, 95}},
      {"one new record appended", {50, 40, 30, 20, 10, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInfoList list;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      ASSERT_TRUE(
          list.AddItem(NewRecord("h" + std::to_string(i), static_cast<uint32>(i), c.stamps[i])));
    }
    list.Sort();
    std::vector<int64> expected = c.stamps;
    std::sort(expected.begin(), expected.end(), std::greater<int64>());
    EXPECT_EQ(Stamps(list), expected);
  }
}

TEST(HostInfoListTest, CompareForSortTakesSlotAddresses) {
  HostInfoItem older("older", 1);
  HostInfoItem newer("newer", 2);
  HostInfoItem same("same", 3);
  older.TimeStamp(5);
  newer.TimeStamp(int64{1} << 33);
  same.TimeStamp(5);
  HostInfoItem* o = &older;
  HostInfoItem* n = &newer;
  HostInfoItem* s = &same;
  EXPECT_EQ(HostInfoList::compareforsort(&n, &o), -1);
  EXPECT_EQ(HostInfoList::compareforsort(&o, &n), 1);
  EXPECT_EQ(HostInfoList::compareforsort(&o, &s), 0);
}

// The resolver's trimming: sort the age list, then evict from its end from
// both lists. Whatever positions the evicted records held in the name index,
// the survivors are the newest and remain searchable.
TEST(HostInfoListTest, TrimmingEvictsTheOldestAndKeepsTheIndexSearchable) {
  constexpr int kRecords = 50;
  std::mt19937 rng(7);
  std::vector<int64> stamps(kRecords);
  for (int i = 0; i < kRecords; ++i) stamps[static_cast<size_t>(i)] = 1000 + i;
  std::shuffle(stamps.begin(), stamps.end(), rng);

  HostInfoList ages;
  HostNameList names(4);
  for (int i = 0; i < kRecords; ++i) {
    HostInfoItem* item = NewRecord("host" + std::to_string(i * 7919 % 1000), static_cast<uint32>(i),
                                   stamps[static_cast<size_t>(i)]);
    ASSERT_TRUE(ages.AddItem(item));
    ASSERT_TRUE(names.AddItem(item));
  }
  names.Sort();

  for (int32 limit : {40, 17, 1}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    ages.Sort();
    int64 lastEvicted = 0;
    while (ages.CountItems() > limit) {
      const int32 last = ages.CountItems() - 1;
      HostInfoItem* oldest = ages.HostAt(last);
      ASSERT_EQ(ages.RemoveItem(last), oldest);
      ASSERT_TRUE(names.RemoveItem(static_cast<void*>(oldest)));
      EXPECT_GT(oldest->TimeStamp(), lastEvicted) << "evicted out of age order";
      lastEvicted = oldest->TimeStamp();
      const std::string gone = oldest->HostName();
      delete oldest;
      EXPECT_EQ(names.FindHostName(gone.c_str()), -1);
    }
    ASSERT_EQ(ages.CountItems(), limit);
    ASSERT_EQ(names.CountItems(), limit);
    for (int32 i = 0; i < ages.CountItems(); ++i) {
      HostInfoItem* kept = ages.HostAt(i);
      EXPECT_GE(kept->TimeStamp(), 1000 + kRecords - limit) << "an old record survived";
      const int32 at = names.FindHostName(kept->HostName());
      ASSERT_GE(at, 0) << kept->HostName();
      EXPECT_EQ(names.HostAt(at), kept);
    }
  }
}

TEST(HostInfoListTest, FindIPScansFromTheFront) {
  HostInfoList list;
  ASSERT_TRUE(list.AddItem(NewRecord("a", 0x0100007f, 1)));
  ASSERT_TRUE(list.AddItem(NewRecord("b", 0, 2)));  // a cached failure
  ASSERT_TRUE(list.AddItem(NewRecord("c", 0x0200007f, 3)));
  ASSERT_TRUE(list.AddItem(NewRecord("d", 0x0100007f, 4)));
  EXPECT_EQ(list.FindIP(0x0100007f), 0);
  EXPECT_EQ(list.FindIP(0), 1);
  EXPECT_EQ(list.FindIP(0x0200007f), 2);
  EXPECT_EQ(list.FindIP(0x0300007f), -1);
  EXPECT_EQ(HostInfoList().FindIP(0), -1);
}

// Records sit in both lists. Destroying the name index must leave them
// alone; destroying the age list must free them. The delete watch sees each
// record's delete in any build (and ASan also reports a record read after
// an early free or never freed).
TEST(HostInfoListTest, AgeListOwnsTheRecordsNameIndexDoesNot) {
  delete_watch::Reset();
  auto* ages = new HostInfoList;
  auto* names = new HostNameList(4);
  std::vector<HostInfoItem*> records;
  for (const std::string& name : {std::string("short"), std::string(100, 'L'), std::string("x")}) {
    records.push_back(NewRecord(name, 1, 1));
    ASSERT_TRUE(delete_watch::Watch(records.back()));
    ASSERT_TRUE(ages->AddItem(records.back()));
    ASSERT_TRUE(names->AddItem(records.back()));
  }
  ASSERT_TRUE(ages->AddItem(nullptr));  // a null slot is skipped
  names->Sort();

  delete names;
  for (HostInfoItem* record : records) {
    ASSERT_FALSE(delete_watch::Freed(record)) << "the name index freed a record";
    EXPECT_GT(std::string(record->HostName()).size(), 0u);
  }

  delete ages;
  for (HostInfoItem* record : records) {
    EXPECT_TRUE(delete_watch::Freed(record)) << "the age list kept a record alive";
  }
  delete_watch::Reset();
}

// A copy is empty and assignment does nothing, so no record ever has two
// owners (a shared record would be freed twice).
TEST(HostInfoListTest, CopiesStartEmptyAndAssignmentDoesNothing) {
  HostInfoList source;
  ASSERT_TRUE(source.AddItem(NewRecord("one", 1, 1)));
  HostInfoList copy(source);
  EXPECT_EQ(copy.CountItems(), 0);

  HostInfoList target;
  ASSERT_TRUE(target.AddItem(NewRecord("two", 2, 2)));
  target = source;
  ASSERT_EQ(target.CountItems(), 1);
  EXPECT_STREQ(target.HostAt(0)->HostName(), "two");
  EXPECT_EQ(source.CountItems(), 1);
}

}  // namespace
