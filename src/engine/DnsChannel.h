// Internal to the library; not installed. DnsChannel resolves names through
// c-ares: the hosts file first, then the servers of resolv.conf, without a
// thread per query. One c-ares channel is driven by one thread of the
// channel's own (a c-ares 1.18 channel is not thread-safe): it waits on the
// channel's sockets and an eventfd with epoll and calls ares_process_fd.
//
// Queries are caller-owned nodes handed over by Submit from any thread; the
// channel allocates nothing per query beyond what c-ares allocates itself.
// Each accepted query's `done` is called exactly once, on the channel
// thread, and the channel never touches the node after that call began.
//
// Every answer comes back to the channel's one UDP socket: a burst of
// answers larger than its receive buffer is dropped by the kernel and
// costs its queries a timeout each. So the channel asks for a large buffer
// (kReceiveBuffer, within net.core.rmem_max) and keeps at most as many
// queries under way as the buffer granted holds answers (at least
// kMinInFlight); the rest wait, in order, on the channel thread.
//
// A change of resolv.conf or the hosts file (device, inode, size or mtime)
// is noticed at the next check, every kConfigCheckMs: the channel thread then
// builds a new c-ares channel for the queries that start after it; queries
// under way finish on the old one, destroyed once it has none.
//
// Thread safety: Submit from any thread, the channel thread included (from
// a `done`). Start, Stop and AbandonInChild from the owner, never two at
// once and never from the channel thread. The channel's mutex is a leaf:
// nothing else is locked under it, and no `done` runs under it.
#ifndef DNSRESOLVER_SRC_ENGINE_DNSCHANNEL_H_
#define DNSRESOLVER_SRC_ENGINE_DNSCHANNEL_H_

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "HostResolver.h"
#include "Mutex.h"

struct ares_addrinfo;

namespace dnsresolver {

// The TTL reported for an answer from the hosts file, which carries none.
constexpr int32_t kNoTtl = -1;

struct DnsQuery;
struct DnsChannelBox;

// A query's completion, on the channel thread. `result` is 0 or one of
// HOST_NOT_FOUND, NO_DATA, TRY_AGAIN, NO_RECOVERY, B_NO_MEMORY. On success
// `list` holds every address (each once, in c-ares's order) and is valid
// only during the call; on failure it is empty. `ttl` is the seconds the
// answer may be kept (the smallest TTL of its address records and of the
// CNAMEs that led to them, 0 or more), kNoTtl for a hosts-file answer, and
// 0 on failure. HOST_NOT_FOUND, NO_DATA and NO_RECOVERY are reported only
// when no c-ares allocation failed during the query and the hosts file,
// read again, lacks the name (else B_NO_MEMORY or TRY_AGAIN): a cached
// failure is never the shadow of a resource shortage. May Submit again;
// must not Stop the channel.
typedef void (*DnsQueryDone)(DnsQuery* query, int32_t result, const HostAddressList& list,
                             int32_t ttl);

// A query node. The caller fills the first fields and keeps the node (and
// `name`) valid and untouched from Submit until `done` is called.
struct DnsQuery {
  const char* name = nullptr;
  int family = AF_UNSPEC;  // AF_INET, AF_INET6 or AF_UNSPEC
  DnsQueryDone done = nullptr;
  void* context = nullptr;
  // The addresses in the order the answer holds them, without c-ares's
  // destination-address sort (which opens and connects a socket per
  // answer): for a caller that wants the first IPv4 address as the server
  // listed it, as gethostbyname gives it.
  bool unsorted = false;

  // The channel's own.
  DnsQuery* next = nullptr;
  DnsChannelBox* box = nullptr;
  uint64_t failuresAtStart = 0;
};

// Per-channel settings; 0 leaves a setting to resolv.conf (or c-ares's
// default when resolv.conf says nothing).
struct DnsChannelOptions {
  int32_t timeoutMs = 0;  // the first try's timeout
  int32_t tries = 0;      // tries per server
  // How often resolv.conf and the hosts file are compared (0: every
  // kConfigCheckMs); with no query under way it is the thread's only timer.
  int32_t configCheckMs = 0;
};

class DnsChannel {
 public:
  static constexpr int64_t kConfigCheckMs = 1000;
  static constexpr int kReceiveBuffer = 8 << 20;
  static constexpr int32_t kBytesPerAnswer = 1280;  // a small datagram's share of the buffer
  static constexpr int32_t kMinInFlight = 64;
  static constexpr const char* kResolvConf = "/etc/resolv.conf";
  static constexpr const char* kHostsFile = "/etc/hosts";

  DnsChannel() = default;
  // Stop(); after AbandonInChild, frees nothing (see there).
  ~DnsChannel();
  DnsChannel(const DnsChannel&) = delete;
  DnsChannel& operator=(const DnsChannel&) = delete;

  // Builds the c-ares channel and starts the thread: 0, or B_NO_MEMORY
  // when any part of it cannot be had (memory, a descriptor, the thread);
  // then nothing is left behind and Start may be tried again.
  // REQUIRES: not running.
  int32_t Start(const DnsChannelOptions& options = DnsChannelOptions());

