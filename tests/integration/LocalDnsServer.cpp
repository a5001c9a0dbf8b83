/*
 * Runs dnsmasq as a child process and reads its query log to tell tests which lookups reached it.
 * Start forks the server and polls until it is ready, and Stop ends and reaps it, with the child's
 * pid as the state they share. Sync makes a marker lookup and returns the log offset just past its
 * line; two such offsets bound the window that AQueries and AaaaQueries count over.
 * NotInPrivateNamespace stands apart and is meant to be asked before any of this.
 */
#include "LocalDnsServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "DNSResolver.h"
#include "SupportDefs.h"

namespace {

// Bounds the waits in both Start and Sync. Start's error texts spell out 10 s, so they must change
// with it.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);
// QueriesBetween drops names that begin with this, so a test's own names must not.
constexpr const char* kSyncPrefix = "sync-";

// One direct lookup through the system resolver, as the library makes it.
status_t AskSystem(const char* name) {
  DNSResolver direct(1);
  sockaddr_in address{};
  return direct.Lookup(name, &address, false);
}

// Whether a UDP socket is bound at address:port (a bind of our own fails).
bool PortTaken(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  // Only EADDRINUSE counts as taken; a bind that fails for another reason reads as not taken.
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Here `records` is the path of a records file, while the other constructor takes the records'
// text and writes the file itself.
LocalDnsServer::LocalDnsServer(std::string dnsmasq, std::string dir, std::string records,
                               std::string probeName, int port)
    : fDnsmasq(std::move(dnsmasq)),
      fRecords(std::move(records)),
      fProbeName(std::move(probeName)),
      fPidFile(dir + "/dnsmasq.pid"),
      fLog(dir + "/dnsmasq.log"),
      fPort(port) {}

// Leaves fProbeName empty, so Start waits for the port to be taken instead of for a name to
// resolve. The tag keeps the files of several servers in one directory apart.
LocalDnsServer::LocalDnsServer(std::string dnsmasq, const std::string& dir, const std::string& tag,
                               std::string listen, const std::string& records,
                               std::vector<std::string> extra)
    : fDnsmasq(std::move(dnsmasq)),
      fRecords(dir + "/" + tag + ".records"),
      fPidFile(dir + "/" + tag + ".pid"),
      fLog(dir + "/" + tag + ".log"),
      fListen(std::move(listen)),
      fPort(53),
      fExtra(std::move(extra)) {
  WriteFile(fRecords, records);
}

LocalDnsServer::~LocalDnsServer() { Stop(); }

std::string LocalDnsServer::Start() {
  if (Running()) return "";
  // Staying in the foreground keeps the forked pid the server's own, which waitpid and kill rely
  // on. The --local option makes unknown names under test fail here, as Sync expects, and
  // --log-queries writes the lines that are counted.
  std::vector<std::string> args = {
      fDnsmasq,
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--no-resolv",
      "--no-hosts",
      "--addn-hosts=" + fRecords,
      "--local=/test/",
      "--listen-address=" + fListen,
      "--bind-interfaces",
      "--port=" + std::to_string(fPort),
      "--user=root",
      "--group=root",
      "--pid-file=" + fPidFile,
      "--log-queries",
      "--log-facility=" + fLog,
  };
  args.insert(args.end(), fExtra.begin(), fExtra.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change from here until execv.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Dies with the thread that started it, so a crashed test leaves no
    // server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // shows it.
    if (getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffers copied from the
    // parent; Start then reports the raw wait status, 127 * 256 = 32512.
    _exit(127);
  }
  fPid = pid;

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    int status = 0;
    // Looking for an exit first reports a dead child at once instead of after the full wait. It is
    // reaped here, so the pid is cleared to keep Stop from signalling it.
    if (waitpid(fPid, &status, WNOHANG) == fPid) {
      fPid = -1;
      return "dnsmasq exited at start (status " + std::to_string(status) + "); log " + fLog;
    }
    if (fProbeName.empty() ? PortTaken(fListen, fPort) : AskSystem(fProbeName.c_str()) == 0) {
      return "";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      return fProbeName.empty() ? "dnsmasq did not take " + fListen + " within 10 s"
                                : fProbeName + " did not resolve within 10 s of starting dnsmasq";
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void LocalDnsServer::Stop() {
  if (!Running()) return;
  kill(fPid, SIGTERM);
  int status = 0;
  // Waits without a time limit, retrying when a signal interrupts, so the process is gone when
  // Stop returns.
  while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
  }
  fPid = -1;
}

void LocalDnsServer::Reload() {
  // SIGHUP makes dnsmasq clear its cache and read the records file again. The signal is
  // asynchronous: returning does not mean the new records are loaded.
  if (Running()) kill(fPid, SIGHUP);
}

long LocalDnsServer::Sync() {
  if (!Running()) return -1;
  // A new number each time keeps an earlier marker's line from being taken for this one.
  const std::string name = kSyncPrefix + std::to_string(++fSyncs) + ".test";
  if (AskSystem(name.c_str()) != HOST_NOT_FOUND) return -1;
  const std::string line = "query[A] " + name + " from";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const std::string log = ReadFile(fLog);
    size_t at = log.rfind(line);
    if (at != std::string::npos) {
      size_t end = log.find('\n', at);
      // Waits for the newline, since the line may be only partly written. If it is at byte 499,
      // the result is 500, the start of the next line.
      if (end != std::string::npos) return static_cast<long>(end + 1);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::map<std::string, int> LocalDnsServer::AQueries(long from, long to) const {
  return QueriesBetween("A", from, to);
}

std::map<std::string, int> LocalDnsServer::AaaaQueries(long from, long to) const {
  return QueriesBetween("AAAA", from, to);
}

namespace {

long CountOf(const std::string& text, const std::string& marker) {
  long count = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

// Searches the whole log. The bracket before the name and " from" after it make the match exact:
// a.test counts neither b.a.test nor a.test.test.
int LocalDnsServer::Queries(const std::string& type, const std::string& name) const {
  return static_cast<int>(CountOf(ReadFile(fLog), "query[" + type + "] " + name + " from"));
}

// Includes Sync's own marker lookups, unlike the windowed counts.
long LocalDnsServer::AllQueries(const std::string& type) const {
  return CountOf(ReadFile(fLog), "query[" + type + "] ");
}

std::map<std::string, int> LocalDnsServer::QueriesBetween(const std::string& type, long from,
                                                          long to) const {
  std::map<std::string, int> counts;
  // A failed Sync gives -1, which as `from` or `to` ends here with an empty map.
  if (from < 0 || to < from) return counts;
  const std::string log = ReadFile(fLog);
  std::istringstream lines(log.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  const std::string marker = "query[" + type + "] ";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    at += marker.size();
    std::string name = line.substr(at, line.find(' ', at) - at);
    // The closing marker's line lies before the offset Sync returned, so it falls inside the
    // window and must be skipped.
    if (name.rfind(kSyncPrefix, 0) == 0) continue;
    ++counts[name];
  }
  return counts;
}

// Returns an empty string when the namespace is private, otherwise the reason it is not.
std::string NotInPrivateNamespace() {
  std::ifstream dev("/proc/self/net/dev");
  if (!dev) return "cannot list this network namespace's interfaces";
  int interfaces = 0;
  for (std::string line; std::getline(dev, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    // Interface names are padded on the left, so "    lo: 0" must be trimmed to "lo" before
    // comparing.
    size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != "lo") return "this network has interfaces besides lo";
    ++interfaces;
  }
  if (interfaces != 1) return "cannot find loopback in this network namespace";
  std::ifstream conf("/etc/resolv.conf");
  int servers = 0;
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;
    if (key != "nameserver") continue;
    if (value != "127.0.0.1") return "/etc/resolv.conf names a server other than 127.0.0.1";
    ++servers;
  }
  return servers == 1 ? "" : "/etc/resolv.conf does not name exactly 127.0.0.1";
}
