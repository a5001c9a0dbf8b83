// LookupAsync and ResolutionLimit against a real DNS server through glibc's
// resolver: a crawl whose completions start the next lookups, beside blocking
// lookups of the same names; Uninit with lookups pending; and the cap on
// resolutions in flight, seen from the server's side.
//
// dnsmasq listens on port 5300 behind a DelayingProxy on port 53, which can
// hold every answer back and counts the queries in flight. main() runs only
// inside the private network and mount namespace that run-in-namespace.sh
// makes, and refuses to run anywhere else, so no query can leave the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AddressTexts.h"
#include "DNSResolver.h"
#include "DelayingProxy.h"
#include "IntegrationMain.h"
#include "LocalDnsServer.h"
#include "ResolvConf.h"
#include "ThreadGroup.h"

namespace {

constexpr int kDnsmasqPort = 5300;
constexpr const char* kProbeName = "probe.test";
constexpr int kCrawlNames = 1000;
constexpr int kSeeds = 4;   // crawl-0000 .. crawl-0003
constexpr int kFanout = 4;  // a completion of name i starts kFanout * i + kSeeds ...
constexpr int kLimitNames = 200;
constexpr int kBlockingThreads = 8;

std::string Canonical6(const std::string& text) {
  in6_addr address{};
  char out[INET6_ADDRSTRLEN] = "?";
  if (inet_pton(AF_INET6, text.c_str(), &address) == 1) {
    inet_ntop(AF_INET6, &address, out, sizeof out);
  }
  return out;
}

struct Record {
  std::string name;
  std::string dotted;   // its A record
  std::string dotted6;  // its AAAA record, or "" for none
};

// crawl-0000.test .. crawl-0999.test -> 10.5.0.0 .. 10.5.3.231 and
// fd00:5:: .. fd00:5::3e7; limit-000.test .. limit-199.test -> 10.6.0.0 ..
// 10.6.0.199, A only.
const std::vector<Record>& CrawlRecords() {
  static const std::vector<Record> records = [] {
    std::vector<Record> r;
    for (int i = 0; i < kCrawlNames; ++i) {
      char name[32], dotted[32], dotted6[48];
      std::snprintf(name, sizeof name, "crawl-%04d.test", i);
      std::snprintf(dotted, sizeof dotted, "10.5.%d.%d", i / 256, i % 256);
      std::snprintf(dotted6, sizeof dotted6, "fd00:5::%x", i);
      r.push_back({name, dotted, Canonical6(dotted6)});
    }
    return r;
  }();
  return records;
}

const std::vector<Record>& LimitRecords() {
  static const std::vector<Record> records = [] {
    std::vector<Record> r;
    for (int i = 0; i < kLimitNames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "limit-%03d.test", i);
      r.push_back({name, "10.6.0." + std::to_string(i), ""});
    }
    return r;
  }();
  return records;
}

std::string Dotted(in_addr_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int Total(const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [name, count] : counts) total += count;
  return total;
}

// "" when `queries` holds every record's name exactly once and nothing
// else, else the first problem.
std::string OncePerName(const std::map<std::string, int>& queries,
                        const std::vector<Record>& records, const char* type) {
  for (const Record& r : records) {
    const int n = queries.count(r.name) ? queries.at(r.name) : 0;
    if (n != 1) return r.name + ": " + std::to_string(n) + " " + type + " queries";
  }
  if (queries.size() != records.size()) return std::string(type) + " queries for other names";
  return "";
}

