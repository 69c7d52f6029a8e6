#pragma once
// The tunnel server's check of a WebSocket upgrade request, on the head its HTTP listener
// read (the connection then goes on as a tunnel::transport::WebSocketStream, server role).

#include <string>

#include "base/error.hpp"
#include "sandbox/http_head.hpp"

namespace kav::sandbox {

/// Checks an upgrade request (GET, Upgrade: websocket, Connection: upgrade, version 13, a key
/// of 16 bytes in Base64) and gives the 101 response, or the reason it is refused.
Result<std::string> WebSocketUpgradeResponse(const HttpRequestHead& req);

}  // namespace kav::sandbox
