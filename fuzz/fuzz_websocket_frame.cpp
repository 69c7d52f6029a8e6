// The WebSocket frame reader fed with arbitrary bytes in arbitrary pieces, in both roles:
// it must never read or write out of bounds, report more data than there is, or loop. A
// second reader fed the same pieces copies data out (unmasking on the way) instead of
// unmasking in place: both must consume and report exactly the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/transport/websocket_frame.hpp"

using kav::tunnel::transport::ws::FrameReader;
using kav::tunnel::transport::ws::Role;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Role role = data[0] & 1 ? Role::Server : Role::Client;
  const std::size_t piece = 1 + data[1] % 64;
  const std::size_t maxData = 1 + (data[0] >> 1) * 13;
  std::vector<std::uint8_t> in(data + 2, data + size);
  std::vector<std::uint8_t> in2 = in;
  std::vector<std::uint8_t> out(maxData);
  FrameReader r(role), r2(role);
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto end = std::min(in.size(), pos + piece);
    FrameReader::Event ev, ev2;
    const auto n = r.Feed(std::span(in.data() + pos, end - pos), ev, maxData);
    const auto n2 = r2.Feed(std::span(in2.data() + pos, end - pos), ev2, maxData, out.data());
    if (n > end - pos) std::abort();
    if (n2 != n || ev2.kind != ev.kind || ev2.data.size() != ev.data.size()) std::abort();
    using Kind = FrameReader::Event::Kind;
    if (ev.kind == Kind::Data && (ev.data.size() > maxData || ev.data.size() > n)) std::abort();
    if (ev.kind == Kind::Data && (ev2.data.data() != out.data() ||
                                  !std::equal(ev.data.begin(), ev.data.end(), ev2.data.begin()))) {
      std::abort();
    }
    if (ev.kind == Kind::Error) break;
    if (n == 0 && ev.kind == Kind::None) std::abort();  // no progress on a non-empty input
    pos += n;
    // Now and then take the rest of a data payload "directly", as the stream does.
    if (r.DataRemaining() > 0 && (pos & 7) == 0) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(r.DataRemaining(), in.size() - pos));
      r.ConsumeData(in.data() + pos, k);
      r2.ConsumeData(in2.data() + pos, k);
      pos += k;
    }
  }
  return 0;
}
