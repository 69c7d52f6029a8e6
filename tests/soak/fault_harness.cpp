// kav-fault-harness: the real `kav tunnel tcp` and `kav tunnel http` (sandbox build) against
// the sandbox tunnel server, run in this process on the build's fixed tunnel port, through
// one fault after another. Visitors move checksummed data through both tunnels to a local
// echo service while each fault is on; the harness prints one table row per fault.
//
//   kav-fault-harness [--short|--long] [--kav PATH] [--seconds N] [--visitors N] [--verbose]
//   kav-fault-harness --burst N [--rounds R]   (N visitors at once, R times, no fault)
//
// Columns: faults injected (as the server counted them), reconnections (answered logins),
// visitor connections ok / cut / failed, bytes sent and received back, bytes lost, and the
// peak RSS of the two kav processes during the phase. A connection counts as "cut" when it
// ended early in a phase whose fault ends sessions (GoAway, stalls); there its missing bytes
// are not lost. Everywhere else a connection that ends early or returns other bytes loses
// them. Exit status 1 when bytes were lost, kav did not recover from a fault, or a kav
// process grew past the RSS goal (64 MiB).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kav/build_info.hpp"
#include "sandbox/tunnel_server.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using kav::sandbox::TunnelServer;
using kav::sandbox::TunnelSwitches;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRSSGoalKiB = 64 * 1024;

struct Options {
  bool longForm = false;
  std::string kav;
  int seconds = 0;   // per flood phase
  int visitors = 0;  // per tunnel
  std::size_t bytes = 0;  // per visitor connection
  bool verbose = false;
  std::vector<std::string> only;  // phases to run (all when empty)
  int burst = 0;   // visitors arriving at once, in place of the phases (0: phases)
  int rounds = 1;  // bursts, one after the other
};

// ---- the local service: echoes every byte back ------------------------------------

class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd_, 512)) throw std::runtime_error("echo listen");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c.thread.join();
  }
  int Port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard l(mu_);
      reapLocked();
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back(Conn{std::thread([c, done] {
                              Echo(c);
                              close(c);
                              *done = true;
                            }),
                            done});
    }
  }

  static void Echo(int c) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t r = read(c, buf.data(), buf.size());
      if (r <= 0) return;
      for (ssize_t off = 0; off < r;) {
        ssize_t w = write(c, buf.data() + off, static_cast<std::size_t>(r - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }

  // Joins the connections that ended: a thread that ended but was not joined keeps its stack
  // mapped, and a long run of visitors would use up the process's memory mappings.
  void reapLocked() {
    std::erase_if(conns_, [](Conn& c) {
      if (!*c.done) return false;
      c.thread.join();
      return true;
    });
  }

  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Conn> conns_;
};

// ---- visitors ------------------------------------------------------------------------

// The byte at offset i of a connection's data (seeded per connection).
inline std::uint8_t DataByte(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t x = (seed ^ (i / 8)) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

enum class Outcome { Ok, Cut, Failed, Refused };

struct ConnResult {
  Outcome outcome = Outcome::Failed;
  std::uint64_t sent = 0, received = 0, matched = 0;
  std::string why;
};

// One visitor connection: sends head + n generated bytes, expects them all back in order.
ConnResult Visit(int port, const std::string& head, std::size_t n, std::uint64_t seed, std::chrono::seconds stall) {
  ConnResult r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    close(fd);
    r.outcome = Outcome::Refused;
    r.why = "connect refused";
    return r;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::uint64_t total = head.size() + n;
  auto byteAt = [&](std::uint64_t i) -> std::uint8_t {
    return i < head.size() ? static_cast<std::uint8_t>(head[i]) : DataByte(seed, i - head.size());
  };
  std::vector<std::uint8_t> out(32 * 1024), in(64 * 1024);
  auto lastProgress = Clock::now();
  bool mismatch = false;
  std::string start;  // the first bytes back, to recognise the server's own answer
  while (r.received < total) {
    pollfd p{fd, static_cast<short>(POLLIN | (r.sent < total ? POLLOUT : 0)), 0};
    poll(&p, 1, 200);
    bool progress = false;
    if (r.sent < total && (p.revents & POLLOUT)) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - r.sent));
      for (std::size_t j = 0; j < k; ++j) out[j] = byteAt(r.sent + j);
      ssize_t w = send(fd, out.data(), k, MSG_NOSIGNAL);
      if (w > 0) {
        r.sent += static_cast<std::uint64_t>(w);
        progress = true;
      } else if (w < 0 && errno != EAGAIN) {
        r.why = std::string("send: ") + std::strerror(errno);
        break;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, in.data(), in.size(), 0);
      if (got > 0) {
        if (start.size() < 16) start.append(reinterpret_cast<char*>(in.data()), std::min<std::size_t>(16, static_cast<std::size_t>(got)));
        for (ssize_t j = 0; j < got; ++j) {
          if (!mismatch && in[static_cast<std::size_t>(j)] == byteAt(r.received + static_cast<std::uint64_t>(j))) {
            ++r.matched;
          } else {
            mismatch = true;
          }
        }
        r.received += static_cast<std::uint64_t>(got);
        progress = true;
      } else if (got == 0) {
        r.why = "closed early";
        break;
      } else if (errno != EAGAIN) {
        r.why = std::string("recv: ") + std::strerror(errno);
        break;
      }
    }
    if (progress) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > stall) {
      r.why = "no progress (sent " + std::to_string(r.sent) + ", received " + std::to_string(r.received) + ")";
      break;
    }
  }
  close(fd);
  if (mismatch && r.matched == 0 && start.rfind("HTTP/1.1 ", 0) == 0) {
    // The server's answer instead of the tunnel's (no tunnel at this moment, 404 or 502).
    r.outcome = Outcome::Refused;
    r.received = 0;
    r.why = "turned away: " + start;
  } else if (mismatch) {
    r.outcome = Outcome::Failed;
    r.why = "bytes differ";
  } else if (r.received == total) {
    r.outcome = Outcome::Ok;
  } else if (r.received == 0 && r.why == "closed early") {
    // Turned away before any byte came back (no tunnel at this moment): nothing was carried.
    r.outcome = Outcome::Refused;
  } else {
    r.outcome = Outcome::Cut;  // the phase decides whether that is allowed
  }
  return r;
}

