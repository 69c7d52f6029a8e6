/*
 * Runs one control session as cooperating coroutines on a single executor. The reader decodes
 * messages from the control stream into readCh_, and the message task handles them and sends
 * heartbeats. The writer drains sendCh_, which the proxies also feed through the message
 * transporter. Any failure closes the stream; the reader then sets closedCh_, and the worker ends
 * the tasks in a fixed order before closing the proxy manager and setting closedDoneCh_. Requests
 * for work connections are counted, so at most kMaxPendingWorkConns attempts wait at once and
 * further requests are owed or dropped.
 */
#include "tunnel/client/control.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "tunnel/client/task.hpp"
#include "tunnel/crypto/crypto.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace kav::tunnel::client {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The first tick of a ticker of period `every` that lies after now.
Clock::TimePoint nextTick(Clock::TimePoint tick, Clock::Duration every, Clock::TimePoint now) {
  while (tick <= now) tick += every;
  // The result always lies after now, and missed ticks are skipped rather than replayed: tick 10,
  // every 5, now 22 gives 25, so a stalled loop sends one heartbeat, not a burst.
  return tick;
}

}  // namespace

std::shared_ptr<Control> Control::NewControl(
    const Context& ctx, asio::any_io_executor executor, std::string runID, StreamPtr conn,
    std::shared_ptr<ServerConnection> cm, config::ClientCommonConf clientCfg,
    proxy::ProxyConfs pxyCfgs, std::shared_ptr<Setter> authSetter, std::shared_ptr<Clock> clock) {
  std::shared_ptr<Control> ctl(new Control);
  ctl->ctx_ = ctx;
  ctl->xl_ = FromContextSafe(ctx);
  ctl->runID_ = std::move(runID);
  ctl->pxyCfgs_ = std::move(pxyCfgs);
  ctl->conn_ = std::move(conn);
  ctl->cm_ = std::move(cm);
  ctl->clientCfg_ = std::move(clientCfg);
  ctl->authSetter_ = std::move(authSetter);
  ctl->executor_ = executor;
  ctl->clock_ = std::move(clock);
  // The transporter wraps sendCh_, so messages from the proxies reach the control stream only
  // through the same writer as the session's own.
  ctl->msgTransporter_ = std::make_shared<proxy::MessageTransporter>(ctl->sendCh_);
  // The manager gets that same transporter, which is how its proxies' NewProxy and CloseProxy
  // messages reach the server.
  ctl->pm_ =
      proxy::Manager::NewManager(ctx, executor, ctl->msgTransporter_, ctl->clientCfg_, ctl->clock_);
  return ctl;
}

void Control::Run() {
  auto self = shared_from_this();
  // Each lambda captures self, so the Control stays alive while any of its tasks runs, even after
  // the caller drops its pointer.
  SpawnTask(executor_, xl_, [self] { return self->worker(); });
  SpawnTask(executor_, xl_, [self] { return self->pm_->Reload(self->pxyCfgs_); });
}

asio::awaitable<void> Control::GracefulClose(Clock::Duration d) {
  auto self = shared_from_this();
  co_await pm_->Close();
  // The pause gives the writer time to send the CloseProxy messages the manager just queued before
  // the stream is closed.
  if (d > Clock::Duration::zero()) co_await clock_->Sleep(d);
  // Closing the stream makes the reader fail, which starts the worker's ordered shutdown.
  conn_->Close();
  cm_->Close();
}

asio::awaitable<void> Control::worker() {
  auto self = shared_from_this();
  SpawnTask(executor_, xl_, [self] { return self->msgHandler(); });
  SpawnTask(executor_, xl_, [self] { return self->reader(); });
  SpawnTask(executor_, xl_, [self] { return self->writer(); });
  SpawnTask(executor_, xl_, [self] { return self->writeWatch(); });

  // Only the reader sets closedCh_, so by now the reader has stopped or is about to.
  co_await closedCh_.Wait();
  // Closing readCh_ lets the message task drain what is queued and then see the end, and makes a
  // reader's pending Send return false.
  readCh_->Close();
  co_await readerShutdown_.Wait();
  co_await msgHandlerShutdown_.Wait();
  // The message task was the last of the session's own senders; proxies that still send
  // from now on get an error instead of waiting.
  sendCh_->Close();
  co_await writerShutdown_.Wait();
  // The proxies are stopped only after the writer has ended, so their CloseProxy sends fail at
  // once instead of waiting on a queue no one drains.
  co_await pm_->Close();
  // WaitClosed callers resume here, before the server connection is closed.
  closedDoneCh_.Set();
  cm_->Close();
}

