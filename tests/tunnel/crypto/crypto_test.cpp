/*
 * Tests the stream cipher layer. NewWriter encrypts each write and sends a 16-byte IV before the
 * first ciphertext; NewReader reads that IV and then decrypts. Tests cover round trips under
 * uneven chunking, the wire layout, agreement with the openssl command-line tool on key derivation
 * and AES-128-CFB output, and which read and write errors are remembered. ScriptStream records
 * written bytes and replays scripted read results, so failures can be injected at exact points.
 */
#include "tunnel/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../run_async.hpp"
#include "../script_stream.hpp"
#include "base/process.hpp"
#include "kav/build_info.hpp"
#include "tunnel/io/memory_stream.hpp"

namespace kav::tunnel::crypto {
namespace {

using kav::testing::RunAsync;
using kav::testing::ScriptStream;

// Upper-case, two digits per byte, high nibble first, matching the normalised openssl output.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Each byte depends on index and seed, so chunks made with different seeds differ; for example,
  // index 1 with seed 0 gives 131.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

asio::awaitable<std::string> ReadExactly(Stream& s, std::size_t n, std::size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  while (out.size() < n) {
    // Each read asks for at most chunk bytes and never more than are still missing. A chunk of 7
    // makes reads straddle write and block boundaries. A read error returns what was read so far.
    auto [ec, got] = co_await s.ReadSome(asio::buffer(buf.data(), std::min(chunk, n - out.size())));
    if (ec) break;
    out.append(buf.data(), got);
  }
  co_return out;
}

TEST(Cipher, RoundTripOverUnevenWritesAndReads) {
  asio::io_context io;
  // 15, 16 and 17 sit around one 16-byte block, and 0 is an empty write.
  const std::vector<std::size_t> sizes = {1, 15, 16, 17, 0, 100, 4096, 70000, 3};
  std::string all;
  for (std::size_t i = 0; i < sizes.size(); ++i) all += Pattern(sizes[i], static_cast<unsigned>(i));
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = io::MemoryStreamPair(io.get_executor(), 1000);
    auto w = NewWriter(a, "secret").value();
    // The writes run in their own coroutine, concurrently with the reader below.
    asio::co_spawn(
        io,
        [w, &sizes]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_FALSE(co_await w->Write(asio::buffer(Pattern(sizes[i], static_cast<unsigned>(i)))));
          }
        },
        asio::detached);
    auto r = NewReader(b, "secret");
    EXPECT_EQ(co_await ReadExactly(*r, all.size(), 7), all);
  });
}

TEST(Cipher, WireStartsWithIVAndDirectionsAreIndependent) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = io::MemoryStreamPair(io.get_executor(), 1 << 20);
    auto wa = NewWriter(a, "").value();  // an empty key is valid
    auto wb = NewWriter(b, "").value();
    // Two writers on one key get different IVs, so each direction has its own keystream.
    EXPECT_NE(wa->GetIV(), wb->GetIV());
    EXPECT_FALSE(co_await wa->Write(asio::buffer(std::string("ping"))));
    EXPECT_FALSE(co_await wb->Write(asio::buffer(std::string("pong"))));
    // Raw bytes at b: a's IV, then 4 bytes of ciphertext.
    std::string raw = co_await ReadExactly(*b, 20, 64);
    EXPECT_EQ(raw.size(), 20u);
    if (raw.size() != 20) co_return;
    EXPECT_EQ(raw.substr(0, 16), std::string(wa->GetIV().begin(), wa->GetIV().end()));
    // The ciphertext of "ping" must differ from the plaintext.
    EXPECT_NE(raw.substr(16), "ping");
    // b's direction decrypts on its own.
    auto ra = NewReader(a, "");
    // The raw reads above consumed b's incoming bytes only; a still holds wb's IV and data, so a
    // fresh reader on a decrypts "pong".
    EXPECT_EQ(co_await ReadExactly(*ra, 4, 64), "pong");
  });
}

