// The consumer's own create_sem and platform_time, with the very signatures
// (and so the very linker names) of functions the library uses inside. The
// library keeps its own hidden: its lookups must never call these, and the
// library must not offer its versions to the dynamic linker. Were they
// exported, the program's definitions would shadow them for every later
// lookup by name, and a static or LTO link would collide.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <type_traits>

#include <dnsresolver/DNSResolver.h>

// The linker names below are those of these exact parameter types.
static_assert(std::is_same_v<int32_t, int> && std::is_same_v<int64_t, long>,
              "the names below assume LP64 Linux");

static int gOwnCalls;

int32_t create_sem(int32_t, const char*) {
  ++gOwnCalls;
  return -1;
}
int64_t platform_time() {
  ++gOwnCalls;
  return 7;
}

// 0 when the library used neither definition and exports neither name;
// otherwise prints what went wrong and returns 1.
int CheckOwnPlatformNames() {
  int failures = 0;
  if (gOwnCalls != 0) {
    std::fprintf(stderr, "the library called the program's create_sem/platform_time\n");
    ++failures;
  }
  // The library as loaded, found through one of its exported functions.
  Dl_info info{};
  void* library = nullptr;
  if (dladdr(reinterpret_cast<void*>(&DNSResolverStatusName), &info) != 0 && info.dli_fname) {
    library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }
  if (library == nullptr) {
    std::fprintf(stderr, "cannot find the loaded library: %s\n", dlerror());
    return 1;
  }
  for (const char* name : {"_Z10create_semiPKc", "_Z13platform_timev"}) {
    if (dlsym(library, name) != nullptr) {
      std::fprintf(stderr, "the library exports %s\n", name);
      ++failures;
    }
  }
  if (dlsym(library, "_Z21DNSResolverStatusNamei") == nullptr) {
    std::fprintf(stderr, "the library does not export DNSResolverStatusName\n");
    ++failures;
  }
  dlclose(library);
  (void)create_sem(0, nullptr);  // the program's own: returns its own answer
  if (platform_time() != 7 || gOwnCalls != 2) ++failures;
  return failures == 0 ? 0 : 1;
}
