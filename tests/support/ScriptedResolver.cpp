/*
 * Answers name lookups, clock reads and hook points from one scripted state instead of the system,
 * so a test decides each answer and when it arrives. A test thread fills the script and the
 * resolver's threads consume it: both platform lookups count the call, pick their answer through
 * AnswerFor, block there while the name is held or the gate is closed, then sleep any delay
 * outside the mutex. Waiting tests and blocked threads meet on the state's condition variables.
 * The time and a mirror of the clock-park flag are atomics outside that state, which keeps
 * ordinary clock reads free of the mutex. Returned lists and entries live in thread-local storage
 * that the same thread's next call of that function overwrites.
 */
#include "ScriptedResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "Clock.h"
#include "HostResolver.h"

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, ScriptedAnswer> answers;
  std::function<ScriptedAnswer(const std::string&)> answerFn;
  ScriptedAnswer fallback;
  std::map<std::string, int> calls;
  int totalCalls = 0;
  std::map<std::pair<std::string, int>, int> addressCalls;
  int totalAddressCalls = 0;
  // Kept by InFlightScope. Reset leaves this, `blocked` and `atGate` alone, because threads still
  // inside a resolution lower them on their way out.
  int inFlight = 0;
  int peakInFlight = 0;
  std::map<std::string, bool> held;
  std::map<std::string, int> blocked;
  std::function<void(DnsrHookPoint, const char*)> hook;
  bool clockParkArmed = false;  // the next clock read parks
  bool clockParked = false;     // a clock read is parked now
  // Resolutions at the closed gate wait on their own condition, so that
  // thousands of them are not woken by every change the tests wait for.
  bool gateOpen = true;
  int atGate = 0;
  std::condition_variable gateOpened;
};

void RegisterForkHandlers();

// The handlers call S() only when a fork happens, so registering them inside the initialiser does
// not re-enter it.
State& S() {
  // Never destroyed: threads may outlive main's statics.
  static State* state = [] {
    State* s = new State;
    RegisterForkHandlers();
    return s;
  }();
  return *state;
}

// A test that forks while other threads resolve must find the script usable
// in the child: the mutex is held across the fork, and the child, whose
// other threads are gone, gets fresh synchronisation objects (the old
// condition variables may count waiters that do not exist there).
void RegisterForkHandlers() {
  // Holding the mutex from before the fork means the child never copies a map in the middle of a
  // change.
  pthread_atfork([] { S().mutex.lock(); }, [] { S().mutex.unlock(); },
                 [] {
                   State& s = S();
                   // Built over the old objects without destroying them: destroying a locked
                   // mutex, or a condition variable that still counts waiters, is undefined.
                   new (&s.mutex) std::mutex();
                   new (&s.changed) std::condition_variable();
                   new (&s.gateOpened) std::condition_variable();
                 });
}

std::atomic<int64> gNow{1'000'000};
// Mirrors State::clockParkArmed, so that clock reads take no mutex unless a
// park is armed.
std::atomic<bool> gClockParkArmed{false};

ScriptedAnswer NotFound() {
  ScriptedAnswer answer;
  answer.herr = HOST_NOT_FOUND;
  return answer;
}

// The calling thread's entry, as a real resolver would keep it.
struct ThreadEntry {
  hostent entry{};
  std::string name;
  std::vector<std::string> aliasText;
  // Points into aliasText, with a null at the end as hostent requires.
  std::vector<char*> aliases;
  uint32 address = 0;
  char* addressList[2] = {nullptr, nullptr};
};
thread_local ThreadEntry tEntry;

}  // namespace

// Each part must be 0 to 255, since a larger one spills into its neighbour. Ipv4(10, 0, 1, 2)
// forms 0x0a000102, which htonl lays out in memory as the bytes 10, 0, 1, 2. The casts come before
// the shifts because a first part of 128 or more would overflow a signed int.
uint32 Ipv4(int a, int b, int c, int d) {
  return htonl((static_cast<uint32>(a) << 24) | (static_cast<uint32>(b) << 16) |
               (static_cast<uint32>(c) << 8) | static_cast<uint32>(d));
}

HostAddress V4(int a, int b, int c, int d) {
  HostAddress address{};
  address.length = 4;
  const uint32 word = Ipv4(a, b, c, d);
  memcpy(address.bytes, &word, 4);
  return address;
}

HostAddress V6(const char* text) {
  HostAddress address{};
  address.length = 16;
  if (inet_pton(AF_INET6, text, address.bytes) != 1) abort();  // a typo in a test
  return address;
}

ScriptedAnswer AllOf(std::vector<HostAddress> all) {
  ScriptedAnswer answer;
  answer.all = std::move(all);
  return answer;
}

