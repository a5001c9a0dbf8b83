#include "DnsChannel.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dnsresolver {

// One c-ares channel and what the channel thread knows of it. Owned by the
// DnsChannel; touched only on its thread (and by Start before it runs).
struct DnsChannelBox {
  DnsChannel* owner = nullptr;
  int epollFd = -1;  // the owner's epoll set, which mirrors the sockets
  ares_channel channel = nullptr;
  uint32_t id = 0;
  int32_t active = 0;  // queries started on it whose callback has not run
  DnsChannelBox* next = nullptr;
};

namespace {

// Read on every c-ares allocation; acquire pairs with the test's release
// store, so a hook is seen with whatever it reads already set up.
std::atomic<bool (*)(size_t)> gFailAllocation{nullptr};

// c-ares allocations that failed on this thread. c-ares turns some failures
// into a plain "not found" (a hosts file it could not read sends it on to
// DNS), so a query during which one failed cannot report a failure that
// would be cached. Only the channel thread runs its c-ares channel.
constinit thread_local uint64_t tCaresFailures = 0;

void* CaresMalloc(size_t size) {
  bool (*fails)(size_t) = gFailAllocation.load(std::memory_order_acquire);
  void* block = fails != nullptr && fails(size) ? nullptr : malloc(size);
  if (block == nullptr) ++tCaresFailures;
  return block;
}

void* CaresRealloc(void* block, size_t size) {
  bool (*fails)(size_t) = gFailAllocation.load(std::memory_order_acquire);
  void* grown = fails != nullptr && fails(size) ? nullptr : realloc(block, size);
  if (grown == nullptr && size != 0) ++tCaresFailures;
  return grown;
}

void CaresFree(void* block) { free(block); }

// Serialises c-ares's process-wide initialisation and cleanup (reference
// counted by c-ares itself). A leaf lock. Held across fork() by the handlers
// below, so that a child never inherits it locked by a thread it lacks.
Mutex gLibraryMutex;
pthread_once_t gForkHandlersOnce = PTHREAD_ONCE_INIT;

void LockLibraryForFork() DNSR_NO_THREAD_SAFETY_ANALYSIS { gLibraryMutex.Lock(); }
void UnlockLibraryAfterFork() DNSR_NO_THREAD_SAFETY_ANALYSIS { gLibraryMutex.Unlock(); }
void InstallForkHandlers() {
  pthread_atfork(LockLibraryForFork, UnlockLibraryAfterFork, UnlockLibraryAfterFork);
}

bool HoldLibrary() {
  pthread_once(&gForkHandlersOnce, InstallForkHandlers);
  MutexLock lock(&gLibraryMutex);
  // c-ares's allocator is process-wide state, and c-ares 1.18 resets it to
  // malloc whenever its last user cleans up, so it is set on every start.
  // The routing allocates with malloc, as c-ares does by default: blocks
  // allocated before or after it are freed alike.
  return ares_library_init_mem(ARES_LIB_INIT_ALL, CaresMalloc, CaresFree, CaresRealloc) ==
         ARES_SUCCESS;
}

void ReleaseLibrary() {
  MutexLock lock(&gLibraryMutex);
  ares_library_cleanup();
}

// hosts file, then DNS.
char kLookups[] = "fb";

// The resolv.conf options this system's resolver honours and c-ares 1.18
// does not read (it knows only "retrans:" and "retry:"): "timeout:N", the
// seconds of a try (at most 30), and "attempts:N", the tries per server (at
// most 5). Left as they are when the file or the option is missing; the
// last one in the file wins, as for the system resolver.
void ReadResolverOptions(const char* path, int32_t* timeoutMs, int32_t* tries) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, "options", 7) != 0 || (line[7] != ' ' && line[7] != '\t')) continue;
    for (char* word = strtok(line + 7, " \t\r\n"); word != nullptr;
         word = strtok(nullptr, " \t\r\n")) {
      char* end = nullptr;
      if (strncmp(word, "timeout:", 8) == 0) {
        const long seconds = strtol(word + 8, &end, 10);
        if (end != word + 8 && *end == '\0' && seconds >= 0) {
          *timeoutMs = static_cast<int32_t>((seconds < 1 ? 1 : seconds > 30 ? 30 : seconds) * 1000);
        }
      } else if (strncmp(word, "attempts:", 9) == 0) {
        const long count = strtol(word + 9, &end, 10);
        if (end != word + 9 && *end == '\0' && count >= 0) {
          *tries = static_cast<int32_t>(count < 1 ? 1 : count > 5 ? 5 : count);
        }
      }
    }
  }
  fclose(file);
}

