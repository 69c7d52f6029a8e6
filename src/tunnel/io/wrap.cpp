/*
 * Builds the encrypted and compressed forms of a stream, each a ReadWriteCloser pairing a reader
 * and writer over the same stream s, whose Close closes s.
 */
#include "tunnel/io/wrap.hpp"

#include "tunnel/crypto/crypto.hpp"
#include "tunnel/io/snappy_stream.hpp"

namespace kav::tunnel::io {

Result<StreamPtr> WithEncryption(StreamPtr s, std::string_view key) {
  auto w = crypto::NewWriter(s, key);
  if (!w) return Fail(w.error());
  auto r = crypto::NewReader(s, key);
  return WrapReadWriteCloser(std::move(r), std::move(*w), [s] { s->Close(); });
}

std::pair<StreamPtr, std::function<void()>> WithCompressionFromPool(StreamPtr s) {
  auto r = GetSnappyReader(s);
  auto w = GetSnappyWriter(s);
  auto wrapped = WrapReadWriteCloser(r, w, [s] { s->Close(); });
  // Closing the wrapper leaves both coders held; only this function recycles them.
  return {wrapped, [r, w] {
            r->Recycle();
            w->Recycle();
          }};
}

}  // namespace kav::tunnel::io
