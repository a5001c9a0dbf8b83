// The test build's side of the link-time seam: definitions of
// platform_gethostbyname, platform_getaddrinfo, platform_time and
// dnsr_test_hook that a test scripts. Linked only into test and benchmark binaries (through the
// dnsresolver_seam library); the production library has none of this state.
//
// Every function is thread-safe. Reset() between tests.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVER_H_
#define DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVER_H_

#include <functional>
#include <string>
#include <vector>

#include "HostResolver.h"
#include "SupportDefs.h"
#include "TestHooks.h"

struct ScriptedAnswer {
  // 0: success. Otherwise the h_errno reported with a null entry (0 and
  // NETDB_INTERNAL are allowed, to test how the library copes with them).
  int herr = 0;
  uint32 address = 0;      // network byte order
  int delayMs = 0;         // sleep before answering
  bool emptyList = false;  // success with an empty address list
  bool nullEntry = false;  // fail even when herr is 0 (a resolver that forgot h_errno)
  int aliases = 0;         // aliases in the entry, to make it large
  // What platform_getaddrinfo answers, in order, IPv4 and IPv6 mixed; it
  // gives the ones of the asked family, NO_DATA when there are none. Empty:
  // `address` alone (nothing with emptyList). A failure above is reported
  // as NormalizeHostError(herr), except B_NO_MEMORY, which passes through.
  std::vector<HostAddress> all = {};
};

// Builds a network-order address from dotted parts.
uint32 Ipv4(int a, int b, int c, int d);
// Addresses for ScriptedAnswer::all: dotted IPv4, or IPv6 text.
HostAddress V4(int a, int b, int c, int d);
HostAddress V6(const char* text);
// A successful answer of exactly `all`.
ScriptedAnswer AllOf(std::vector<HostAddress> all);

class ScriptedResolver {
 public:
  // Forgets scripts, counters, holds, a clock park and the hook; the default answer becomes
  // HOST_NOT_FOUND and the clock 1'000'000.
  static void Reset();

  static void SetAnswer(const std::string& name, const ScriptedAnswer& answer);
  static void SetDefault(const ScriptedAnswer& answer);
  // Answers every name not scripted with SetAnswer; replaces SetDefault.
  static void SetAnswerFunction(std::function<ScriptedAnswer(const std::string&)> fn);

  // Resolutions started (calls of platform_gethostbyname).
  static int Calls(const std::string& name);
  static int TotalCalls();
  // Calls of platform_getaddrinfo for `name` with `family`, and in all.
  static int AddressCalls(const std::string& name, int family);
  static int TotalAddressCalls();
  // Resolutions (through either function) inside the scripted resolver now,
  // and the most there were at once since Reset.
  static int InFlight();
  static int PeakInFlight();

  // While a name is held, its resolutions (through either function) block (after counting the call)
  // until Release. Blocked() tells how many are blocked now.
  static void Hold(const std::string& name);
  static void Release(const std::string& name);
  static int Blocked(const std::string& name);
  // Waits up to timeoutMs for Blocked(name) >= n; false on timeout.
  static bool WaitBlocked(const std::string& name, int n, int timeoutMs = 5000);

  // While the gate is closed, every resolution blocks (after counting the
  // call) until OpenGate. WaitAtGate waits up to timeoutMs for at least n
  // resolutions to be blocked there; false on timeout. Reset opens it.
  static void CloseGate();
  static void OpenGate();
  static bool WaitAtGate(int n, int timeoutMs = 5000);

  // The clock behind platform_time.
  static void SetTime(int64 seconds);
  static void AdvanceTime(int64 seconds);
  // The next read of the clock, on whichever thread, blocks until
  // ReleaseClock(); later reads pass. Lets a test stop a thread at a point
  // where the resolver reads the clock (a hit reads it under the shared side
  // of the cache lock). WaitClockParked waits up to timeoutMs for that read
  // to arrive; false on timeout.
  static void ParkNextClockRead();
  static bool WaitClockParked(int timeoutMs = 5000);
  static void ReleaseClock();

  // Called at each DNSR_TEST_HOOK point; null to remove.
  static void SetHook(std::function<void(DnsrHookPoint, const char*)> hook);
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_SCRIPTEDRESOLVER_H_
