// DNSRESOLVER_EXPORT marks what the shared library exports: the resolver,
// its status names, the cache's helper classes and the list and string
// classes they derive from. Everything else, the rest of the platform layer
// included (semaphores, locks, thread slots, the system resolver and clock),
// is built hidden, and the linker's version script (cmake/dnsresolver.map)
// keeps anything not named there out of the dynamic symbol table. A program
// may therefore define its own create_sem or platform_time, and no library
// loaded after this one binds to ours. A header of its own so that the
// public header can use it without the platform's type names.
#ifndef DNSRESOLVER_PLATFORM_EXPORT_H_
#define DNSRESOLVER_PLATFORM_EXPORT_H_

// DNSRESOLVER_HIDDEN keeps a private, non-virtual member function of an
// exported class out of the exported surface: nothing outside the library
// can call it, so it is no part of the interface, and the list of exported
// symbols changes only when the interface does. (Virtual members stay
// exported: a class derived outside the library refers to them from its
// vtable.)
#if defined(__GNUC__) || defined(__clang__)
#define DNSRESOLVER_EXPORT __attribute__((visibility("default")))
#define DNSRESOLVER_HIDDEN __attribute__((visibility("hidden")))
#else
#define DNSRESOLVER_EXPORT
#define DNSRESOLVER_HIDDEN
#endif

#endif  // DNSRESOLVER_PLATFORM_EXPORT_H_