constexpr int kMaxEvents = 64;
// epoll data of the wake descriptor; a socket's carries its box id (never
// 0) in the high half.
constexpr uint64_t kWakeTag = 0;

uint64_t SocketTag(uint32_t boxId, int fd) {
  return (uint64_t{boxId} << 32) | static_cast<uint32_t>(fd);
}

// c-ares opens, watches and closes sockets through this callback; the
// epoll set mirrors what it asks for.
void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  const auto* box = static_cast<const DnsChannelBox*>(data);
  const int ep = box->epollFd;
  if (!readable && !writable) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event event{};
  event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  event.data.u64 = SocketTag(box->id, fd);
  // A socket that cannot be watched (no memory in the kernel) is never
  // serviced: its queries end at c-ares's timeout, processed every turn.
  if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
  }
}

bool SameAddress(const HostAddress& a, const HostAddress& b) {
  return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Whether `name` of `family` is answered by the hosts file: c-ares 1.18
// reports a hosts-file answer with TTL 0 and nothing else that tells it
// from a DNS answer with TTL 0, so that case alone is asked here.
int AskHostsFile(ares_channel channel, const char* name, int family) {
  hostent* host = nullptr;
  const int status = ares_gethostbyname_file(channel, name, family, &host);
  if (host != nullptr) ares_free_hostent(host);
  return status;
}

bool FromHostsFile(ares_channel channel, const char* name, int family) {
  return AskHostsFile(channel, name, family) == ARES_SUCCESS;
}

// A failure that would be cached (HOST_NOT_FOUND, NO_DATA, NO_RECOVERY) is
// reported only when the hosts file, read again, does not have the name
// either: c-ares sends a lookup on to DNS when it cannot read the file (no
// descriptor, no memory), and the server's "not found" then hides the
// file's answer. Otherwise TRY_AGAIN, or B_NO_MEMORY when memory ran out.
int32_t ConfirmFailure(ares_channel channel, const char* name, int family, int32_t result) {
  const int families[2] = {family == AF_INET6 ? AF_INET6 : AF_INET, AF_INET6};
  const int asks = family == AF_UNSPEC ? 2 : 1;
  for (int i = 0; i < asks; ++i) {
    const int status = AskHostsFile(channel, name, families[i]);
    if (status == ARES_ENOTFOUND) continue;
    return status == ARES_ENOMEM ? B_NO_MEMORY : TRY_AGAIN;
  }
  return result;
}

}  // namespace

void SetDnsAllocationFailure(bool (*fails)(size_t size)) {
  gFailAllocation.store(fails, std::memory_order_release);
}

int32_t MapAresStatus(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return 0;
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return HOST_NOT_FOUND;
    case ARES_ENODATA:
      return NO_DATA;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return TRY_AGAIN;
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
    case ARES_EBADNAME:
    case ARES_EBADQUERY:
    case ARES_EBADFAMILY:
    case ARES_EBADFLAGS:
    case ARES_EBADHINTS:
    case ARES_EBADSTR:
    case ARES_ESERVICE:
      return NO_RECOVERY;
    case ARES_ENOMEM:
      return B_NO_MEMORY;
    default:
      // Cut short (destroyed, cancelled), an unreadable file, anything
      // else: says nothing lasting about the name.
      return TRY_AGAIN;
  }
}

int32_t ConvertAnswer(const ares_addrinfo* res, int family, HostAddress* out, int32_t capacity,
                      int32_t* ttl) {
  int32_t count = 0;
  int32_t smallest = INT32_MAX;
  for (const ares_addrinfo_node* node = res->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_addr == nullptr) continue;
    if (family != AF_UNSPEC && node->ai_family != family) continue;
    HostAddress address{};
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      address.length = 4;
      memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, 4);
    } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
      address.length = 16;
      memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (node->ai_ttl < smallest) smallest = node->ai_ttl;
    // Repeats are dropped as the system path drops them; those beyond
    // `capacity` cannot be compared and are counted, so the caller can
    // grow and convert again.
    bool repeat = false;
    for (int32_t i = 0; i < count && i < capacity; ++i) {
      if (SameAddress(out[i], address)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    if (count < capacity) out[count] = address;
    ++count;
  }
  for (const ares_addrinfo_cname* cname = res->cnames; cname != nullptr; cname = cname->next) {
    if (cname->ttl < smallest) smallest = cname->ttl;
  }
  *ttl = count == 0 ? 0 : (smallest < 0 ? 0 : smallest);
  return count;
}

