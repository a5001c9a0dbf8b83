// A crowd mixing both interfaces: threads issue LookupAsync (whose `done`
// may start the next lookup of a chain), Lookup and LookupAll, and change
// what the resolver runs under (Forget, Flush, the policy with refresh
// ahead, the resolution limit, the wait limit, the cache limit, the clock)
// at random. Every answer must be one the script allows, every accepted
// asynchronous lookup must complete exactly once, and the resolver must
// settle consistent. Meaningful under ThreadSanitizer, which checks every
// hand-off between the caller, the workers and the timer; it runs in every
// preset.
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 400;
constexpr int kNames = 16;
constexpr int kMaxChain = 3;
constexpr int kSlots = kThreads * kOpsPerThread * (kMaxChain + 1);

// Names "crowd-<n>" resolve to NumberedAddress(5, n), some after a
// millisecond; "gone-<n>" do not exist.
std::string NameOf(int n) { return (n % 5 == 4 ? "gone-" : "crowd-") + std::to_string(n); }
bool Gone(int n) { return n % 5 == 4; }

// The results the script allows for a lookup of name n in `family`.
bool Allowed(int n, int family, int32_t result, uint32 address) {
  if (result == DNSResolver::kTimedOut) return true;
  if (Gone(n)) return result == HOST_NOT_FOUND;
  if (family == AF_INET6) return result == NO_DATA;
  return result == 0 && address == NumberedAddress(5, n);
}

struct Crowd;

// One asynchronous lookup: what it asked and what its `done` saw.
struct Slot {
  Crowd* crowd = nullptr;
  int name = 0;
  int family = AF_INET;
  int chainLeft = 0;
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<uint32> address{0};
};

struct Crowd {
  DNSResolver* resolver = nullptr;
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  std::atomic<int> used{0};      // slots handed out
  std::atomic<int> accepted{0};  // LookupAsync calls that returned 0
  std::atomic<int> refused{0};   // valid calls that did not

  static void Done(void* context, int32_t result, const sockaddr_storage* addresses,
                   int32_t count) {
    Slot* slot = static_cast<Slot*>(context);
    uint32 address = kUntouched;
    if (count > 0 && addresses[0].ss_family == AF_INET) {
      address = reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr;
    }
    slot->result.store(result);
    slot->address.store(address);
    if (slot->chainLeft > 0) {
      slot->crowd->Start((slot->name * 7 + 3) % kNames, slot->family, slot->chainLeft - 1);
    }
    slot->calls.fetch_add(1);
  }

  // Issues one asynchronous lookup of name n (and its chain).
  void Start(int n, int family, int chainLeft) {
    const int index = used.fetch_add(1);
    if (index >= kSlots) return;
    Slot& slot = slots[index];
    slot.crowd = this;
    slot.name = n;
    slot.family = family;
    slot.chainLeft = chainLeft;
    if (resolver->LookupAsync(NameOf(n).c_str(), family, true, &Done, &slot) == 0) {
      accepted.fetch_add(1);
    } else {
      refused.fetch_add(1);
    }
  }
};

class AsyncCrowdTest : public ScriptedResolverTest {};