// The completions of LookupAsync calls numbered 0 .. n-1: how often each
// `done` ran and with what, and a wait for all of them. `then`, when set,
// runs in `done` once the answer is recorded, with no lock held, so it may
// start further lookups (answered inline or later).
class Completions {
 public:
  explicit Completions(int n) : fSlots(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) fSlots[i] = Slot{this, i, 0, 0, {}};
  }

  void* Context(int i) { return &fSlots[static_cast<size_t>(i)]; }

  static void Done(void* context, int32_t result, const sockaddr_storage* addresses,
                   int32_t count) {
    Slot* slot = static_cast<Slot*>(context);
    Completions* self = slot->owner;
    {
      std::lock_guard<std::mutex> hold(self->fLock);
      ++slot->calls;
      slot->result = result;
      slot->texts = SortedTexts(addresses, count);
    }
    if (self->then) self->then(slot->index, result);
    std::lock_guard<std::mutex> hold(self->fLock);
    ++self->fCalls;
    self->fChanged.notify_all();
  }

  // Waits until `done` has run n times. A liveness bound only.
  bool WaitAll(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> hold(fLock);
    return fChanged.wait_for(hold, limit, [&] { return fCalls >= fSlots.size(); });
  }

  size_t Calls() {
    std::lock_guard<std::mutex> hold(fLock);
    return fCalls;
  }

  // "" when every lookup completed exactly once with 0 and the addresses of
  // expected(i) (sorted), else the first problems and their number.
  std::string Check(const std::function<std::vector<std::string>(int)>& expected) {
    std::lock_guard<std::mutex> hold(fLock);
    std::string first;
    int wrong = 0;
    for (const Slot& s : fSlots) {
      if (s.calls == 1 && s.result == 0 && s.texts == expected(s.index)) continue;
      if (++wrong <= 3) {
        first += "lookup " + std::to_string(s.index) + ": done called " + std::to_string(s.calls) +
                 " times, last with " + DNSResolverStatusName(s.result) + "; ";
      }
    }
    return wrong == 0 ? "" : first + std::to_string(wrong) + " wrong";
  }

  std::function<void(int, int32_t)> then;

 private:
  struct Slot {
    Completions* owner;
    int index;
    int calls;  // guarded by fLock, as are the two below
    int32_t result;
    std::vector<std::string> texts;
  };
  std::vector<Slot> fSlots;
  std::mutex fLock;
  std::condition_variable fChanged;
  size_t fCalls = 0;  // guarded by fLock: `done` calls that have finished
};

LocalDnsServer* gServer = nullptr;
DelayingProxy* gProxy = nullptr;
std::string gWorkDir;

class AsyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gServer->Running()) << "dnsmasq is not running";
    gProxy->Delay(std::chrono::milliseconds(0));
    gProxy->Release();
  }

  // A log position after every query made so far.
  static long Mark() {
    const long at = gServer->Sync();
    EXPECT_GE(at, 0) << "dnsmasq did not log a sync query";
    return at;
  }
};

