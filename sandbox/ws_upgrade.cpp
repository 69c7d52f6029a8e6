/*
 * Checks a WebSocket upgrade request head and builds the 101 response text. The checks run in a
 * fixed order (method, Upgrade, Connection, version, key), and the first one that fails returns
 * its own refusal message. The key is accepted only when its Base64 decodes to exactly 16 bytes.
 */
#include "sandbox/ws_upgrade.hpp"

#include <openssl/evp.h>

#include "base/strings.hpp"
#include "tunnel/transport/websocket_frame.hpp"

namespace kav::sandbox {
namespace {

// Decoded length of a padded Base64 text, or -1 when it is not Base64.
int Base64DecodedSize(std::string_view s) {
  // Padded Base64 always has a length that is a multiple of 4, so an empty text or any other
  // length is refused before decoding.
  if (s.empty() || s.size() % 4 != 0) return -1;
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return -1;
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (s.ends_with("==")) return n - 2;
  if (s.ends_with("=")) return n - 1;
  return n;
}

}  // namespace

Result<std::string> WebSocketUpgradeResponse(const HttpRequestHead& req) {
  if (req.Method != "GET") return Errorf("websocket upgrade needs GET, not {}", req.Method);
  if (!req.HasToken("Upgrade", "websocket")) return Errorf("missing Upgrade: websocket");
  if (!req.HasToken("Connection", "upgrade")) return Errorf("missing Connection: upgrade");
  if (TrimSpace(req.Get("Sec-WebSocket-Version")) != "13") {
    return Errorf("unsupported Sec-WebSocket-Version {}", Quote(req.Get("Sec-WebSocket-Version")));
  }
  std::string key(TrimSpace(req.Get("Sec-WebSocket-Key")));
  // A 24-character key ending in "==" decodes to 18 bytes, padding included, which is 16 after the
  // adjustment, so it passes.
  if (Base64DecodedSize(key) != 16) return Errorf("bad Sec-WebSocket-Key {}", Quote(key));
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         tunnel::transport::ws::AcceptKey(key) + "\r\n\r\n";
}

}  // namespace kav::sandbox
