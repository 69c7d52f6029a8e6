/*
 * Runs one proxy's registration cycle. Start spawns checkWorker, which on each
 * statusCheckInterval, or sooner when Stop or a health callback wakes it, raises StartProxy to
 * send NewProxy again. It does this when the phase is new or check failed, or has stayed in wait
 * start or start error past its timeout. It raises CloseProxy once health has failed.
 * SetRunningStatus applies the server's answer, InWorkConn forwards work connections only while
 * running, and Stop ends the cycle. Phase and timestamps change under mu_, and every event goes
 * out through the handler given at construction.
 */
#include "tunnel/client/proxy/wrapper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tunnel/client/task.hpp"

namespace kav::tunnel::client::proxy {

using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Wrapper> Wrapper::NewWrapper(const Context& ctx, asio::any_io_executor executor,
                                             std::shared_ptr<const config::ProxyConf> cfg,
                                             EventHandler handler,
                                             std::shared_ptr<MessageTransporter> msgTransporter,
                                             const config::ClientCommonConf& clientCfg,
                                             std::shared_ptr<Clock> clock) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Wrapper> pw(new Wrapper);
  const config::BaseProxyConf& base = cfg->GetBaseConfig();
  pw->xl_ = FromContextSafe(ctx).Spawn();
  pw->xl_.AppendPrefix(base.ProxyName);
  pw->ctx_ = Context::WithLogger(ctx, pw->xl_);
  pw->status_.Name = base.ProxyName;
  pw->status_.Type = base.ProxyType;
  pw->status_.Phase = ProxyPhaseNew;
  pw->status_.Cfg = cfg;
  pw->handler_ = std::move(handler);
  pw->msgTransporter_ = msgTransporter;
  pw->executor_ = executor;
  pw->clock_ = std::move(clock);
  // Built with ctx_, which carries the prefixed logger. With no registered constructor pxy_ stays
  // null: the wrapper still registers and reaches running, but closes every work connection.
  pw->pxy_ = NewProxy(pw->ctx_, executor, cfg, msgTransporter, clientCfg);
  return pw;
}

// Arguments of co_await calls are named values, never temporaries built in the call: g++ 12
// destroys aggregate temporaries of a co_await operand twice.
asio::awaitable<void> Wrapper::raise(EventPayload payload) {
  // The handler's result is ignored: the next tick or registration tries again.
  (void)co_await handler_(std::move(payload));
}

asio::awaitable<void> Wrapper::raiseClose() {
  EventPayload ev = CloseProxyPayload{msg::CloseProxy{status_.Name}};
  co_await raise(std::move(ev));
}

void Wrapper::Start() {
  // The task holds a shared pointer, so the wrapper lives as long as its loop, even after the
  // manager drops it.
  SpawnTask(executor_, xl_, [self = shared_from_this()]() { return self->checkWorker(); });
}

asio::awaitable<void> Wrapper::checkWorker() {
  auto self = shared_from_this();
  while (!closeCh_.IsSet()) {
    Clock::TimePoint now = clock_->Now();
    // Health 0 is the starting value, so a proxy without a health check always takes this branch.
    if (health_.load() == 0) {
      auto lock = co_await mu_.Lock();
      const std::string& phase = status_.Phase;
      // For example, after NewProxy goes out at 0 s with no answer, the ticks at 3 through 18 s
      // leave wait start alone and the 21 s tick sends again (the test is strictly after 20 s). A
      // start error at 0 s is retried at the 33 s tick.
      if (phase == ProxyPhaseNew || phase == ProxyPhaseCheckFailed ||
          (phase == ProxyPhaseWaitStart && now > lastSendStartMsg_ + waitResponseTimeout) ||
          (phase == ProxyPhaseStartErr && now > lastStartErr_ + startErrTimeout)) {
        xl_.Trace("change status from [{}] to [{}]", phase, ProxyPhaseWaitStart);
        status_.Phase = ProxyPhaseWaitStart;
        msg::NewProxy m;
        status_.Cfg->MarshalToMsg(m);
        // Recorded at this send, so the wait-start timeout counts from the latest NewProxy.
        lastSendStartMsg_ = now;
        EventPayload ev = StartProxyPayload{std::move(m)};
        // Raised while holding mu_, so an answer for this proxy waits in SetRunningStatus until
        // the handler returns and then finds the phase already wait start.
        co_await raise(std::move(ev));
      }
    } else {
      auto lock = co_await mu_.Lock();
      // Only a proxy the server may hold is withdrawn; the other phases need no CloseProxy.
      if (status_.Phase == ProxyPhaseRunning || status_.Phase == ProxyPhaseWaitStart) {
        co_await raiseClose();
        xl_.Trace("change status from [{}] to [{}]", status_.Phase, ProxyPhaseCheckFailed);
        status_.Phase = ProxyPhaseCheckFailed;
      }
    }
    // Stop may have set closeCh_ while this pass waited for the lock or the handler, so the sleep
    // is skipped.
    if (closeCh_.IsSet()) break;
    // Whichever comes first ends the wait: the interval, Stop, or a health change.
    co_await (clock_->Sleep(statusCheckInterval) || closeCh_.Wait() || healthNotifyCh_.Wait());
  }
}

