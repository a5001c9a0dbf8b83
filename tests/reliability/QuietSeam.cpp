/*
 * Answers name lookups from a hash of the name, without allocating: results go into per-thread
 * storage and control state sits in fixed globals. Both resolver functions pass through Enter
 * first, which counts the call and parks it while its name is held. One mutex and one condition
 * variable serve both directions, parked calls waiting for Release and WaitBlocked waiting for a
 * parked call.
 */
#include "QuietSeam.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Clock.h"
#include "FixedHostEntry.h"
#include "HostResolver.h"
#include "TestHooks.h"

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
char gHeld[256];   // guarded by gMutex; "" when nothing is held
int gBlocked = 0;  // guarded by gMutex
std::atomic<int> gCalls{0};
std::atomic<int64> gNow{1'000'000};
std::atomic<void (*)()> gJoinHook{nullptr};
std::atomic<int> gExtra{0};

thread_local FixedHostEntry tEntry;

}  // namespace

namespace quiet_seam {

uint32 AddressOf(const char* name) {
  uint32 h = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  // Setting the lowest bit rules out zero, at the price that hashes 6 and 7 both give 7.
  return h | 1u;
}

int Calls() { return gCalls.load(); }

// The limit of 6 fits tAddresses: one IPv6 entry, one IPv4 entry and 6 extras fill its 8 slots.
void ExtraAddresses(int n) { gExtra.store(n < 0 ? 0 : n > 6 ? 6 : n); }

// The clock and the join hook keep their values.
void Reset() {
  gCalls.store(0);
  gExtra.store(0);
  Release();
}

void Hold(const char* name) {
  std::lock_guard<std::mutex> lock(gMutex);
  // At most 255 bytes are copied, so the last byte stays the zero it was initialised to and the
  // string stays terminated.
  strncpy(gHeld, name, sizeof gHeld - 1);
}

void Release() {
  std::lock_guard<std::mutex> lock(gMutex);
  gHeld[0] = '\0';
  gChanged.notify_all();
}

bool WaitBlocked() {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, std::chrono::seconds(5), [] { return gBlocked > 0; });
}

void SetJoinHook(void (*hook)()) { gJoinHook.store(hook); }

void AdvanceTime(int64 seconds) { gNow.fetch_add(seconds); }

}  // namespace quiet_seam

int64 platform_time() { return gNow.load(std::memory_order_relaxed); }

void dnsr_test_hook(DnsrHookPoint point, const char*) {
  // Loaded once, so a concurrent SetJoinHook(nullptr) cannot clear the pointer between the test
  // and the call.
  void (*hook)() = gJoinHook.load();
  if (point == kHookJoinFound && hook != nullptr) hook();
}

namespace {

// Counts the call and blocks while `name` is held.
void Enter(const char* name) {
  gCalls.fetch_add(1);
  std::unique_lock<std::mutex> lock(gMutex);
  if (gHeld[0] != '\0' && strcmp(gHeld, name) == 0) {
    ++gBlocked;
    gChanged.notify_all();
    // Holding another name also ends this wait, once a notification wakes it.
    gChanged.wait(lock, [name] { return gHeld[0] == '\0' || strcmp(gHeld, name) != 0; });
    --gBlocked;
  }
}

thread_local HostAddress tAddresses[8];

}  // namespace

// AF_INET: AddressOf(name) and the extra addresses; AF_INET6: 2001:db8:: followed by the same four
// bytes; AF_UNSPEC: both, IPv6 first.
int32 platform_getaddrinfo(const char* name, int family, HostAddressList* list) {
  Enter(name);
  if (strncmp(name, "missing-", 8) == 0) return HOST_NOT_FOUND;
  const uint32 word = quiet_seam::AddressOf(name);
  int32 n = 0;
  if (family != AF_INET) {
    HostAddress& v6 = tAddresses[n++];
    memset(&v6, 0, sizeof v6);
    v6.length = 16;
    v6.bytes[0] = 0x20;
    v6.bytes[1] = 0x01;
    v6.bytes[2] = 0x0d;
    v6.bytes[3] = 0xb8;
    memcpy(v6.bytes + 12, &word, 4);
  }
  if (family != AF_INET6) {
    HostAddress& v4 = tAddresses[n++];
    memset(&v4, 0, sizeof v4);
    v4.length = 4;
    memcpy(v4.bytes, &word, 4);
    for (int i = 1, extra = gExtra.load(); i <= extra; ++i) {
      HostAddress& more = tAddresses[n++];
      memset(&more, 0, sizeof more);
      more.length = 4;
      const uint32 next = htonl(ntohl(word) + static_cast<uint32>(i));
      memcpy(more.bytes, &next, 4);
    }
  }
  // The caller gets a pointer to this thread's array, which its next successful call overwrites.
  list->addresses = tAddresses;
  list->count = n;
  return 0;
}

hostent* platform_gethostbyname(const char* name) {
  Enter(name);
  if (strncmp(name, "missing-", 8) == 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  return tEntry.Fill(name, quiet_seam::AddressOf(name));
}