DnsChannel::~DnsChannel() {
  Stop();
  delete[] fAddresses;
}

DnsChannel::FileStamp DnsChannel::Stamp(const char* path) {
  struct stat st;
  FileStamp stamp{};
  if (stat(path, &st) != 0) return stamp;
  stamp.exists = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

DnsChannelBox* DnsChannel::MakeBox() {
  auto* box = new (std::nothrow) DnsChannelBox;
  if (box == nullptr) return nullptr;
  box->owner = this;
  box->epollFd = fEpollFd;
  box->id = fNextBoxId++;
  if (fNextBoxId == 0) fNextBoxId = 1;  // 0 tags the wake descriptor

  ares_options options{};
  int mask = ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_SOCK_RCVBUF;
  options.lookups = kLookups;
  options.socket_receive_buffer_size = kReceiveBuffer;
  options.sock_state_cb = OnSocketState;
  options.sock_state_cb_data = box;
  // The owner's settings first, then resolv.conf's, read at every build
  // (a rebuild follows a change of the file).
  int32_t timeoutMs = 0;
  int32_t tries = 0;
  ReadResolverOptions(kResolvConf, &timeoutMs, &tries);
  if (fOptions.timeoutMs > 0) timeoutMs = fOptions.timeoutMs;
  if (fOptions.tries > 0) tries = fOptions.tries;
  if (timeoutMs > 0) {
    options.timeout = timeoutMs;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (tries > 0) {
    options.tries = tries;
    mask |= ARES_OPT_TRIES;
  }
  if (ares_init_options(&box->channel, &options, mask) != ARES_SUCCESS) {
    delete box;
    return nullptr;
  }
  return box;
}

void DnsChannel::DestroyBox(DnsChannelBox* box) {
  // Runs the callback of every query still on it (ARES_EDESTRUCTION) and
  // closes its sockets, which leaves the epoll set with them.
  ares_destroy(box->channel);
  delete box;
}

int32_t DnsChannel::Start(const DnsChannelOptions& options) {
  if (fRunning) return 0;
  fOptions = options;
  if (fAddresses == nullptr) {
    fAddresses = new (std::nothrow) HostAddress[8];
    if (fAddresses == nullptr) return B_NO_MEMORY;
    fCapacity = 8;
  }
  if (!HoldLibrary()) return B_NO_MEMORY;
  fLibraryHeld = true;
  fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  fEpollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  bool made =
      fWakeFd >= 0 && fEpollFd >= 0 && epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fWakeFd, &event) == 0;
  if (made) {
    fResolvStamp = Stamp(kResolvConf);
    fHostsStamp = Stamp(kHostsFile);
    fCheckMs = options.configCheckMs > 0 ? options.configCheckMs : kConfigCheckMs;
    fNextCheckMs = MonotonicMs() + fCheckMs;
    fCurrent = MakeBox();
    made = fCurrent != nullptr;
    fMaxInFlight = QueriesTheBufferHolds();
  }
  if (made) {
    MutexLock lock(&fMutex);
    fAccepting = true;
    fStopping = false;
    fWakeArmed = false;
  }
  if (made && pthread_create(&fThread, nullptr, ThreadMain, this) != 0) {
    MutexLock lock(&fMutex);
    fAccepting = false;
    made = false;
  }
  if (!made) {
    if (fCurrent != nullptr) DestroyBox(fCurrent);
    fCurrent = nullptr;
    if (fEpollFd >= 0) close(fEpollFd);
    if (fWakeFd >= 0) close(fWakeFd);
    fEpollFd = fWakeFd = -1;
    ReleaseLibrary();
    fLibraryHeld = false;
    return B_NO_MEMORY;
  }
  fRunning = true;
  return 0;
}

bool DnsChannel::Submit(DnsQuery* query) {
  query->next = nullptr;
  query->box = nullptr;
  bool wake;
  {
    MutexLock lock(&fMutex);
    if (!fAccepting) return false;
    if (fPendingTail == nullptr) {
      fPendingHead = query;
    } else {
      fPendingTail->next = query;
    }
    fPendingTail = query;
    wake = !fWakeArmed;
    fWakeArmed = true;
  }
  if (wake) Wake();
  return true;
}

void DnsChannel::Wake() {
  const uint64_t one = 1;
  // Cannot fail short of the counter's overflow: at most one write is owed
  // at a time (and Stop's, once).
  ssize_t written = write(fWakeFd, &one, sizeof one);
  (void)written;
}

void DnsChannel::Stop() {
  if (!fRunning) return;
  {
    MutexLock lock(&fMutex);
    fAccepting = false;
    fStopping = true;
  }
  Wake();
  pthread_join(fThread, nullptr);
  fRunning = false;
  close(fEpollFd);
  close(fWakeFd);
  fEpollFd = fWakeFd = -1;
  if (fLibraryHeld) ReleaseLibrary();
  fLibraryHeld = false;
}

void DnsChannel::AbandonInChild() {
  if (fEpollFd >= 0) close(fEpollFd);
  if (fWakeFd >= 0) close(fWakeFd);
  fEpollFd = fWakeFd = -1;
  // The boxes, their c-ares channels and the queue stay as the fork left
  // them, never used or freed here: freeing would close the sockets the
  // channels think are theirs and run the parent's callbacks in the child.
  fCurrent = nullptr;
  fAddresses = nullptr;
  fCapacity = 0;
  fRunning = false;
  fLibraryHeld = false;
}

void* DnsChannel::ThreadMain(void* self) {
  static_cast<DnsChannel*>(self)->Loop();
  return nullptr;
}

int32_t DnsChannel::QueriesTheBufferHolds() {
  // What the kernel grants a socket that asks for kReceiveBuffer (capped
  // by net.core.rmem_max), probed on a socket of its own.
  int granted = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int wanted = kReceiveBuffer;
    socklen_t length = sizeof granted;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
      granted = 0;
    }
    close(fd);
  }
  const int32_t holds = granted / kBytesPerAnswer;
  return holds > kMinInFlight ? holds : kMinInFlight;
}