asio::awaitable<void> Wrapper::Stop() {
  auto self = shared_from_this();
  // Taking mu_ waits out a registration step in progress. A check loop that gets the lock
  // afterwards finds phase closed, which no branch acts on, and leaves at its closeCh_ test.
  auto lock = co_await mu_.Lock();
  closeCh_.Set();
  healthNotifyCh_.NotifyAll();
  if (pxy_) pxy_->Close();
  status_.Phase = ProxyPhaseClosed;
  co_await raiseClose();
}

asio::awaitable<Result<void>> Wrapper::SetRunningStatus(std::string remoteAddr,
                                                        std::string respErr) {
  auto self = shared_from_this();
  auto lock = co_await mu_.Lock();
  // An answer after Stop, or a second answer to the same NewProxy, is refused and changes nothing.
  if (status_.Phase != ProxyPhaseWaitStart) {
    co_return Errorf("status not wait start, ignore start message");
  }
  // Stored even when the answer carries an error.
  status_.RemoteAddr = std::move(remoteAddr);
  if (!respErr.empty()) {
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = respErr;
    lastStartErr_ = clock_->Now();
    // Phase start error makes checkWorker send NewProxy again once startErrTimeout has passed.
    co_return Fail(Error(respErr));
  }
  if (pxy_) {
    if (auto r = pxy_->Run(); !r) {
      // The server accepted the proxy, so CloseProxy withdraws it before the phase falls back to
      // start error and waits for the next retry.
      co_await raiseClose();
      status_.Phase = ProxyPhaseStartErr;
      status_.Err = r.error().Message();
      lastStartErr_ = clock_->Now();
      co_return r;
    }
  }
  status_.Phase = ProxyPhaseRunning;
  status_.Err.clear();
  if (const auto& observer = ctx_.Observer())
    observer->ProxyRunning(status_.Name, status_.RemoteAddr);
  co_return Result<void>{};
}

void Wrapper::InWorkConn(StreamPtr workConn, msg::StartWorkConn m) {
  // Read without mu_: this function does not suspend, and it runs on the engine's executor like
  // every phase change.
  if (!pxy_ || status_.Phase != ProxyPhaseRunning) {
    workConn->Close();
    return;
  }
  xl_.Debug("start a new work connection, localAddr: {} remoteAddr: {}", workConn->LocalAddr(),
            workConn->RemoteAddr());
  // The task holds self, so pxy_ lives until the handler ends. The caller returns at once instead
  // of waiting for the copy to finish.
  SpawnTask(executor_, xl_, [self = shared_from_this(), workConn, m = std::move(m)]() mutable {
    return self->pxy_->InWorkConn(std::move(workConn), std::move(m));
  });
}

void Wrapper::OnHealthCheckSuccess() {
  // Stored before the notify, so a loop woken by the list reads the new value.
  health_.store(0);
  healthNotifyCh_.NotifyAll();
  xl_.Info("health check success");
}

void Wrapper::OnHealthCheckFailed() {
  health_.store(1);
  healthNotifyCh_.NotifyAll();
  xl_.Info("health check failed");
}

}  // namespace kav::tunnel::client::proxy