// Four seeds; each completion starts the lookups of the next four names, so
// all 1 000 are asked from `done` (a forest, every name reached once), for
// AAAA only. Meanwhile blocking threads ask every name too, half with
// Lookup (its own kind: A queries) and half with LookupAll for AF_INET6, the
// crawl's kind. Every `done` runs once with dnsmasq's address, and dnsmasq
// sees one query per name and kind: the crawl and the blocking LookupAll
// shared each resolution, whoever came first.
TEST_F(AsyncServerTest, CrawlFromDoneAsksOncePerNameAndKindBesideBlockingLookups) {
  const std::vector<Record>& records = CrawlRecords();
  std::atomic<int> refused{0};
  Completions crawl(kCrawlNames);  // both outlive the resolver's Uninit
  DNSResolver resolver(4 * kCrawlNames);
  ASSERT_TRUE(resolver.Init());
  const auto start = [&](int i) {
    if (resolver.LookupAsync(records[i].name.c_str(), AF_INET6, true, Completions::Done,
                             crawl.Context(i)) != 0) {
      refused.fetch_add(1);
    }
  };
  // Every completion goes on with the crawl, whatever its answer, so a wrong
  // one is reported below rather than ending the crawl.
  crawl.then = [&](int i, int32_t) {
    for (int c = kFanout * i + kSeeds; c < kFanout * (i + 1) + kSeeds && c < kCrawlNames; ++c) {
      start(c);
    }
  };

  const long from = Mark();
  std::atomic<int> blockingWrong{0};
  {
    ThreadGroup blocking("blocking lookups beside the crawl", std::chrono::seconds(120));
    blocking.Start(kBlockingThreads, [&](int thread) {
      std::vector<int> order(kCrawlNames);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), std::mt19937(7000 + thread));
      for (int i : order) {
        const Record& r = records[i];
        if (thread % 2 == 0) {
          sockaddr_in address{};
          if (resolver.Lookup(r.name.c_str(), &address, true) != 0 ||
              Dotted(address.sin_addr.s_addr) != r.dotted) {
            blockingWrong.fetch_add(1);
          }
        } else {
          sockaddr_storage out[4];
          int32_t count = 0;
          if (resolver.LookupAll(r.name.c_str(), AF_INET6, out, 4, &count, true) != 0 ||
              SortedTexts(out, count) != std::vector<std::string>{r.dotted6}) {
            blockingWrong.fetch_add(1);
          }
        }
      }
    });
    for (int s = 0; s < kSeeds; ++s) start(s);
    EXPECT_TRUE(crawl.WaitAll()) << "HANG: " << crawl.Calls() << " of " << kCrawlNames
                                 << " completions after 120 s";
    blocking.Join();
  }
  const long to = Mark();
  const DNSResolverStatistics stats = resolver.Statistics();
  resolver.Uninit();
  const size_t afterUninit = crawl.Calls();

  const std::map<std::string, int> a = gServer->AQueries(from, to);
  const std::map<std::string, int> aaaa = gServer->AaaaQueries(from, to);
  std::printf(
      "async crawl: %d names from %d seeds beside %d blocking threads: %d AAAA and %d A queries "
      "(asynchronous lookups %llu, leads %llu, joins %llu, hits %llu)\n",
      kCrawlNames, kSeeds, kBlockingThreads, Total(aaaa), Total(a),
      static_cast<unsigned long long>(stats.asyncLookups),
      static_cast<unsigned long long>(stats.leads), static_cast<unsigned long long>(stats.joins),
      static_cast<unsigned long long>(stats.hits));
  EXPECT_EQ(refused.load(), 0) << "LookupAsync refused a valid lookup";
  EXPECT_EQ(crawl.Check([&](int i) { return std::vector<std::string>{records[i].dotted6}; }), "");
  EXPECT_EQ(blockingWrong.load(), 0);
  EXPECT_EQ(OncePerName(aaaa, records, "AAAA"), "");
  EXPECT_EQ(OncePerName(a, records, "A"), "");
  EXPECT_EQ(stats.asyncLookups, static_cast<uint64_t>(kCrawlNames));
  EXPECT_EQ(stats.leads, static_cast<uint64_t>(2 * kCrawlNames));
  EXPECT_EQ(crawl.Calls(), afterUninit) << "a done ran after Uninit returned";
}

// Every answer held back until Uninit has been called with 1 000 lookups
// pending: it returns only after every `done` has run, each once and with
// its name's address, and none runs after it.
TEST_F(AsyncServerTest, UninitWithLookupsPendingCompletesEveryOne) {
  // The resolver's own timeout must outlast the held answers however slowly
  // the 1 000 lookups are started (a sanitizer on two cores takes over the
  // namespace's 1 s): glibc reads a changed resolv.conf at its next lookup.
  const ResolvConf patient(ResolvConf::kPatient);
  const std::vector<Record>& records = CrawlRecords();
  Completions pending(kCrawlNames);  // outlives the resolver's Uninit
  DNSResolver resolver(kCrawlNames);
  ASSERT_TRUE(resolver.Init());
  gProxy->Hold();
  int refused = 0;
  for (int i = 0; i < kCrawlNames; ++i) {
    if (resolver.LookupAsync(records[i].name.c_str(), AF_INET, true, Completions::Done,
                             pending.Context(i)) != 0) {
      ++refused;
    }
  }
  const size_t before = pending.Calls();
  size_t after = 0;
  {
    // The answers go back once Uninit is (most likely) waiting for them;
    // whether it is yet or not, none had come before it was called.
    ThreadGroup release("releasing the held answers");
    release.Start([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gProxy->Release();
    });
    resolver.Uninit();
    after = pending.Calls();
  }
  Mark();  // some time for a late `done` to show
  std::printf("async Uninit: %zu of %d lookups completed when Uninit began, %zu when it returned\n",
              before, kCrawlNames, after);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(before, 0u) << "an answer came back while the server held them all";
  EXPECT_EQ(after, static_cast<size_t>(kCrawlNames));
  EXPECT_EQ(pending.Check([&](int i) { return std::vector<std::string>{records[i].dotted}; }), "");
  EXPECT_EQ(pending.Calls(), after) << "a done ran after Uninit returned";
}