void DnsChannel::StartWaiting() {
  while (fWaitingHead != nullptr && fInFlight < fMaxInFlight) {
    DnsQuery* query = fWaitingHead;
    fWaitingHead = query->next;
    if (fWaitingHead == nullptr) fWaitingTail = nullptr;
    StartQuery(query);
  }
}

void DnsChannel::StartQuery(DnsQuery* query) {
  ++fInFlight;
  DnsChannelBox* box = fCurrent;
  query->box = box;
  query->failuresAtStart = tCaresFailures;
  ++box->active;
  ares_addrinfo_hints hints{};
  hints.ai_family = query->family;
  if (query->unsorted) hints.ai_flags = ARES_AI_NOSORT;
  // The callback may run before this returns (a hosts-file answer, a
  // failure to allocate).
  ares_getaddrinfo(box->channel, query->name, nullptr, &hints, OnAddrInfo, query);
}

void DnsChannel::OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* query = static_cast<DnsQuery*>(arg);
  query->box->owner->Complete(query, status, res);
}

void DnsChannel::Complete(DnsQuery* query, int status, ares_addrinfo* res) {
  DnsChannelBox* box = query->box;
  --box->active;
  --fInFlight;
  int32_t result = MapAresStatus(status);
  int32_t count = 0;
  int32_t ttl = 0;
  if (result == 0) {
    if (res == nullptr) {
      result = NO_DATA;
    } else {
      count = ConvertAnswer(res, query->family, fAddresses, fCapacity, &ttl);
      if (count > fCapacity) {
        auto* bigger = new (std::nothrow) HostAddress[count];
        if (bigger == nullptr) {
          result = B_NO_MEMORY;
        } else {
          delete[] fAddresses;
          fAddresses = bigger;
          fCapacity = count;
          count = ConvertAnswer(res, query->family, fAddresses, fCapacity, &ttl);
        }
      }
      if (result == 0 && count == 0) result = NO_DATA;
      if (result == 0 && ttl == 0 && res->cnames == nullptr &&
          FromHostsFile(box->channel, query->name, fAddresses[0].Family())) {
        ttl = kNoTtl;
      }
    }
  }
  if (res != nullptr) ares_freeaddrinfo(res);
  if (result == HOST_NOT_FOUND || result == NO_DATA || result == NO_RECOVERY) {
    result = tCaresFailures != query->failuresAtStart
                 ? B_NO_MEMORY
                 : ConfirmFailure(box->channel, query->name, query->family, result);
  }
  HostAddressList list{fAddresses, result == 0 ? count : 0};
  if (result != 0) ttl = 0;
  // The node is the caller's from here on.
  query->done(query, result, list, ttl);
}

