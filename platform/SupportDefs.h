// Fixed-width types, status codes and the export macro shared by the whole
// library. The resolver's interfaces were designed around a platform whose
// `long` is 32 bits; these names keep that meaning on LP64 machines, so every
// status code stays a negative 32-bit value wherever it is stored.
#ifndef DNSRESOLVER_PLATFORM_SUPPORTDEFS_H_
#define DNSRESOLVER_PLATFORM_SUPPORTDEFS_H_

#include <cstdint>

#include "Export.h"

typedef int32_t int32;
typedef uint8_t uint8;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// 0 is success; negative values are platform errors; small positive values
// are resolver failures (HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA).
typedef int32 status_t;

// A semaphore id: >= 0 names a semaphore, a negative value is an error code.
typedef int32 sem_id;

constexpr status_t B_OK = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_NO_MEMORY = static_cast<status_t>(0x80000000u);
constexpr status_t B_NO_MORE_SEMS = static_cast<status_t>(0x80001001u);
constexpr status_t B_BAD_SEM_ID = static_cast<status_t>(0x80001002u);
constexpr status_t B_TIMED_OUT = static_cast<status_t>(0x80000009u);
// An argument outside what the call accepts; nothing was done.
constexpr status_t B_BAD_VALUE = static_cast<status_t>(0x80000005u);

static_assert(B_NO_MEMORY < 0 && B_NO_MORE_SEMS < 0 && B_BAD_SEM_ID < 0 && B_TIMED_OUT < 0 &&
                  B_BAD_VALUE < 0,
              "status codes must compare negative");

#endif  // DNSRESOLVER_PLATFORM_SUPPORTDEFS_H_
