/*
 * Runs the client. Run logs in, retrying until it gets a control session. keepControllerWorking
 * then waits for each session to end and logs in again with backoff, swapping the new Control into
 * ctl_ under ctlMu_. GracefulClose sets exit_, which stops reconnecting, and cancels the context
 * Run waits on. RunService drives all of this on one io_context, alongside a memory-trim task,
 * optional signal handling and a time limit on shutdown. RunEngine is the plain entry with default
 * options.
 */
#include "tunnel/client/service.hpp"

#include <csignal>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.hpp"
#include "tunnel/client/engine.hpp"
#include "tunnel/client/task.hpp"
#include "tunnel/io/memory.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace kav::tunnel::client {

using namespace std::chrono_literals;

// Chosen at compile time and sent in every Login as the client's system.
const char* BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

Result<std::shared_ptr<Service>> Service::NewService(proxy::ProxyConfs pxyCfgs,
                                                     VisitorConfs visitorCfgs, std::string cfgFile,
                                                     config::ClientCommonConf cfg,
                                                     ServiceOptions options) {
  auto setter = NewAuthSetter(cfg, cfg, cfg);
  // An auth setup error fails construction before any Service exists.
  if (!setter) return Fail(setter.error());
  std::shared_ptr<Service> svc(new Service);
  svc->authSetter_ = *setter;
  svc->cfg_ = std::move(cfg);
  svc->pxyCfgs_ = std::move(pxyCfgs);
  svc->visitorCfgs_ = std::move(visitorCfgs);
  svc->cfgFile_ = std::move(cfgFile);
  if (!options.connectionFactory) options.connectionFactory = DefaultConnectionFactory();
  if (!options.clock) options.clock = RealClock();
  // With no reconnect clock given, one clock drives both session timing and reconnect waits.
  if (!options.reconnectClock) options.reconnectClock = options.clock;
  svc->opts_ = std::move(options);
  return svc;
}

asio::awaitable<Result<void>> Service::Run(Context parent) {
  auto self = shared_from_this();
  executor_ = co_await asio::this_coro::executor;
  auto [ctx, cancel] = Context::WithCancel(parent);
  // Kept so GracefulClose can end the ctx_.Wait below.
  cancel_ = cancel;
  xl_ = Logger();
  ctx_ = Context::WithObserver(Context::WithLogger(ctx, xl_), opts_.observer);

  // Makes the observer hear Reconnecting once, not once per failed first login.
  bool toldLoss = false;
  for (;;) {
    auto lr = co_await login();
    if (lr) {
      auto ctl = newControl(std::move(*lr));
      // Stored under ctlMu_, like every other read and write of ctl_.
      auto lock = co_await ctlMu_.Lock();
      ctl_ = ctl;
      break;
    }
    xl_.Warn("login to server failed: {}", lr.error());
    // With LoginFailExit the first failure ends Run with that error; otherwise the loop retries
    // after a random wait.
    if (cfg_.LoginFailExit) co_return Fail(lr.error());
    if (opts_.observer && !toldLoss) opts_.observer->Reconnecting(lr.error());
    toldLoss = true;
    co_await RandomSleep(*opts_.reconnectClock, 5s, 0.9, 1.1);
    // Cancelled while retrying: Run ends with success and nothing to close.
    if (ctx_.Cancelled()) co_return Result<void>{};
  }

  SpawnTask(executor_, xl_, [self] { return self->keepControllerWorking(); });

  // Parked until the context ends, by the parent or by GracefulClose's cancel.
  co_await ctx_.Wait();
  // exit_ 0 means the parent ended the context without GracefulClose, so the session is closed
  // here with no wait; otherwise it is already closed.
  if (exit_.load() == 0) co_await GracefulClose(Clock::Duration::zero());
  co_return Result<void>{};
}

std::shared_ptr<Control> Service::newControl(LoginResult lr) {
  auto ctl = Control::NewControl(ctx_, executor_, runID_, std::move(lr.conn), std::move(lr.cm),
                                 cfg_, pxyCfgs_, authSetter_, opts_.clock);
  // Started before it is returned, so callers only ever store a running session.
  ctl->Run();
  return ctl;
}

