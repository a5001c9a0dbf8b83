// dnsresolve as a function: everything the program does but its process
// set-up, so that tests run it in-process on pipes and files of their own.
#ifndef DNSRESOLVER_TOOLS_TOOL_H_
#define DNSRESOLVER_TOOLS_TOOL_H_

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses.
constexpr int kExitOk = 0;          // every name resolved
constexpr int kExitSomeFailed = 1;  // some name did not resolve
constexpr int kExitError = 2;       // usage, I/O or memory: see the dnsresolve: line

struct ToolIo {
  int in;     // the file descriptor of standard input
  FILE* out;  // the per-name lines, --help, --version
  FILE* err;  // --stats, --progress, dnsresolve: messages
};

// Runs dnsresolve with `args` (argv[1..]) and returns its exit status.
// Never throws: running out of memory ends the run with a dnsresolve: line
// and kExitError, after every line already answered has been written.
int RunTool(const std::vector<std::string>& args, const ToolIo& io);

#endif  // DNSRESOLVER_TOOLS_TOOL_H_
