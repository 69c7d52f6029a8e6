/*
 * Stream layers that Snappy-frame data written through them and unframe data read through them.
 * Their per-stream state, a decoder with an input buffer for one maximal chunk or an encoder,
 * comes from bounded process-wide free lists and goes back on Recycle. After Recycle, calls fail
 * with operation_aborted. The reader loops: it hands out pending decoded bytes, reports a stored
 * error, or else decodes from buffered input, compacting and refilling from the stream below when
 * a chunk is incomplete. An error stays in the state until Reset.
 */
#include "tunnel/io/snappy_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tunnel/io/snappy_frame.hpp"

namespace kav::tunnel::io {

struct SnappyReaderState {
  snappy::FrameDecoder decoder;
  // Input: at most one whole chunk (header plus the largest legal body).
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(snappy::kChunkHeaderSize + snappy::kMaxDataChunkBody);
  std::size_t inStart = 0, inEnd = 0;
  // Decoded data not yet handed out (in the decoder's block buffer).
  std::span<const std::uint8_t> pending;
  // A sticky error: once set, every later call returns it.
  ErrorCode err;
  void Reset() {
    decoder.Reset();
    inStart = inEnd = 0;
    pending = {};
    err = {};
  }
};

struct SnappyWriterState {
  snappy::FrameEncoder encoder;
  ErrorCode err;
  void Reset() {
    encoder.Reset();
    err = {};
  }
};

namespace {

// At most 32 states of each kind are kept; any extra is freed on Put.
constexpr std::size_t kMaxFree = 32;

template <class T>
class FreeList {
 public:
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> s) {
    // Reset happens before filing, so a state taken by Get starts fresh.
    s->Reset();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

FreeList<SnappyReaderState>& Readers() {
  static FreeList<SnappyReaderState> l;
  return l;
}
FreeList<SnappyWriterState>& Writers() {
  static FreeList<SnappyWriterState> l;
  return l;
}

}  // namespace

SnappyReader::SnappyReader(StreamPtr next, std::unique_ptr<SnappyReaderState> state)
    : StreamLayer(std::move(next)), st_(std::move(state)) {}
SnappyReader::~SnappyReader() = default;

void SnappyReader::Recycle() {
  if (st_) Readers().Put(std::move(st_));
}

asio::awaitable<std::tuple<ErrorCode, std::size_t>> SnappyReader::ReadSome(asio::mutable_buffer buf) {
  using R = std::tuple<ErrorCode, std::size_t>;
  if (!st_) co_return R{asio::error::operation_aborted, 0};
  SnappyReaderState& s = *st_;
  auto dst = std::span(static_cast<std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    // Bytes left from a chunk decoded into the block buffer are served first, even after an error
    // has been stored.
    if (!s.pending.empty()) {
      std::size_t n = std::min(dst.size(), s.pending.size());
      std::memcpy(dst.data(), s.pending.data(), n);
      s.pending = s.pending.subspan(n);
      co_return R{ErrorCode(), n};
    }
    if (s.err) co_return R{s.err, 0};
    if (dst.empty()) co_return R{ErrorCode(), 0};
    snappy::FrameDecoder::Step step;
    auto in = std::span(s.in).subspan(s.inStart, s.inEnd - s.inStart);
    if (auto ec = s.decoder.Decode(in, dst, step)) {
      s.err = ec;
      continue;
    }
    s.inStart += step.consumed;
    if (!step.output.empty()) {
      // The chunk was decoded straight into buf, so it is returned without a copy.
      if (step.output.data() == dst.data()) co_return R{ErrorCode(), step.output.size()};
      s.pending = step.output;
      continue;
    }
    // Input was consumed but gave no output (an identifier or skipped bytes), so the loop tries
    // again with the rest.
    if (step.consumed > 0) continue;
    // Need more input: keep the partial chunk at the front and fill the rest.
    if (s.inStart > 0) {
      std::memmove(s.in.data(), s.in.data() + s.inStart, s.inEnd - s.inStart);
      s.inEnd -= s.inStart;
      s.inStart = 0;
    }
    auto [ec, n] = co_await next_->ReadSome(asio::buffer(s.in.data() + s.inEnd, s.in.size() - s.inEnd));
    // st_ is checked again after the await because Recycle may have run during the read.
    if (!st_) co_return R{asio::error::operation_aborted, 0};  // recycled while reading
    s.inEnd += n;
    if (ec) {
      // eof is clean only when nothing is buffered and the decoder is at a chunk boundary. An eof
      // inside a chunk becomes truncated, and any other error passes through as it is.
      bool clean = ec == asio::error::eof && s.inEnd == 0 && s.decoder.AtBoundary();
      s.err = clean || ec != asio::error::eof ? ec : ErrorCode(snappy::Errc::truncated);
    }
  }
}

SnappyWriter::SnappyWriter(StreamPtr next, std::unique_ptr<SnappyWriterState> state)
    : StreamLayer(std::move(next)), st_(std::move(state)) {}
SnappyWriter::~SnappyWriter() = default;

void SnappyWriter::Recycle() {
  if (st_) Writers().Put(std::move(st_));
}

asio::awaitable<ErrorCode> SnappyWriter::Write(asio::const_buffer buf) {
  if (!st_) co_return ErrorCode(asio::error::operation_aborted);
  if (st_->err) co_return st_->err;
  auto in = std::span(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  while (!in.empty()) {
    if (!st_) co_return ErrorCode(asio::error::operation_aborted);
    // Each pass frames up to 64 KiB, and the chunk must be written before the next EncodeBlock
    // overwrites the buffer. For example, a 150000-byte write goes out as chunks of 65536, 65536
    // and 18928 bytes, with the identifier carried by the first.
    std::size_t used = st_->encoder.EncodeBlock(in);
    in = in.subspan(used);
    auto out = st_->encoder.Output();
    if (auto ec = co_await next_->Write(asio::buffer(out.data(), out.size()))) {
      // The failure is stored so later Writes return it without writing; st_ is tested first
      // because it may have been recycled during the await.
      if (st_) st_->err = ec;
      co_return ec;
    }
  }
  co_return ErrorCode();
}

// The state comes from the free list and returns to it through Recycle.
std::shared_ptr<SnappyReader> GetSnappyReader(StreamPtr next) {
  return std::make_shared<SnappyReader>(std::move(next), Readers().Get());
}

std::shared_ptr<SnappyWriter> GetSnappyWriter(StreamPtr next) {
  return std::make_shared<SnappyWriter>(std::move(next), Writers().Get());
}

}  // namespace kav::tunnel::io