void ScriptedResolver::Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.answers.clear();
  s.answerFn = nullptr;
  s.fallback = NotFound();
  s.calls.clear();
  s.totalCalls = 0;
  s.addressCalls.clear();
  s.totalAddressCalls = 0;
  // Resolutions from before the reset may still be running, so the new peak starts from them and
  // not from 0.
  s.peakInFlight = s.inFlight;
  // Together with the notify below this frees threads still blocked on a hold; each then lowers
  // its own count in `blocked`.
  for (auto& [name, held] : s.held) held = false;
  s.hook = nullptr;
  s.clockParkArmed = false;
  s.clockParked = false;
  gClockParkArmed.store(false);
  s.gateOpen = true;
  gNow.store(1'000'000);
  s.changed.notify_all();
  s.gateOpened.notify_all();
}

void ScriptedResolver::SetAnswer(const std::string& name, const ScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answers[name] = answer;
}

void ScriptedResolver::SetDefault(const ScriptedAnswer& answer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // AnswerFor prefers the function to the fallback, so a function left in place would hide the new
  // default.
  S().answerFn = nullptr;
  S().fallback = answer;
}

void ScriptedResolver::SetAnswerFunction(std::function<ScriptedAnswer(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answerFn = std::move(fn);
}

int ScriptedResolver::Calls(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().calls.find(name);
  return it == S().calls.end() ? 0 : it->second;
}

int ScriptedResolver::TotalCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().totalCalls;
}

int ScriptedResolver::AddressCalls(const std::string& name, int family) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().addressCalls.find({name, family});
  return it == S().addressCalls.end() ? 0 : it->second;
}

int ScriptedResolver::TotalAddressCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().totalAddressCalls;
}

int ScriptedResolver::InFlight() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().inFlight;
}

int ScriptedResolver::PeakInFlight() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().peakInFlight;
}

void ScriptedResolver::Hold(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().held[name] = true;
}

void ScriptedResolver::Release(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().held[name] = false;
  S().changed.notify_all();
}

int ScriptedResolver::Blocked(const std::string& name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().blocked[name];
}

bool ScriptedResolver::WaitBlocked(const std::string& name, int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mutex);
  // AnswerFor notifies `changed` after raising the count, so this wakes as soon as the nth
  // resolution blocks.
  return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return S().blocked[name] >= n; });
}

void ScriptedResolver::CloseGate() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().gateOpen = false;
}

void ScriptedResolver::OpenGate() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().gateOpen = true;
  S().gateOpened.notify_all();
}

bool ScriptedResolver::WaitAtGate(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mutex);
  return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return S().atGate >= n; });
}

void ScriptedResolver::SetTime(int64 seconds) { gNow.store(seconds); }

void ScriptedResolver::AdvanceTime(int64 seconds) { gNow.fetch_add(seconds); }

void ScriptedResolver::SetHook(std::function<void(DnsrHookPoint, const char*)> hook) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().hook = std::move(hook);
}

void ScriptedResolver::ParkNextClockRead() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().clockParkArmed = true;
  gClockParkArmed.store(true);
}

bool ScriptedResolver::WaitClockParked(int timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mutex);
  return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [] { return S().clockParked; });
}

void ScriptedResolver::ReleaseClock() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().clockParkArmed = false;
  S().clockParked = false;
  gClockParkArmed.store(false);
  S().changed.notify_all();
}

int64 platform_time() {
  if (gClockParkArmed.load(std::memory_order_relaxed)) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Several threads may have seen the atomic flag set. The one that takes the mutex first
    // disarms it and parks; the others find it cleared here and go on.
    if (s.clockParkArmed) {
      s.clockParkArmed = false;
      gClockParkArmed.store(false);
      s.clockParked = true;
      s.changed.notify_all();
      // The wait gives up the mutex, so the test can go on scripting while this read is parked.
      s.changed.wait(lock, [&] { return !s.clockParked; });
    }
  }
  // Read after any park, so the parked thread sees changes made meanwhile: parked at 1'000'000,
  // then AdvanceTime(60) and ReleaseClock(), it returns 1'000'060.
  return gNow.load(std::memory_order_relaxed);
}

void dnsr_test_hook(DnsrHookPoint point, const char* name) {
  std::function<void(DnsrHookPoint, const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Copied so that the hook runs without the mutex: it may block or call ScriptedResolver
    // itself, and SetHook may replace it during the call.
    hook = S().hook;
  }
  if (hook) hook(point, name);
}

