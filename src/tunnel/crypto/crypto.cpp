/*
 * Implements the tunnel's cipher layers on OpenSSL. DeriveKey turns a shared key and the
 * process-wide salt into an AES key. NewCtx sets up an AES-128-CFB context, and Update runs that
 * context over a buffer. NewWriter draws a random IV and builds its context at once. NewReader
 * only derives the key; its Reader builds the context once the peer's IV has arrived.
 */
#include "tunnel/crypto/crypto.hpp"

#include <algorithm>
#include <climits>

#include <boost/system/errc.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kav/build_info.hpp"

namespace kav::tunnel::crypto {

namespace {

constexpr int kIterations = 64;
// Writes are encrypted in pieces of at most this size, so the scratch buffer stays bounded
// whatever the caller writes.
constexpr std::size_t kWriteChunk = 32 * 1024;

std::string& SaltStorage() {
  static std::string salt = kav::build::DefaultSalt;
  return salt;
}

// Takes the oldest entry from the thread's OpenSSL error queue; when the queue is empty, the text
// stays "unknown error".
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Every cipher failure inside a stream becomes this one generic I/O error code, and the OpenSSL
// detail is dropped.
ErrorCode CipherFault() { return boost::system::errc::make_error_code(boost::system::errc::io_error); }

Result<detail::CipherCtx> NewCtx(const Key& key, const IV& iv, bool encrypt) {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error(OpenSSLError("cipher context")));
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data())
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv.data());
  if (ok != 1) return Fail(Error(OpenSSLError("cipher init")));
  return ctx;
}

// CFB is a stream mode: output length equals input length, and in == out is allowed.
bool Update(evp_cipher_ctx_st* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    // EVP_CipherUpdate takes an int length, so larger buffers go through in pieces. A piece that
    // yields any length other than its own counts as a failure.
    int part = static_cast<int>(std::min<std::size_t>(n, INT_MAX / 2));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, part) != 1 || outl != part) return false;
    out += part;
    in += part;
    n -= static_cast<std::size_t>(part);
  }
  return true;
}

}  // namespace

void detail::CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

const std::string& DefaultSalt() { return SaltStorage(); }
void SetDefaultSalt(std::string salt) { SaltStorage() = std::move(salt); }

Key DeriveKey(std::string_view key) {
  Key out{};
  // The salt is read at each derivation, and streams derive their key when they are made, so a
  // later SetDefaultSalt changes only the keys of streams made after it.
  const std::string& salt = DefaultSalt();
  // Cannot fail for SHA-1 with these sizes.
  PKCS5_PBKDF2_HMAC_SHA1(key.data(), static_cast<int>(key.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         kIterations, static_cast<int>(out.size()), out.data());
  return out;
}

Writer::Writer(StreamPtr next, const IV& iv, detail::CipherCtx ctx)
    : StreamLayer(std::move(next)), iv_(iv), ctx_(std::move(ctx)) {}

asio::awaitable<ErrorCode> Writer::Write(asio::const_buffer buf) {
  if (err_) co_return err_;
  auto in = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  // The loop runs at least once, so an empty first write still sends the 16-byte IV on its own. An
  // empty later write passes an empty write below. Example: a first write of 70000 bytes goes out
  // as 16+32768, then 32768, then 4464 bytes.
  do {
    std::size_t n = std::min(left, kWriteChunk);
    std::size_t head = ivSent_ ? 0 : kIVLength;
    // out_ is reused across calls, and only the IV copy and the cipher output fill it.
    out_.resize(head + n);
    if (head) std::copy(iv_.begin(), iv_.end(), out_.begin());
    if (!Update(ctx_.get(), out_.data() + head, in, n)) {
      err_ = CipherFault();
      co_return err_;
    }
    // A failed write below makes the error sticky, so no later call can send data without the IV
    // having gone first.
    ivSent_ = true;
    if (auto ec = co_await next_->Write(asio::buffer(out_.data(), head + n))) {
      err_ = ec;
      co_return ec;
    }
    in += n;
    left -= n;
  } while (left > 0);
  co_return ErrorCode();
}

Reader::Reader(StreamPtr next, const Key& key) : StreamLayer(std::move(next)), key_(key) {}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> Reader::ReadSome(asio::mutable_buffer buf) {
  if (err_) co_return std::tuple{err_, std::size_t{0}};
  // A short read leaves the partial IV in iv_ and ivHave_. The loop, or the next call after a
  // failed read, continues from there.
  while (!ctx_) {
    auto [ec, n] = co_await next_->ReadSome(asio::buffer(iv_.data() + ivHave_, kIVLength - ivHave_));
    if (ec) co_return std::tuple{ec, std::size_t{0}};  // not remembered; the bytes so far are kept
    ivHave_ += n;
    if (ivHave_ == kIVLength) {
      auto ctx = NewCtx(key_, iv_, false);
      if (!ctx) {
        err_ = CipherFault();
        co_return std::tuple{err_, std::size_t{0}};
      }
      ctx_ = std::move(*ctx);
    }
  }
  // The stream below may return data together with an error. Those n bytes are still decrypted and
  // returned, and the error is kept for later calls.
  auto [ec, n] = co_await next_->ReadSome(buf);
  if (n > 0) {
    auto p = static_cast<std::uint8_t*>(buf.data());
    if (!Update(ctx_.get(), p, p, n)) {
      err_ = CipherFault();
      co_return std::tuple{err_, std::size_t{0}};
    }
  }
  if (ec) err_ = ec;
  co_return std::tuple{ec, n};
}

Result<std::shared_ptr<Writer>> NewWriter(StreamPtr next, std::string_view key) {
  IV iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return Fail(Error(OpenSSLError("random iv")));
  }
  Key k = DeriveKey(key);
  auto ctx = NewCtx(k, iv, true);
  if (!ctx) return Fail(ctx.error());
  return std::make_shared<Writer>(std::move(next), iv, std::move(*ctx));
}

// Only the key is derived here; the cipher context waits for the peer's IV in ReadSome, so this
// call cannot fail.
std::shared_ptr<Reader> NewReader(StreamPtr next, std::string_view key) {
  return std::make_shared<Reader>(std::move(next), DeriveKey(key));
}

}  // namespace kav::tunnel::crypto
