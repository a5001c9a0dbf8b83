// LocalDnsServer runs dnsmasq on 127.0.0.1 (port 53 unless told otherwise:
// then a proxy on port 53 stands in front of it), or on another loopback
// address with options of the test's choosing, answering from one record
// file and nothing else (no upstream servers, no /etc/hosts; unknown `.test`
// names get NXDOMAIN), and reads the server's query log.
//
// Meant only for the private network namespace the integration driver
// makes: there, loopback port 53 is ours and no query can leave. The server
// runs in the foreground as this process's child and is told to die with the
// thread that started it. Not thread-safe: one thread drives it, while other
// threads may resolve names through it.
#ifndef DNSRESOLVER_TESTS_INTEGRATION_LOCALDNSSERVER_H_
#define DNSRESOLVER_TESTS_INTEGRATION_LOCALDNSSERVER_H_

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class LocalDnsServer {
 public:
  // `dir` receives the pid file and the query log. `records` holds
  // `address name` lines and must contain `probeName`.
  LocalDnsServer(std::string dnsmasq, std::string dir, std::string records, std::string probeName,
                 int port = 53);
  // One on `listen`:53 with `extra` options (host-record=, cname=,
  // local-ttl=), its files in `dir` named after `tag`; `records` is the
  // text of its record file (`address name` lines). Start waits until it
  // holds its port, since the system resolver may not lead to it.
  LocalDnsServer(std::string dnsmasq, const std::string& dir, const std::string& tag,
                 std::string listen, const std::string& records, std::vector<std::string> extra);
  ~LocalDnsServer();  // Stop()
  LocalDnsServer(const LocalDnsServer&) = delete;
  LocalDnsServer& operator=(const LocalDnsServer&) = delete;

  // Starts the server and waits until the probe name resolves through the
  // system resolver (10 s at most). Returns "" or what went wrong. Every
  // start appends to the same log, so log positions stay valid across
  // restarts.
  std::string Start();
  // Stops the server by its pid and reaps it. No-op when not running.
  void Stop();
  // Makes the running server re-read its record file (SIGHUP), which also
  // empties its own cache. Returns at once; the caller waits for the
  // answer it expects.
  void Reload();
  bool Running() const { return fPid > 0; }

  // Asks the server a name nobody asked before and waits until the log
  // shows that query (10 s at most). Every query answered before the call is
  // then in the log too, because the server logs in the order it serves.
  // Returns the log position just after that line, or -1 on failure.
  long Sync();

  // The A queries logged between two Sync() positions, counted by name. The
  // sync queries themselves are left out.
  std::map<std::string, int> AQueries(long from, long to) const;
  // The same for AAAA queries.
  std::map<std::string, int> AaaaQueries(long from, long to) const;

  // Queries of `type` ("A", "AAAA") for `name` logged since the first
  // start; and of every name. The server logs a query when it receives it,
  // before it answers, so every query whose answer arrived is counted.
  int Queries(const std::string& type, const std::string& name) const;
  long AllQueries(const std::string& type) const;

 private:
  // Queries of `type` logged between two positions, by name.
  std::map<std::string, int> QueriesBetween(const std::string& type, long from, long to) const;

  std::string fDnsmasq;
  std::string fRecords;
  std::string fProbeName;  // empty: Start waits for the port instead
  std::string fPidFile;
  std::string fLog;
  std::string fListen = "127.0.0.1";
  int fPort;
  std::vector<std::string> fExtra;
  pid_t fPid = -1;
  int fSyncs = 0;
};

// Why a test binary must not run here, or "" inside run-in-namespace.sh's
// namespace: no network interface but loopback, and a resolv.conf naming
// only 127.0.0.1.
std::string NotInPrivateNamespace();

// Replaces the file at `path` by `text`.
void WriteFile(const std::string& path, const std::string& text);

#endif  // DNSRESOLVER_TESTS_INTEGRATION_LOCALDNSSERVER_H_
