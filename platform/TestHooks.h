// Points in the resolver where a test build can stop a thread to widen a race
// window. In the production library DNSR_TEST_HOOK expands to nothing; the
// test build compiles the same sources with DNSRESOLVER_TEST_HOOKS and links
// a definition of dnsr_test_hook.
#ifndef DNSRESOLVER_PLATFORM_TESTHOOKS_H_
#define DNSRESOLVER_PLATFORM_TESTHOOKS_H_

enum DnsrHookPoint {
  kHookJoinFound,    // a joiner found the in-progress record, before counting in
  kHookMissed,       // a cached lookup missed the cache, before any other lock
  kHookWaitExpired,  // a joiner's wait limit ran out, before it takes the finish lock
  kHookHandOff,      // a lead marked its record done, before it releases the waiters
};

#ifdef DNSRESOLVER_TEST_HOOKS
void dnsr_test_hook(DnsrHookPoint point, const char* name);
#define DNSR_TEST_HOOK(point, name) dnsr_test_hook(point, name)
#else
#define DNSR_TEST_HOOK(point, name) ((void)0)
#endif

#endif  // DNSRESOLVER_PLATFORM_TESTHOOKS_H_
