/*
 * Tests the client proxy manager and its message transporter on virtual time. A fixture builds a
 * Manager whose outgoing messages go to a queue the test reads. Each test drives coroutines on one
 * io_context, advances a FakeClock, then drains the queue as "type:name" strings. Reload sends
 * NewProxy for new or changed definitions and CloseProxy for changed or removed ones. StartProxy
 * answers move a proxy from "wait start" to "running" or "start error", and the manager's periodic
 * checks resend registrations that go unanswered or are refused.
 */
#include "tunnel/client/proxy/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fakes.hpp"
#include "tunnel/io/memory_stream.hpp"

namespace kav::tunnel::client::proxy {
namespace {

using namespace std::chrono_literals;
using testing::Drive;
using testing::FakeClock;
using testing::LogCapture;

// Definitions built with equal arguments compare as identical, so Reload keeps them and sends
// nothing for them; only the name and remote port vary.
std::shared_ptr<const config::ProxyConf> tcpDef(std::string name, int remotePort) {
  auto d = std::make_shared<config::TCPProxyConf>();
  d->ProxyName = std::move(name);
  d->ProxyType = "tcp";
  d->LocalIP = "127.0.0.1";
  d->LocalPort = 1;
  d->RemotePort = remotePort;
  return d;
}

// A manager over an outgoing queue that the test reads, on virtual time.
struct ManagerFixture : ::testing::Test {
  asio::io_context io;
  FakeClock clock{io};
  std::shared_ptr<MessageQueue> sendCh = std::make_shared<MessageQueue>(100);
  std::shared_ptr<MessageTransporter> tr = std::make_shared<MessageTransporter>(sendCh);
  Logger xl = Logger().AppendPrefix("run1");
  // The clock is lent through a no-op deleter because the fixture owns it. The "run1" prefix shows
  // up in the manager's log lines as "[run1]".
  std::shared_ptr<Manager> pm = Manager::NewManager(
      Context::WithLogger(Context(), xl), io.get_executor(), tr, config::GetDefaultClientConf(),
      std::shared_ptr<Clock>(&clock, [](Clock*) {}));