asio::awaitable<Result<Service::LoginResult>> Service::login() {
  auto self = shared_from_this();
  auto cm = opts_.connectionFactory(ctx_, executor_, cfg_);
  // Each attempt makes a fresh connection. A failure after OpenConnection succeeds closes it
  // through fail.
  if (auto r = co_await cm->OpenConnection(); !r) co_return Fail(r.error());

  auto fail = [&cm](Error e) {
    cm->Close();
    return Fail(std::move(e));
  };
  auto first = co_await cm->Connect();
  if (!first) co_return fail(first.error());
  StreamPtr conn = *first;

  msg::Login m;
  m.Version = kLoginVersion;
  m.Os = BuildOS();
  m.Arch = BuildArch();
  m.User = cfg_.User;
  m.Metas = cfg_.Metas;
  m.PoolCount = cfg_.PoolCount;
  m.Timestamp = UnixNow();
  // The id from the last successful login, so a reconnect presents the same run id to the server.
  m.RunID = runID_;
  if (auto r = authSetter_->SetLogin(m); !r) co_return fail(r.error());

  if (auto r = co_await msg::WriteMsg(*conn, m); !r) co_return fail(r.error());

  // Read limit of 10 s: a watcher closes the stream when it expires, which ends the read.
  auto answered = std::make_shared<Event>();
  // Shared with the watcher task, which may outlive this frame.
  auto timedOut = std::make_shared<bool>(false);
  auto clock = opts_.clock;
  // The watcher owns copies of what it touches, so it stays valid after login returns. It closes
  // conn only if no answer has arrived after 10 s.
  SpawnTask(executor_, xl_, [answered, timedOut, clock, conn]() -> asio::awaitable<void> {
    co_await clock->Sleep(10s);
    if (!answered->IsSet()) {
      *timedOut = true;
      conn->Close();
    }
  });
  msg::LoginResp resp;
  auto read = co_await msg::ReadMsgInto(*conn, resp);
  // Set right after the read, so a watcher that wakes later leaves the stream open for the
  // session.
  answered->Set();
  // Checked before the read's own error: a read ended by the watcher's close is reported as the
  // deadline.
  if (*timedOut) co_return fail(Error("i/o deadline reached"));
  if (!read) co_return fail(read.error());

  // A refusal by the server arrives as a non-empty Error text.
  if (!resp.Error.empty()) {
    xl_.Error("{}", resp.Error);
    co_return fail(Error(resp.Error));
  }

  runID_ = resp.RunID;
  // Prefixes are reset first, so repeated logins do not stack run ids.
  xl_.ResetPrefixes().AppendPrefix(runID_);
  xl_.Info("login to server success, get run id [{}]", runID_);
  co_return LoginResult{conn, cm};
}

asio::awaitable<void> Service::keepControllerWorking() {
  auto self = shared_from_this();
  Clock& clock = *opts_.reconnectClock;
  // Reconnects are counted in windows of 60 s on the reconnect clock.
  Clock::TimePoint cutoff = clock.Now() + 60s;
  int counts = 1;
  Clock::Duration delay = 1s;

  for (;;) {
    std::shared_ptr<Control> ctl;
    {
      auto lock = co_await ctlMu_.Lock();
      ctl = ctl_;
    }
    if (!ctl) co_return;
    co_await ctl->WaitClosed();
    if (exit_.load() != 0) co_return;
    if (opts_.observer) opts_.observer->Reconnecting(ctl->CloseReason());

    // In one window the first three reconnects wait a short random time. Later ones wait delay,
    // which doubles each time: the 4th about 1 s, the 5th about 2 s, the 6th about 4 s.
    if (counts <= 3) {
      co_await RandomSleep(clock, 1s, 0, 0.5);
    } else {
      co_await RandomSleep(clock, delay, 0.9, 1.1);
      xl_.Info("wait {} to reconnect", FormatDuration(delay));
      delay *= 2;
    }

    // Checked after the wait: once the window has passed, counts and delay start over, so a
    // session that ran a long time gets fast retries again.
    if (clock.Now() > cutoff) {
      cutoff = clock.Now() + 60s;
      counts = 1;
      delay = 1s;
    } else {
      ++counts;
    }

    Clock::Duration retry = 1s;
    // Retries login until it succeeds or exit_ is set. The pause doubles up to 20 s: 1, 2, 4, 8,
    // 16, 20, 20 s and so on.
    for (;;) {
      if (exit_.load() != 0) co_return;
      xl_.Info("try to reconnect to server...");
      auto lr = co_await login();
      if (!lr) {
        xl_.Warn("reconnect to server error: {}, wait {} for another retry", lr.error(),
                 FormatDuration(retry));
        co_await RandomSleep(clock, retry, 0.9, 1.1);
        retry = std::min<Clock::Duration>(retry * 2, 20s);
        continue;
      }
      auto fresh = newControl(std::move(*lr));
      auto lock = co_await ctlMu_.Lock();
      // The old session has already ended; it is still closed with no wait before it is replaced.
      if (ctl_) co_await ctl_->GracefulClose(Clock::Duration::zero());
      if (exit_.load() != 0) {
        // Closed while this login was under way: the new session must not outlive it.
        ctl_.reset();
        co_await fresh->GracefulClose(Clock::Duration::zero());
        co_return;
      }
      ctl_ = fresh;
      break;
    }
  }
}

