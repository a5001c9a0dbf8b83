// Internal to the library; not installed. The cache clock's seconds as the
// records and the age heap keep them: unsigned 32 bits, the epoch to 2106.
#ifndef DNSRESOLVER_SRC_ENGINE_SECONDS_H_
#define DNSRESOLVER_SRC_ENGINE_SECONDS_H_

#include <cstdint>

namespace dnsresolver {

// A record's TTL when its answer carries none (the system resolver's, the
// hosts file's, a failure's): its age limit is then the policy's maxAge.
constexpr uint32_t kNoTtlSeconds = UINT32_MAX;

// A clock reading clamped to [0, 2^32 - 1]; readings outside that range
// order as its nearest end.
inline uint32_t ClampSeconds(int64_t seconds) {
  if (seconds < 0) return 0;
  if (seconds > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(seconds);
}

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_SECONDS_H_
