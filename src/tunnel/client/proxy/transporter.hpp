#pragma once
// The sending interface through which proxies reach the control stream, and the registry
// through which a reply is handed to the task that waits for it.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "tunnel/client/context.hpp"
#include "tunnel/client/sync.hpp"
#include "tunnel/msg/message.hpp"

namespace kav::tunnel::client::proxy {

using MessageQueue = Queue<msg::Message>;

/// Text of the error Send returns once the control session's queue is closed.
inline constexpr const char* kErrSendClosed = "send on closed message queue";

/// Built by the control session over its outgoing queue. Used on the engine's executor only.
class MessageTransporter {
 public:
  explicit MessageTransporter(std::shared_ptr<MessageQueue> sendCh);

  /// Queues m for the control stream's writer, waiting while the queue is full. Fails with
  /// kErrSendClosed once the queue is closed (also for a sender already waiting then).
  asio::awaitable<Result<void>> Send(msg::Message m);

  /// Registers a one-slot queue under (typeName, key), sends m, and waits for the reply
  /// dispatched there or for ctx to end ("context canceled"); the registration is removed.
  asio::awaitable<Result<msg::Message>> Do(Context ctx, msg::Message m, std::string key,
                                           std::string typeName);

  /// Hands m to the queue registered under (typeName, key); false when there is none or its
  /// slot is taken.
  bool DispatchWithType(msg::Message m, std::string_view typeName, std::string_view key);
  /// DispatchWithType with m's own record name.
  bool Dispatch(msg::Message m, std::string_view key);

 private:
  std::shared_ptr<MessageQueue> sendCh_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<MessageQueue>, std::less<>>
      registry_;
};

}  // namespace kav::tunnel::client::proxy
