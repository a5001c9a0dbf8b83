// Internal to the library; not installed.
// Freshness decides what a lookup does with a cached record under the
// resolver's expiry policy: answer from it, answer from it although it is
// past its age limit, or refresh it. A pure function of the record's
// outcome, its resolution second, the second of its last failed refresh, the
// clock and the policy, so every rule can be checked on its own and the
// resolver applies the same rule on the hit path and after a refresh.
//
// Times are seconds of the cache clock kept as the records keep them
// (unsigned 32 bits, see ClampSeconds). Ages are computed in 64 bits, so no
// limit or time overflows.
#ifndef DNSRESOLVER_SRC_ENGINE_FRESHNESS_H_
#define DNSRESOLVER_SRC_ENGINE_FRESHNESS_H_

#include <cstdint>

#include "DNSResolver.h"
#include "Seconds.h"

namespace dnsresolver {

namespace freshness {

// The policy as the resolver stores it (every field at least 0).
using Limits = DNSResolverExpiry;

enum class Verdict {
  kFresh,       // answer from the record
  kServeStale,  // an old answer inside a retry pause: answer from it, resolve nothing
  kRefresh,     // expired: resolve again (coalesced with any resolution under way)
};

struct Decision {
  Verdict verdict;
  // The record is an answer no older than maxAge + maxStale: it may be
  // served while a refresh is under way, and in place of a failed one.
  bool servable;
  // A fresh answer within refreshAhead seconds of maxAge, outside a retry
  // pause: answer from it and refresh it in the background.
  bool ahead = false;
};

// Seconds after a failed refresh during which no new attempt is made.
constexpr int64_t kRetryPauseSeconds = DNSResolver::kRetryPause;

using dnsresolver::ClampSeconds;

// The record's age at `now`; 0 when the clock reads before its resolution.
inline int64_t Age(uint32_t resolvedAt, int64_t now) {
  int64_t age = now - static_cast<int64_t>(resolvedAt);
  return age > 0 ? age : 0;
}

// How long an answer with the DNS servers' `ttl` (kNoTtlSeconds: none) is
// fresh under `limits`: the TTL raised to minAge and lowered to maxAge when
// maxAge > 0; maxAge itself without a TTL (0: never expires).
inline int64_t AnswerMaxAge(uint32_t ttl, const Limits& limits) {
  if (ttl == kNoTtlSeconds) return limits.maxAge;
  int64_t age = ttl > static_cast<uint32_t>(limits.minAge) ? int64_t{ttl} : int64_t{limits.minAge};
  if (limits.maxAge > 0 && age > limits.maxAge) age = limits.maxAge;
  return age;
}

// True when an answer of this age may still be served past maxAge.
inline bool Servable(int32_t result, int64_t age, const Limits& limits,
                     uint32_t ttl = kNoTtlSeconds) {
  return result == 0 && age <= AnswerMaxAge(ttl, limits) + static_cast<int64_t>(limits.maxStale);
}

// `result` is the record's outcome (0 for an answer); `failedAt` the second
// of its last failed refresh, or 0 for none. A failed refresh pauses new
// attempts for kRetryPauseSeconds while the old answer is still servable.
// A remembered TRY_AGAIN is fresh while tryAgainMaxAge is set and not yet
// passed, and is never servable.
inline Decision Decide(int32_t result, uint32_t resolvedAt, uint32_t failedAt, int64_t now,
                       const Limits& limits, uint32_t ttl = kNoTtlSeconds) {
  if (result == TRY_AGAIN) {
    const bool held = limits.tryAgainMaxAge > 0 && Age(resolvedAt, now) <= limits.tryAgainMaxAge;
    return Decision{held ? Verdict::kFresh : Verdict::kRefresh, false};
  }
  // An answer with a TTL of 0 is never cached, so a limit of 0 here still
  // means "never expires".
  const int64_t limit = result == 0 ? AnswerMaxAge(ttl, limits) : limits.failureMaxAge;
  const int64_t age = Age(resolvedAt, now);
  const int64_t sinceFailure = now - static_cast<int64_t>(failedAt);
  const bool paused = failedAt != 0 && sinceFailure >= 0 && sinceFailure < kRetryPauseSeconds;
  if (limit == 0 || age <= limit) {
    const bool ahead = result == 0 && limit > 0 && limits.refreshAhead > 0 &&
                       age >= limit - limits.refreshAhead && !paused;
    return Decision{Verdict::kFresh, ahead, ahead};
  }
  const bool servable = Servable(result, age, limits, ttl);
  if (servable && paused) return Decision{Verdict::kServeStale, true};
  return Decision{Verdict::kRefresh, servable};
}

}  // namespace freshness

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_FRESHNESS_H_
