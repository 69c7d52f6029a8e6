/*
 * Carries proxy messages to the control session's outgoing queue and routes replies back. Do
 * registers a one-slot queue under (type name, key) before sending, so a reply the reader hands to
 * Dispatch or DispatchWithType lands in that slot and wakes the waiting task. The registration
 * lasts only as long as that Do call.
 */
#include "tunnel/client/proxy/transporter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kav::tunnel::client::proxy {

using namespace boost::asio::experimental::awaitable_operators;

MessageTransporter::MessageTransporter(std::shared_ptr<MessageQueue> sendCh)
    : sendCh_(std::move(sendCh)) {}

asio::awaitable<Result<void>> MessageTransporter::Send(msg::Message m) {
  auto ch = sendCh_;  // the queue outlives this call even if the session lets go of it
  if (!co_await ch->Send(std::move(m))) co_return Errorf("{}", kErrSendClosed);
  co_return Result<void>{};
}

asio::awaitable<Result<msg::Message>> MessageTransporter::Do(Context ctx, msg::Message m,
                                                             std::string key,
                                                             std::string typeName) {
  auto slot = std::make_shared<MessageQueue>(1);
  auto id = std::make_pair(typeName, key);
  // A second Do under the same (typeName, key) replaces the earlier slot, so only the newest
  // caller can receive a reply.
  registry_[id] = slot;
  struct Unregister {
    MessageTransporter* self;
    std::pair<std::string, std::string> id;
    std::shared_ptr<MessageQueue> slot;
    // Erases only its own slot, so a newer registration under the same id outlives this call.
    ~Unregister() {
      auto it = self->registry_.find(id);
      if (it != self->registry_.end() && it->second == slot) self->registry_.erase(it);
    }
  } guard{this, id, slot};

  if (auto sent = co_await Send(std::move(m)); !sent) co_return Fail(sent.error());
  // Whichever finishes first ends the wait; index 1 means the context ended.
  auto got = co_await (slot->Receive() || ctx.Wait());
  if (got.index() == 1) co_return Errorf("context canceled");
  auto& reply = std::get<0>(got);
  // An empty receive is reported with the same text as a closed outgoing queue.
  if (!reply) co_return Errorf("{}", kErrSendClosed);
  co_return std::move(*reply);
}

bool MessageTransporter::DispatchWithType(msg::Message m, std::string_view typeName,
                                          std::string_view key) {
  auto it = registry_.find(std::make_pair(std::string(typeName), std::string(key)));
  if (it == registry_.end()) return false;
  // TrySend does not wait: once the one slot holds a reply, a second reply is refused with false.
  return it->second->TrySend(std::move(m));
}

bool MessageTransporter::Dispatch(msg::Message m, std::string_view key) {
  std::string typeName = msg::TypeName(m);
  return DispatchWithType(std::move(m), typeName, key);
}

}  // namespace kav::tunnel::client::proxy
