/*
 * Replaces the C allocation functions with versions that bump a per-thread counter and then
 * forward to glibc, so failed requests count too, while free leaves the counter alone.
 */
#include "CountingMalloc.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {
// The initial-exec model avoids lazy thread-local allocation, which could re-enter malloc.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tAllocations = 0;
}

extern "C" void* malloc(size_t size) {
  ++tAllocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  ++tAllocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  ++tAllocations;
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }

uint64_t AllocationsOnThisThread() { return tAllocations; }
