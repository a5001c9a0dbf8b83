// fork() with asynchronous lookups pending and workers alive: the child's
// own asynchronous lookups work (a miss resolves on a worker made in the
// child, a hit completes inline), its Uninit returns, and the parent's
// pending lookup completes only in the parent. A child reports through its
// exit status; one that does not end in time is killed and fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AsyncCompletion.h"
#include "DNSResolver.h"
#include "ScriptedResolverTest.h"

#if defined(__SANITIZE_THREAD__)
#define DNSR_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DNSR_TEST_UNDER_TSAN 1
#endif
#endif

namespace {

// A completion the child can wait on without GoogleTest or a lock that a
// parent thread might have held at the fork.
struct ChildDone {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<uint32> first{0};
};

void RecordInChild(void* context, int32_t result, const sockaddr_storage* addresses,
                   int32_t count) {
  auto* c = static_cast<ChildDone*>(context);
  c->result.store(result);
  if (count > 0)
    c->first.store(reinterpret_cast<const sockaddr_in*>(&addresses[0])->sin_addr.s_addr);
  c->calls.fetch_add(1);
}

bool WaitCalls(const ChildDone& c, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.calls.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum ChildFailure {
  kMissNotAccepted = 10,
  kMissNeverDone,
  kMissWrong,
  kHitNotInline,
  kParentsDoneRan,
  kParentsDoneRanAtUninit,
};

int ChildCheck(DNSResolver& r, const Completion& parentsPending) {
  ChildDone miss;
  if (r.LookupAsync("child-11", AF_INET, true, &RecordInChild, &miss) != 0) return kMissNotAccepted;
  if (!WaitCalls(miss, 1)) return kMissNeverDone;
  if (miss.result.load() != 0 || miss.first.load() != NumberedAddress(7, 11)) return kMissWrong;
  ChildDone hit;
  if (r.LookupAsync("child-11", AF_INET, true, &RecordInChild, &hit) != 0 ||
      hit.calls.load() != 1) {
    return kHitNotInline;
  }
  if (parentsPending.Calls() != 0) return kParentsDoneRan;
  r.Uninit();  // must not wait for the parent's resolution
  if (parentsPending.Calls() != 0) return kParentsDoneRanAtUninit;
  return 0;
}

class AsyncForkTest : public ScriptedResolverTest {};

TEST_F(AsyncForkTest, ChildsAsyncLookupsWorkAndTheParentsCompleteInTheParent) {
#ifdef DNSR_TEST_UNDER_TSAN
  // ThreadSanitizer's runtime cannot start threads in the child of a
  // threaded process (it dies, or finds the new thread's id in use).
  GTEST_SKIP() << "the child's workers cannot start under ThreadSanitizer";
#endif
  AnswerByNameNumber(7);
  DNSResolver r(64);
  ASSERT_TRUE(r.Init());
  Completion warm;  // leaves a worker alive in the parent
  ASSERT_EQ(StartAsync(r, "warm-1", AF_INET, true, &warm), 0);
  ASSERT_TRUE(warm.Wait());
  ScriptedResolver::Hold("parent-2");
  Completion pending;
  ASSERT_EQ(StartAsync(r, "parent-2", AF_INET, true, &pending), 0);
  ASSERT_TRUE(ScriptedResolver::WaitBlocked("parent-2", 1));

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(ChildCheck(r, pending));
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "HANG: the child did not end within 20 s and was killed";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
  EXPECT_EQ(pending.Calls(), 0);
  ScriptedResolver::Release("parent-2");
  ASSERT_TRUE(pending.Wait());
  EXPECT_EQ(pending.Result(), 0);
  r.Uninit();
  EXPECT_EQ(pending.Calls(), 1);
}

}  // namespace