asio::awaitable<void> Control::reader() {
  auto self = shared_from_this();
  try {
    auto rd = crypto::NewReader(conn_, clientCfg_.Token);
    for (;;) {
      auto m = co_await msg::ReadMsg(*rd);
      if (!m) {
        // Only the first reason is kept, so a later error from another task does not hide the
        // cause.
        noteClose(m.error());
        if (m.error().Is(kEOFKind)) {
          xl_.Debug("read from control connection EOF");
        } else {
          xl_.Warn("read error: {}", m.error());
          // EOF means the server already closed its side; on other errors the stream is closed so
          // that a pending write ends too.
          conn_->Close();
        }
        break;
      }
      // A false Send means the worker closed readCh_.
      if (!co_await readCh_->Send(std::move(*m))) break;
    }
  } catch (...) {
    // An exception still falls through to closedCh_, so the session shuts down instead of hanging.
    LogPanic(xl_, std::current_exception());
  }
  // closedCh_ is set before readerShutdown_, matching the order in which the worker waits for
  // them.
  closedCh_.Set();
  readerShutdown_.Set();
}

asio::awaitable<void> Control::writer() {
  auto self = shared_from_this();
  try {
    auto wr = crypto::NewWriter(conn_, clientCfg_.Token);
    if (!wr) {
      xl_.Error("crypto new writer error: {}", wr.error());
      // Without a writer the session cannot work; closing the stream makes the reader fail and end
      // it.
      conn_->Close();
    } else {
      for (;;) {
        auto m = co_await sendCh_->Receive();
        if (!m) {
          // An empty result means the worker closed sendCh_ and everything queued has been
          // written.
          xl_.Info("control writer is closing");
          break;
        }
        // writeSince_ is set only for the length of one write, so writeWatch measures a single
        // stalled write, not idle time.
        writeSince_ = clock_->Now();
        auto r = co_await msg::WriteMsg(**wr, *m);
        writeSince_.reset();
        if (!r) {
          xl_.Warn("write message to control connection error: {}", r.error());
          noteClose(r.error());
          break;
        }
      }
    }
  } catch (...) {
    LogPanic(xl_, std::current_exception());
  }
  // This is reached on every path, the exception one included, so the worker's wait always ends.
  writerShutdown_.Set();
}

asio::awaitable<void> Control::writeWatch() {
  auto self = shared_from_this();
  const Clock::Duration every = std::chrono::seconds(1);
  for (;;) {
    // Index 0 means closedCh_ was set, so the session is ending and there is nothing left to
    // watch.
    auto r = co_await (closedCh_.Wait() || clock_->Sleep(every));
    if (r.index() == 0) break;
    // Checked once a second, so a write stuck since t=0 is caught between t=90 and t=91.
    if (writeSince_ && clock_->Now() - *writeSince_ >= kControlWriteTimeout) {
      xl_.Warn("control connection write timeout: the server has not taken a message for {}s",
               kControlWriteTimeout.count());
      // Closing the stream ends the stalled write and the reader, which starts the shutdown.
      conn_->Close();
      break;
    }
  }
}

