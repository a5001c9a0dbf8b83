// DNSRESOLVER_EXPORT marks what the shared library exports; everything else
// is built hidden. A header of its own so that the public header can use it
// without the platform's type names.
#ifndef DNSRESOLVER_PLATFORM_EXPORT_H_
#define DNSRESOLVER_PLATFORM_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define DNSRESOLVER_EXPORT __attribute__((visibility("default")))
#else
#define DNSRESOLVER_EXPORT
#endif

#endif  // DNSRESOLVER_PLATFORM_EXPORT_H_