  // Hands `query` to the channel thread: true, and `done` will be called
  // exactly once; false, and it never will, when the channel is not
  // running or is stopping.
  [[nodiscard]] bool Submit(DnsQuery* query) DNSR_EXCLUDES(fMutex);

  // Refuses further queries and ends the thread once every accepted query
  // has had its `done`: queries under way are cut short (c-ares's answer
  // on destroy, mapped: TRY_AGAIN). No-op when not running.
  void Stop() DNSR_EXCLUDES(fMutex);

  // In a forked child: the parent's thread does not exist there and its
  // c-ares channel shares the parent's sockets, so neither is used again.
  // Closes the child's copies of the epoll and wake descriptors and
  // forgets the rest (deliberately leaked in the child); no `done` of the
  // parent's queries is ever called in the child. Make a new DnsChannel to
  // resolve there. Takes no lock: one may have been held at the fork.
  void AbandonInChild();

  bool Running() const { return fRunning; }
  // How many times the channel was rebuilt for a configuration change.
  uint64_t Rebuilds() const { return fRebuilds.load(std::memory_order_relaxed); }

 private:
  static void* ThreadMain(void* self);
  static void OnAddrInfo(void* arg, int status, int timeouts, ares_addrinfo* res);
  void Loop();
  DnsChannelBox* MakeBox();
  void DestroyBox(DnsChannelBox* box);
  void StartQuery(DnsQuery* query);
  void StartWaiting();
  static int32_t QueriesTheBufferHolds();
  void CheckConfig(int64_t nowMs);
  void ReapRetired();
  void Wake();
  int EpollTimeoutMs(int64_t nowMs);
  void Complete(DnsQuery* query, int status, ares_addrinfo* res);

  struct FileStamp {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp Stamp(const char* path);

  // Guards the queue of submitted queries not yet started, and the flags
  // below. A leaf lock.
  Mutex fMutex;
  DnsQuery* fPendingHead DNSR_GUARDED_BY(fMutex) = nullptr;
  DnsQuery* fPendingTail DNSR_GUARDED_BY(fMutex) = nullptr;
  bool fAccepting DNSR_GUARDED_BY(fMutex) = false;
  bool fStopping DNSR_GUARDED_BY(fMutex) = false;
  // An eventfd write is owed or made and not yet consumed by a take.
  bool fWakeArmed DNSR_GUARDED_BY(fMutex) = false;

  // Owner only (Start, Stop, AbandonInChild).
  bool fRunning = false;
  pthread_t fThread{};
  int fWakeFd = -1;
  int fEpollFd = -1;
  bool fLibraryHeld = false;

  // Set by Start before the thread starts, then the channel thread's alone
  // until Stop has joined it.
  DnsChannelOptions fOptions;
  // Where new queries start; through `next`, the older channels that
  // still have queries under way.
  DnsChannelBox* fCurrent = nullptr;
  uint32_t fNextBoxId = 1;
  FileStamp fResolvStamp{};
  FileStamp fHostsStamp{};
  int64_t fCheckMs = kConfigCheckMs;
  int64_t fNextCheckMs = 0;
  HostAddress* fAddresses = nullptr;  // the list handed to `done`
  // Taken from the queue, not yet started (at most fMaxInFlight run).
  DnsQuery* fWaitingHead = nullptr;
  DnsQuery* fWaitingTail = nullptr;
  int32_t fInFlight = 0;
  int32_t fMaxInFlight = kMinInFlight;
  int32_t fCapacity = 0;

  std::atomic<uint64_t> fRebuilds{0};  // relaxed: a statistic
};

// Resolves `name` through `channel` and waits for the answer on the calling
// thread: the result as DnsQueryDone gives it, with *list the calling
// thread's own copy of the addresses (valid until its next call) and *ttl
// the answer's TTL. TRY_AGAIN when the channel refuses the query;
// B_NO_MEMORY when the wait or the copy cannot be had.
// REQUIRES: not on the channel's thread.
// `unsorted`: as DnsQuery's.
int32_t ResolveBlocking(DnsChannel* channel, const char* name, int family, HostAddressList* list,
                        int32_t* ttl, bool unsorted = false);

// The library's code for a c-ares status (ARES_*) of a finished query.
int32_t MapAresStatus(int status);

// Converts a successful ares_getaddrinfo answer: the addresses of `family`
// (AF_UNSPEC: both) into out[0..capacity), each address once at its first
// place, and the smallest TTL of those addresses and of every CNAME (a
// negative TTL counts as 0). Returns the number of addresses, which may
// exceed `capacity` (then only the first `capacity` are written).
int32_t ConvertAnswer(const ares_addrinfo* res, int family, HostAddress* out, int32_t capacity,
                      int32_t* ttl);

// Every allocation c-ares makes goes through the library's routing (set
// with ares_library_init_mem at every channel start; it allocates with
// malloc, as c-ares does by default), which notes failures so that none
// turns into a cached "not found". A program that gives c-ares an allocator
// of its own loses it to the routing while a channel runs. `fails`, when
// set, is asked before each allocation and makes it fail when it returns
// true: a test's fault injection. Null restores plain allocation.
// Thread-safe.
void SetDnsAllocationFailure(bool (*fails)(size_t size));

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_DNSCHANNEL_H_
