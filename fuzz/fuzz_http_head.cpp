// The sandbox tunnel server's reader of request heads: whatever parses must serialise back
// to a head that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/http_head.hpp"
#include "sandbox/ws_upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t headSize = 0;
  auto head = kav::sandbox::ParseRequestHead(in, &headSize);
  if (!head || !*head) return 0;
  if (headSize > in.size()) std::abort();
  const auto& h = **head;
  (void)kav::sandbox::HostOnly(h.Get("Host"));
  (void)kav::sandbox::WebSocketUpgradeResponse(h);
  auto again = kav::sandbox::ParseRequestHead(h.Serialize());
  if (!again || !*again) std::abort();
  const auto& h2 = **again;
  if (h2.Method != h.Method || h2.Target != h.Target || h2.Fields != h.Fields) std::abort();
  return 0;
}
