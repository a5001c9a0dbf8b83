// A crowd of threads, each missing the cache on a name of its own at the same
// moment. The scripted resolver holds every resolution until the whole crowd
// is inside it, so every lead keeps its in-progress record and both its
// semaphores at once: twice as many semaphores as threads, far more than one
// chunk of the semaphore table. Every lookup must succeed with its own
// address, and afterwards no record or semaphore is left.
//
// The threads run on small stacks, as a program with this many threads
// would. The wall time of the whole crowd is printed, not checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DNSResolver.h"
#include "ResolverPeer.h"
#include "ScriptedResolverTest.h"
#include "Semaphore.h"

namespace {

#if defined(__SANITIZE_THREAD__)
#define DNSR_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DNSR_UNDER_TSAN 1
#endif
#endif

#ifdef DNSR_UNDER_TSAN
// Under ThreadSanitizer every thread costs the runtime several mappings and
// over a megabyte; 10 000 at once make its mmap fail here, and 4 000 take
// 6 GiB. 2 000 still need 4 000 semaphores, several chunks of the table.
constexpr int kCrowd = 2000;
#else
constexpr int kCrowd = 10000;
#endif
constexpr size_t kStackBytes = 64 * 1024;

// "crowd-i" answers 10.9.x.y, numbered by i.
constexpr int kNet = 9;
uint32 AddressFor(int i) { return NumberedAddress(kNet, i); }

struct Miss {
  DNSResolver* resolver = nullptr;
  std::string name;
  status_t result = -1;
  sockaddr_in address{};
};

void* LookUp(void* arg) {
  Miss* m = static_cast<Miss*>(arg);
  m->result = m->resolver->LookupUseCache(m->name.c_str(), &m->address);
  return nullptr;
}

class DistinctMissCrowdTest : public ScriptedResolverTest {};

TEST_F(DistinctMissCrowdTest, EveryThreadMissingItsOwnNameAtOnceSucceeds) {
  AnswerByNameNumber(kNet);
  const int32 semsBefore = count_sems();
  DNSResolver r(kCrowd);
  ASSERT_TRUE(r.Init());
  std::vector<Miss> misses(kCrowd);
  for (int i = 0; i < kCrowd; ++i) {
    misses[i].resolver = &r;
    misses[i].name = "crowd-" + std::to_string(i);
  }

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  ScriptedResolver::CloseGate();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pthread_t> threads;
  threads.reserve(kCrowd);
  for (int i = 0; i < kCrowd; ++i) {
    pthread_t t;
    int rc = pthread_create(&t, &attr, &LookUp, &misses[i]);
    if (rc != 0) {
      ADD_FAILURE() << "pthread_create failed for thread " << i << ": " << rc;
      break;
    }
    threads.push_back(t);
  }
  pthread_attr_destroy(&attr);
  const int started = static_cast<int>(threads.size());
  const bool allInside = ScriptedResolver::WaitAtGate(started, 120'000);
  const auto inside = std::chrono::steady_clock::now();
  EXPECT_TRUE(allInside) << "not every resolution reached the resolver";
  if (allInside) {
    EXPECT_EQ(count_sems(), semsBefore + started) << "a lead holds exactly its wait semaphore";
  }
  ScriptedResolver::OpenGate();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  const auto end = std::chrono::steady_clock::now();
  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "distinct-miss crowd of %d threads (%zu KiB stacks): %lld ms in all, %lld ms until "
      "all were inside the resolver\n",
      started, kStackBytes / 1024, ms(end - start), ms(inside - start));

  int wrong = 0;
  for (int i = 0; i < started; ++i) {
    const Miss& m = misses[i];
    if ((m.result != 0 || m.address.sin_addr.s_addr != AddressFor(i)) && ++wrong <= 5) {
      ADD_FAILURE() << m.name << ": result " << m.result;
    }
  }
  EXPECT_EQ(wrong, 0) << "lookups failed or got another name's address";
  EXPECT_EQ(ScriptedResolver::TotalCalls(), started);
  EXPECT_EQ(DNSResolverPeer::CachedCount(r), started);
  EXPECT_EQ(DNSResolverPeer::InProgressCount(r), 0);
  EXPECT_EQ(count_sems(), semsBefore) << "semaphores left behind";
}

}  // namespace
