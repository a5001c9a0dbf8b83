// CacheRecord: every kind keeps its name and addresses through creation, an
// in-place copy, a move to a block of its own and a failure outcome; AF_INET
// records keep 4 bytes per address with the first address in the record's
// first 64 bytes; names the record cannot hold are refused.
#include "CacheRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace dnsresolver;  // the engine's types

namespace {

HostAddress V4(uint8 last) { return HostAddress{4, {192, 0, 2, last}}; }
HostAddress V6(uint8 last) {
  HostAddress a{16, {}};
  a.bytes[0] = 0x20;
  a.bytes[1] = 0x01;
  a.bytes[15] = last;
  return a;
}

std::vector<HostAddress> Addresses(uint32_t kind, int count, uint8 seed) {
  std::vector<HostAddress> list;
  for (int i = 0; i < count; ++i) {
    const uint8 last = static_cast<uint8>(seed + i);
    list.push_back(kind == kKindAllV4 || (kind == kKindAllBoth && i % 2 == 1) ? V4(last)
                                                                              : V6(last));
  }
  return list;
}

// The record's addresses as HostAddress entries, compared field by field
// (the unused bytes of an IPv4 entry do not count).
void ExpectHolds(const CacheRecord& record, const std::vector<HostAddress>& expected) {
  ASSERT_EQ(record.AddressCount(), static_cast<int32_t>(expected.size()));
  std::vector<HostAddress> got(expected.size() + 1);
  record.CopyAddressesTo(got.data());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "address " << i);
    ASSERT_EQ(got[i].length, expected[i].length);
    EXPECT_EQ(memcmp(got[i].bytes, expected[i].bytes, expected[i].length), 0);
  }
}

TEST(CacheRecordTest, EveryKindKeepsItsNameAndAddressesThroughEachChange) {
  const std::string names[] = {"", "host.example", std::string(300, 'n')};
  for (uint32_t kind : {kKindAllV4, kKindAllV6, kKindAllBoth}) {
    for (const std::string& name : names) {
      for (int count : {0, 1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << name.size() << "-byte name, "
                                        << count << " addresses");
        const std::vector<HostAddress> first = Addresses(kind, count, 1);
        std::unique_ptr<CacheRecord> record(
            CacheRecord::CreateAll(name.c_str(), kind, first.data(), count));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->Kind(), kind);
        EXPECT_EQ(std::string(record->HostName()), name);
        EXPECT_TRUE(record->IsKeyName(NameKey(name.c_str(), kind)));
        EXPECT_FALSE(record->IsKeyName(NameKey((name + "x").c_str(), kind)));
        ExpectHolds(*record, first);

        // The same count in place, then another count in a block of the
        // record's own (twice: the second frees the first block), then a
        // failure; the name stays.
        const std::vector<HostAddress> same = Addresses(kind, count, 50);
        record->CopyAddresses(same.data());
        ExpectHolds(*record, same);
        for (int other : {count + 3, count + 1}) {
          const std::vector<HostAddress> moved = Addresses(kind, other, 100);
          FreeAddresses(record->ReplaceAddresses(AllocateAddresses(other), moved.data(), other));
          ExpectHolds(*record, moved);
        }
        record->ClearAddresses();
        EXPECT_EQ(record->AddressCount(), 0);
        EXPECT_EQ(std::string(record->HostName()), name);
      }
    }
  }
}

TEST(CacheRecordTest, AnIPv4AnswerTakesFourBytesPerAddressOnTheFirstCacheLine) {
  const std::string name(200, 'a');
  const std::vector<HostAddress> list = Addresses(kKindAllV4, 3, 7);
  std::unique_ptr<CacheRecord> record(
      CacheRecord::CreateAll(name.c_str(), kKindAllV4, list.data(), 3));
  ASSERT_NE(record, nullptr);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(record.get());
  const unsigned char* first = record->V4Addresses();
  EXPECT_LE(first + 4 - base, 64);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(first + 4 * i, list[i].bytes, 4), 0);
  // The name follows the three words.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(record->HostName()), first + 12);

  std::unique_ptr<CacheRecord> single(CacheRecord::Create(name.c_str(), 0x04030201u));
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->Kind(), kKindFirstV4);
  EXPECT_EQ(single->IPAddress(), 0x04030201u);
  EXPECT_EQ(std::string(single->HostName()), name);
}

TEST(CacheRecordTest, RefusesWhatItCannotHold) {
  const std::string longest(CacheRecord::kMaxNameBytes, 'l');
  std::unique_ptr<CacheRecord> kept(CacheRecord::Create(longest.c_str(), 1));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->NameLength(), longest.size());
  const std::string tooLong = longest + "l";
  EXPECT_EQ(CacheRecord::Create(tooLong.c_str(), 1), nullptr);
  EXPECT_EQ(CacheRecord::CreateAll(tooLong.c_str(), kKindAllV6, nullptr, 0), nullptr);
  const HostAddress one = V6(1);
  EXPECT_EQ(CacheRecord::CreateAll("n", kKindAllV6, &one, -1), nullptr);
  EXPECT_EQ(CacheRecord::CreateAll("n", kKindFirstV4, &one, 1), nullptr);
}

}  // namespace