asio::awaitable<void> Service::GracefulClose(Clock::Duration d) {
  auto self = shared_from_this();
  // Set first, so keepControllerWorking stops reconnecting when the session it waits on ends.
  exit_.store(1);
  {
    // Taking ctlMu_ waits for a reconnect that is swapping sessions, so the session closed here is
    // the current one.
    auto lock = co_await ctlMu_.Lock();
    if (ctl_) {
      co_await ctl_->GracefulClose(d);
      ctl_.reset();
    }
  }
  // Ends ctx_, which wakes Run.
  if (cancel_) cancel_();
}

namespace {

// How often, and above how much free memory, the engine hands what the allocator holds
// free back to the system: after a burst of visitors a tunnel at rest goes back to about its
// usual size rather than keeping its peak. A check costs microseconds; a trim while bytes
// stream only makes the next allocations map a few pages again.
constexpr auto kReleaseMemoryEvery = 15s;
// 8 MiB.
constexpr std::size_t kReleaseMemoryAbove = 8 * 1024 * 1024;

asio::awaitable<void> ReleaseMemoryPeriodically() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kReleaseMemoryEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A failed or cancelled wait ends the task.
    if (ec) co_return;
    io::ReleaseFreeMemory(kReleaseMemoryAbove);
  }
}

}  // namespace

Result<void> RunService(const std::shared_ptr<Service>& svc, Context ctx, SignalClose* onSignal) {
  SeedRandom(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  asio::io_context io;
  std::optional<Result<void>> result;
  std::optional<asio::signal_set> signals;
  asio::steady_timer closeLimit(io);
  // Either outcome stops io: an exception becomes "tunnel engine fault", and Run's own result is
  // kept otherwise.
  asio::co_spawn(io, svc->Run(std::move(ctx)), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      result = Errorf("tunnel engine fault");
      LogPanic(svc->Log(), e);
    } else {
      result = std::move(r);
    }
    io.stop();
  });
  // Detached: it runs until io stops.
  asio::co_spawn(io, ReleaseMemoryPeriodically(), asio::detached);
  if (onSignal) {
    signals.emplace(io, SIGINT, SIGTERM);
    // Armed once. The first SIGINT or SIGTERM starts a graceful close with onSignal->wait, and io
    // stops when that close finishes or when onSignal->limit expires, whichever comes first.
    signals->async_wait([&](const ErrorCode& ec, int sig) {
      if (ec) return;
      onSignal->caught = sig;
      asio::co_spawn(io, svc->GracefulClose(onSignal->wait), [&](std::exception_ptr) { io.stop(); });
      closeLimit.expires_after(onSignal->limit);
      closeLimit.async_wait([&](const ErrorCode& tec) {
        // A cancelled timer reports an error and does not stop io.
        if (!tec) io.stop();
      });
    });
  }
  io.run();
  // After a signal the answer is success, whatever Run returned and even when the limit stopped io
  // first.
  if (onSignal && onSignal->caught) return {};
  // No result means io stopped before Run completed.
  if (!result) return Errorf("tunnel engine stopped");
  return *result;
}

Result<void> RunEngine(std::map<std::string, std::shared_ptr<const config::ProxyConf>> pxyCfgs,
                       config::ClientCommonConf cfg) {
  // No visitors, no config file name and default options.
  auto svc = Service::NewService(std::move(pxyCfgs), {}, "", std::move(cfg));
  if (!svc) return Fail(svc.error());
  return RunService(*svc);
}

}  // namespace kav::tunnel::client