asio::awaitable<void> Control::msgHandler() {
  auto self = shared_from_this();
  try {
    const bool sendTicker = clientCfg_.HeartbeatInterval > 0;
    const bool checkTicker =
        clientCfg_.HeartbeatInterval >= 1 && clientCfg_.HeartbeatTimeout >= 1 && !clientCfg_.TCPMux;
    const Clock::Duration sendEvery = std::chrono::seconds(clientCfg_.HeartbeatInterval);
    const Clock::Duration checkEvery = std::chrono::seconds(1);
    const Clock::Duration timeout = std::chrono::seconds(clientCfg_.HeartbeatTimeout);
    Clock::TimePoint start = clock_->Now();
    Clock::TimePoint nextSend = start + sendEvery, nextCheck = start + checkEvery;
    // lastPong_ starts at the session start, so with a 90s timeout a server that never answers is
    // dropped at about 91s.
    lastPong_ = start;

    for (;;) {
      std::optional<Clock::TimePoint> deadline;
      if (sendTicker) deadline = nextSend;
      // The wait runs to the earlier enabled ticker; with neither enabled, the task waits only for
      // messages.
      if (checkTicker) deadline = deadline ? std::min(*deadline, nextCheck) : nextCheck;

      // An empty outer value means the timer fired; an empty inner value means readCh_ was closed
      // and drained.
      std::optional<std::optional<msg::Message>> received;
      if (deadline) {
        Clock::TimePoint now = clock_->Now();
        Clock::Duration wait = *deadline > now ? *deadline - now : Clock::Duration::zero();
        // Whichever operation finishes first cancels the other, so a message that arrives early
        // wakes the loop before the deadline.
        auto r = co_await (readCh_->Receive() || clock_->Sleep(wait));
        if (r.index() == 0) received = std::move(std::get<0>(r));
      } else {
        received = co_await readCh_->Receive();
      }

      if (received) {
        if (!*received) break;  // closed and drained
        if (!co_await dispatch(std::move(**received))) break;
        // After a message the deadline is recomputed; a ticker that is already due gives a zero
        // wait on the next pass.
        continue;
      }

      Clock::TimePoint now = clock_->Now();
      if (checkTicker && now >= nextCheck) {
        nextCheck = nextTick(nextCheck, checkEvery, now);
        // Example: with interval 30 and timeout 90, and the last Pong at t=10, the first check
        // after t=100 ends the session.
        if (now - lastPong_ > timeout) {
          xl_.Warn("heartbeat timeout");
          noteClose(Error("heartbeat timeout"));
          // Closing the stream makes the reader fail and start the shutdown.
          conn_->Close();
          break;
        }
      }
      if (sendTicker && now >= nextSend) {
        nextSend = nextTick(nextSend, sendEvery, now);
        xl_.Debug("send heartbeat to server");
        msg::Ping ping;
        if (auto r = authSetter_->SetPing(ping); !r) {
          xl_.Warn("error during ping authentication: {}", r.error());
          break;
        }
        msg::Message m = std::move(ping);
        co_await sendCh_->Send(std::move(m));
      }
    }
  } catch (...) {
    LogPanic(xl_, std::current_exception());
  }
  msgHandlerShutdown_.Set();
}

asio::awaitable<bool> Control::dispatch(msg::Message m) {
  if (std::holds_alternative<msg::ReqWorkConn>(m)) {
    // Example: with 128 attempts waiting, requests 129 through 4224 are only counted as owed, and
    // later ones are dropped.
    if (pendingWorkConns_ >= kMaxPendingWorkConns) {
      if (owedWorkConns_ < kMaxOwedWorkConns) {
        ++owedWorkConns_;
        co_return true;
      }
      ++droppedReqs_;
      auto now = clock_->Now();
      // There is at most one warning per kDropWarnInterval, and droppedReqs_ is reset after each
      // one, so a later warning reports the drops since the previous warning.
      if (!lastDropWarn_ || now - *lastDropWarn_ >= kDropWarnInterval) {
        if (lastDropWarn_) {
          xl_.Warn("{} work connections wait for the server and {} requests for more: dropped {} more",
                   pendingWorkConns_, owedWorkConns_, droppedReqs_);
        } else {
          xl_.Warn("{} work connections wait for the server and {} requests for more: dropping further requests",
                   pendingWorkConns_, owedWorkConns_);
        }
        lastDropWarn_ = now;
        droppedReqs_ = 0;
      }
      co_return true;
    }
    ++pendingWorkConns_;
    // The count is raised before the task starts, so several requests handled in a row are limited
    // correctly.
    SpawnTask(executor_, xl_, [self = shared_from_this()] { return self->HandleReqWorkConn(); });
  } else if (auto* resp = std::get_if<msg::NewProxyResp>(&m)) {
    co_await HandleNewProxyResp(std::move(*resp));
  } else if (auto* nat = std::get_if<msg::NatHoleResp>(&m)) {
    HandleNatHoleResp(std::move(*nat));
  } else if (auto* pong = std::get_if<msg::Pong>(&m)) {
    if (!pong->Error.empty()) {
      xl_.Error("Pong contains error: {}", pong->Error);
      noteClose(Error(pong->Error));
      conn_->Close();
      // Returning false ends the message task, and the closed stream ends the reader.
      co_return false;
    }
    lastPong_ = clock_->Now();
    xl_.Debug("receive heartbeat from server");
  }
  // Message types not matched above are ignored.
  co_return true;
}

