// The DNS channel when allocations fail, one at a time, at every point of a
// channel's start, a resolution (from DNS and from the hosts file) and its
// stop: c-ares's allocations through the library's failure hook, and every
// allocation of the process through the failing allocator. Each failure
// must give 0 (with the right answer), B_NO_MEMORY or TRY_AGAIN — never a
// failure that would be cached as a statement about the name — leave the
// channel answering (no lock held, its thread alive) and leak nothing.
//
// Runs only inside the namespace run-in-namespace.sh makes (it starts
// dnsmasq on 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../reliability/FailingAllocator.h"
#include "DnsChannel.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "SupportDefs.h"

namespace {

using dnsresolver::DnsChannel;
using dnsresolver::ResolveBlocking;

std::atomic<int64_t> gSeen{0};
std::atomic<int64_t> gFailAt{0};
std::atomic<bool> gFired{false};

bool FailNth(size_t) {
  if (gFailAt.load(std::memory_order_relaxed) == 0) return false;
  if (gSeen.fetch_add(1, std::memory_order_relaxed) + 1 !=
      gFailAt.load(std::memory_order_relaxed)) {
    return false;
  }
  gFired.store(true, std::memory_order_relaxed);
  return true;
}

struct NameCase {
  const char* name;
  int family;
  const char* first;  // the first address of the answer
};

const NameCase kNames[] = {
    {"ttl.test", AF_INET, "10.0.0.1"},    // from DNS
    {"hosty.test", AF_INET, "10.1.1.1"},  // from the hosts file
    {"both.test", AF_UNSPEC, nullptr},    // A and AAAA from DNS
};

std::string First(const HostAddressList& list) {
  if (list.count == 0) return "";
  char out[INET6_ADDRSTRLEN] = "?";
  inet_ntop(list.addresses[0].Family(), list.addresses[0].bytes, out, sizeof out);
  return out;
}

// Runs start, resolve and stop with allocation number n failing (armed by
// `arm`, disarmed by `disarm`, which says whether the failure was reached).
// Returns whether it was; *outcome is the resolution's result, or
// kStartFailed. Allocates nothing of its own between the two counts of live
// blocks.
constexpr int32 kStartFailed = 1000;
template <typename Arm, typename Disarm>
bool OneRound(const NameCase& c, int64_t n, Arm arm, Disarm disarm, int32* outcome) {
  const int64_t live = failing_allocator::LiveBlocks();
  bool reached = false;
  {
    DnsChannel channel;
    arm(n);
    // A failure while a query is sent leaves it to c-ares's retry: a short
    // timeout keeps those rounds short.
    dnsresolver::DnsChannelOptions options;
    options.timeoutMs = 200;
    options.tries = 2;
    const int32 started = channel.Start(options);
    if (started != 0) {
      reached = disarm();
      EXPECT_EQ(started, B_NO_MEMORY) << c.name << " allocation " << n;
      *outcome = kStartFailed;
    } else {
      HostAddressList list{};
      int32_t ttl = 0;
      const int32 result = ResolveBlocking(&channel, c.name, c.family, &list, &ttl);
      reached = disarm();
      *outcome = result;
      EXPECT_TRUE(result == 0 || result == B_NO_MEMORY || result == TRY_AGAIN)
          << c.name << " allocation " << n << ": " << result;
      if (result == 0 && c.first != nullptr) {
        EXPECT_EQ(First(list), c.first) << c.name << " " << n;
      }
      // The channel still answers: its thread runs and holds no lock.
      EXPECT_EQ(ResolveBlocking(&channel, c.name, c.family, &list, &ttl), 0)
          << c.name << " after allocation " << n;
      channel.Stop();
    }
  }
  EXPECT_EQ(failing_allocator::LiveBlocks(), live) << c.name << " allocation " << n;
  return reached;
}

// Runs OneRound for n = 1, 2, ... until a failure point is not reached (or
// a round fails): the failure points met, each outcome counted in
// *outcomes.
template <typename Arm, typename Disarm>
int64_t Sweep(const NameCase& c, Arm arm, Disarm disarm, std::map<int32, int>* outcomes) {
  int32 outcome = 0;
  int64_t n = 1;
  for (; n < 5000; ++n) {
    if (!OneRound(c, n, arm, disarm, &outcome)) break;
    ++(*outcomes)[outcome];
    if (::testing::Test::HasFailure()) break;
  }
  return n - 1;
}

// Resolves once unarmed, so that the thread's answer buffer and c-ares's
// one-time state exist before the live blocks are counted.
void Warm(const NameCase& c) {
  DnsChannel channel;
  ASSERT_EQ(channel.Start(), 0);
  HostAddressList list{};
  int32_t ttl = 0;
  ASSERT_EQ(ResolveBlocking(&channel, c.name, c.family, &list, &ttl), 0) << c.name;
}

void Print(const std::map<int32, int>& outcomes) {
  for (const auto& [what, count] : outcomes) {
    const char* name = what == 0                ? "answered"
                       : what == B_NO_MEMORY    ? "B_NO_MEMORY"
                       : what == TRY_AGAIN      ? "TRY_AGAIN"
                       : what == kStartFailed   ? "start failed"
                       : what == HOST_NOT_FOUND ? "HOST_NOT_FOUND"
                       : what == NO_DATA        ? "NO_DATA"
                       : what == NO_RECOVERY    ? "NO_RECOVERY"
                                                : "other";
    std::printf(" %s x%d", name, count);
  }
}

TEST(DnsChannelAllocation, EveryCaresAllocationFailingOnceIsSurvived) {
  dnsresolver::SetDnsAllocationFailure(FailNth);
  for (const NameCase& c : kNames) {
    std::map<int32, int> outcomes;
    Warm(c);
    const int64_t points = Sweep(
        c,
        [](int64_t k) {
          gSeen = 0;
          gFired = false;
          gFailAt = k;
        },
        [] {
          gFailAt = 0;
          return gFired.load();
        },
        &outcomes);
    std::printf("c-ares allocations: %s: %lld failure points;", c.name,
                static_cast<long long>(points));
    Print(outcomes);
    std::printf("\n");
    EXPECT_GT(points, 0) << "no c-ares allocation went through the hook";
  }
  dnsresolver::SetDnsAllocationFailure(nullptr);
}

TEST(DnsChannelAllocation, EveryAllocationOfTheProcessFailingOnceIsSurvived) {
  for (const NameCase& c : kNames) {
    std::map<int32, int> outcomes;
    Warm(c);
    const int64_t points = Sweep(
        c, [](int64_t k) { failing_allocator::ArmProcess(k, failing_allocator::Mode::kOnce); },
        [] { return failing_allocator::DisarmProcess(); }, &outcomes);
    std::printf("all allocations%s: %s: %lld failure points;",
                failing_allocator::CoversMalloc() ? "" : " (operator new only)", c.name,
                static_cast<long long>(points));
    Print(outcomes);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop =
          integration::CheckStart(argc, argv, "WORKDIR DNSMASQ", "DNS channel tests")) {
    return stop;
  }
  WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.1.1.1 hosty.test\n");
  LocalDnsServer primary(
      argv[2], argv[1], "alloc", "127.0.0.1", "10.0.0.9 probe.test\n",
      {"--host-record=ttl.test,10.0.0.1,77", "--host-record=both.test,10.0.0.5,fd00::5,60"});
  const int result = integration::RunAllTestsWith(primary);
  return result;
}
