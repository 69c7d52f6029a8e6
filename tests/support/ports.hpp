#pragma once
// Loopback port helpers for tests that start servers of their own. Programs bind port 0 where
// they can and the test reads the port back from /proc; a port that must refuse connections
// is held bound (without listening) for as long as the test needs it.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace kav::testing {

/// A loopback port that was free a moment ago, only for programs that cannot bind port 0
/// (tinyproxy): start them with it, check with ListeningPort that the program itself got it,
/// and pick another when it did not.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

/// A port on 127.0.0.1 (and ::1 where it is free there too, for "localhost") that refuses
/// connections: bound by this object, never listened on, so no other test or program can
/// take it while the object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    fd6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(port_));
    bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6);  // best effort
  }
  ~ClosedPort() {
    close(fd_);
    if (fd6_ >= 0) close(fd6_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int fd6_ = -1;
  int port_ = -1;
};

/// Whether process pid still runs (a zombie does not).
inline bool ProcessRuns(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

/// The socket inodes among the open files of a process ("self" for this one).
inline std::set<std::string> SocketInodes(const std::string& pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + pid + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<std::size_t>(n));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  return inodes;
}

/// The TCP ports process pid listens on now: the socket inodes among its open files matched
/// against the listening rows of /proc/net/tcp and tcp6. Sockets this process holds too are
/// left out: a child between fork and exec still holds the test's own listeners.
inline std::set<int> ListeningPorts(int pid) {
  std::set<std::string> inodes = SocketInodes(std::to_string(pid));
  for (const auto& own : SocketInodes("self")) inodes.erase(own);
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      row >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

/// Waits until process pid listens on a TCP port (on `want` when it is not 0) and returns
/// it; 0 when the process ends first or the limit (a guard against hangs) passes.
inline int WaitListeningPort(int pid, int want = 0,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = ListeningPorts(pid);
    if (want == 0 && !ports.empty()) return *ports.begin();
    if (want != 0 && ports.count(want)) return want;
    if (!ProcessRuns(pid)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace kav::testing