int DnsChannel::EpollTimeoutMs(int64_t nowMs) {
  int64_t wait = fNextCheckMs - nowMs;
  if (wait < 0) wait = 0;
  timeval most{static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
  for (DnsChannelBox* box = fCurrent; box != nullptr; box = box->next) {
    timeval got;
    const timeval* next = ares_timeout(box->channel, &most, &got);
    // Rounded up, so a timeout due in under a millisecond is not spun on.
    const int64_t ms = int64_t{next->tv_sec} * 1000 + (next->tv_usec + 999) / 1000;
    if (ms < wait) wait = ms;
  }
  return static_cast<int>(wait);
}

void DnsChannel::CheckConfig(int64_t nowMs) {
  if (nowMs < fNextCheckMs) return;
  fNextCheckMs = nowMs + fCheckMs;
  const FileStamp resolv = Stamp(kResolvConf);
  const FileStamp hosts = Stamp(kHostsFile);
  if (resolv == fResolvStamp && hosts == fHostsStamp) return;
  DnsChannelBox* fresh = MakeBox();
  // Without memory the old channel serves on, and the next check tries
  // again: the stamps are kept until a rebuild succeeds.
  if (fresh == nullptr) return;
  fResolvStamp = resolv;
  fHostsStamp = hosts;
  fresh->next = fCurrent;
  fCurrent = fresh;
  fRebuilds.fetch_add(1, std::memory_order_relaxed);
}

void DnsChannel::ReapRetired() {
  DnsChannelBox** link = &fCurrent->next;
  while (*link != nullptr) {
    DnsChannelBox* box = *link;
    if (box->active == 0) {
      *link = box->next;
      DestroyBox(box);
    } else {
      link = &box->next;
    }
  }
}

void DnsChannel::Loop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int timeoutMs = EpollTimeoutMs(MonotonicMs());
    const int n = epoll_wait(fEpollFd, events, kMaxEvents, timeoutMs);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        woken = true;
        continue;
      }
      const auto boxId = static_cast<uint32_t>(tag >> 32);
      const auto fd = static_cast<int>(static_cast<uint32_t>(tag));
      const uint32_t what = events[i].events;
      const bool readable = (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
      const bool writable = (what & EPOLLOUT) != 0;
      for (DnsChannelBox* box = fCurrent; box != nullptr; box = box->next) {
        if (box->id != boxId) continue;
        ares_process_fd(box->channel, readable ? fd : ARES_SOCKET_BAD,
                        writable ? fd : ARES_SOCKET_BAD);
        break;
      }
    }
    // Timeouts of every channel, whether or not a socket was ready.
    for (DnsChannelBox* box = fCurrent; box != nullptr; box = box->next) {
      ares_process_fd(box->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }

    if (woken) {
      // Consumed before the take, so that a write made after the take
      // wakes the next turn.
      uint64_t count;
      ssize_t got = read(fWakeFd, &count, sizeof count);
      (void)got;
    }
    DnsQuery* taken;
    bool stopping;
    {
      MutexLock lock(&fMutex);
      taken = fPendingHead;
      fPendingHead = fPendingTail = nullptr;
      fWakeArmed = false;
      stopping = fStopping;
    }
    if (fWaitingTail != nullptr) {
      fWaitingTail->next = taken;
    } else {
      fWaitingHead = taken;
    }
    for (DnsQuery* last = taken; last != nullptr; last = last->next) fWaitingTail = last;
    if (stopping) {
      // Accepted and not started: answered as c-ares answers a query cut
      // short by destroying its channel.
      taken = fWaitingHead;
      fWaitingHead = fWaitingTail = nullptr;
      while (taken != nullptr) {
        DnsQuery* query = taken;
        taken = taken->next;
        HostAddressList none{fAddresses, 0};
        query->done(query, MapAresStatus(ARES_EDESTRUCTION), none, 0);
      }
      break;
    }
    StartWaiting();
    CheckConfig(MonotonicMs());
    ReapRetired();
  }
  // A `done` run by the destruction cannot start anything: Submit refuses.
  while (fCurrent != nullptr) {
    DnsChannelBox* box = fCurrent;
    fCurrent = box->next;
    DestroyBox(box);
  }
}

