// NameTable and HashName: random insert/remove/find sequences against an
// std::unordered_multimap, at sizes that cross segment boundaries and many
// split rounds, with duplicate names and with every record under one hash;
// and a hash that reads exactly the bytes it is given, every one of them.
#include "NameTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "NameHash.h"
#include "TableEntry.h"

namespace {

using Entry = TableEntry;
using EntryLinks = TableEntryLinks;

using Table = NameTable<Entry, EntryLinks>;

// Drives a table and its model through the same operations. With
// `oneHash`, every name is filed under hash 0: each chain is the whole table
// and every comparison past the hash must be by name.
class TableAndModel {
 public:
  explicit TableAndModel(bool oneHash) : fOneHash(oneHash) { EXPECT_TRUE(fTable.Init()); }

  NameKey KeyOf(const std::string& name) const {
    NameKey key(name.c_str());
    if (fOneHash) key.hash = 0;
    return key;
  }

  void Insert(const std::string& name) {
    auto entry = std::make_unique<Entry>();
    entry->name = name;
    Entry* e = entry.get();
    fOwned.emplace(e, std::move(entry));
    fTable.Insert(e, KeyOf(e->name).hash);
    fModel.emplace(name, e);
  }

  void RemoveAny(std::mt19937& rng) {
    if (fOwned.empty()) return;
    auto it = fOwned.begin();
    std::advance(it, static_cast<long>(rng() % std::min<size_t>(fOwned.size(), 64)));
    Entry* e = it->first;
    ASSERT_TRUE(fTable.Remove(e)) << e->name;
    EXPECT_FALSE(fTable.Remove(e)) << "removed twice: " << e->name;
    auto range = fModel.equal_range(e->name);
    for (auto m = range.first; m != range.second; ++m) {
      if (m->second == e) {
        fModel.erase(m);
        break;
      }
    }
    fOwned.erase(it);
  }

  void ExpectFind(const std::string& name) const {
    const Entry* found = fTable.Find(KeyOf(name));
    auto range = fModel.equal_range(name);
    if (range.first == range.second) {
      EXPECT_EQ(found, nullptr) << "found an absent name: " << name;
      return;
    }
    bool isOne = false;
    for (auto m = range.first; m != range.second; ++m) isOne |= m->second == found;
    EXPECT_TRUE(isOne) << "Find(" << name << ") returned no record of that name";
  }

  // Count, ForEach and Contains agree with the model; the load stays <= 1.
  void ExpectSameAsModel() const {
    ASSERT_EQ(fTable.Count(), static_cast<int32>(fModel.size()));
    EXPECT_LE(static_cast<uint32>(fTable.Count()), fTable.BucketCount());
    std::set<const Entry*> seen;
    fTable.ForEach([&](Entry* e) { EXPECT_TRUE(seen.insert(e).second) << "visited twice"; });
    EXPECT_EQ(seen.size(), fModel.size());
    for (const auto& [name, e] : fModel) {
      ASSERT_TRUE(fTable.Contains(e)) << name;
      ASSERT_EQ(seen.count(e), 1u) << name;
    }
  }

  size_t Size() const { return fModel.size(); }

