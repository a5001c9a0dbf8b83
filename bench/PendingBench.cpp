// What a pending LookupAsync costs while its resolution is under way, against
// what a blocked Lookup costs, in the same run. The scripted resolver holds
// the resolutions of the names until every lookup is in.
//
//   async/10      10 pending lookups, one per name on 10 held names: the leads
//   async/N       N pending lookups (10 000 by default) on 10 other held names:
//                 the leads and N - 10 that join them
//   blocked/M     M threads (1 000 by default) blocked in Lookup on 10 other
//                 held names: the baseline, one thread per lookup in flight
// For each: the process's threads while they are pending (and the threads
// beyond those before the phase), the heap bytes in use (a counting
// allocator: every malloc'd byte, as malloc_usable_size reports it) and the
// resident set they added, per pending lookup. The figures to read:
// bytes per joining lookup ((async/N - async/10) / (N - 10)) against the
// resident bytes per blocked lookup, and threads of async/N against async/10.
//
// Flags: --smoke (N = 1 000, M = 100), --pending=N, --blocked=M.
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "ScriptedResolver.h"

// ----------------------------------------------------------------------------
// Heap bytes in use, counted in every allocation and free of the process.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<int64_t> gHeapBytes{0};  // relaxed: read only between phases, after they settle

void* Counted(void* p) {
  if (p != nullptr) {
    gHeapBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void Uncount(void* p) {
  if (p != nullptr) {
    gHeapBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
extern "C" void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
extern "C" void* realloc(void* p, size_t size) {
  Uncount(p);
  return Counted(__libc_realloc(p, size));
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  return Counted(__libc_memalign(alignment, size));
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = Counted(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
extern "C" void free(void* p) {
  Uncount(p);
  __libc_free(p);
}

namespace {

// A field of /proc/self/status in its own unit (kB for sizes).
int64_t StatusField(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::atoll(line + n + 1);
      break;
    }
  }
  std::fclose(f);
  return value;
}

struct Snapshot {
  int64_t threads, heapBytes, rssKiB;
  static Snapshot Now() {
    return {StatusField("Threads"), gHeapBytes.load(std::memory_order_relaxed),
            StatusField("VmRSS")};
  }
};

std::atomic<int64_t> gDone{0};

void CountDone(void*, int32_t, const sockaddr_storage*, int32_t) {
  gDone.fetch_add(1, std::memory_order_relaxed);
}

// Waits for `pred`, failing the program after 60 s rather than hanging.
template <typename Pred>
void AwaitOrDie(Pred pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "gave up waiting for %s\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> HeldNames(const char* prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back(std::string(prefix) + std::to_string(i) + ".pending.test");
    ScriptedResolver::Hold(names.back());
  }
  return names;
}

void ReleaseAll(const std::vector<std::string>& names) {
  for (const std::string& name : names) ScriptedResolver::Release(name);
}

struct Phase {
  const char* label;
  int64_t lookups;
  Snapshot before, during;
};

void Print(const Phase& p) {
  const double heap = static_cast<double>(p.during.heapBytes - p.before.heapBytes);
  const double rss = static_cast<double>(p.during.rssKiB - p.before.rssKiB) * 1024;
  std::printf(
      "%-14s lookups %6lld  threads %5lld (+%lld)  heap/lookup %8.1f B  rss/lookup %8.1f B\n",
      p.label, static_cast<long long>(p.lookups), static_cast<long long>(p.during.threads),
      static_cast<long long>(p.during.threads - p.before.threads),
      heap / static_cast<double>(p.lookups), rss / static_cast<double>(p.lookups));
}

// `perName` pending lookups on each of 10 held names.
Phase AsyncPhase(DNSResolver& resolver, const char* label, const char* prefix, int64_t perName) {
  Phase p{label, perName * 10, {}, {}};
  const std::vector<std::string> names = HeldNames(prefix);
  gDone.store(0);
  p.before = Snapshot::Now();
  for (int64_t i = 0; i < perName; ++i) {
    for (const std::string& name : names) {
      if (resolver.LookupAsync(name.c_str(), AF_INET, true, CountDone, nullptr) != 0) {
        std::fprintf(stderr, "LookupAsync refused %s\n", name.c_str());
        std::exit(1);
      }
    }
  }
  for (const std::string& name : names) {
    if (!ScriptedResolver::WaitBlocked(name, 1, 60000)) {
      std::fprintf(stderr, "%s never reached the resolver\n", name.c_str());
      std::exit(1);
    }
  }
  p.during = Snapshot::Now();
  if (gDone.load() != 0) std::fprintf(stderr, "%s: some lookups completed early\n", label);
  ReleaseAll(names);
  AwaitOrDie([&] { return gDone.load() == p.lookups; }, "every done");
  return p;
}

// `threads` threads blocked in Lookup, spread over 10 held names.
Phase BlockedPhase(DNSResolver& resolver, int64_t threads) {
  Phase p{"blocked", threads, {}, {}};
  const std::vector<std::string> names = HeldNames("b");
  std::atomic<int64_t> returned{0};
  const uint64_t joinsBefore = resolver.Statistics().joins;
  p.before = Snapshot::Now();
  std::vector<pthread_t> pool(static_cast<size_t>(threads));
  struct Arg {
    DNSResolver* resolver;
    const char* name;
    std::atomic<int64_t>* returned;
  };
  std::vector<Arg> args(pool.size());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  for (size_t i = 0; i < pool.size(); ++i) {
    args[i] = Arg{&resolver, names[i % names.size()].c_str(), &returned};
    const int rc = pthread_create(
        &pool[i], &attr,
        [](void* a) -> void* {
          Arg* arg = static_cast<Arg*>(a);
          sockaddr_in address{};
          if (arg->resolver->Lookup(arg->name, &address, true) != 0) std::abort();
          arg->returned->fetch_add(1);
          return nullptr;
        },
        &args[i]);
    if (rc != 0) {
      std::fprintf(stderr, "pthread_create: %s\n", std::strerror(rc));
      std::exit(1);
    }
  }
  pthread_attr_destroy(&attr);
  for (const std::string& name : names) {
    if (!ScriptedResolver::WaitBlocked(name, 1, 60000)) std::exit(1);
  }
  // The joiners are in once the resolver counts them.
  AwaitOrDie(
      [&] {
        const DNSResolverStatistics s = resolver.Statistics();
        return static_cast<int64_t>(s.joins - joinsBefore) >= threads - 10;
      },
      "the blocked lookups to join");
  p.during = Snapshot::Now();
  ReleaseAll(names);
  for (pthread_t t : pool) pthread_join(t, nullptr);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t pending = 10000, blocked = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      pending = 1000;
      blocked = 100;
    } else if (std::strncmp(argv[i], "--pending=", 10) == 0) {
      pending = std::atoll(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--blocked=", 10) == 0) {
      blocked = std::atoll(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--pending=N] [--blocked=M]\n", argv[0]);
      return 2;
    }
  }
  ScriptedResolver::Reset();
  ScriptedAnswer answer;
  answer.address = Ipv4(10, 1, 2, 3);
  ScriptedResolver::SetDefault(answer);
  DNSResolver resolver(100000);
  if (!resolver.Init()) return 1;
  // A first resolution starts whatever the resolver keeps for asynchronous
  // work, so that the phases below see only what they add.
  {
    gDone.store(0);
    if (resolver.LookupAsync("warm.pending.test", AF_INET, true, CountDone, nullptr) != 0) return 1;
    AwaitOrDie([] { return gDone.load() == 1; }, "the warm-up lookup");
  }
  const Phase leads = AsyncPhase(resolver, "async/10", "l", 1);
  const Phase crowd = AsyncPhase(resolver, "async/N", "a", pending / 10);
  const Phase threads = BlockedPhase(resolver, blocked);
  std::printf("# %lld pending lookups on 10 names; %lld blocked Lookup threads on 10 names\n",
              static_cast<long long>(crowd.lookups), static_cast<long long>(threads.lookups));
  Print(leads);
  Print(crowd);
  Print(threads);
  const double joinHeap = static_cast<double>((crowd.during.heapBytes - crowd.before.heapBytes) -
                                              (leads.during.heapBytes - leads.before.heapBytes)) /
                          static_cast<double>(crowd.lookups - leads.lookups);
  const double blockedRss = static_cast<double>(threads.during.rssKiB - threads.before.rssKiB) *
                            1024 / static_cast<double>(threads.lookups);
  std::printf("heap bytes per joining async lookup: %.1f (goal <= 64 beyond the name)\n", joinHeap);
  std::printf("resident bytes per blocked Lookup:   %.1f (ratio async/blocked %.4f)\n", blockedRss,
              blockedRss > 0 ? joinHeap / blockedRss : 0.0);
  std::printf(
      "threads while pending: async/N %lld, async/10 %lld (ratio %.2f)\n",
      static_cast<long long>(crowd.during.threads), static_cast<long long>(leads.during.threads),
      static_cast<double>(crowd.during.threads) / static_cast<double>(leads.during.threads));
  const DNSResolverStatistics s = resolver.Statistics();
  std::printf("resolver: leads %llu joins %llu asyncLookups %llu\n",
              static_cast<unsigned long long>(s.leads), static_cast<unsigned long long>(s.joins),
              static_cast<unsigned long long>(s.asyncLookups));
  resolver.Uninit();
  return 0;
}