// 200 names asked through LookupAsync and, at the same time, by blocking
// LookupAll threads of the same kind, every answer held back 20 ms. Under a
// limit of 4 the server never has more than 4 queries in flight, and some
// resolutions waited for a slot; without a limit it has more, which shows
// the proxy can see what the limit prevents. Either way every lookup
// completes with its address and each name is asked once.
TEST_F(AsyncServerTest, ResolutionLimitBoundsQueriesInFlight) {
  struct Case {
    const char* label;
    int32_t limit;
  };
  const Case cases[] = {
      {"limit 4", 4},
      {"no limit", 0},
  };
  const std::vector<Record>& records = LimitRecords();
  gProxy->Delay(std::chrono::milliseconds(20));
  for (const Case& c : cases) {
    Completions async(kLimitNames);
    DNSResolver resolver(kLimitNames);
    resolver.ResolutionLimit(c.limit);
    ASSERT_TRUE(resolver.Init());
    const long from = Mark();
    gProxy->ResetPeak();
    std::atomic<int> blockingWrong{0};
    int refused = 0;
    {
      ThreadGroup blocking("blocking lookups under the limit", std::chrono::seconds(120));
      blocking.Start(kBlockingThreads, [&](int thread) {
        std::vector<int> order(kLimitNames);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(8000 + thread));
        for (int i : order) {
          sockaddr_storage out[4];
          int32_t count = 0;
          if (resolver.LookupAll(records[i].name.c_str(), AF_INET, out, 4, &count, true) != 0 ||
              SortedTexts(out, count) != std::vector<std::string>{records[i].dotted}) {
            blockingWrong.fetch_add(1);
          }
        }
      });
      for (int i = 0; i < kLimitNames; ++i) {
        if (resolver.LookupAsync(records[i].name.c_str(), AF_INET, true, Completions::Done,
                                 async.Context(i)) != 0) {
          ++refused;
        }
      }
      EXPECT_TRUE(async.WaitAll()) << c.label << ": HANG: " << async.Calls() << " of "
                                   << kLimitNames << " completions after 120 s";
      blocking.Join();
    }
    const int peak = gProxy->PeakInFlight();
    const std::map<std::string, int> queries = gServer->AQueries(from, Mark());
    const DNSResolverStatistics stats = resolver.Statistics();
    resolver.Uninit();
    std::printf(
        "resolution limit: %s: %d names, LookupAsync beside %d blocking threads: at most %d "
        "queries in flight, %d A queries, %llu resolutions queued for a slot\n",
        c.label, kLimitNames, kBlockingThreads, peak, Total(queries),
        static_cast<unsigned long long>(stats.queued));
    EXPECT_EQ(refused, 0) << c.label;
    EXPECT_EQ(async.Check([&](int i) { return std::vector<std::string>{records[i].dotted}; }), "")
        << c.label;
    EXPECT_EQ(blockingWrong.load(), 0) << c.label;
    EXPECT_EQ(OncePerName(queries, records, "A"), "") << c.label;
    if (c.limit > 0) {
      EXPECT_LE(peak, c.limit) << c.label;
      EXPECT_GT(stats.queued, 0u) << c.label;
    } else {
      EXPECT_GT(peak, 4) << c.label << ": the proxy did not see resolutions run together";
    }
  }
}

void WriteRecords(const std::string& path) {
  std::ofstream out(path);
  for (const Record& r : CrawlRecords()) {
    out << r.dotted << " " << r.name << "\n" << r.dotted6 << " " << r.name << "\n";
  }
  for (const Record& r : LimitRecords()) out << r.dotted << " " << r.name << "\n";
  out << "10.255.0.1 " << kProbeName << "\n";
}

}  // namespace

// Usage: async_integration_tests WORKDIR DNSMASQ  (run by run-in-namespace.sh)
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int stop =
          integration::CheckStart(argc, argv, "WORKDIR DNSMASQ", "integration tests")) {
    return stop;
  }
  gWorkDir = argv[1];
  const std::string records = gWorkDir + "/records";
  WriteRecords(records);
  DelayingProxy proxy(kDnsmasqPort);
  std::string error = proxy.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "cannot start the delaying proxy: %s\n", error.c_str());
    return 1;
  }
  LocalDnsServer server(argv[2], gWorkDir, records, kProbeName, kDnsmasqPort);
  gServer = &server;
  gProxy = &proxy;
  const int result = integration::RunAllTestsWith(server);
  proxy.Stop();
  return result;
}