// ---------------------------------------------------------------------------

namespace {

// The calling thread's copy of its last ResolveBlocking answer.
struct ThreadAnswer {
  HostAddress* addresses;
  int32_t capacity;
};
constinit thread_local ThreadAnswer tAnswer{};
// Frees the buffer when the thread ends. A thread-local with a destructor
// exists only once used on its thread, so Arm() is called whenever the
// thread holds a buffer.
struct ThreadAnswerReleaser {
  void Arm() {}
  ~ThreadAnswerReleaser() { delete[] tAnswer.addresses; }
};
thread_local ThreadAnswerReleaser tAnswerReleaser;

struct BlockingWait {
  DnsQuery query;
  Mutex mutex;
  CondVar done;
  bool finished DNSR_GUARDED_BY(mutex) = false;
  int32_t result DNSR_GUARDED_BY(mutex) = 0;
  int32_t ttl DNSR_GUARDED_BY(mutex) = 0;
  int32_t count DNSR_GUARDED_BY(mutex) = 0;
  // The waiter's buffer, lent for the copy and replaced when too small.
  HostAddress* addresses DNSR_GUARDED_BY(mutex) = nullptr;
  int32_t capacity DNSR_GUARDED_BY(mutex) = 0;
};

void OnBlockingDone(DnsQuery* query, int32_t result, const HostAddressList& list, int32_t ttl) {
  auto* wait = static_cast<BlockingWait*>(query->context);
  MutexLock lock(&wait->mutex);
  if (result == 0 && list.count > wait->capacity) {
    auto* bigger = new (std::nothrow) HostAddress[list.count];
    if (bigger == nullptr) {
      result = B_NO_MEMORY;
    } else {
      delete[] wait->addresses;
      wait->addresses = bigger;
      wait->capacity = list.count;
    }
  }
  if (result == 0) memcpy(wait->addresses, list.addresses, sizeof(HostAddress) * list.count);
  wait->result = result;
  wait->ttl = result == 0 ? ttl : 0;
  wait->count = result == 0 ? list.count : 0;
  wait->finished = true;
  // Signalled under the lock: the waiter may destroy `wait` as soon as it
  // sees `finished`, which it reads only under this lock.
  wait->done.Signal();
}

}  // namespace

int32_t ResolveBlocking(DnsChannel* channel, const char* name, int family, HostAddressList* list,
                        int32_t* ttl, bool unsorted) {
  BlockingWait wait;
  if (!wait.done.Init()) return B_NO_MEMORY;
  wait.query.name = name;
  wait.query.family = family;
  wait.query.unsorted = unsorted;
  wait.query.done = OnBlockingDone;
  wait.query.context = &wait;
  {
    MutexLock lock(&wait.mutex);
    wait.addresses = tAnswer.addresses;
    wait.capacity = tAnswer.capacity;
  }
  tAnswer = ThreadAnswer{};
  if (!channel->Submit(&wait.query)) {
    MutexLock lock(&wait.mutex);
    tAnswer = ThreadAnswer{wait.addresses, wait.capacity};
    return TRY_AGAIN;
  }
  MutexLock lock(&wait.mutex);
  while (!wait.finished) wait.done.Wait(&wait.mutex);
  tAnswer = ThreadAnswer{wait.addresses, wait.capacity};
  if (tAnswer.addresses != nullptr) tAnswerReleaser.Arm();
  *list = HostAddressList{wait.addresses, wait.count};
  *ttl = wait.ttl;
  return wait.result;
}

}  // namespace dnsresolver
