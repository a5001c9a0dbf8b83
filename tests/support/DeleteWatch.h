// Tells a test whether particular heap objects have been destroyed and
// freed, in every build, so that an ownership test fails in a plain build
// too instead of only reading freed memory that a sanitizer would catch.
//
// A test binary that links DeleteWatch.cpp has its global operator new and
// delete (the plain, array and nothrow forms) replaced by ones that forward
// to malloc and free and note each delete of a watched block. Under
// AddressSanitizer nothing is replaced; Freed asks the sanitizer whether the
// block is poisoned, which a freed block is for as long as the test runs.
// Thread-safe; up to kMaxWatched blocks at a time.
#ifndef DNSRESOLVER_TESTS_SUPPORT_DELETEWATCH_H_
#define DNSRESOLVER_TESTS_SUPPORT_DELETEWATCH_H_

namespace delete_watch {

constexpr int kMaxWatched = 64;

// Starts watching `block`, an object made by the global operator new.
// False when kMaxWatched blocks are watched already.
bool Watch(const void* block);

// True once `block`, watched since then, has been passed to operator delete.
bool Freed(const void* block);

// Stops watching every block.
void Reset();

}  // namespace delete_watch

#endif  // DNSRESOLVER_TESTS_SUPPORT_DELETEWATCH_H_
