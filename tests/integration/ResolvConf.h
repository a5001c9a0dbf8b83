// Rewrites the namespace's resolv.conf (run-in-namespace.sh's) for one test
// and puts the usual one back afterwards. A crowd of a thousand threads on
// two loaded cores can take longer than the usual 1 s timeout to send a
// query, which then fails for the crowd's reason, not the library's.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_RESOLVCONF_H_
#define DNSRESOLVER_TESTS_INTEGRATION_RESOLVCONF_H_

#include <fstream>

class ResolvConf {
 public:
  static constexpr const char* kUsual = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // One try, with a timeout no starved thread outlasts.
  static constexpr const char* kPatient = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

  explicit ResolvConf(const char* text) { Write(text); }
  ~ResolvConf() { Write(kUsual); }
  ResolvConf(const ResolvConf&) = delete;
  ResolvConf& operator=(const ResolvConf&) = delete;

 private:
  static void Write(const char* text) {
    std::ofstream out("/etc/resolv.conf", std::ios::trunc);
    out << text;
  }
};

#endif  // DNSRESOLVER_TESTS_INTEGRATION_RESOLVCONF_H_
