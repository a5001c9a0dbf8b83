// How fast a crowd of joiners is released when its lead finishes, against
// a crowd the kernel wakes at once, measured in the same run.
//
// For each crowd size N (1 000 and 4 000 by default), five rounds of:
//   library   N threads join one uncached name whose scripted resolution is
//             held until all have counted in; the resolution is then let go.
//             Spread: from the first joiner's return to the last's.
//   atomic    N threads parked on one std::atomic<int> (wait), released by
//             one store and notify_all. Spread: first return to last.
//   chain     N threads blocked on one platform semaphore, released by one
//             unit, each woken thread releasing the next: the one-at-a-time
//             hand-off, for scale.
// Printed: the median spread of each, and the median of the per-round ratios
// library / atomic (the goal is within 2x).
//
// Threads run on 256 KiB stacks. Flags: --smoke (N = 100, one round),
// --sizes=N,N,...
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "DNSResolver.h"
#include "ScriptedResolver.h"
#include "Semaphore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts `count` threads on small stacks running body(i); joins them all.
class Crowd {
 public:
  Crowd(int count, std::function<void(int)> body) : fBody(std::move(body)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    fArgs.resize(count);
    fThreads.resize(count);
    for (int i = 0; i < count; ++i) {
      fArgs[i] = {this, i};
      if (pthread_create(&fThreads[i], &attr, &Crowd::Run, &fArgs[i]) != 0) {
        std::fprintf(stderr, "bench_wake: cannot start thread %d\n", i);
        std::exit(1);
      }
    }
    pthread_attr_destroy(&attr);
  }
  ~Crowd() {
    for (pthread_t t : fThreads) pthread_join(t, nullptr);
  }

 private:
  struct Arg {
    Crowd* crowd;
    int index;
  };
  static void* Run(void* p) {
    Arg* a = static_cast<Arg*>(p);
    a->crowd->fBody(a->index);
    return nullptr;
  }
  std::function<void(int)> fBody;
  std::vector<Arg> fArgs;
  std::vector<pthread_t> fThreads;
};

double SpreadMs(const std::vector<Clock::time_point>& at) {
  auto [first, last] = std::minmax_element(at.begin(), at.end());
  return std::chrono::duration<double, std::milli>(*last - *first).count();
}

void WaitFor(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double LibrarySpread(int n, int round) {
  const std::string name = "wake-" + std::to_string(n) + "-" + std::to_string(round) + ".example";
  ScriptedResolver::SetAnswer(name, {0, Ipv4(10, 1, 2, 3)});
  ScriptedResolver::Hold(name);
  DNSResolver r(16);
  if (!r.Init()) std::exit(1);
  std::vector<Clock::time_point> at(n);
  {
    std::thread lead([&] {
      sockaddr_in a{};
      (void)r.Lookup(name.c_str(), &a, true);
    });
    WaitFor([&] { return ScriptedResolver::Blocked(name) == 1; });
    Crowd crowd(n, [&](int i) {
      sockaddr_in a{};
      (void)r.Lookup(name.c_str(), &a, true);
      at[i] = Clock::now();
    });
    WaitFor([&] { return r.Statistics().joins == static_cast<uint64>(n); });
    // Let every joiner settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ScriptedResolver::Release(name);
    lead.join();
  }
  return SpreadMs(at);
}

double AtomicSpread(int n) {
  std::atomic<int> word{0};
  std::atomic<int> parked{0};
  std::vector<Clock::time_point> at(n);
  {
    Crowd crowd(n, [&](int i) {
      parked.fetch_add(1);
      word.wait(0);
      at[i] = Clock::now();
    });
    WaitFor([&] { return parked.load() == n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    word.store(1);
    word.notify_all();
  }
  return SpreadMs(at);
}

double ChainSpread(int n) {
  sem_id sem = create_sem(0, "chain");
  std::atomic<int> parked{0};
  std::vector<Clock::time_point> at(n);
  {
    Crowd crowd(n, [&](int i) {
      parked.fetch_add(1);
      (void)acquire_sem(sem);  // the chain only times the wake-ups
      at[i] = Clock::now();
      release_sem(sem);
    });
    WaitFor([&] { return parked.load() == n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_sem(sem);
  }
  delete_sem(sem);
  return SpreadMs(at);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args = ParseBenchArgs(&argc, argv);
  std::vector<int64_t> sizes = args.sizes;
  if (sizes.empty())
    sizes = args.smoke ? std::vector<int64_t>{100} : std::vector<int64_t>{1000, 4000};
  const int rounds = args.smoke ? 1 : 5;
  ScriptedResolver::Reset();
  std::printf("%-8s %12s %12s %12s %16s\n", "joiners", "library_ms", "atomic_ms", "chain_ms",
              "library/atomic");
  for (int64_t size : sizes) {
    const int n = static_cast<int>(size);
    std::vector<double> lib, atom, chain, ratio;
    for (int round = 0; round < rounds; ++round) {
      // Alternating order, so drift in the machine's load falls on both.
      double l, a;
      if (round % 2 == 0) {
        l = LibrarySpread(n, round);
        a = AtomicSpread(n);
      } else {
        a = AtomicSpread(n);
        l = LibrarySpread(n, round);
      }
      lib.push_back(l);
      atom.push_back(a);
      ratio.push_back(a > 0 ? l / a : 0);
      chain.push_back(ChainSpread(n));
    }
    std::printf("%-8d %12.2f %12.2f %12.2f %16.2f\n", n, Median(lib), Median(atom), Median(chain),
                Median(ratio));
    std::fflush(stdout);
  }
  return 0;
}
