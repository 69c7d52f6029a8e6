/*
 * Keeps the session's proxies as a name-to-Wrapper map guarded by the coroutine mutex mu_. Reload
 * reconciles the map with a new set of definitions, while StartProxy and HandleWorkConn look a
 * wrapper up under the lock and use it after releasing the lock. Wrappers report their start and
 * close messages through a handler into HandleEvent, which sends them on the shared message
 * transporter. Close empties the map and stops every wrapper.
 */
#include "tunnel/client/proxy/manager.hpp"

#include "base/strings.hpp"

namespace kav::tunnel::client::proxy {

std::shared_ptr<Manager> Manager::NewManager(const Context& ctx, asio::any_io_executor executor,
                                             std::shared_ptr<MessageTransporter> msgTransporter,
                                             config::ClientCommonConf clientCfg,
                                             std::shared_ptr<Clock> clock) {
  std::shared_ptr<Manager> pm(new Manager);
  pm->msgTransporter_ = std::move(msgTransporter);
  pm->clientCfg_ = std::move(clientCfg);
  pm->ctx_ = ctx;
  pm->executor_ = executor;
  pm->clock_ = std::move(clock);
  return pm;
}

asio::awaitable<void> Manager::Reload(ProxyConfs pxyCfgs) {
  auto self = shared_from_this();
  Logger xl = FromContextSafe(ctx_);
  auto lock = co_await mu_.Lock();

  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto def = pxyCfgs.find(it->first);
    // A proxy stays only if its name is still defined with an equal configuration; a changed one
    // is stopped here and recreated below, so its name shows in both log lines.
    bool keep = def != pxyCfgs.end() && def->second->Equal(*it->second->GetStatus().Cfg);
    if (keep) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    auto pw = it->second;
    // erase returns the next iterator, and the wrapper pointer is kept so Stop runs after the
    // entry is already gone.
    it = proxies_.erase(it);
    co_await pw->Stop();
  }
  if (!removed.empty()) xl.Info("proxy removed: [{}]", Join(removed, " "));

  std::vector<std::string> added;
  std::weak_ptr<Manager> weak = self;
  for (auto& [name, cfg] : pxyCfgs) {
    if (proxies_.contains(name)) continue;
    // The handler holds a weak pointer so wrappers do not keep the manager alive; once the manager
    // is gone, events fail with an error.
    auto handler = [weak](EventPayload p) -> asio::awaitable<Result<void>> {
      auto pm = weak.lock();
      if (!pm) co_return Errorf("proxy manager closed");
      co_return co_await pm->HandleEvent(std::move(p));
    };
    auto pw =
        Wrapper::NewWrapper(ctx_, executor_, cfg, handler, msgTransporter_, clientCfg_, clock_);
    proxies_[name] = pw;
    added.push_back(name);
    pw->Start();
  }
  if (!added.empty()) xl.Info("proxy added: [{}]", Join(added, " "));
}

asio::awaitable<Result<void>> Manager::StartProxy(std::string name, std::string remoteAddr,
                                                  std::string respErr) {
  auto self = shared_from_this();
  std::shared_ptr<Wrapper> pw;
  {
    auto lock = co_await mu_.Lock();
    if (auto it = proxies_.find(name); it != proxies_.end()) pw = it->second;
  }
  if (!pw) co_return Errorf("proxy [{}] not found", name);
  co_return co_await pw->SetRunningStatus(std::move(remoteAddr), std::move(respErr));
}

asio::awaitable<void> Manager::HandleWorkConn(std::string name, StreamPtr workConn,
                                              msg::StartWorkConn m) {
  auto self = shared_from_this();
  std::shared_ptr<Wrapper> pw;
  {
    auto lock = co_await mu_.Lock();
    if (auto it = proxies_.find(name); it != proxies_.end()) pw = it->second;
  }
  if (pw) {
    pw->InWorkConn(std::move(workConn), std::move(m));
  } else {
    // With no proxy of that name, the stream is closed rather than left idle.
    workConn->Close();
  }
}

asio::awaitable<Result<void>> Manager::HandleEvent(EventPayload payload) {
  auto self = shared_from_this();
  if (auto* start = std::get_if<StartProxyPayload>(&payload)) {
    msg::Message m = std::move(start->NewProxyMsg);
    co_return co_await msgTransporter_->Send(std::move(m));
  }
  if (auto* close = std::get_if<CloseProxyPayload>(&payload)) {
    msg::Message m = std::move(close->CloseProxyMsg);
    co_return co_await msgTransporter_->Send(std::move(m));
  }
  // Payloads of any other type are rejected.
  co_return Errorf("{}", ErrPayloadType);
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::vector<WorkingStatus> out;
  for (auto& [name, pw] : proxies_) out.push_back(pw->GetStatus());
  return out;
}

asio::awaitable<void> Manager::Close() {
  auto self = shared_from_this();
  auto lock = co_await mu_.Lock();
  // The map is emptied before the stops, so once the lock is released, lookups find no proxy and
  // work connections are closed.
  auto proxies = std::exchange(proxies_, {});
  for (auto& [name, pw] : proxies) co_await pw->Stop();
}

}  // namespace kav::tunnel::client::proxy
