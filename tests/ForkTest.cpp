// fork() while other threads are inside the resolver: hitting, leading,
// joining and publishing. Each child, which has only the forking thread,
// must be able to use the inherited resolver at once: a cached lookup of a
// name cached before the fork, a direct lookup, and cached lookups of names
// that were being resolved at the fork (their leads do not exist in the
// child, so the child must lead, not wait). A child reports through its
// exit status; one that does not end in time is killed and fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildWait.h"
#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "ThreadGroup.h"

namespace {

uint32 AddressOf(const std::string& name) {
  uint32 h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return htonl(0x0a000000u | (h & 0xffffffu));  // 10.x.y.z
}

// Exit codes of a child; 0 is success.
enum ChildFailure {
  kWarmHit = 10,
  kDirect,
  kBusyName,
  kNewName,
  kWarmAgain,
  kLeftInProgress,
  kNotInitialised,
};

bool LooksRight(DNSResolver& r, const std::string& name, bool useCache) {
  sockaddr_in address{};
  return r.Lookup(name.c_str(), &address, useCache) == 0 &&
         address.sin_addr.s_addr == AddressOf(name);
}

// Runs in the child: only async-signal-unsafe calls the library itself
// makes, no GoogleTest (its state belongs to the parent).
int ChildCheck(DNSResolver& r, int fork) {
  if (!r.InitOK()) return kNotInitialised;
  if (!LooksRight(r, "warm-0.example", true)) return kWarmHit;
  if (!LooksRight(r, "direct.example", false)) return kDirect;
  // Names the workers lead and join all the time; some were under way at
  // the fork.
  for (int i = 0; i < 8; ++i) {
    if (!LooksRight(r, "busy-" + std::to_string(i) + ".example", true)) return kBusyName;
  }
  if (!LooksRight(r, "child-" + std::to_string(fork) + ".example", true)) return kNewName;
  if (!LooksRight(r, "warm-0.example", true)) return kWarmAgain;
  if (DNSResolverPeer::InProgressCount(r) != 0) return kLeftInProgress;
  return 0;
}

class ForkTest : public ScriptedResolverTest {};

TEST_F(ForkTest, ChildUsesTheResolverWhileParentThreadsAreInside) {
  // Every name answers with its own address; busy names take a moment, so
  // resolutions (and joins) are often under way when the fork comes.
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    ScriptedAnswer a{0, AddressOf(name)};
    if (name.rfind("busy-", 0) == 0) a.delayMs = 1;
    return a;
  });
  DNSResolver r(64);  // small, so publications keep evicting
  ASSERT_TRUE(r.Init());
  ASSERT_TRUE(LooksRight(r, "warm-0.example", true));

  constexpr int kWorkers = 16;
  constexpr int kForks = 40;
  std::atomic<bool> stop{false};
  std::atomic<uint64> lookups{0};
  ThreadGroup workers("lookups beside the forks");
  workers.OnHang([&] { stop.store(true); });
  workers.Start(kWorkers, [&](int w) {
    for (uint64 n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      std::string name;
      switch (n % 4) {
        case 0:
          name = "warm-0.example";  // a hit (or a lead once evicted)
          break;
        case 1:
          name = "busy-" + std::to_string(n % 8) + ".example";  // leads and joins
          break;
        case 2:
          name = "new-" + std::to_string(w) + "-" + std::to_string(n) + ".example";  // publishes
          break;
        default:
          r.CacheSize(n % 8 == 3 ? 48 : 64);  // evicts under the lock
          continue;
      }
      EXPECT_TRUE(LooksRight(r, name, true)) << name;
      lookups.fetch_add(1, std::memory_order_relaxed);
    }
  });

  for (int f = 0; f < kForks; ++f) {
    const uint64 before = lookups.load();
    ASSERT_TRUE(WaitUntil("the workers to run", [&] { return lookups.load() > before + 50; }));
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(ChildCheck(r, f));
    int status = 0;
    if (!WaitForChild(child, std::chrono::seconds(20), &status)) {
      ADD_FAILURE() << "HANG: child " << f << " did not end within 20 s and was killed";
      break;  // one broken child tells enough; do not wait for 40
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "child " << f << ": " << (WIFEXITED(status) ? "exit " : "signal ")
                    << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    if (!ok) break;
  }
  stop.store(true);
  workers.Join();

  // The parent's resolver is unharmed.
  EXPECT_TRUE(LooksRight(r, "warm-0.example", true));
  ExpectConsistent(r);
}

// The child's resolutions are not held back by slots the parent's threads
// held at the fork: with a limit of one taken by a held lead and another
// lead queued behind it, the child still resolves a new name.
TEST_F(ForkTest, ChildIsNotHeldBackByTheParentsSlots) {
  ScriptedResolver::SetAnswerFunction([](const std::string& name) {
    return ScriptedAnswer{0, AddressOf(name)};
  });
  DNSResolver r(64);
  ASSERT_TRUE(r.Init());
  r.ResolutionLimit(1);
  ScriptedResolver::Hold("slot-holder.example");
  ThreadGroup parents("the parent's lead and its queued lead");
  parents.Start([&] { EXPECT_TRUE(LooksRight(r, "slot-holder.example", true)); });
  ASSERT_TRUE(ScriptedResolver::WaitBlocked("slot-holder.example", 1));
  parents.Start([&] { EXPECT_TRUE(LooksRight(r, "queued.example", true)); });
  ASSERT_TRUE(
      WaitUntil("the second lead to queue", [&] { return DNSResolverPeer::SlotWaiters(r) == 1; }));

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(LooksRight(r, "child-new.example", true) ? 0 : 1);
  int status = 0;
  if (!WaitForChild(child, std::chrono::seconds(20), &status)) {
    ADD_FAILURE() << "HANG: the child waited for a slot of the parent's";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ScriptedResolver::Release("slot-holder.example");
  parents.Join();
  EXPECT_EQ(r.Statistics().queued, 1u);
  ExpectConsistent(r);
}

}  // namespace
