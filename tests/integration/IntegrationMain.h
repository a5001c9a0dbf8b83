// The frame every integration binary's main shares. run-in-namespace.sh
// runs each as `BINARY WORKDIR DNSMASQ [more]` inside a private network
// namespace of its own; anywhere else a binary must resolve nothing.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_INTEGRATIONMAIN_H_
#define DNSRESOLVER_TESTS_INTEGRATION_INTEGRATIONMAIN_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LocalDnsServer.h"

namespace integration {

// The command line (`usage` names its arguments; WORKDIR and DNSMASQ come
// first) and the namespace, checked: 0 to go on; 2 for a short command
// line; 77, which ctest reports as skipped, outside the private namespace.
// `what` names the tests in that message.
inline int CheckStart(int argc, char** argv, const char* usage, const char* what) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  const std::string why = NotInPrivateNamespace();
  if (!why.empty()) {
    std::fprintf(stderr, "%s not run: %s (run them through run-in-namespace.sh)\n", what,
                 why.c_str());
    return 77;
  }
  return 0;
}

// Starts `server`, runs every test and stops it: the tests' exit code, or 1
// when the server cannot start.
inline int RunAllTestsWith(LocalDnsServer& server) {
  const std::string error = server.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "cannot start dnsmasq: %s\n", error.c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  server.Stop();
  return result;
}

}  // namespace integration

#endif  // DNSRESOLVER_TESTS_INTEGRATION_INTEGRATIONMAIN_H_
