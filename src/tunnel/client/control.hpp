#pragma once
// One logged-in control session: heartbeats, proxy registrations, the server's requests for
// work connections, and an ordered shutdown when the control stream fails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/stream.hpp"
#include "tunnel/client/auth.hpp"
#include "tunnel/client/clock.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/log.hpp"
#include "tunnel/client/proxy/manager.hpp"
#include "tunnel/client/proxy/transporter.hpp"
#include "tunnel/client/server_connection.hpp"
#include "tunnel/client/sync.hpp"
#include "tunnel/config/client_common.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::client {

/// A one-shot done signal of a task.
using Shutdown = Event;

/// Capacity of the session's two message queues.
inline constexpr std::size_t kControlQueueCapacity = 100;
/// Work connections opened for the server's ReqWorkConn and still waiting for its
/// StartWorkConn (idle pooled ones included). A request beyond this many waits, as a count,
/// until one of them is done (a burst of visitors is served in turns); beyond
/// kMaxOwedWorkConns waiting requests more are dropped.
inline constexpr int kMaxPendingWorkConns = 128;
inline constexpr int kMaxOwedWorkConns = 4096;
/// Dropped requests are reported at most once in this time (a server may send thousands a
/// second, and a log that cannot be written fast enough would hold the whole engine).
inline constexpr std::chrono::seconds kDropWarnInterval{30};
/// A message the control stream has not taken within this time ends the session: the
/// server stopped reading it (its window stays closed) while the connection itself lives.
inline constexpr std::chrono::seconds kControlWriteTimeout{90};

/// Tasks: a worker, a reader (the only reader of the control stream), a writer (its only
/// writer) and its time limit, a message task, and one task per requested work connection
/// (at most kMaxPendingWorkConns waiting at a time). Everything runs on
/// the engine's executor.
class Control : public std::enable_shared_from_this<Control> {
 public:
  /// Builds the session; nothing runs yet. The logger comes from ctx.
  static std::shared_ptr<Control> NewControl(
      const Context& ctx, asio::any_io_executor executor, std::string runID, StreamPtr conn,
      std::shared_ptr<ServerConnection> cm, config::ClientCommonConf clientCfg,
      proxy::ProxyConfs pxyCfgs, std::shared_ptr<Setter> authSetter, std::shared_ptr<Clock> clock);

  /// Starts the worker, then loads the proxies into the manager; returns at once.
  void Run();
  /// Closes the proxy manager (each proxy queues its CloseProxy), waits d, closes the
  /// control stream and the server connection.
  asio::awaitable<void> GracefulClose(Clock::Duration d);
  /// Waits until the session has completely ended.
  asio::awaitable<void> WaitClosed() { co_await closedDoneCh_.Wait(); }
  bool Closed() const { return closedDoneCh_.IsSet(); }
  /// Why the session ended (the first failure seen: a read or write error, end of stream,
  /// a heartbeat timeout, an error in a Pong); "session closed" when none was seen.
  Error CloseReason() const { return closeReason_ ? *closeReason_ : Error("session closed"); }

  const std::string& RunID() const { return runID_; }
  proxy::Manager& ProxyManager() { return *pm_; }

 private:
  Control()
      : sendCh_(std::make_shared<proxy::MessageQueue>(kControlQueueCapacity)),
        readCh_(std::make_shared<proxy::MessageQueue>(kControlQueueCapacity)) {}

  asio::awaitable<void> worker();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> writeWatch();
  asio::awaitable<void> msgHandler();
  asio::awaitable<void> HandleReqWorkConn();
  // A waiting work connection is done: its place goes to an owed request, if any.
  void workConnDone();
  asio::awaitable<void> HandleNewProxyResp(msg::NewProxyResp m);
  void HandleNatHoleResp(msg::NatHoleResp m);
  void noteClose(Error why) {
    if (!closeReason_) closeReason_ = std::move(why);
  }
  // Handles one message of readCh; false when the message task must end.
  asio::awaitable<bool> dispatch(msg::Message m);

  Context ctx_;
  Logger xl_;
  std::string runID_;
  proxy::ProxyConfs pxyCfgs_;
  std::shared_ptr<proxy::Manager> pm_;
  StreamPtr conn_;
  std::shared_ptr<ServerConnection> cm_;
  std::shared_ptr<proxy::MessageQueue> sendCh_;
  std::shared_ptr<proxy::MessageQueue> readCh_;
  Event closedCh_;
  Event closedDoneCh_;
  std::optional<Error> closeReason_;
  Clock::TimePoint lastPong_{};
  std::optional<Clock::TimePoint> writeSince_;  // a message is being written since then
  int pendingWorkConns_ = 0;
  int owedWorkConns_ = 0;                         // requests waiting for a free place
  std::uint64_t droppedReqs_ = 0;                 // dropped since the last warning
  std::optional<Clock::TimePoint> lastDropWarn_;  // when that warning was written
  config::ClientCommonConf clientCfg_;
  Shutdown readerShutdown_, writerShutdown_, msgHandlerShutdown_;
  std::shared_ptr<Setter> authSetter_;
  std::shared_ptr<proxy::MessageTransporter> msgTransporter_;
  asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kav::tunnel::client
