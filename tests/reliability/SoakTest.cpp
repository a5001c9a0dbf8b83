// Soak: rounds of a random mix of cached and direct lookups, limit changes,
// statistics reads and clock steps on many threads. Between rounds, with no
// call in flight, the resolver must be consistent (both cache lists agree,
// name order, count within the limit, nothing in progress, no semaphore
// leaked), every cached record must hold an answer its name's script allows,
// and the counters must add up to the calls made.
//
// Bounded by rounds and by wall-clock time, whichever ends first:
// DNSR_SOAK_ROUNDS (default 400) and DNSR_SOAK_SECONDS (default 8).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"
#include "Threads.h"

namespace {

constexpr uint32 kUntouched = 0xa5a5a5a5u;
constexpr int kThreads = 8;
constexpr int kOpsPerRound = 400;
constexpr int kNames = 160;

long EnvOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// Name i behaves by i % 8: 0-3 resolve, 4 not found, 5 transient failure,
// 6 alternates between two addresses and a transient failure, 7 resolves
// slowly.
enum Kind { kOk, kNotFound, kTransient, kMoving, kSlow };
Kind KindOf(int i) {
  switch (i % 8) {
    case 4:
      return kNotFound;
    case 5:
      return kTransient;
    case 6:
      return kMoving;
    case 7:
      return kSlow;
    default:
      return kOk;
  }
}
uint32 AddressOf(int i) { return NumberedAddress(20, i); }
uint32 MovedAddressOf(int i) { return NumberedAddress(21, i); }
std::string NameOf(int i) { return "soak-" + std::to_string(i) + ".example"; }
int IndexOf(const std::string& name) { return std::stoi(name.substr(5)); }

// True when (result, address) is an answer name i may get.
bool Allowed(int i, status_t result, uint32 address) {
  switch (KindOf(i)) {
    case kOk:
    case kSlow:
      return result == 0 && address == AddressOf(i);
    case kNotFound:
      return result == HOST_NOT_FOUND && address == kUntouched;
    case kTransient:
      return result == TRY_AGAIN && address == kUntouched;
    case kMoving:
      return (result == 0 && (address == AddressOf(i) || address == MovedAddressOf(i))) ||
             (result == TRY_AGAIN && address == kUntouched);
  }
  return false;
}

class SoakTest : public ScriptedResolverTest {};

TEST_F(SoakTest, RandomMixKeepsEveryInvariant) {
  const long maxRounds = EnvOr("DNSR_SOAK_ROUNDS", 400);
  const long maxSeconds = EnvOr("DNSR_SOAK_SECONDS", 8);
  std::atomic<unsigned> moves{0};
  ScriptedResolver::SetAnswerFunction([&](const std::string& name) {
    int i = IndexOf(name);
    ScriptedAnswer a;
    switch (KindOf(i)) {
      case kOk:
        a.address = AddressOf(i);
        break;
      case kSlow:
        a.address = AddressOf(i);
        a.delayMs = 1;
        break;
      case kNotFound:
        a.herr = HOST_NOT_FOUND;
        break;
      case kTransient:
        a.herr = TRY_AGAIN;
        break;
      case kMoving: {
        unsigned n = moves.fetch_add(1) % 3;
        if (n == 2) {
          a.herr = TRY_AGAIN;
        } else {
          a.address = n == 0 ? AddressOf(i) : MovedAddressOf(i);
        }
        break;
      }
    }
    return a;
  });
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(NameOf(i));

  const int32 semBaseline = count_sems();
  DNSResolver r(64);
  ASSERT_TRUE(r.Init());
  // Counted since the last Init, to compare with the resolver's counters.
  uint64 cachedLookups = 0;
  uint64 directLookups = 0;
  int callsAtInit = ScriptedResolver::TotalCalls();
  long rounds = 0;
  long long ops = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };

  for (; rounds < maxRounds && elapsed() < maxSeconds; ++rounds) {
    std::atomic<uint64> roundCached{0};
    std::atomic<uint64> roundDirect{0};
    std::atomic<long long> roundOps{0};
    RunThreads(
        kThreads,
        [&](int t) {
          std::mt19937 rng(static_cast<unsigned>(rounds * kThreads + t));
          uint64 cached = 0;
          uint64 direct = 0;
          for (int op = 0; op < kOpsPerRound; ++op) {
            unsigned pick = rng() % 100;
            if (pick < 3) {
              r.CacheSize(1 + static_cast<int32>(rng() % 120));
            } else if (pick < 5) {
              DNSResolverStatistics s = r.Statistics();
              EXPECT_LE(s.cached, kNames * 2);
            } else if (pick < 7) {
              ScriptedResolver::AdvanceTime(1);
            } else {
              int i = static_cast<int>(rng() % kNames);
              bool useCache = pick < 80;
              sockaddr_in a{};
              a.sin_addr.s_addr = kUntouched;
              status_t result = r.Lookup(names[i].c_str(), &a, useCache);
              EXPECT_TRUE(Allowed(i, result, a.sin_addr.s_addr))
                  << names[i] << (useCache ? " cached" : " direct") << ": result " << result;
              ++(useCache ? cached : direct);
            }
          }
          roundCached.fetch_add(cached);
          roundDirect.fetch_add(direct);
          roundOps.fetch_add(kOpsPerRound);
        },
        "a soak round");
    cachedLookups += roundCached.load();
    directLookups += roundDirect.load();
    ops += roundOps.load();

    std::string why;
    ASSERT_TRUE(DNSResolverPeer::Consistent(r, &why)) << "round " << rounds << ": " << why;
    ASSERT_EQ(DNSResolverPeer::InProgressCount(r), 0) << "round " << rounds;
    ASSERT_EQ(count_sems(), semBaseline) << "round " << rounds;
    for (int i = 0; i < kNames; ++i) {
      const CacheRecord* record = DNSResolverPeer::Find(r, names[i].c_str());
      if (record == nullptr) continue;
      uint32 address = record->Result() == 0 ? record->IPAddress() : kUntouched;
      ASSERT_TRUE(record->Result() != TRY_AGAIN && Allowed(i, record->Result(), address))
          << "round " << rounds << ": cached record of " << names[i] << " holds result "
          << record->Result();
    }
    DNSResolverStatistics s = r.Statistics();
    ASSERT_EQ(s.hits + s.leads + s.joins, cachedLookups) << "round " << rounds;
    ASSERT_EQ(s.leads + directLookups,
              static_cast<uint64>(ScriptedResolver::TotalCalls() - callsAtInit))
        << "round " << rounds;
    ASSERT_EQ(s.cached, DNSResolverPeer::CachedCount(r)) << "round " << rounds;

    if (rounds % 10 == 9) {  // a fresh start now and then: empty cache, zero counters
      r.Uninit();
      ASSERT_TRUE(r.Init());
      ASSERT_EQ(r.Statistics().hits + r.Statistics().leads, 0u);
      cachedLookups = directLookups = 0;
      callsAtInit = ScriptedResolver::TotalCalls();
    }
  }
  std::printf("soak: %ld rounds, %lld operations on %d threads in %.1f s\n", rounds, ops, kThreads,
              elapsed());
  EXPECT_GT(rounds, 0);
}

}  // namespace
