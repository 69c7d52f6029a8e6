// Throughput of the engine's byte-stream layers against bare baselines:
//  - stream cipher (Writer / Reader) vs a bare OpenSSL EVP AES-128-CFB loop;
//  - Snappy framing (SnappyWriter / SnappyReader) vs bare snappy compress / uncompress;
//  - Join over two loopback TCP connections vs a blocking two-thread copy loop.
// The layers run over streams that cost nothing (a sink that drops, a source that
// hands out its buffer), so the figures show the layer itself.
#include <benchmark/benchmark.h>

#include <map>
#include <sys/socket.h>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <snappy.h>

#include "tunnel/crypto/crypto.hpp"
#include "tunnel/io/join.hpp"
#include "tunnel/io/snappy_frame.hpp"
#include "tunnel/io/snappy_stream.hpp"
#include "tunnel/io/tcp_stream.hpp"

#include "ratio_reporter.hpp"

namespace asio = boost::asio;
using kav::ErrorCode;
using kav::Stream;
using kav::StreamPtr;
namespace io = kav::tunnel::io;
namespace crypto = kav::tunnel::crypto;

namespace {

// At 4 MiB per iteration and 16384 bytes per write, each iteration of the stream benchmarks makes
// 4194304 / 16384 = 256 writes or reads.
constexpr std::size_t kTotal = 4 << 20;  // bytes per iteration
constexpr std::size_t kWrite = 16384;    // the size Join reads and writes

// Builds n bytes of text that compresses like protocol traffic. It joins words drawn from the
// table, adds a decimal number after about one word in seven, and cuts the result to exactly n
// bytes.
std::string TextData(std::size_t n) {
  static const char* words[] = {"tunnel ", "stream ", "frame ", "chunk ", "kav ", "snappy\n", "GET /index.html ",
                                "HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "<div class=\"row\">"};
  // The fixed seed makes every call with the same n return the same bytes, so runs compress alike
  // and stay comparable.
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 10];
    if (rng() % 7 == 0) s += std::to_string(rng());
  }
  // The last word appended usually overshoots n, so the string is trimmed back to the exact size
  // asked for.
  s.resize(n);
  return s;
}

// Drops what is written.
class NullSink final : public Stream {
 public:
  // The executor comes from the benchmark's io_context, so the layer stacked on top runs its
  // coroutines on the same single-threaded context.
  explicit NullSink(asio::io_context& io) : io_(io) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  // Any read ends at once with end of stream and zero bytes. The benchmarks only write through
  // this sink.
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
    co_return std::tuple{ErrorCode(asio::error::eof), std::size_t{0}};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override { co_return ErrorCode(); }
  void Close() override {}

 private:
  asio::io_context& io_;
};

