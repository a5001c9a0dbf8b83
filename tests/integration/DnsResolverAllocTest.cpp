// The resolver with the DNS servers as its source when allocations fail:
// allocation n made to fail, once or from then on, for n = 1, 2, ... until a
// run completes without reaching it; every allocation of the process
// through the failing allocator, and c-ares's own through the library's
// hook. What is armed: Init starting the channel, a blocking lead, and an
// asynchronous lead (its query ends on the channel's thread). After every
// run: the outcome is the right one or a resource failure (never a failure
// about the name, which would be cached); `done` ran exactly once; a later
// lookup gets the right outcome (no lock held, no failure cached in the
// answer's place); and once the resolver is gone nothing is leaked.
//
// Nothing the test does while armed allocates: `done` records into atomics
// and waits poll with sleeps. Runs only inside the namespace
// run-in-namespace.sh makes (it starts dnsmasq on 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../reliability/FailingAllocator.h"
#include "DNSResolver.h"
#include "DnsChannel.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "ThreadGroup.h"

namespace {

using failing_allocator::Mode;

constexpr int64_t kMaxN = 20000;

// c-ares's allocations, numbered from the arming: number n fails (and,
// from then on, every later one).
std::atomic<int64_t> gSeen{0};
std::atomic<int64_t> gFailAt{0};
std::atomic<bool> gFromThenOn{false};
std::atomic<bool> gFired{false};

bool FailCares(size_t) {
  const int64_t at = gFailAt.load(std::memory_order_relaxed);
  if (at == 0) return false;
  const int64_t seen = gSeen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (seen < at || (seen > at && !gFromThenOn.load(std::memory_order_relaxed))) return false;
  gFired.store(true, std::memory_order_relaxed);
  return true;
}

struct Injector {
  const char* label;
  void (*arm)(int64_t n, Mode mode);
  bool (*disarm)();  // whether the failure was reached
};

const Injector kInjectors[] = {
    {"process", [](int64_t n, Mode mode) { failing_allocator::ArmProcess(n, mode); },
     [] { return failing_allocator::DisarmProcess(); }},
    {"c-ares",
     [](int64_t n, Mode mode) {
       gSeen = 0;
       gFired = false;
       gFromThenOn = mode == Mode::kFromThenOn;
       gFailAt = n;
     },
     [] {
       gFailAt = 0;
       return gFired.load();
     }},
};

struct NameCase {
  const char* name;
  int32_t result;       // what the name resolves to
  const char* address;  // its IPv4 address on success
};

const NameCase kNames[] = {
    {"ttl.test", 0, "10.0.0.1"},                     // from DNS
    {"hosty.test", 0, "10.1.1.1"},                   // from the hosts file
    {"missing-name.test", HOST_NOT_FOUND, nullptr},  // NXDOMAIN
};

enum class Step { kInit, kBlockingLead, kAsyncLead };
const char* StepName(Step step) {
  return step == Step::kInit           ? "Init"
         : step == Step::kBlockingLead ? "blocking lead"
                                       : "async lead";
}

struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<uint32_t> first{0};
};

void Record(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Seen* seen = static_cast<Seen*>(context);
  seen->result.store(result);
  if (result == 0 && count > 0 && addresses[0].ss_family == AF_INET) {
    seen->first.store(reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr);
  }
  seen->calls.fetch_add(1);
}

using failing_allocator::Within;

bool IsResourceFailure(int32_t result) {
  return result == TRY_AGAIN || result == DNSResolver::kNoMemory ||
         result == DNSResolver::kNoMoreSems;
}

