// Reads frames from the input until the first error, as a peer's bytes would be read,
// and checks that every record decoded packs and reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tunnel/msg/msg_ctl.hpp"

using namespace kav::tunnel::msg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    std::size_t used = 0;
    auto m = Ctl().Unpack(in, &used);
    if (used > in.size()) std::abort();
    if (!m) break;
    auto frame = Pack(*m);
    if (!frame) std::abort();
    auto back = Ctl().Unpack({reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()});
    // A body of up to the cap can grow when re-encoded (escapes), so only a frame that
    // still fits must read back.
    if (frame->size() - kHeaderLength <= static_cast<std::size_t>(kMaxMsgLength) && (!back || *back != *m)) {
      std::abort();
    }
    in = in.subspan(used);
  }
  return 0;
}
