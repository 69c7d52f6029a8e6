// Feeds the input to the Snappy framing decoder in pieces of varying size, as a
// stream reader would with a bounded input buffer, and checks the decoder's promises:
// progress within the buffer, output of at most one block. Also frames the input and
// checks that it decodes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/io/snappy_frame.hpp"

using namespace kav::tunnel::io::snappy;

namespace {

void DecodeInPieces(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte picks the piece size and the caller's buffer size.
  const std::size_t piece = 1 + data[0] * 97;
  const std::size_t dstSize = (data[0] & 1) ? kMaxBlockSize : 100;
  ++data;
  --size;
  FrameDecoder dec;
  std::vector<std::uint8_t> buf(kChunkHeaderSize + kMaxDataChunkBody);
  std::vector<std::uint8_t> dst(dstSize);
  std::size_t start = 0, end = 0, fed = 0;
  for (;;) {
    FrameDecoder::Step step;
    if (dec.Decode({buf.data() + start, end - start}, dst, step)) return;
    if (step.output.size() > kMaxBlockSize || step.consumed > end - start) std::abort();
    start += step.consumed;
    if (step.consumed > 0 || !step.output.empty()) continue;
    if (dec.Need() > buf.size()) std::abort();  // never needs more than one chunk at once
    std::memmove(buf.data(), buf.data() + start, end - start);
    end -= start;
    start = 0;
    if (fed == size) return;
    std::size_t n = std::min({piece, size - fed, buf.size() - end});
    if (n == 0) std::abort();  // full buffer yet no progress
    std::memcpy(buf.data() + end, data + fed, n);
    end += n;
    fed += n;
  }
}

void RoundTrip(const std::uint8_t* data, std::size_t size) {
  FrameEncoder enc;
  FrameDecoder dec;
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  do {
    pos += enc.EncodeBlock({data + pos, size - pos});
    auto framed = enc.Output();
    std::size_t off = 0;
    while (off < framed.size()) {
      FrameDecoder::Step step;
      if (dec.Decode(framed.subspan(off), {}, step) || step.consumed == 0) std::abort();
      out.insert(out.end(), step.output.begin(), step.output.end());
      off += step.consumed;
    }
  } while (pos < size);
  if (out.size() != size || (size > 0 && std::memcmp(out.data(), data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DecodeInPieces(data, size);
  RoundTrip(data, size);
  return 0;
}