TEST_F(AsyncCrowdTest, MixedInterfacesAndPolicyChangesCompleteEveryLookupOnce) {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    ScriptedAnswer answer;
    const int n = NameNumber(name);
    if (name.rfind("gone-", 0) == 0) {
      answer.herr = HOST_NOT_FOUND;
    } else {
      answer.address = NumberedAddress(5, n);
    }
    answer.delayMs = n % 3 == 0 ? 1 : 0;
    return answer;
  });
  DNSResolver r(32);
  ASSERT_TRUE(r.Init());
  Crowd crowd;
  crowd.resolver = &r;
  const DNSResolverExpiry policies[] = {
      {0, 0, 0, 0, 0, 0}, {60, 0, 0, 0, 0, 0}, {10, 0, 30, 0, 5, 0}, {5, 5, 10, 5, 3, 0}, {2, 1, 0, 0, 1, 0}};
  const int families[] = {AF_INET, AF_INET6, AF_UNSPEC};
  std::atomic<int> wrong{0};
  ThreadGroup group("a crowd mixing both interfaces");
  group.Start(kThreads, [&](int t) {
    std::mt19937 rng(20261225 + t);
    for (int op = 0; op < kOpsPerThread; ++op) {
      const int n = static_cast<int>(rng() % kNames);
      const int family = families[rng() % 3];
      switch (rng() % 16) {
        case 0:
        case 1:
        case 2:
        case 3:
          crowd.Start(n, family, static_cast<int>(rng() % (kMaxChain + 1)));
          break;
        case 4:
        case 5: {
          sockaddr_in a{};
          const int32_t result = r.Lookup(NameOf(n).c_str(), &a, true);
          if (!Allowed(n, AF_INET, result, result == 0 ? a.sin_addr.s_addr : 0)) wrong++;
          break;
        }
        case 6:
        case 7: {
          sockaddr_storage out[4];
          int32_t count = 0;
          const int32_t result = r.LookupAll(NameOf(n).c_str(), family, out, 4, &count, true);
          const uint32 address =
              result == 0 && out[0].ss_family == AF_INET
                  ? reinterpret_cast<const sockaddr_in*>(&out[0])->sin_addr.s_addr
                  : 0;
          if (!Allowed(n, family, result, address)) wrong++;
          break;
        }
        case 8:
          r.Forget(NameOf(n).c_str());
          break;
        case 9:
          if (rng() % 8 == 0) r.Flush();
          break;
        case 10:
          r.Expiry(policies[rng() % 5]);
          break;
        case 11:
          r.ResolutionLimit(static_cast<int32_t>(rng() % 5));
          break;
        case 12:
          r.WaitLimit(rng() % 4 == 0 ? 2 : 0);
          break;
        case 13:
          ScriptedResolver::AdvanceTime(static_cast<int64>(rng() % 4));
          break;
        case 14:
          (void)r.Statistics();
          break;
        default:
          r.CacheSize(static_cast<int32_t>(4 + rng() % 60));
          break;
      }
    }
  });
  group.Join();
  EXPECT_EQ(wrong.load(), 0) << "blocking lookups with answers the script does not give";
  EXPECT_EQ(crowd.refused.load(), 0);
  // A chain's next lookup is issued before its `done` is counted, so once
  // every slot handed out has completed, no chain goes on.
  int issued = 0;
  ASSERT_TRUE(WaitUntil("every accepted lookup to complete", [&] {
    issued = std::min(crowd.used.load(), kSlots);
    for (int i = 0; i < issued; ++i) {
      if (crowd.slots[i].calls.load() == 0) return false;
    }
    return issued == std::min(crowd.used.load(), kSlots);
  }));
  ASSERT_TRUE(WaitUntil("the resolutions to end",
                        [&] { return DNSResolverPeer::InProgressCountLocked(r) == 0; }));
  EXPECT_EQ(r.Statistics().asyncLookups, static_cast<uint64_t>(crowd.accepted.load()));
  ExpectConsistent(r);
  r.Uninit();
  int bad = 0;
  for (int i = 0; i < issued; ++i) {
    const Slot& slot = crowd.slots[i];
    EXPECT_EQ(slot.calls.load(), 1) << "lookup " << i << " of " << NameOf(slot.name);
    if (!Allowed(slot.name, slot.family, slot.result.load(), slot.address.load()) && bad++ < 5) {
      ADD_FAILURE() << "lookup " << i << " of " << NameOf(slot.name) << " family " << slot.family
                    << ": result " << slot.result.load();
    }
  }
  EXPECT_EQ(bad, 0);
  std::printf("async crowd: %d asynchronous lookups (chains included)\n", issued);
}

}  // namespace