asio::awaitable<void> Control::HandleReqWorkConn() {
  auto self = shared_from_this();
  // Counted from the request until StartWorkConn arrived or the attempt failed.
  struct Pending {
    Control* c;
    bool done = false;
    void Done() {
      if (done) return;
      done = true;
      c->workConnDone();
    }
    ~Pending() { Done(); }
  } pending{this};
  auto workConn = co_await cm_->Connect();
  if (!workConn) {
    xl_.Warn("start new connection to server error: {}", workConn.error());
    co_return;
  }
  StreamPtr conn = *workConn;

  msg::NewWorkConn m;
  m.RunID = runID_;
  if (auto r = authSetter_->SetNewWorkConn(m); !r) {
    xl_.Warn("error during NewWorkConn authentication: {}", r.error());
    conn->Close();
    co_return;
  }
  if (auto r = co_await msg::WriteMsg(*conn, m); !r) {
    xl_.Warn("work connection write to server error: {}", r.error());
    conn->Close();
    co_return;
  }

  // No time limit: the stream waits, idle, until the server puts it to use.
  msg::StartWorkConn start;
  if (auto r = co_await msg::ReadMsgInto(*conn, start); !r) {
    xl_.Trace("work connection closed before response StartWorkConn message: {}", r.error());
    conn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl_.Error("StartWorkConn contains error: {}", start.Error);
    conn->Close();
    co_return;
  }
  // The slot is freed once the server claims the connection, so a connection that a proxy is using
  // no longer counts against kMaxPendingWorkConns.
  pending.Done();
  std::string name = start.ProxyName;
  co_await pm_->HandleWorkConn(std::move(name), std::move(conn), std::move(start));
}

void Control::workConnDone() {
  --pendingWorkConns_;
  // With no owed request, or with the session closing, the slot simply stays free.
  if (owedWorkConns_ == 0 || closedCh_.IsSet()) return;
  --owedWorkConns_;
  // Example: pending 128 and owed 3, and one attempt ends; pending drops to 127, then owed becomes
  // 2 and pending 128 again with a new attempt.
  ++pendingWorkConns_;
  SpawnTask(executor_, xl_, [self = shared_from_this()] { return self->HandleReqWorkConn(); });
}

asio::awaitable<void> Control::HandleNewProxyResp(msg::NewProxyResp m) {
  auto r = co_await pm_->StartProxy(m.ProxyName, m.RemoteAddr, m.Error);
  if (!r) {
    xl_.Warn("[{}] start error: {}", m.ProxyName, r.error());
  } else {
    xl_.Info("[{}] start proxy success", m.ProxyName);
  }
}

void Control::HandleNatHoleResp(msg::NatHoleResp m) {
  // The key is copied before m is moved into the call, because argument evaluation order is
  // unspecified and m.TransactionID could otherwise be read after the move.
  std::string key = m.TransactionID;
  if (!msgTransporter_->DispatchWithType(std::move(m), "NatHoleResp", key)) {
    xl_.Trace("dispatch NatHoleResp message to related proxy error");
  }
}

}  // namespace kav::tunnel::client