struct Tally {
  std::mutex mu;
  int ok = 0, cut = 0, failed = 0, refused = 0;
  std::uint64_t sent = 0, received = 0, lost = 0;
  std::vector<std::string> samples;  // a few reasons of failures
};

// ---- kav processes -------------------------------------------------------------------

std::int64_t StatusKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

struct Kav {
  std::string kind;  // "tcp" or "http"
  std::unique_ptr<kav::testing::Background> proc;
  std::int64_t peakKiB = 0;
  int restarts = 0;
};

// ---- the run -------------------------------------------------------------------------

struct Phase {
  std::string name;
  std::function<void()> inject;   // switches set (and sessions dropped) before the visitors
  std::function<void()> during;   // once, a third into the visitors' time (may be empty)
  std::function<void()> clear;    // the fault removed
  bool cuts = false;              // the fault itself ends sessions (and their connections)
  bool visitorsDuringFault = true;
  double seconds = 0;
  std::size_t bytes = 0;
  // Both kav processes must log in again: after inject (counted from the phase start) or,
  // for a fault that drops the sessions once more when it is cleared, after clear.
  enum class Reconnect { No, AfterInject, AfterClear } reconnect = Reconnect::No;
  int visitors = 0;  // per tunnel; 0: the run's --visitors
};

class Harness {
 public:
  explicit Harness(Options o) : opt_(std::move(o)) {}