// Hands out the given bytes over and over (copying them into the reader's buffer,
// as a socket would), or, with no bytes, fills nothing and just reports the size.
class LoopSource final : public Stream {
 public:
  LoopSource(asio::io_context& io, std::string data) : io_(io), data_(std::move(data)) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    // With no data the reader's buffer keeps whatever it held and is reported as full. The layer
    // above then processes stale bytes with no memcpy cost at all.
    if (data_.empty()) co_return std::tuple{ErrorCode(), b.size()};
    // A read never spans the wrap. For example, with 10 bytes of data, pos_ at 8 and a 16-byte
    // buffer, n is 2 and pos_ returns to 0, so the next read starts at the beginning.
    std::size_t n = std::min(b.size(), data_.size() - pos_);
    std::memcpy(b.data(), data_.data() + pos_, n);
    // The modulo is safe from division by zero because the empty case returned above.
    pos_ = (pos_ + n) % data_.size();
    co_return std::tuple{ErrorCode(), n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override { co_return ErrorCode(); }
  void Close() override {}

 private:
  asio::io_context& io_;
  std::string data_;
  std::size_t pos_ = 0;
};

// Runs one coroutine to completion on the calling thread. It is detached, so this returns once the
// context has no work left.
template <class Fn>
void RunCoroutine(asio::io_context& io, Fn fn) {
  asio::co_spawn(io, fn(), asio::detached);
  // run() left the context stopped after the previous iteration ran out of work. Without restart
  // the next run() would return at once and the coroutine would never execute.
  io.restart();
  io.run();
}

// ---- stream cipher ----------------------------------------------------------------

void BM_EvpCfbEncrypt(benchmark::State& state) {
  std::string in = TextData(kWrite);
  std::vector<unsigned char> out(kWrite);
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The context is initialised once and reused, so successive updates continue one long CFB
  // stream, as a connection would, instead of paying setup per block.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kTotal; done += kWrite) {
      int outl = 0;
      // CFB output is as long as its input, so out needs exactly kWrite bytes. The 16 KiB block is
      // re-encrypted 256 times per iteration.
      EVP_EncryptUpdate(ctx, out.data(), &outl, reinterpret_cast<const unsigned char*>(in.data()), kWrite);
      // Keeps the compiler from discarding the cipher output as unused.
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  // Throughput is iterations times 4 MiB. For example, 10 iterations count 41943040 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_EvpCfbDecrypt(benchmark::State& state) {
  // The bytes' values do not change the cost of CFB decryption, so a constant buffer is decrypted
  // in place over and over.
  std::vector<unsigned char> buf(kWrite, 7);
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kTotal; done += kWrite) {
      int outl = 0;
      EVP_DecryptUpdate(ctx, buf.data(), &outl, buf.data(), kWrite);  // in place, as the Reader does
      benchmark::DoNotOptimize(buf.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_CipherWriter(benchmark::State& state) {
  asio::io_context io;
  // The writer sits on a sink that drops everything, so the measured time is the writer's own
  // cipher work.
  auto w = crypto::NewWriter(std::make_shared<NullSink>(io), "token").value();
  std::string in = TextData(kWrite);
  // The same context, writer and stream state carry across iterations. RunCoroutine restarts the
  // context each time.
  for (auto _ : state) {
    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      for (std::size_t done = 0; done < kTotal; done += kWrite) co_await w->Write(asio::buffer(in));
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_CipherReader(benchmark::State& state) {
  asio::io_context io;
  // An empty LoopSource means each ReadSome below gets a full 16 KiB from the source without any
  // copying. What is timed is the reader's decryption.
  auto r = crypto::NewReader(std::make_shared<LoopSource>(io, ""), "token");
  std::vector<char> buf(kWrite);
  for (auto _ : state) {
    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      // done counts the bytes each read returns, so an iteration ends once at least kTotal bytes
      // have come out.
      for (std::size_t done = 0; done < kTotal;) {
        auto [ec, n] = co_await r->ReadSome(asio::buffer(buf));
        done += n;
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// ---- Snappy framing ---------------------------------------------------------------

const std::string& SnappyInput() {
  // A function-local static builds the 4 MiB text once and shares it among all four Snappy
  // benchmarks.
  static const std::string data = TextData(kTotal);
  return data;
}

void BM_SnappyCompress(benchmark::State& state) {
  const std::string& in = SnappyInput();
  // MaxCompressedLength is Snappy's worst-case output size for a 16 KiB block, so RawCompress
  // cannot overrun out even on incompressible input.
  std::vector<char> out(snappy::MaxCompressedLength(kWrite));
  for (auto _ : state) {
    // in.size() is kTotal, an exact multiple of kWrite, so every block is a full 16 KiB and stays
    // in range: 256 blocks per iteration.
    for (std::size_t off = 0; off < in.size(); off += kWrite) {
      std::size_t n = 0;
      snappy::RawCompress(in.data() + off, kWrite, out.data(), &n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_SnappyFramingWriter(benchmark::State& state) {
  asio::io_context io;
  const std::string& in = SnappyInput();
  auto w = io::GetSnappyWriter(std::make_shared<NullSink>(io));
  for (auto _ : state) {
    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      // Each Write hands the writer one 16 KiB block, the same unit the bare baseline compresses.
      // The difference is the framing layer's cost.
      for (std::size_t off = 0; off < in.size(); off += kWrite) co_await w->Write(asio::buffer(in.data() + off, kWrite));
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The input compressed block by block, as raw blocks and as one framed stream.
struct Compressed {
  std::vector<std::string> blocks;
  std::string framed;
};
const Compressed& SnappyCompressed() {
  // The lambda runs once, under C++'s guarded static initialisation. Both uncompress benchmarks
  // then reuse the same compressed data.
  static const Compressed c = [] {
    Compressed c;
    const std::string& in = SnappyInput();
    io::snappy::FrameEncoder enc;
    for (std::size_t off = 0; off < in.size(); off += kWrite) {
      std::string b;
      snappy::Compress(in.data() + off, kWrite, &b);
      c.blocks.push_back(std::move(b));
      // The same block goes through the frame encoder, and its output is appended after each
      // block. framed therefore holds the whole input as one framed stream.
      enc.EncodeBlock({reinterpret_cast<const std::uint8_t*>(in.data()) + off, kWrite});
      auto o = enc.Output();
      c.framed.append(reinterpret_cast<const char*>(o.data()), o.size());
    }
    return c;
  }();
  return c;
}

void BM_SnappyUncompress(benchmark::State& state) {
  const auto& c = SnappyCompressed();
  // Every block came from exactly kWrite input bytes, so one kWrite buffer holds any block's
  // uncompressed form.
  std::vector<char> out(kWrite);
  for (auto _ : state) {
    for (const auto& b : c.blocks) {
      snappy::RawUncompress(b.data(), b.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SnappyInput().size()));
}

void BM_SnappyFramingReader(benchmark::State& state) {
  asio::io_context io;
  const auto& c = SnappyCompressed();
  // The source replays the framed stream and wraps back to its start, so the reader is fed
  // continuously across iterations.
  auto r = io::GetSnappyReader(std::make_shared<LoopSource>(io, c.framed));
  std::vector<char> buf(kWrite);
  for (auto _ : state) {
    RunCoroutine(io, [&]() -> asio::awaitable<void> {
      // done counts decompressed bytes, and the target is the original input's size. One iteration
      // therefore decodes one pass over the framed data. An error ends the iteration's loop early.
      for (std::size_t done = 0; done < SnappyInput().size();) {
        auto [ec, n] = co_await r->ReadSome(asio::buffer(buf));
        if (ec) {
          benchmark::DoNotOptimize(ec);
          break;
        }
        done += n;
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SnappyInput().size()));
}

// ---- Join over loopback TCP ---------------------------------------------------------

using tcp = asio::ip::tcp;

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& io) {
  // Port 0 lets the kernel choose a free loopback port.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  // A blocking connect before accept completes, because the listening socket's backlog finishes
  // the handshake. accept then picks up that connection.
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

// source -> [x | relay | y] -> sink: the source writes kTotal*4 bytes, the sink reads
// them; relay runs over x and y. The other direction carries nothing.
template <class Relay>
void RelayBench(benchmark::State& state, Relay relay) {
  // 16 MiB per iteration, which is 256 writes of the writer's 65536-byte chunk.
  constexpr std::size_t kBytes = kTotal * 4;
  for (auto _ : state) {
    // Creating and connecting the sockets is left out of the timing. Only the transfer is
    // measured.
    state.PauseTiming();
    asio::io_context io;
    auto [source, x] = SocketPair(io);
    auto [y, sink] = SocketPair(io);
    state.ResumeTiming();
    std::thread writer([&source] {
      std::string chunk(65536, 'j');
      for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) asio::write(source, asio::buffer(chunk));
      // The half-close gives the relay end of stream on x, which is the signal for the relay to
      // end that direction.
      source.shutdown(tcp::socket::shutdown_send);
    });
    std::thread reader([&sink] {
      std::vector<char> buf(65536);
      std::size_t got = 0;
      ErrorCode ec;
      while (!ec) got += sink.read_some(asio::buffer(buf), ec);
      benchmark::DoNotOptimize(got);
      // The sink's own direction ends too: a relay that half-closes finishes only when
      // both directions have ended.
      ErrorCode ignored;
      sink.shutdown(tcp::socket::shutdown_send, ignored);
    });
    // The relay runs on this thread and must return only after both directions have ended. The two
    // helper threads are joined after it.
    relay(io, std::move(x), std::move(y));
    writer.join();
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_BlockingCopyThreads(benchmark::State& state) {
  RelayBench(state, [](asio::io_context&, tcp::socket x, tcp::socket y) {
    auto copy = [](tcp::socket& from, tcp::socket& to) {
      std::vector<char> buf(16384);
      for (;;) {
        ErrorCode ec;
        std::size_t n = from.read_some(asio::buffer(buf), ec);
        // A failed write sets ec and ends the loop below. A read of end of stream also leaves ec
        // set and ends it.
        if (n > 0) asio::write(to, asio::buffer(buf.data(), n), ec);
        if (ec) break;
      }
      // Either end closes both: shutdown wakes the other thread's blocked read
      // (the sockets themselves are closed after both threads ended).
      ::shutdown(from.native_handle(), SHUT_RDWR);
      ::shutdown(to.native_handle(), SHUT_RDWR);
    };
    // One blocking thread per direction is the baseline Join's single-threaded coroutine is
    // measured against.
    std::thread t1([&] { copy(x, y); });
    std::thread t2([&] { copy(y, x); });
    t1.join();
    t2.join();
  });
}

void BM_JoinTcp(benchmark::State& state) {
  RelayBench(state, [](asio::io_context& io, tcp::socket x, tcp::socket y) {
    auto a = std::make_shared<io::TcpStream>(std::move(x));
    auto b = std::make_shared<io::TcpStream>(std::move(y));
    asio::co_spawn(io, io::Join(a, b), asio::detached);
    // The io_context is created anew in each RelayBench iteration, so no restart is needed. run()
    // returns once Join and all of its work have finished.
    io.run();
  });
}

BENCHMARK(BM_EvpCfbEncrypt);
BENCHMARK(BM_CipherWriter);
BENCHMARK(BM_EvpCfbDecrypt);
BENCHMARK(BM_CipherReader);
BENCHMARK(BM_SnappyCompress);
BENCHMARK(BM_SnappyFramingWriter);
BENCHMARK(BM_SnappyUncompress);
BENCHMARK(BM_SnappyFramingReader);
// Socket throughput swings with the machine's load: compare medians of several runs.
BENCHMARK(BM_BlockingCopyThreads)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
// Same settings as the blocking baseline, so the two medians are compared on equal terms.
BENCHMARK(BM_JoinTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

using kav::bench::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  // Initialize consumes the benchmark library's own flags, such as filters, from argc and argv.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A goal is met when ours' bytes per second divided by base's reaches goal. For example, 900
  // against 1000 MiB/s gives 0.90, which meets a 0.9 goal.
  struct Goal {
    const char* what;
    const char* ours;
    const char* base;
    double goal;
  } goals[] = {
      {"cipher encrypt vs bare EVP AES-128-CFB", "BM_CipherWriter", "BM_EvpCfbEncrypt", 0.9},
      {"cipher decrypt vs bare EVP AES-128-CFB", "BM_CipherReader", "BM_EvpCfbDecrypt", 0.9},
      {"Snappy framing write vs bare compress", "BM_SnappyFramingWriter", "BM_SnappyCompress", 0.8},
      {"Snappy framing read vs bare uncompress", "BM_SnappyFramingReader", "BM_SnappyUncompress", 0.8},
      {"Join over loopback TCP vs blocking copy threads (medians)", "BM_JoinTcp/repeats:5/real_time_median",
       "BM_BlockingCopyThreads/repeats:5/real_time_median", 0.95},
  };
  std::printf("\n");
  for (const auto& g : goals) {
    // Repeated benchmarks are recorded under their aggregate names, so the Join pair is looked up
    // by its median entry.
    auto o = reporter.rate.find(g.ours), b = reporter.rate.find(g.base);
    if (o == reporter.rate.end() || b == reporter.rate.end()) continue;  // filtered out
    // The rates are in bytes per second. Dividing by 1048576 in the printout shows MiB/s.
    double ratio = o->second / b->second;
    std::printf("%-50s %7.1f MiB/s vs %7.1f MiB/s  ratio %.2f (goal >= %.2f) %s\n", g.what, o->second / 1048576,
                b->second / 1048576, ratio, g.goal, ratio >= g.goal ? "met" : "NOT met");
  }
  // The exit status does not depend on whether the goals were met.
  return 0;
}