  // Every message queued so far, as "type:name".
  std::vector<std::string> Sent() {
    // Poll first so that coroutines woken by the last Advance or call queue their messages before
    // the size check.
    clock.Poll();
    std::vector<std::string> out;
    while (sendCh->Size() > 0) {
      // Size() is above zero, so Receive completes without waiting on the clock.
      auto m = Drive(io, [&] { return sendCh->Receive(); });
      std::string name;
      if (auto* p = std::get_if<msg::NewProxy>(&*m)) name = p->ProxyName;
      if (auto* c = std::get_if<msg::CloseProxy>(&*m)) name = c->ProxyName;
      // Any other message type gets an empty name, as in "Ping:".
      out.push_back(std::string(msg::TypeName(*m)) + ":" + name);
    }
    return out;
  }
  void Reload(ProxyConfs defs) {
    Drive(io, [&]() -> asio::awaitable<bool> {
      co_await pm->Reload(defs);
      co_return true;
    });
  }
  // An empty err is an acceptance; a non-empty one is a refusal, which StartProxy records and
  // returns as its error.
  Result<void> Answer(std::string name, std::string err) {
    return Drive(io, [&] { return pm->StartProxy(name, "tunnel.example:7001", err); });
  }
  std::string Phase(const std::string& name) {
    for (auto& s : pm->GetAllProxyStatus()) {
      if (s.Name == name) return s.Phase;
    }
    // "absent" marks a name the manager no longer holds, for example after Close.
    return "absent";
  }
  void TearDown() override {
    Drive(io, [&]() -> asio::awaitable<bool> {
      co_await pm->Close();
      co_return true;
    });
    clock.Advance(10s);  // let the check loops see their close signal
  }
};

TEST_F(ManagerFixture, NewProxyAtOnceAndAgainAfterTwentyOneSecondsWithoutAnswer) {
  Reload({{"web", tcpDef("web", 7001)}});
  EXPECT_EQ(Sent(), std::vector<std::string>{"NewProxy:web"});
  EXPECT_EQ(Phase("web"), "wait start");
  clock.Advance(20s);
  EXPECT_TRUE(Sent().empty());
  clock.Advance(999ms);
  EXPECT_TRUE(Sent().empty());
  clock.Advance(1ms);  // the tick at 21 s is the first more than 20 s after
  EXPECT_EQ(Sent(), std::vector<std::string>{"NewProxy:web"});
}

TEST_F(ManagerFixture, RefusedProxyIsRegisteredAgainAfterThirtySeconds) {
  Reload({{"web", tcpDef("web", 7001)}});
  Sent();
  // The refusal comes at 1 s, so a new registration needs a check tick more than 30 s later, past
  // 31 s.
  clock.Advance(1s);
  auto r = Answer("web", "port already used");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "port already used");
  EXPECT_EQ(Phase("web"), "start error");
  EXPECT_EQ(pm->GetAllProxyStatus()[0].Err, "port already used");
  clock.Advance(31s);  // up to 32 s: the tick at 30 s is not more than 30 s after the error
  EXPECT_TRUE(Sent().empty());
  clock.Advance(1s);  // the tick at 33 s
  EXPECT_EQ(Sent(), std::vector<std::string>{"NewProxy:web"});
  EXPECT_EQ(Phase("web"), "wait start");
}

TEST_F(ManagerFixture, AnswerRunsTheProxyAndLaterAnswersAreRejected) {
  Reload({{"web", tcpDef("web", 7001)}});
  Sent();
  ASSERT_TRUE(Answer("web", ""));
  EXPECT_EQ(Phase("web"), "running");
  EXPECT_EQ(pm->GetAllProxyStatus()[0].RemoteAddr, "tunnel.example:7001");
  // A second acceptance is refused without touching the running proxy's phase.
  auto dup = Answer("web", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "status not wait start, ignore start message");
  EXPECT_EQ(Phase("web"), "running");
  auto unknown = Answer("nope", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "proxy [nope] not found");
  // 120 s spans many check ticks, yet none of them sends anything for a running proxy.
  clock.Advance(120s);  // a running proxy is not registered again
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ManagerFixture, ReloadKeepsIdenticalAndReplacesChangedDefinitions) {
  LogCapture logs("info");
  Reload({{"a", tcpDef("a", 7001)}, {"b", tcpDef("b", 7002)}, {"c", tcpDef("c", 7003)}});
  EXPECT_EQ(Sent(), (std::vector<std::string>{"NewProxy:a", "NewProxy:b", "NewProxy:c"}));
  Reload({{"a", tcpDef("a", 7001)}, {"b", tcpDef("b", 7999)}});  // a same, b changed, c gone
  // The closes for the changed and the removed proxy come before b is registered again; a is kept,
  // so nothing is sent for it.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"CloseProxy:b", "CloseProxy:c", "NewProxy:b"}));
  EXPECT_EQ(logs.With("proxy removed: [b c]").size(), 1u);
  EXPECT_EQ(logs.With("proxy added: [b]").size(), 1u);
  // Each Reload that adds proxies logs one "proxy added" line under the manager's prefix: [a b c]
  // first, then [b].
  EXPECT_EQ(logs.With("[run1] proxy added: ").size(), 2u);
}

TEST_F(ManagerFixture, CloseSendsOneCloseProxyPerProxyAndEmptiesTheManager) {
  Reload({{"a", tcpDef("a", 7001)}, {"b", tcpDef("b", 7002)}});
  Sent();
  ASSERT_TRUE(Answer("a", ""));
  Drive(io, [&]() -> asio::awaitable<bool> {
    co_await pm->Close();
    co_return true;
  });
  // Close withdraws the running proxy a and the still-waiting proxy b alike.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"CloseProxy:a", "CloseProxy:b"}));
  EXPECT_TRUE(pm->GetAllProxyStatus().empty());
  clock.Advance(60s);  // stopped wrappers send nothing more
  EXPECT_TRUE(Sent().empty());
  // With no proxy left in the manager, a late answer has nothing to start.
  EXPECT_FALSE(Answer("a", ""));
}

TEST_F(ManagerFixture, WorkConnectionsForProxiesNotRunningAreClosed) {
  Reload({{"web", tcpDef("web", 7001)}});
  for (std::string name : {"web", "unknown"}) {
    auto [client, server] = io::MemoryStreamPair(io.get_executor());
    Drive(io, [&]() -> asio::awaitable<bool> {
      msg::StartWorkConn start;
      co_await pm->HandleWorkConn(name, client, start);
      co_return true;
    });
    std::array<char, 4> buf{};
    auto [ec, n] = Drive(io, [&] { return server->ReadSome(asio::buffer(buf)); });
    // A registered proxy still in "wait start" and an unknown name both get their stream closed
    // before any byte is written.
    EXPECT_EQ(ec, asio::error::eof) << name;  // closed without a byte
  }
}

TEST_F(ManagerFixture, EventsOfNoKnownKindAreRefusedAndClosedQueueFailsSends) {
  // A default-constructed payload matches none of the event kinds the manager handles.
  auto r = Drive(io, [&] { return pm->HandleEvent(EventPayload{}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error payload type");
  // Once the queue is closed, Send reports a failure instead of waiting for room.
  sendCh->Close();
  auto s = Drive(io, [&] { return tr->Send(msg::Ping{}); });
  EXPECT_FALSE(s);
}

TEST(TransporterTest, DispatchReachesTheWaitingDoOnly) {
  asio::io_context io;
  auto sendCh = std::make_shared<MessageQueue>(100);
  MessageTransporter tr(sendCh);
  // No Do has registered for "t1" yet, so this dispatch reaches no one and returns false.
  EXPECT_FALSE(tr.DispatchWithType(msg::NatHoleResp{"t1"}, "NatHoleResp", "t1"));
  std::optional<Result<msg::Message>> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx;
        msg::Message ping = msg::Ping{};
        std::string key = "t1", type = "NatHoleResp";
        reply = co_await tr.Do(ctx, ping, key, type);
      },
      asio::detached);
  // poll runs the coroutine until Do has queued the Ping and is waiting for a reply under key
  // "t1".
  io.poll();
  EXPECT_EQ(sendCh->Size(), 1u);  // the request went out
  // The key must match as well: a reply for "t2" wakes nothing.
  EXPECT_FALSE(tr.Dispatch(msg::NatHoleResp{"t2"}, "t2"));
  EXPECT_TRUE(tr.Dispatch(msg::NatHoleResp{"t1"}, "t1"));
  // run resumes the coroutine with the dispatched reply and returns once it finishes.
  io.run();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(std::get<msg::NatHoleResp>(**reply).TransactionID, "t1");
  EXPECT_FALSE(tr.Dispatch(msg::NatHoleResp{"t1"}, "t1"));  // registration removed
}

}  // namespace
}  // namespace kav::tunnel::client::proxy
