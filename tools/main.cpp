// dnsresolve: resolves a list of host names through one caching DNSResolver
// shared by many threads. See UsageText() in Options.cpp and dnsresolve(1).
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "Tool.h"

int main(int argc, char** argv) {
  // Output is written in blocks the run flushes itself.
  static char outBuffer[64 * 1024];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunTool(args, ToolIo{STDIN_FILENO, stdout, stderr});
  } catch (const std::bad_alloc&) {
    std::fputs("dnsresolve: out of memory\n", stderr);
    return kExitError;
  }
}