  int Run() {
    kav::sandbox::TunnelServerOptions so;
    so.BindAddr = "127.0.0.1";
    so.TunnelPort = kav::build::TunnelPort;
    so.HTTPPort = 0;
    so.HTTPSPort = -1;
    so.CAFile = tmp_ / "ca.pem";
    so.Log = [this](const std::string& line) {
      if (opt_.verbose) std::fprintf(stderr, "  sandbox %s\n", line.c_str());
    };
    auto srv = TunnelServer::Start(so);
    if (!srv) {
      std::fprintf(stderr, "kav-fault-harness: %s\n", srv.error().Message().c_str());
      return 2;
    }
    server_ = std::move(*srv);

    kavs_.push_back({"tcp", nullptr, 0, 0});
    kavs_.push_back({"http", nullptr, 0, 0});
    for (auto& k : kavs_) {
      if (!startKav(k)) return 2;
    }
    if (!waitProxies(30s)) {
      std::fprintf(stderr, "kav-fault-harness: the tunnels did not register\n");
      return 2;
    }

    const double fs = opt_.seconds;
    const std::size_t b = opt_.bytes;
    auto sw = [this](std::function<void(TunnelSwitches&)> f) {
      TunnelSwitches s = server_->Switches();
      f(s);
      server_->SetSwitches(s);
    };
    auto reset = [sw] { sw([](TunnelSwitches& s) { s = TunnelSwitches{}; }); };
    std::vector<Phase> phases = {
        {"none", [] {}, {}, [] {}, false, true, fs, b},
        {"ping flood", [sw] { sw([](auto& s) { s.PingFlood = true; }); }, {}, reset, false, true, fs, b},
        {"ReqWorkConn flood", [sw] { sw([](auto& s) { s.ReqWorkConnFlood = 500; }); }, {}, reset, false, true, fs, b},
        {"server-opened streams", [sw] { sw([](auto& s) { s.OpenStreamsFlood = 20; }); }, {}, reset, false, true, fs, b},
        {"GoAway", [] {}, [this] { server_->GoAwaySessions(); }, [] {}, true, true, fs, b, Phase::Reconnect::AfterInject},
        // 256 kbit/s, shared by both directions: one visitor per tunnel, each sending and
        // receiving at once (the long form: 512 KiB each way per visit, so the link carries
        // 1 MiB up and 1 MiB down at once). More visitors than the link can serve within the
        // server's 10 s wait for a work connection are turned away by the server.
        {"slow link 32 KB/s",
         [this, sw] {
           sw([](auto& s) { s.SlowLinkBytesPerSec = 32 * 1024; });
           server_->DropSessions();
         },
         {}, [this, reset] { reset(); server_->DropSessions(); }, false, true, fs * 2,
         opt_.longForm ? std::size_t{512 * 1024} : std::size_t{64 * 1024}, Phase::Reconnect::AfterClear, 1},
        {"stall after accept",
         [this, sw] {
           sw([](auto& s) { s.StallAfterAccept = true; });
           server_->DropSessions();
         },
         {}, reset, true, false, fs, b, Phase::Reconnect::AfterInject},
        {"stall after TLS",
         [this, sw] {
           sw([](auto& s) { s.StallAfterTLS = true; });
           server_->DropSessions();
         },
         {}, reset, true, false, fs, b, Phase::Reconnect::AfterInject},
    };

    if (opt_.burst > 0) return finish(!runBursts());
    std::printf("kav fault harness (%s form): %d visitors per tunnel, %zu bytes per connection, kav %s\n",
                opt_.longForm ? "long" : "short", opt_.visitors, opt_.bytes, opt_.kav.c_str());
    std::printf("%-22s %9s %7s %14s %12s %12s %6s %10s %s\n", "fault", "injected", "reconn", "ok/cut/failed",
                "sent", "received", "lost", "peak RSS", "recovery");
    std::fflush(stdout);
    bool bad = false;
    for (auto& p : phases) {
      if (!opt_.only.empty() && std::find(opt_.only.begin(), opt_.only.end(), p.name) == opt_.only.end()) continue;
      bad |= !runPhase(p);
    }
    return finish(bad);
  }

 private:
  // Stops everything, prints the run's peak RSS and its verdict.
  int finish(bool bad) {
    std::int64_t hwm = 0;
    for (auto& k : kavs_) hwm = std::max(hwm, k.peakKiB);
    std::printf("peak RSS of kav over the run: %.1f MiB (%s %lld MiB); kav restarted %d time(s)\n",
                static_cast<double>(hwm) / 1024.0, opt_.burst > 0 ? "flood goal, not applied to bursts:" : "goal: under",
                static_cast<long long>(kRSSGoalKiB / 1024), kavs_[0].restarts + kavs_[1].restarts);
    for (auto& k : kavs_) {
      k.proc->Stop(SIGTERM);
      k.proc->WaitForLine("\x01", 100ms, k.proc->output().size());
      if (opt_.verbose) std::fprintf(stderr, "---- kav tunnel %s:\n%s\n", k.kind.c_str(), k.proc->output().c_str());
    }
    server_->Stop();
    // The RSS goal bounds floods; a burst holds every visitor's buffers at once and is
    // judged on its bytes alone (its peak is printed per round).
    if (hwm > kRSSGoalKiB && opt_.burst == 0) bad = true;
    std::printf("%s\n", bad ? "FAIL" : "PASS");
    return bad ? 1 : 0;
  }

