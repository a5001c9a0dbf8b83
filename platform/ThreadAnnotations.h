// clang thread-safety annotations under a project prefix, so that a public
// header never clashes with a user's own GUARDED_BY. They expand to nothing on
// compilers without the analysis; the clang build runs -Wthread-safety.
#ifndef DNSRESOLVER_PLATFORM_THREADANNOTATIONS_H_
#define DNSRESOLVER_PLATFORM_THREADANNOTATIONS_H_

#if defined(__clang__)
#define DNSR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DNSR_THREAD_ANNOTATION(x)
#endif

#define DNSR_CAPABILITY(x) DNSR_THREAD_ANNOTATION(capability(x))
#define DNSR_SCOPED_CAPABILITY DNSR_THREAD_ANNOTATION(scoped_lockable)
#define DNSR_GUARDED_BY(x) DNSR_THREAD_ANNOTATION(guarded_by(x))
#define DNSR_PT_GUARDED_BY(x) DNSR_THREAD_ANNOTATION(pt_guarded_by(x))
#define DNSR_ACQUIRED_BEFORE(...) DNSR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define DNSR_REQUIRES(...) DNSR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DNSR_REQUIRES_SHARED(...) DNSR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define DNSR_EXCLUDES(...) DNSR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DNSR_ACQUIRE(...) DNSR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DNSR_ACQUIRE_SHARED(...) DNSR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define DNSR_RELEASE(...) DNSR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DNSR_RELEASE_SHARED(...) DNSR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define DNSR_ASSERT_CAPABILITY(x) DNSR_THREAD_ANNOTATION(assert_capability(x))
#define DNSR_ASSERT_SHARED_CAPABILITY(x) DNSR_THREAD_ANNOTATION(assert_shared_capability(x))
#define DNSR_NO_THREAD_SAFETY_ANALYSIS DNSR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // DNSRESOLVER_PLATFORM_THREADANNOTATIONS_H_
