// Throughput of the server connection: one yamux stream over WebSocket over TLS on loopback
// against a raw TLS connection carrying the same payload in the same run, and the aggregate
// of 100 concurrent yamux streams. The receiving end runs on a second thread, as the tunnel
// server would run in another process.
//
// And the receiving side of kav: a server on its own thread sends to one yamux stream, either
// one WebSocket frame per yamux frame (as kav-sandbox does) or, as a server built on the
// common Go yamux and WebSocket libraries does, each 12-byte yamux header and each payload as
// a frame of its own, each in a TLS record of its own. The figure is the CPU time of kav's
// thread per GiB received.

#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "../tests/tunnel/transport/support.hpp"
#include "tunnel/client/connection_manager.hpp"
#include "tunnel/transport/dial.hpp"
#include "yamux/session.hpp"

#include "ratio_reporter.hpp"

namespace {

using namespace kav;
using namespace kav::tunnel;
using namespace kav::tunnel::testsupport;

constexpr std::size_t kBytes = 64 << 20;  // per iteration
constexpr std::size_t kWrite = 16 * 1024;  // the engine's copy buffer size

enum class Mode { RawTLS, Mux };

// The client's session settings on the server side, which takes the streams the client opens
// (the client's own settings refuse streams: a server never opens one to it).
yamux::Config ServerMuxConfig(const config::ClientCommonConf& c) {
  auto cfg = client::MuxConfig(c);
  cfg.AcceptStreams = true;
  return cfg;
}

// Receives on its own thread: reads every stream to the announced count, then answers one
// byte.
class Receiver {
 public:
  explicit Receiver(Mode mode) : mode_(mode), work_(asio::make_work_guard(io_)) {
    ca_ = pki_.CA("Bench CA");
    auto [cert, key] = pki_.Leaf("Bench CA", "tunnel.test", "DNS:tunnel.test");
    server_ = std::make_unique<TestServer>(
        io_, TestServer::Options{.tls = ServerTLS(cert, key), .websocket = mode == Mode::Mux,
                                 .handler = [this](StreamPtr s) { return serve(s); }, .v6 = false});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    asio::post(io_, [this] {
      for (auto& s : sessions_) s->Close();
      server_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  config::ClientCommonConf Settings() const {
    config::ClientCommonConf c;
    c.Protocol = mode_ == Mode::Mux ? "wss" : "tcp";
    c.TLSEnable = true;
    c.ServerAddr = "127.0.0.1";
    c.ServerPort = server_->Port();
    c.TLSServerName = "tunnel.test";
    c.TLSTrustedCaFile = ca_;
    c.HTTPProxy.clear();
    return c;
  }

 private:
  // Each transfer starts with its length (8 bytes).
  static asio::awaitable<void> drain(StreamPtr s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      std::uint64_t want = 0;
      if (co_await transport::ReadFull(*s, asio::buffer(&want, sizeof want))) break;
      while (want > 0) {
        auto [ec, n] = co_await s->ReadSome(asio::buffer(buf.data(), std::min<std::uint64_t>(want, buf.size())));
        if (ec) co_return;
        want -= n;
      }
      char ack = 'k';
      if (co_await s->Write(asio::buffer(&ack, 1))) break;
    }
  }
  asio::awaitable<void> serve(StreamPtr conn) {
    if (mode_ == Mode::RawTLS) co_return co_await drain(conn);
    auto session = yamux::Session::Server(conn, ServerMuxConfig(Settings()));
    sessions_.push_back(session);
    for (;;) {
      auto [ec, st] = co_await session->AcceptStream();
      if (ec) co_return;
      asio::co_spawn(io_, drain(st), asio::detached);
    }
  }

  Mode mode_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TempDir dir_;
  TestPKI pki_{dir_};
  std::string ca_;
  std::unique_ptr<TestServer> server_;
  std::vector<std::shared_ptr<yamux::Session>> sessions_;
  std::thread thread_;
};

// Writes what yamux gives it the way a server on the Go libraries does: each 12-byte yamux
// header and each data frame's payload as a WebSocket frame of its own (the layer below
// writes every Write as one frame, in one TLS record).
class SplitFrames final : public StreamLayer {
 public:
  using StreamLayer::StreamLayer;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await next_->ReadSome(buf);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override {
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t n = buf.size();
    while (n > 0) {
      std::size_t k;
      if (payloadLeft_ == 0) {
        k = std::min(n, hdr_.size() - hdrLen_);
        std::memcpy(hdr_.data() + hdrLen_, p, k);
        hdrLen_ += k;
        if (hdrLen_ == hdr_.size()) {
          hdrLen_ = 0;
          if (auto ec = co_await next_->Write(asio::buffer(hdr_))) co_return ec;
          // Only data frames (type 0) carry a payload, of the length in the last 4 bytes.
          if (hdr_[1] == 0) payloadLeft_ = (std::uint32_t{hdr_[8]} << 24) | (hdr_[9] << 16) | (hdr_[10] << 8) | hdr_[11];
        }
      } else {
        k = std::min<std::size_t>(n, payloadLeft_);
        if (auto ec = co_await next_->Write(asio::buffer(p, k))) co_return ec;
        payloadLeft_ -= k;
      }
      p += k;
      n -= k;
    }
    co_return ErrorCode{};
  }

 private:
  std::array<std::uint8_t, 12> hdr_{};
  std::size_t hdrLen_ = 0;
  std::uint32_t payloadLeft_ = 0;
};

// Sends on its own thread: each request (8 bytes: a count) on a stream is answered with that
// many bytes in writes of writeSize.
class Sender {
 public:
  Sender(bool split, std::size_t writeSize) : split_(split), writeSize_(writeSize), work_(asio::make_work_guard(io_)) {
    ca_ = pki_.CA("Bench CA");
    auto [cert, key] = pki_.Leaf("Bench CA", "tunnel.test", "DNS:tunnel.test");
    server_ = std::make_unique<TestServer>(
        io_, TestServer::Options{.tls = ServerTLS(cert, key), .websocket = true,
                                 .handler = [this](StreamPtr s) { return serve(s); }, .v6 = false});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sender() {
    asio::post(io_, [this] {
      for (auto& s : sessions_) s->Close();
      server_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  config::ClientCommonConf Settings() const {
    config::ClientCommonConf c;
    c.Protocol = "wss";
    c.TLSEnable = true;
    c.ServerAddr = "127.0.0.1";
    c.ServerPort = server_->Port();
    c.TLSServerName = "tunnel.test";
    c.TLSTrustedCaFile = ca_;
    c.HTTPProxy.clear();
    return c;
  }

 private:
  asio::awaitable<void> answer(StreamPtr s) {
    std::vector<char> payload(writeSize_, 'q');
    for (;;) {
      std::uint64_t want = 0;
      if (co_await transport::ReadFull(*s, asio::buffer(&want, sizeof want))) co_return;
      for (std::uint64_t left = want; left > 0;) {
        auto k = std::min<std::uint64_t>(left, payload.size());
        if (co_await s->Write(asio::buffer(payload.data(), k))) co_return;
        left -= k;
      }
    }
  }
  asio::awaitable<void> serve(StreamPtr conn) {
    if (split_) conn = std::make_shared<SplitFrames>(conn);
    auto session = yamux::Session::Server(conn, ServerMuxConfig(Settings()));
    sessions_.push_back(session);
    for (;;) {
      auto [ec, st] = co_await session->AcceptStream();
      if (ec) co_return;
      asio::co_spawn(io_, answer(st), asio::detached);
    }
  }

  bool split_;
  std::size_t writeSize_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TempDir dir_;
  TestPKI pki_{dir_};
  std::string ca_;
  std::unique_ptr<TestServer> server_;
  std::vector<std::shared_ptr<yamux::Session>> sessions_;
  std::thread thread_;
};

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// kav receives kBytes per iteration on one stream, reading 16 KiB at a time as the relay does.
void receive(benchmark::State& state, bool split, std::size_t writeSize) {
  Sender sender(split, writeSize);
  asio::io_context io;
  StreamPtr conn;
  client::ConnectionManager cm(io.get_executor(), sender.Settings());
  RunCoro(io, [&]() -> asio::awaitable<void> {
    if (!co_await cm.OpenConnection()) co_return;
    auto s = co_await cm.Connect();
    if (s) conn = *s;
  });
  if (!conn) {
    state.SkipWithError("could not connect");
    return;
  }
  double cpu = 0;
  bool failed = false;
  std::string why;
  for (auto _ : state) {
    const double start = threadCPUSeconds();
    RunCoro(io, [&]() -> asio::awaitable<void> {
      std::uint64_t n = kBytes;
      if (auto ec = co_await conn->Write(asio::buffer(&n, sizeof n))) {
        failed = true;
        why = "write: " + ec.message();
        co_return;
      }
      static std::vector<char> buf(kWrite);
      for (std::uint64_t left = n; left > 0;) {
        auto [ec, k] = co_await conn->ReadSome(asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())));
        if (ec) {
          failed = true;
          why = "read: " + ec.message();
          co_return;
        }
        left -= k;
      }
    });
    cpu += threadCPUSeconds() - start;
    if (failed) break;
  }
  if (failed) state.SkipWithError(("transfer failed: " + why).c_str());
  const double gib = static_cast<double>(state.iterations()) * kBytes / (1 << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
  conn->Close();
  cm.Close();
  io.run_for(std::chrono::milliseconds(50));
}

// Writes as the relay does: each buffer handed over with its owner (here one payload that
// never changes), so a yamux stream queues it and returns.
asio::awaitable<void> send(StreamPtr s, std::size_t bytes) {
  static const auto payload = std::make_shared<const std::vector<char>>(kWrite, 'p');
  std::uint64_t n = bytes;
  co_await s->Write(asio::buffer(&n, sizeof n));
  for (std::size_t left = bytes; left > 0;) {
    auto k = std::min(left, payload->size());
    if (co_await s->WriteOwned(asio::buffer(payload->data(), k), payload)) co_return;
    left -= k;
  }
  char ack;
  co_await transport::ReadFull(*s, asio::buffer(&ack, 1));
}

void run(benchmark::State& state, Mode mode, int streams) {
  Receiver receiver(mode);
  asio::io_context io;
  std::vector<StreamPtr> conns;
  std::unique_ptr<client::ConnectionManager> cm;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    if (mode == Mode::RawTLS) {
      auto c = co_await transport::DialServer(io.get_executor(), receiver.Settings(), {});
      if (c) conns.push_back(*c);
      co_return;
    }
    cm = std::make_unique<client::ConnectionManager>(io.get_executor(), receiver.Settings());
    if (!co_await cm->OpenConnection()) co_return;
    for (int i = 0; i < streams; ++i) {
      auto s = co_await cm->Connect();
      if (s) conns.push_back(*s);
    }
  });
  if (conns.size() != static_cast<std::size_t>(streams)) {
    state.SkipWithError("could not connect");
    return;
  }
  for (auto _ : state) {
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      int done = 0;
      asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
      for (auto& c : conns) {
        asio::co_spawn(ex, send(c, kBytes / streams), [&](std::exception_ptr) {
          if (++done == streams) all.cancel();
        });
      }
      co_await all.async_wait(kTuple);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  for (auto& c : conns) c->Close();
  if (cm) cm->Close();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_RawTLS(benchmark::State& state) { run(state, Mode::RawTLS, 1); }
void BM_YamuxWebSocketTLS(benchmark::State& state) { run(state, Mode::Mux, 1); }
void BM_YamuxWebSocketTLS100(benchmark::State& state) { run(state, Mode::Mux, 100); }
void BM_Receive16KOneFrame(benchmark::State& state) { receive(state, false, 16 * 1024); }
void BM_Receive16KSplitFrames(benchmark::State& state) { receive(state, true, 16 * 1024); }
void BM_Receive1KOneFrame(benchmark::State& state) { receive(state, false, 1024); }
void BM_Receive1KSplitFrames(benchmark::State& state) { receive(state, true, 1024); }

// Loopback throughput swings with the machine's load: compare medians of several runs, with
// the runs of the three interleaved (see main) so that a busy moment hits all of them alike.
BENCHMARK(BM_RawTLS)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxWebSocketTLS)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxWebSocketTLS100)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_Receive16KOneFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_Receive16KSplitFrames)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_Receive1KOneFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_Receive1KSplitFrames)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly();

using kav::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/repeats:9/real_time_median";
  struct Goal {
    const char* what;
    std::string ours;
    double goal;  // 0: no goal, the ratio is only shown
  } goals[] = {
      {"one yamux stream over WebSocket over TLS vs raw TLS", "BM_YamuxWebSocketTLS" + suffix, 0.95},
      {"100 concurrent yamux streams (aggregate) vs raw TLS", "BM_YamuxWebSocketTLS100" + suffix, 0.85},
  };
  auto base = reporter.rate.find("BM_RawTLS" + suffix);
  std::printf("\n");
  for (const auto& g : goals) {
    auto o = reporter.rate.find(g.ours);
    if (o == reporter.rate.end() || base == reporter.rate.end()) continue;  // filtered out
    double ratio = o->second / base->second;
    std::printf("%-55s %7.1f MiB/s vs %7.1f MiB/s  ratio %.2f", g.what, o->second / 1048576,
                base->second / 1048576, ratio);
    if (g.goal > 0) {
      std::printf(" (goal >= %.2f) %s", g.goal, ratio >= g.goal ? "met" : "NOT met");
    }
    std::printf("\n");
  }
  // CPU time of kav's receiving thread per GiB: the shape of a server on the Go libraries
  // (header and payload as two frames, two TLS records) against one frame per yamux frame.
  const std::string rsuffix = "/repeats:9/real_time_median";
  auto cpu = [&](const char* name) {
    auto it = reporter.cpuPerGiB.find(name + rsuffix);
    return it == reporter.cpuPerGiB.end() ? 0.0 : it->second;
  };
  const double large = cpu("BM_Receive16KOneFrame");
  struct Shape {
    const char* what;
    const char* name;
    double goal;
  } shapes[] = {
      {"receive, 16 KiB writes, header and payload as two frames", "BM_Receive16KSplitFrames", 1.3},
      {"receive, 1 KiB writes, one frame per yamux frame", "BM_Receive1KOneFrame", 0},
      {"receive, 1 KiB writes, header and payload as two frames", "BM_Receive1KSplitFrames", 0},
  };
  for (const auto& sh : shapes) {
    const double c = cpu(sh.name);
    if (c == 0 || large == 0) continue;
    std::printf("%-58s CPU %.2f s/GiB vs %.2f s/GiB (16 KiB, one frame)  ratio %.2f", sh.what, c, large,
                c / large);
    if (sh.goal > 0) std::printf(" (goal <= %.1f) %s", sh.goal, c / large <= sh.goal ? "met" : "NOT met");
    std::printf("\n");
  }
  return 0;
}