namespace {

// The scripted answer for `key`, after honouring a hold on it.
// REQUIRES: lock holds S().mutex.
ScriptedAnswer AnswerFor(const std::string& key, std::unique_lock<std::mutex>& lock) {
  // The answer is chosen before any blocking, so a script changed while this resolution is held
  // affects later calls only.
  State& s = S();
  ScriptedAnswer answer;
  auto it = s.answers.find(key);
  if (it != s.answers.end()) {
    answer = it->second;
  } else if (s.answerFn) {
    // Runs with the mutex held, so the function must not call ScriptedResolver's locking
    // functions: the mutex is not recursive.
    answer = s.answerFn(key);
  } else {
    answer = s.fallback;
  }
  if (s.held[key]) {
    ++s.blocked[key];
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.held[key]; });
    --s.blocked[key];
    s.changed.notify_all();
  }
  // Checked after the hold, so a name that is held while the gate is closed counts as blocked
  // first, and reaches the gate only once released.
  if (!s.gateOpen) {
    ++s.atGate;
    s.changed.notify_all();
    s.gateOpened.wait(lock, [&] { return s.gateOpen; });
    --s.atGate;
  }
  return answer;
}

thread_local std::vector<HostAddress> tAddresses;

// Counts one resolution in flight from its start (under the state's mutex)
// to its return.
class InFlightScope {
 public:
  // REQUIRES: the caller holds S().mutex.
  InFlightScope() {
    // The constructor relies on the caller's lock while the destructor takes the mutex itself, so
    // a scope must end after that lock is released.
    State& s = S();
    if (++s.inFlight > s.peakInFlight) s.peakInFlight = s.inFlight;
  }
  ~InFlightScope() {
    std::lock_guard<std::mutex> lock(S().mutex);
    --S().inFlight;
  }
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;
};

}  // namespace

int32 platform_getaddrinfo(const char* name, int family, HostAddressList* list) {
  State& s = S();
  std::string key(name);
  ScriptedAnswer answer;
  // Declared outside the locked block but filled inside it: the count rises together with the call
  // counters, and falls at return, when the mutex is free for the destructor to take.
  std::optional<InFlightScope> inFlight;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    inFlight.emplace();
    ++s.addressCalls[{key, family}];
    ++s.totalAddressCalls;
    answer = AnswerFor(key, lock);
  }
  // Sleeps without the mutex, so delayed resolutions overlap and still count as in flight.
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  if (answer.herr != 0 || answer.nullEntry) {
    return answer.herr == B_NO_MEMORY ? B_NO_MEMORY : NormalizeHostError(answer.herr);
  }
  std::vector<HostAddress> all = answer.all;
  // A non-empty `all` wins even when emptyList is set; emptyList only suppresses the fallback to
  // the single address.
  if (all.empty() && !answer.emptyList) {
    HostAddress v4{};
    v4.length = 4;
    memcpy(v4.bytes, &answer.address, 4);
    all.push_back(v4);
  }
  std::vector<HostAddress>& kept = tAddresses;
  kept.clear();
  for (const HostAddress& a : all) {
    // Keeps the scripted order: from IPv4, IPv6, IPv4, a request for AF_INET gets the first and
    // third, and AF_UNSPEC gets all three.
    if (family == AF_UNSPEC || a.Family() == family) kept.push_back(a);
  }
  // `list` is written only on success; here and on the failures above it stays as the caller
  // passed it.
  if (kept.empty()) return NO_DATA;
  // Borrowed from this thread's tAddresses, so the caller must be done with it before the thread's
  // next platform_getaddrinfo call.
  list->addresses = kept.data();
  list->count = static_cast<int32>(kept.size());
  return 0;
}

hostent* platform_gethostbyname(const char* name) {
  State& s = S();
  std::string key(name);
  ScriptedAnswer answer;
  std::optional<InFlightScope> inFlight;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    inFlight.emplace();
    ++s.calls[key];
    ++s.totalCalls;
    answer = AnswerFor(key, lock);
  }
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  if (answer.herr != 0 || answer.nullEntry) {
    // Stored even when it is 0, so a nullEntry answer does not show an error left by an earlier
    // call.
    h_errno = answer.herr;
    return nullptr;
  }
  ThreadEntry& e = tEntry;
  e.name = key;
  e.aliasText.clear();
  for (int i = 0; i < answer.aliases; ++i)
    e.aliasText.push_back(key + ".alias" + std::to_string(i));
  e.aliases.clear();
  // Pointers are taken only once aliasText is complete, because a push_back that reallocates would
  // move the strings and leave earlier pointers dangling.
  for (std::string& alias : e.aliasText) e.aliases.push_back(alias.data());
  e.aliases.push_back(nullptr);
  e.address = answer.address;
  // This path uses `address` alone and ignores `all`. The second slot stays null and ends the
  // list; with emptyList the first is null too, which makes a successful entry with no addresses.
  e.addressList[0] = answer.emptyList ? nullptr : reinterpret_cast<char*>(&e.address);
  e.entry.h_name = e.name.data();
  e.entry.h_aliases = e.aliases.data();
  e.entry.h_addrtype = AF_INET;
  e.entry.h_length = 4;
  e.entry.h_addr_list = e.addressList;
  return &e.entry;
}
