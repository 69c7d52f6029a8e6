#pragma once
// An HTTP server on its own thread, the frame of every sandbox service. Includes
// cpp-httplib: include this only from service implementation files.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace kav::sandbox {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops

  /// Routes are added before Start.
  httplib::Server& Routes() { return *srv_; }

  /// Binds host:port (0 = an ephemeral port) and serves on a thread. Returns the port.
  Result<int> Start(const std::string& host, int port);
  /// Stops accepting, ends the serving thread; idempotent.
  void Stop();
  /// "http://host:port"
  std::string URL() const;
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::string host_;
  int port_ = -1;
};

/// Sends a JSON body with its media type.
void ReplyJSON(httplib::Response& res, int status, const std::string& body);

}  // namespace kav::sandbox
