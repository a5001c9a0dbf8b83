// The flags the benchmark programs take besides Google Benchmark's own:
//   --smoke            tiny sizes, one pass: the CI smoke run
//   --sizes=N[,N...]   only these sizes
//   --memory-records=N records of the memory benchmark (bench_hits)
// ParseBenchArgs removes them from argv, so benchmark::Initialize sees only
// its own flags.
#ifndef DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_
#define DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct BenchArgs {
  bool smoke = false;
  std::vector<int64_t> sizes;  // empty: every size
  int64_t memoryRecords = 0;   // 0: the program's default
};

inline BenchArgs ParseBenchArgs(int* argc, char** argv) {
  BenchArgs args;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      args.smoke = true;
    } else if (strncmp(argv[i], "--sizes=", 8) == 0) {
      for (const char* p = argv[i] + 8; *p != '\0';) {
        char* end = nullptr;
        long long size = strtoll(p, &end, 10);
        if (end == p) break;  // not a number: ignore the rest
        args.sizes.push_back(size);
        p = *end == ',' ? end + 1 : end;
      }
    } else if (strncmp(argv[i], "--memory-records=", 17) == 0) {
      args.memoryRecords = strtoll(argv[i] + 17, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return args;
}

#endif  // DNSRESOLVER_BENCH_SUPPORT_BENCHARGS_H_