uint32_t AddressOf(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Null when `result` (with `first`, the address) is the name's outcome or,
// when `mayFail`, a resource failure; else what is wrong.
const char* Check(const NameCase& c, int32_t result, uint32_t first, bool mayFail) {
  if (mayFail && IsResourceFailure(result)) return nullptr;
  if (result != c.result) {
    return c.result == 0 ? "a failure for a name that resolves" : "not the name's failure";
  }
  if (result == 0 && first != AddressOf(c.address)) return "a wrong address";
  return nullptr;
}

// The later lookups, unarmed: the blocking kind and the asynchronous kind.
const char* CheckLater(DNSResolver& r, const NameCase& c) {
  sockaddr_in address{};
  const int32_t blocking = r.Lookup(c.name, &address, true);
  if (const char* e = Check(c, blocking, address.sin_addr.s_addr, false)) return e;
  Seen seen;
  if (r.LookupAsync(c.name, AF_INET, true, &Record, &seen) != 0) return "LookupAsync refused";
  if (!Within([&] { return seen.calls.load() > 0; })) return "a later LookupAsync never completed";
  return Check(c, seen.result.load(), seen.first.load(), false);
}

// One run: `step` on a resolver of its own with allocation n failing.
// Returns what is wrong ("" for nothing); *fired says whether the failure
// was reached.
std::string RunOnce(const Injector& injector, Step step, const NameCase& c, int64_t n, Mode mode,
                    bool* fired) {
  DNSResolver r(16);
  if (r.Source(DNSResolver::kDNSServers) != 0) return "Source refused";
  if (step != Step::kInit && !r.Init()) return "Init failed unarmed";
  Seen seen;
  int32_t result = 0;
  uint32_t first = 0;
  injector.arm(n, mode);
  switch (step) {
    case Step::kInit:
      result = r.Init() ? 0 : DNSResolver::kNoMemory;
      *fired = injector.disarm();
      if (result != 0 && !r.Init()) return "Init failed again unarmed";
      break;
    case Step::kBlockingLead: {
      sockaddr_in address{};
      result = r.Lookup(c.name, &address, true);
      first = address.sin_addr.s_addr;
      *fired = injector.disarm();
      if (const char* e = Check(c, result, first, true)) return e;
      break;
    }
    case Step::kAsyncLead: {
      const int32_t accepted = r.LookupAsync(c.name, AF_INET, true, &Record, &seen);
      const bool completed = Within([&] { return seen.calls.load() > 0; });
      *fired = injector.disarm();
      if (accepted != 0) return "LookupAsync refused";
      if (!completed) return "done never ran";
      if (const char* e = Check(c, seen.result.load(), seen.first.load(), true)) return e;
      break;
    }
  }
  if (const char* e = CheckLater(r, c)) return std::string("later: ") + e;
  r.Uninit();
  if (step == Step::kAsyncLead && seen.calls.load() != 1) return "done ran more than once";
  return "";
}

class DnsResolverAllocation : public ::testing::TestWithParam<std::tuple<Injector, Step>> {
 protected:
  // One unmeasured run of every name first, so that lazily made process
  // state (thread buffers, c-ares's one-time state) exists before the first
  // baseline.
  void SetUp() override {
    dnsresolver::SetDnsAllocationFailure(FailCares);
    for (const NameCase& c : kNames) {
      bool fired = false;
      ASSERT_EQ(RunOnce(kInjectors[0], Step::kAsyncLead, c, kMaxN * 100, Mode::kOnce, &fired), "");
      ASSERT_EQ(RunOnce(kInjectors[0], Step::kBlockingLead, c, kMaxN * 100, Mode::kOnce, &fired),
                "");
    }
  }
  void TearDown() override { dnsresolver::SetDnsAllocationFailure(nullptr); }
  Watchdog fWatchdog{std::chrono::seconds(60)};
};

TEST_P(DnsResolverAllocation, EveryFailureGivesTheAnswerOrAShortageAndLeavesNothingBehind) {
  const Injector& injector = std::get<0>(GetParam());
  const Step step = std::get<1>(GetParam());
  for (const NameCase& c : kNames) {
    for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
      int64_t hit = 0;
      int64_t n = 1;
      for (;; ++n) {
        ASSERT_LE(n, kMaxN) << c.name << ": still failing";
        const int64_t baseline = failing_allocator::LiveBlocks();
        bool fired = false;
        fWatchdog.Arm(c.name);
        std::string error = RunOnce(injector, step, c, n, mode, &fired);
        fWatchdog.Disarm();
        const int64_t live = failing_allocator::LiveBlocks();
        if (error.empty() && live != baseline) {
          error = std::to_string(live - baseline) + " blocks leaked";
        }
        ASSERT_EQ(error, "") << injector.label << ", " << StepName(step) << ", " << c.name
                             << ", fail " << (mode == Mode::kOnce ? "once" : "from then on")
                             << ", n = " << n;
        if (!fired) break;
        ++hit;
      }
      std::printf("dns alloc %-7s %-13s %-18s %-12s: %lld failure points%s\n", injector.label,
                  StepName(step), c.name, mode == Mode::kOnce ? "once" : "from then on",
                  static_cast<long long>(hit),
                  injector.label[0] == 'p' && !failing_allocator::CoversMalloc()
                      ? " (operator new only)"
                      : "");
      // Init makes the same allocations whatever the name.
      if (step == Step::kInit) break;
    }
    if (step == Step::kInit) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DnsResolverAllocation,
                         ::testing::Combine(::testing::ValuesIn(kInjectors),
                                            ::testing::Values(Step::kInit, Step::kBlockingLead,
                                                              Step::kAsyncLead)),
                         [](const ::testing::TestParamInfo<std::tuple<Injector, Step>>& info) {
                           const Step step = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).label[0] == 'p' ? "Process"
                                                                                      : "Cares") +
                                  (step == Step::kInit           ? "_Init"
                                   : step == Step::kBlockingLead ? "_BlockingLead"
                                                                 : "_AsyncLead");
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop =
          integration::CheckStart(argc, argv, "WORKDIR DNSMASQ", "DNS resolver tests")) {
    return stop;
  }
  WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n10.1.1.1 hosty.test\n");
  // A failure while a query is sent leaves it to c-ares's retry: a short
  // timeout (in c-ares's own option names, in milliseconds) keeps those
  // runs short.
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions retrans:200 retry:2\n");
  LocalDnsServer primary(argv[2], argv[1], "alloc", "127.0.0.1", "10.0.0.9 probe.test\n",
                         {"--host-record=ttl.test,10.0.0.1,77"});
  const int result = integration::RunAllTestsWith(primary);
  return result;
}
