// Which sanitizer a test binary runs under, for tests that scale their load
// down under one (kSanitized: ASan or TSan) or skip what it cannot take
// (kThreadSanitizer). g++ defines __SANITIZE_*; clang answers __has_feature.
#ifndef DNSRESOLVER_TESTS_SUPPORT_SANITIZERS_H_
#define DNSRESOLVER_TESTS_SUPPORT_SANITIZERS_H_

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = kThreadSanitizer;
#endif
#else
constexpr bool kSanitized = kThreadSanitizer;
#endif

}  // namespace testsupport

#endif  // DNSRESOLVER_TESTS_SUPPORT_SANITIZERS_H_
