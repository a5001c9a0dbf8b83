// Internal to the library; not installed. Blocks of HostAddress entries
// that outlive the thread that resolved them: a LookupAll answer handed to
// joiners (InProgressItem) or kept by a cache record outside its chunk
// (CacheRecord). Never throw.
#ifndef DNSRESOLVER_SRC_ENGINE_ADDRESSBLOCK_H_
#define DNSRESOLVER_SRC_ENGINE_ADDRESSBLOCK_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "HostResolver.h"

namespace dnsresolver {

// Room for `count` addresses, or null without memory or for count < 1.
inline HostAddress* AllocateAddresses(int32_t count) {
  if (count < 1) return nullptr;
  return static_cast<HostAddress*>(
      ::operator new(static_cast<size_t>(count) * sizeof(HostAddress), std::nothrow));
}

// Frees a block of AllocateAddresses; null is a no-op.
inline void FreeAddresses(HostAddress* block) { ::operator delete(block); }

}  // namespace dnsresolver

#endif  // DNSRESOLVER_SRC_ENGINE_ADDRESSBLOCK_H_
