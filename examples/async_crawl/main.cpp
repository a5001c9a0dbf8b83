// async_crawl: resolves host names from one event-loop thread through
// DNSResolver::LookupAsync, the way a crawler meets new names as it goes.
//
// Usage: async_crawl [NAMES_FILE|- [PENDING]]
// Each input line (standard input without a file, or with "-") is
// `NAME [LINK ...]`: the LINKs are the names a crawler would find on NAME's
// page, so they are asked only once NAME has resolved: a chained lookup,
// started by the loop after the completion. A LINK with a line of its own
// chains further. The seeds, asked first in input order, are the NAMEs no
// line links to (names reached only through a cycle are not asked). Every
// name is asked at most once however often it is named, and at most PENDING
// (default 64) lookups are pending at once.
//
// The loop: `done`, on whichever thread the resolver calls it, stores the
// answer in the lookup's slot, pushes the slot on a lock-free list and writes
// an eventfd; the loop thread, woken by epoll, takes the whole list, prints
// each answer and starts the next lookups. `done` allocates nothing, takes no
// lock and never calls back into the resolver, so it cannot throw and never
// holds up the resolver's thread. A real program adds its sockets to the same
// epoll set.
//
// Output: a line per name as it completes, NAME<TAB>STATUS<TAB>ADDRESSES
// (space-separated, "-" for none, "+N" for more than 8), then <TAB>via NAME
// for a name found through a link; last a summary line. Exit status: 0 when
// every name resolved, 1 when any did not, 2 on a usage or system error.
#include <arpa/inet.h>
#include <dnsresolver/DNSResolver.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int32_t kKept = 8;  // addresses kept of an answer; the rest are counted
constexpr size_t kNoParent = SIZE_MAX;

struct Loop;

// One lookup from LookupAsync until the loop takes its completion back. The
// loop thread fills `loop` and `name` before the call; from then on only
// `done` writes the slot, and its release push hands everything to the loop.
struct Slot {
  Loop* loop = nullptr;
  size_t name = 0;  // index into Crawl::names
  int32_t result = 0;
  int32_t count = 0;  // addresses in the whole answer
  bool answeredInline = false;
  sockaddr_storage addresses[kKept] = {};
  Slot* next = nullptr;  // in Loop::completed
};

// The loop's descriptors and the completions not yet taken. Outlives the
// resolver, so a `done` that runs while the resolver is destroyed still finds
// them.
struct Loop {
  int epoll = -1;
  int wake = -1;                          // eventfd: written once per completion
  std::atomic<Slot*> completed{nullptr};  // pushed by `done`, taken whole by the loop

  ~Loop() {
    if (wake >= 0 && close(wake) != 0) std::perror("async_crawl: close(eventfd)");
    if (epoll >= 0 && close(epoll) != 0) std::perror("async_crawl: close(epoll)");
  }
};

// The slot whose LookupAsync this thread is inside, so `done` can tell an
// answer given before LookupAsync returned from one given later.
thread_local Slot* tStarting = nullptr;