// The derived key and the first blocks match OpenSSL's own command-line tool.
TEST(Cipher, KnownAnswerAgainstOpenSSLTool) {
  // The same salt the library uses is passed to openssl, so both derive from identical inputs.
  ASSERT_EQ(DefaultSalt(), kav::build::DefaultSalt);
  for (std::string token : {"", "secret"}) {
    auto kdf = RunProcess({.Argv = {"openssl", "kdf", "-keylen", "16", "-kdfopt", "digest:SHA1", "-kdfopt",
                                    "pass:" + token, "-kdfopt", "salt:" + DefaultSalt(), "-kdfopt",
                                    "iter:64", "PBKDF2"},
                           .Stdin = "",
                           .CaptureStdout = true});
    ASSERT_TRUE(kdf) << kdf.error().Message();
    std::string want;
    // openssl prints the key as hex, possibly with separators; keeping hex digits and upper-casing
    // gives the form Hex produces.
    for (char c : *kdf) {
      if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::toupper(c));
    }
    Key key = DeriveKey(token);
    EXPECT_EQ(Hex(key.data(), key.size()), want) << "token " << token;

    asio::io_context io;
    auto script = std::make_shared<ScriptStream>(io);
    const std::string plain = Pattern(40, 7);  // two and a half blocks
    auto w = NewWriter(script, token).value();
    EXPECT_FALSE(RunAsync(io, [&] { return w->Write(asio::buffer(plain)); }));
    // IV plus ciphertext of exactly the plaintext's length: CFB adds no padding.
    ASSERT_EQ(script->written.size(), 16 + plain.size());
    auto enc = RunProcess({.Argv = {"openssl", "enc", "-aes-128-cfb", "-K", want, "-iv",
                                    Hex(w->GetIV().data(), 16)},
                           .Stdin = plain,
                           .CaptureStdout = true});
    ASSERT_TRUE(enc) << enc.error().Message();
    // openssl, given the derived key and the writer's IV, must produce the same bytes as the
    // ciphertext part.
    EXPECT_EQ(script->written.substr(16), *enc) << "token " << token;
  }
}

// After a failed write, later writes return the same error without reaching the stream; writeCalls
// stays at 1.
TEST(Cipher, WriteErrorsAreSticky) {
  asio::io_context io;
  auto script = std::make_shared<ScriptStream>(io);
  script->writeResults = {ErrorCode(asio::error::connection_reset)};
  auto w = NewWriter(script, "k").value();
  EXPECT_EQ(RunAsync(io, [&] { return w->Write(asio::buffer("abc", 3)); }), asio::error::connection_reset);
  EXPECT_EQ(RunAsync(io, [&] { return w->Write(asio::buffer("def", 3)); }), asio::error::connection_reset);
  EXPECT_EQ(script->writeCalls, 1);
}

// A timeout while the IV is incomplete is not kept: the 10 IV bytes already read are kept and
// reading resumes on the next call. Once a data read fails, its error is kept and returned without
// calling the stream.
TEST(Cipher, IVReadFailureIsNotRememberedDataReadFailureIs) {
  asio::io_context io;
  // Encrypt "hello" to have a valid wire form.
  auto sink = std::make_shared<ScriptStream>(io);
  auto w = NewWriter(sink, "k").value();
  ASSERT_FALSE(RunAsync(io, [&] { return w->Write(asio::buffer("hello", 5)); }));
  const std::string wire = sink->written;

  auto script = std::make_shared<ScriptStream>(io);
  script->reads = {{ErrorCode(asio::error::timed_out), ""},
                   {{}, wire.substr(0, 10)},
                   {ErrorCode(asio::error::timed_out), ""},
                   {{}, wire.substr(10)},
                   {ErrorCode(asio::error::connection_reset), ""}};
  auto r = NewReader(script, "k");
  char buf[64];
  auto read = [&] { return RunAsync(io, [&] { return r->ReadSome(asio::buffer(buf)); }); };
  EXPECT_EQ(std::get<0>(read()), asio::error::timed_out);  // before any IV byte
  EXPECT_EQ(std::get<0>(read()), asio::error::timed_out);  // after 10 of the 16 IV bytes
  auto [ec, n] = read();                                    // IV completes, data follows
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(std::get<0>(read()), asio::error::connection_reset);
  // Recorded so the next read can be shown not to reach the stream.
  int calls = script->readCalls;
  EXPECT_EQ(std::get<0>(read()), asio::error::connection_reset);  // sticky
  EXPECT_EQ(script->readCalls, calls);
}

}  // namespace
}  // namespace kav::tunnel::crypto