  // opt_.burst visitors (half through each tunnel) connect at the same moment, each moving
  // opt_.bytes once; every one of them must get all its bytes back. Repeated opt_.rounds times.
  bool runBursts() {
    std::printf("kav fault harness: bursts of %d visitors, %zu bytes each, %d round(s), kav %s\n", opt_.burst,
                opt_.bytes, opt_.rounds, opt_.kav.c_str());
    std::printf("%-6s %14s %12s %8s %10s\n", "round", "ok/failed", "lost", "seconds", "peak RSS");
    std::fflush(stdout);
    bool allOk = true;
    std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (int round = 1; round <= opt_.rounds; ++round) {
      waitProxies(30s);
      Tally t;
      phasePeakKiB_ = 0;
      std::atomic<int> ready{0}, done{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < opt_.burst; ++i) {
        const bool http = i % 2 == 1;
        threads.emplace_back([&, http, s = seed++] {
          ++ready;
          while (!go) std::this_thread::sleep_for(1ms);
          int port = http ? server_->HTTPPort() : tcpPort_;
          std::string head;
          if (http) head = "POST /echo HTTP/1.1\r\nHost: " + httpDomain_ + "\r\nContent-Length: 0\r\n\r\n";
          auto r = Visit(port, head, opt_.bytes, s, 30s);
          std::lock_guard l(t.mu);
          t.sent += r.sent;
          t.received += r.matched;
          if (r.outcome == Outcome::Ok) {
            ++t.ok;
          } else {
            ++t.failed;
            t.lost += r.sent - r.matched;
            if (t.samples.size() < 3) t.samples.push_back((http ? "http: " : "tcp: ") + r.why);
          }
          ++done;
        });
      }
      while (ready < opt_.burst) std::this_thread::sleep_for(1ms);
      auto start = Clock::now();
      go = true;
      while (done < opt_.burst) monitor(Clock::now() + 100ms);
      auto took = std::chrono::duration<double>(Clock::now() - start).count();
      for (auto& th : threads) th.join();
      const bool ok = t.ok == opt_.burst;
      allOk &= ok;
      std::printf("%-6d %14s %12llu %8.1f %6.1f MiB\n", round, fmt::format("{}/{}", t.ok, t.failed).c_str(),
                  static_cast<unsigned long long>(t.lost), took, static_cast<double>(phasePeakKiB_) / 1024.0);
      for (auto& sample : t.samples) std::printf("    %s\n", sample.c_str());
      std::fflush(stdout);
    }
    // Once the visitors are gone, kav gives the memory they freed back to the system
    // (every 15 s): its size at rest, against the last round's peak.
    monitor(Clock::now() + 20s);
    std::printf("RSS at rest 20 s after the last round: tcp %.1f MiB, http %.1f MiB\n",
                static_cast<double>(StatusKiB(kavs_[0].proc->pid(), "VmRSS:")) / 1024.0,
                static_cast<double>(StatusKiB(kavs_[1].proc->pid(), "VmRSS:")) / 1024.0);
    return allOk;
  }