 private:
  bool fOneHash;
  Table fTable;
  std::unordered_multimap<std::string, Entry*> fModel;
  std::unordered_map<Entry*, std::unique_ptr<Entry>> fOwned;
};

// Names from a pool, so that one name is often held twice.
std::string PoolName(std::mt19937& rng, uint32 pool) {
  return "host-" + std::to_string(rng() % pool) + ".shared-prefix.example";
}

TEST(NameTableTest, RandomSequencesMatchTheModel) {
  struct Case {
    const char* label;
    bool oneHash;
    size_t peak;  // grow to this size, then shrink to a tenth, then regrow
    uint32 pool;
  } cases[] = {
      {"100k records, duplicates", false, 100000, 80000},
      {"few names, many duplicates", false, 3000, 50},
      {"one hash for all", true, 1500, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 rng(7);
    TableAndModel t(c.oneHash);
    auto phase = [&](size_t target, int insertPercent) {
      size_t steps = 0;
      while (t.Size() != target) {
        int pick = static_cast<int>(rng() % 100);
        if (pick < insertPercent) {
          t.Insert(PoolName(rng, c.pool));
        } else {
          t.RemoveAny(rng);
        }
        if (rng() % 4 == 0) t.ExpectFind(PoolName(rng, c.pool * 2));  // half absent
        if (++steps % 20000 == 0) t.ExpectSameAsModel();
        if (::testing::Test::HasFatalFailure()) return;
      }
      t.ExpectSameAsModel();
    };
    phase(c.peak, 90);
    phase(c.peak / 10, 10);
    phase(c.peak, 75);
    for (uint32 i = 0; i < c.pool * 2 && i < 5000; ++i) t.ExpectFind(PoolName(rng, c.pool * 2));
  }
}

// Two records of one name under hashes that differ only above the bucket
// bits share a bucket: each is found by its own hash alone, a third hash of
// that bucket finds neither, and removing one leaves the other findable.
TEST(NameTableTest, RecordsOfOneNameInOneBucketAreToldApartByHash) {
  Table table;
  ASSERT_TRUE(table.Init());
  Entry a, b;
  a.name = b.name = "same.example";
  NameKey key(a.name.c_str());
  const uint32 low = key.hash & 0xff;
  const uint32 hashA = low | 0x1000'0000u;
  const uint32 hashB = low | 0x2000'0000u;
  table.Insert(&a, hashA);
  table.Insert(&b, hashB);
  auto find = [&](uint32 hash) {
    key.hash = hash;
    return table.Find(key);
  };
  EXPECT_EQ(find(hashA), &a);
  EXPECT_EQ(find(hashB), &b);
  EXPECT_EQ(find(low | 0x4000'0000u), nullptr);
  ASSERT_TRUE(table.Remove(&a));
  EXPECT_EQ(find(hashA), nullptr);
  EXPECT_EQ(find(hashB), &b);
  EXPECT_TRUE(table.Contains(&b));
  ASSERT_TRUE(table.Remove(&b));
  EXPECT_EQ(find(hashB), nullptr);
  EXPECT_EQ(table.Count(), 0);
}

TEST(NameTableTest, EmptyAndUninitialisedTables) {
  Table uninitialised;
  Entry e;
  e.name = "a";
  EXPECT_FALSE(uninitialised.Remove(&e));
  EXPECT_FALSE(uninitialised.Contains(&e));
  int visits = 0;
  uninitialised.ForEach([&](Entry*) { ++visits; });
  EXPECT_EQ(visits, 0);

  Table empty;
  ASSERT_TRUE(empty.Init());
  EXPECT_EQ(empty.Find(NameKey("a")), nullptr);
  EXPECT_EQ(empty.Find(NameKey("")), nullptr);
  EXPECT_FALSE(empty.Remove(&e));
}

// Each byte of the name, and only those, decides the hash: a buffer of
// exactly `length` bytes (AddressSanitizer catches a read past it), and a
// change of any one byte changes the result.
TEST(NameHashTest, ReadsEveryByteAndNoMore) {
  std::mt19937 rng(11);
  for (size_t length = 0; length <= 40; ++length) {
    std::unique_ptr<char[]> text(new char[length == 0 ? 1 : length]);
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(rng());
    const uint32 base = HashName(text.get(), length);
    EXPECT_EQ(HashName(text.get(), length), base);
    for (size_t i = 0; i < length; ++i) {
      for (int bit : {0, 7}) {
        text[i] = static_cast<char>(text[i] ^ (1 << bit));
        EXPECT_NE(HashName(text.get(), length), base) << "length " << length << " byte " << i;
        text[i] = static_cast<char>(text[i] ^ (1 << bit));
      }
    }
    if (length > 0) {
      EXPECT_NE(HashName(text.get(), length - 1), base) << "length " << length << " vs one less";
    }
  }
}

}  // namespace
