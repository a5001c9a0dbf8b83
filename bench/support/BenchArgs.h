// The flags the benchmark programs take besides Google Benchmark's own:
//   --smoke            tiny sizes, one pass: the CI smoke run
//   --sizes=N[,N...]   only these sizes
//   --memory-records=N[,N...]  only these record counts for memory figures
//   --all-names=N[,N...]       only these name counts for every-address hits
// ParseBenchArgs removes them from argv, so benchmark::Initialize sees only
// its own flags. UsableCores gives the cores a program's thread counts go up
// to.
#ifndef DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_
#define DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct BenchArgs {
  bool smoke = false;
  std::vector<int64_t> sizes;          // empty: every size
  std::vector<int64_t> memoryRecords;  // empty: the program's default
  std::vector<int64_t> allNames;       // empty: the program's default
};

// Appends the comma-separated numbers in `list` to `out`.
inline void ParseSizeList(const char* list, std::vector<int64_t>* out) {
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    long long size = strtoll(p, &end, 10);
    if (end == p) break;  // not a number: ignore the rest
    out->push_back(size);
    p = *end == ',' ? end + 1 : end;
  }
}

inline BenchArgs ParseBenchArgs(int* argc, char** argv) {
  BenchArgs args;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      args.smoke = true;
    } else if (strncmp(argv[i], "--sizes=", 8) == 0) {
      ParseSizeList(argv[i] + 8, &args.sizes);
    } else if (strncmp(argv[i], "--memory-records=", 17) == 0) {
      ParseSizeList(argv[i] + 17, &args.memoryRecords);
    } else if (strncmp(argv[i], "--all-names=", 12) == 0) {
      ParseSizeList(argv[i] + 12, &args.allNames);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return args;
}

// The cores this process may run on (taskset narrows them); at least 1.
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

#endif  // DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_