  bool startKav(Kav& k) {
    kav::testing::ProcessOptions o;
    o.env = {{"KAV_HOME", tmp_ / ("home-" + k.kind)}, {"SSL_CERT_FILE", tmp_ / "ca.pem"}};
    o.unset = {"KAV_CONFIG", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    k.proc = std::make_unique<kav::testing::Background>(
        std::vector<std::string>{opt_.kav, "tunnel", k.kind, std::to_string(echo_.Port())}, o);
    if (!k.proc->WaitForLine("ready to go live", 30s)) {
      std::fprintf(stderr, "kav-fault-harness: kav tunnel %s did not start:\n%s\n", k.kind.c_str(),
                   k.proc->output().c_str());
      return false;
    }
    return true;
  }

  // Ports and domain of the two tunnels once both are registered.
  bool waitProxies(std::chrono::milliseconds limit) {
    return server_->WaitProxies(
        [this](const std::vector<kav::sandbox::TunnelProxyStatus>& st) {
          int tcp = 0;
          std::string domain;
          for (const auto& p : st) {
            if (p.Type == "tcp") tcp = p.Port;
            if (p.Type == "http" && !p.Domains.empty()) domain = p.Domains[0];
          }
          if (tcp == 0 || domain.empty()) return false;
          tcpPort_ = tcp;
          httpDomain_ = domain;
          return true;
        },
        limit);
  }

  int logins() {
    int n = 0;
    for (const auto& l : server_->Seen().Logins) n += l.Answered && l.Error.empty();
    return n;
  }

  std::int64_t injected(const kav::sandbox::TunnelSeen& t) {
    return t.StalledConns + t.GoAways + t.FloodPings + t.FloodReqWorkConns + t.FloodStreams + t.SlowConns;
  }

  // Samples RSS and drains the kav processes' output until `until`.
  void monitor(Clock::time_point until) {
    do {
      for (auto& k : kavs_) {
        if (!k.proc) continue;
        k.proc->WaitForLine("\x01", 1ms, k.proc->output().size());
        auto rss = StatusKiB(k.proc->pid(), "VmRSS:");
        phasePeakKiB_ = std::max(phasePeakKiB_, rss);
        k.peakKiB = std::max(k.peakKiB, rss);
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
  }

  void visitors(const Phase& p, Tally& t) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> seed{static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())};
    for (int i = 0; i < 2 * (p.visitors > 0 ? p.visitors : opt_.visitors); ++i) {
      const bool http = i % 2 == 1;
      threads.emplace_back([&, http] {
        while (!stop) {
          int port = http ? server_->HTTPPort() : tcpPort_;
          std::string head;
          if (http) head = "POST /echo HTTP/1.1\r\nHost: " + httpDomain_ + "\r\nContent-Length: 0\r\n\r\n";
          auto r = Visit(port, head, p.bytes, seed++, 30s);
          if (r.outcome == Outcome::Refused) std::this_thread::sleep_for(50ms);
          std::lock_guard l(t.mu);
          if (r.outcome != Outcome::Refused) {  // turned away: nothing was carried
            t.sent += r.sent;
            t.received += r.matched;
          }
          switch (r.outcome) {
            case Outcome::Ok:
              ++t.ok;
              break;
            case Outcome::Refused:
              ++t.refused;
              break;
            case Outcome::Cut:
              if (p.cuts) {
                ++t.cut;
                break;
              }
              [[fallthrough]];
            case Outcome::Failed:
              ++t.failed;
              t.lost += r.sent - r.matched;
              if (t.samples.size() < 3) t.samples.push_back((http ? "http: " : "tcp: ") + r.why);
              break;
          }
        }
      });
    }
    if (p.during) {
      std::this_thread::sleep_for(std::chrono::duration<double>(p.seconds / 3));
      p.during();
    }
    monitor(phaseStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.seconds)));
    stop = true;
    for (auto& th : threads) th.join();
  }

  bool runPhase(const Phase& p) {
    // Start from a settled state: both tunnels registered, no login for a second.
    waitProxies(30s);
    for (int n = -1; n != logins();) {
      n = logins();
      monitor(Clock::now() + 1s);
    }
    std::vector<std::size_t> outFrom;
    for (auto& k : kavs_) outFrom.push_back(k.proc->output().size());
    auto seen0 = server_->Seen();
    int logins0 = logins();
    phasePeakKiB_ = 0;
    phaseStart_ = Clock::now();
    p.inject();
    Tally t;
    std::string recovery = "-";
    bool ok = true;
    if (p.visitorsDuringFault) {
      if (p.reconnect == Phase::Reconnect::AfterClear) {
        // The sessions were dropped: wait for them to come back through the fault.
        if (!waitLogins(logins0 + 2, 60s) || !waitProxies(30s)) recovery = "none during the fault";
        phaseStart_ = Clock::now();
      }
      visitors(p, t);
    } else {
      // Nothing reaches kav while every dial stalls: watch it for the phase, then lift the
      // fault and see whether it comes back by itself.
      monitor(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.seconds)));
    }
    int loginsAtClear = logins();
    p.clear();
    auto cleared = Clock::now();
    if (p.reconnect != Phase::Reconnect::No) {
      int want = (p.reconnect == Phase::Reconnect::AfterClear ? loginsAtClear : logins0) + 2;
      if (!waitLogins(want, 45s) || !waitProxies(20s)) {
        recovery = "none: kav restarted";
        ok = false;
        for (auto& k : kavs_) {
          k.proc->Stop(SIGTERM);
          ++k.restarts;
          startKav(k);
        }
        waitProxies(30s);
      } else {
        recovery = fmt::format("{:.1f}s", std::chrono::duration<double>(Clock::now() - cleared).count());
      }
    }
    if (!p.visitorsDuringFault) {
      // After the fault: the tunnels carry data again, and lose none.
      Phase after = p;
      after.cuts = false;
      after.during = {};
      after.seconds = std::max(3.0, p.seconds / 2);
      phaseStart_ = Clock::now();
      visitors(after, t);
    }
    auto seen1 = server_->Seen();
    std::int64_t faults = injected(seen1) - injected(seen0);
    int reconn = logins() - logins0;
    if (t.lost > 0 || t.ok == 0) ok = false;
    std::printf("%-22s %9lld %7d %14s %12llu %12llu %6llu %6.1f MiB %s\n", p.name.c_str(),
                static_cast<long long>(faults), reconn, fmt::format("{}/{}/{}", t.ok, t.cut, t.failed).c_str(),
                static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.received),
                static_cast<unsigned long long>(t.lost), static_cast<double>(phasePeakKiB_) / 1024.0,
                recovery.c_str());
    for (auto& s : t.samples) std::printf("    %s\n", s.c_str());
    if (!ok) {
      // What kav said meanwhile (its warnings and errors).
      for (std::size_t i = 0; i < kavs_.size(); ++i) {
        const std::string& out = kavs_[i].proc->output();
        std::size_t from = i < outFrom.size() && outFrom[i] <= out.size() ? outFrom[i] : 0;
        int shown = 0;
        for (std::size_t at = from; at < out.size() && shown < 6;) {
          std::size_t nl = out.find('\n', at);
          std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
          at = nl == std::string::npos ? out.size() : nl + 1;
          if (line.find("[W]") != std::string::npos || line.find("[E]") != std::string::npos) {
            std::printf("    kav %s: %s\n", kavs_[i].kind.c_str(), line.c_str());
            ++shown;
          }
        }
      }
    }
    std::fflush(stdout);
    return ok;
  }

  bool waitLogins(int n, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (logins() < n) {
      if (Clock::now() >= until) return false;
      monitor(Clock::now() + 200ms);
    }
    return true;
  }

  Options opt_;
  kav::testing::TempDir tmp_;
  EchoServer echo_;
  std::unique_ptr<TunnelServer> server_;
  std::vector<Kav> kavs_;
  int tcpPort_ = 0;
  std::string httpDomain_;
  Clock::time_point phaseStart_;
  std::int64_t phasePeakKiB_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  o.kav = kav::testing::BuildPath("src/kav/kav");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kav-fault-harness: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--long") {
      o.longForm = true;
    } else if (a == "--short") {
      o.longForm = false;
    } else if (a == "--kav") {
      o.kav = value();
    } else if (a == "--seconds") {
      o.seconds = std::stoi(value());
    } else if (a == "--visitors") {
      o.visitors = std::stoi(value());
    } else if (a == "--bytes") {
      o.bytes = std::stoull(value());
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--only") {
      o.only.push_back(value());
    } else if (a == "--burst") {
      o.burst = std::stoi(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else {
      std::fprintf(stderr, "usage: kav-fault-harness [--short|--long] [--kav PATH] [--seconds N] [--visitors N] [--bytes N] [--verbose] [--only FAULT]... [--burst N [--rounds R]]\n");
      return 2;
    }
  }
  if (o.seconds == 0) o.seconds = o.longForm ? 60 : 5;
  if (o.visitors == 0) o.visitors = o.longForm ? 16 : 4;
  if (o.bytes == 0) o.bytes = o.burst > 0 ? 64 << 10 : o.longForm ? 4 << 20 : 256 << 10;
  if (kav::build::TunnelPort != 17443 || std::string(kav::build::TunnelHost) != "kav.localhost") {
    std::printf("kav-fault-harness: needs the sandbox build (its kav dials the local tunnel server)\n");
    return 0;
  }
  return Harness(o).Run();
}