void Done(void* context, int32_t result, const sockaddr_storage* addresses, int32_t count) {
  Slot* slot = static_cast<Slot*>(context);
  Loop* loop = slot->loop;  // read before the push: the loop may reuse the slot after it
  slot->result = result;
  slot->count = count;
  slot->answeredInline = tStarting == slot;
  // `addresses` is valid only during this call.
  if (count > 0) std::copy_n(addresses, std::min(count, kKept), slot->addresses);
  Slot* head = loop->completed.load(std::memory_order_relaxed);
  do {
    slot->next = head;
    // Release: the loop's acquire exchange then sees the answer written above.
  } while (!loop->completed.compare_exchange_weak(head, slot, std::memory_order_release,
                                                  std::memory_order_relaxed));
  // The write comes after the push, so a loop that reads the eventfd and then
  // takes the list either finds this slot or is woken again by this write.
  const uint64_t one = 1;
  for (;;) {
    const ssize_t n = write(loop->wake, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return;
    if (n < 0 && errno == EINTR) continue;
    // Only a broken descriptor gets here (one per lookup cannot overflow the
    // counter): the loop would wait for ever, so stop with a message.
    static const char kMessage[] = "async_crawl: cannot write the eventfd\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
}

struct Name {
  std::string text;
  std::vector<size_t> links;  // indexes into Crawl::names
  size_t via = kNoParent;     // the name whose completion started this one
  bool linked = false;        // some line links to it
  bool asked = false;
};

// The names and links read from the input, each name once.
struct Crawl {
  std::vector<Name> names;
  std::unordered_map<std::string, size_t> index;
  std::vector<size_t> pages;  // the NAME of each line
  std::vector<size_t> seeds;  // the pages no line links to

  size_t Add(const std::string& text) {
    const auto [at, added] = index.emplace(text, names.size());
    if (added) names.push_back(Name{text, {}, kNoParent, false, false});
    return at->second;
  }

  void Read(std::istream& in) {
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string word;
      if (!(words >> word)) continue;
      const size_t page = Add(word);
      pages.push_back(page);
      while (words >> word) {
        const size_t link = Add(word);
        names[page].links.push_back(link);
        names[link].linked = true;
      }
    }
    for (size_t page : pages) {
      if (!names[page].linked) seeds.push_back(page);
    }
  }
};

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

void Print(const Crawl& crawl, const Slot& slot) {
  const Name& name = crawl.names[slot.name];
  std::string line = name.text + '\t' + DNSResolverStatusName(slot.result) + '\t';
  if (slot.result != 0) line += '-';
  for (int32_t i = 0; slot.result == 0 && i < std::min(slot.count, kKept); ++i) {
    if (i > 0) line += ' ';
    line += AddressText(slot.addresses[i]);
  }
  if (slot.result == 0 && slot.count > kKept) line += " +" + std::to_string(slot.count - kKept);
  if (name.via != kNoParent) line += "\tvia " + crawl.names[name.via].text;
  std::printf("%s\n", line.c_str());
}

// Runs the crawl; returns the exit status.
int Run(Crawl& crawl, int maxPending) {
  Loop loop;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (loop.epoll < 0) return std::perror("async_crawl: epoll_create1"), 2;
  loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.wake < 0) return std::perror("async_crawl: eventfd"), 2;
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = loop.wake;
  if (epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.wake, &interest) != 0) {
    return std::perror("async_crawl: epoll_ctl"), 2;
  }

  // Declared after the loop and the slots, so destroyed before them: the
  // destructor waits for every pending lookup and calls its `done`, which
  // still writes into a slot and the eventfd.
  std::vector<Slot> slots(static_cast<size_t>(maxPending));
  std::vector<Slot*> free;
  for (Slot& slot : slots) free.push_back(&slot);
  DNSResolver resolver(100000);
  if (!resolver.Init()) return std::fprintf(stderr, "async_crawl: out of memory\n"), 2;

  std::deque<size_t> toAsk;
  for (size_t seed : crawl.seeds) {
    if (!crawl.names[seed].asked) toAsk.push_back(seed);
    crawl.names[seed].asked = true;
  }
  int pending = 0, mostPending = 0, resolved = 0, failed = 0, answeredInline = 0;
  size_t found = 0;  // names asked because a completion linked to them
  for (;;) {
    while (!free.empty() && !toAsk.empty()) {
      Slot* slot = free.back();
      free.pop_back();
      slot->loop = &loop;
      slot->name = toAsk.front();
      toAsk.pop_front();
      ++pending;
      mostPending = std::max(mostPending, pending);
      tStarting = slot;
      const int32_t started =
          resolver.LookupAsync(crawl.names[slot->name].text.c_str(), AF_UNSPEC, true, Done, slot);
      tStarting = nullptr;
      if (started != 0) {  // `done` will not be called: the slot is ours again
        --pending;
        slot->result = started;
        slot->count = 0;
        Print(crawl, *slot);
        ++failed;
        free.push_back(slot);
      }
    }
    if (pending == 0) break;  // nothing pending, nothing left to ask

    epoll_event ready[4];
    const int n = epoll_wait(loop.epoll, ready, 4, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("async_crawl: epoll_wait");
      return 2;  // the resolver's destructor still completes what is pending
    }
    uint64_t wakes = 0;
    if (read(loop.wake, &wakes, sizeof wakes) < 0 && errno != EAGAIN && errno != EINTR) {
      std::perror("async_crawl: read(eventfd)");
      return 2;
    }
    // Acquire: pairs with the release push in Done. The list is newest
    // first; reversed, it is in completion order.
    Slot* taken = loop.completed.exchange(nullptr, std::memory_order_acquire);
    std::vector<Slot*> batch;
    for (; taken != nullptr; taken = taken->next) batch.push_back(taken);
    std::reverse(batch.begin(), batch.end());
    for (Slot* slot : batch) {
      --pending;
      Print(crawl, *slot);
      if (slot->answeredInline) ++answeredInline;
      if (slot->result == 0) {
        ++resolved;
        for (size_t link : crawl.names[slot->name].links) {
          Name& next = crawl.names[link];
          if (next.asked) continue;
          next.asked = true;
          next.via = slot->name;
          toAsk.push_back(link);
          ++found;
        }
      } else {
        ++failed;
      }
      free.push_back(slot);
    }
  }

  const DNSResolverStatistics stats = resolver.Statistics();
  resolver.Uninit();  // nothing is pending; shown for the order: resolver first, then the loop
  std::printf(
      "%d names asked (%zu seeds, %zu found through links): %d resolved, %d failed; "
      "at most %d pending, %d answered inline; %llu asynchronous lookups, "
      "%llu system resolutions, %llu cache hits\n",
      resolved + failed, static_cast<size_t>(resolved + failed) - found, found, resolved, failed,
      mostPending, answeredInline, static_cast<unsigned long long>(stats.asyncLookups),
      static_cast<unsigned long long>(stats.leads), static_cast<unsigned long long>(stats.hits));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [NAMES_FILE|- [PENDING]]\n", argv[0]);
    return 2;
  }
  const char* path = argc >= 2 ? argv[1] : "-";
  const int maxPending = argc == 3 ? std::atoi(argv[2]) : 64;
  if (maxPending < 1) {
    std::fprintf(stderr, "%s: PENDING must be at least 1\n", argv[0]);
    return 2;
  }
  // The resolver never throws; the program's own containers may (out of
  // memory), and no exception leaves main.
  try {
    Crawl crawl;
    if (std::strcmp(path, "-") == 0) {
      crawl.Read(std::cin);
    } else {
      std::ifstream in(path);
      if (!in) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], path);
        return 2;
      }
      crawl.Read(in);
    }
    if (crawl.seeds.empty()) {
      std::fprintf(stderr, "%s: no names in %s that no line links to\n", argv[0], path);
      return 2;
    }
    const int status = Run(crawl, maxPending);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::perror("async_crawl: writing the output");
      return 2;
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
}
