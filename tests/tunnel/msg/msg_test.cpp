#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../run_async.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace kav::tunnel::msg {
namespace {

using kav::testing::RunAsync;

std::string Header(char type, std::int64_t len) {
  std::string h(1, type);
  auto u = static_cast<std::uint64_t>(len);
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((u >> shift) & 0xFF));
  return h;
}

std::string Body(const Message& m) { return json::Marshal(ToJSON(m)); }

TEST(MsgPack, PingIsElevenBytes) {
  auto frame = Pack(Ping{});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("h\0\0\0\0\0\0\0\x02{}", 11));
}

TEST(MsgPack, JsonRules) {
  Login login;
  login.Version = "0.51.3";
  login.Os = "linux";
  login.Metas = {{"b", "2"}, {"a", "1"}};
  login.Timestamp = 1700000000;
  EXPECT_EQ(Body(login),
            R"({"version":"0.51.3","os":"linux","timestamp":1700000000,"metas":{"a":"1","b":"2"}})");

  StartWorkConn start;
  start.ProxyName = "p";
  start.DstPort = 443;
  EXPECT_EQ(Body(start), R"({"proxy_name":"p","dst_port":443})");

  NewProxy np;
  np.ProxyName = "web";
  np.ProxyType = "http";
  np.UseEncryption = true;
  np.CustomDomains = {"a.example"};
  np.Headers = {{"X-B", "<&>"}, {"X-A", "1"}};
  EXPECT_EQ(Body(np),
            R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,)"
            R"("custom_domains":["a.example"],"headers":{"X-A":"1","X-B":"\u003c\u0026\u003e"}})");

  EXPECT_EQ(Body(ReqWorkConn{}), "{}");
  EXPECT_EQ(Body(NatHoleVisitor{}), "{}");
}

TEST(MsgPack, EveryRecordHasItsTypeByte) {
  const std::string bytes = "o1p2cwrsh4v3uinm56";
  std::string got;
  for (std::size_t i = 0; i < std::variant_size_v<Message>; ++i) {
    Message m = [&] {
      Message out;
      for (const auto& e : Catalogue()) {
        if (e.index == i) {
          out = Ctl().Decode(e.type, "{}").value();
        }
      }
      return out;
    }();
    ASSERT_EQ(m.index(), i);
    got += Pack(m).value()[0];
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(Catalogue().size(), 18u);
}

TEST(MsgPack, RecordOutsideTheTableFails) {
  static constexpr TypeEntry only[] = {Entry<Ping>('h')};
  MsgCtl ctl(only);
  EXPECT_TRUE(ctl.Pack(Ping{}));
  auto r = ctl.Pack(Pong{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "message type error");
  EXPECT_FALSE(ctl.Known('4'));
}

TEST(MsgDecode, RoundTripAndCaseInsensitiveKeys) {
  NewProxy np;
  np.ProxyName = "n";
  np.ProxyType = "tcp";
  np.UseCompression = true;
  np.BandwidthLimit = "1MB";
  np.BandwidthLimitMode = "server";
  np.Group = "g";
  np.GroupKey = "k";
  np.Metas = {{"m", "v"}};
  np.RemotePort = 6000;
  np.SubDomain = "s";
  np.Locations = {"/", "/api"};
  np.HTTPUser = "u";
  np.HTTPPwd = "p";
  np.HostHeaderRewrite = "h";
  np.RouteByHTTPUser = "r";
  np.Sk = "sk";
  np.AllowUsers = {"*"};
  np.Multiplexer = "httpconnect";
  auto frame = Pack(np).value();
  std::size_t used = 0;
  auto back = Ctl().Unpack(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), &used);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(used, frame.size());
  EXPECT_EQ(std::get<NewProxy>(*back), np);

  LoginResp resp;
  ASSERT_TRUE(MsgCtl::DecodeInto(R"({"RUN_ID":"folded","Error":"no","unknown":[1,2]})", resp));
  EXPECT_EQ(resp.RunID, "folded");
  EXPECT_EQ(resp.Error, "no");

  StartWorkConn start;
  auto bad = MsgCtl::DecodeInto(R"({"src_port":70000})", start);
  EXPECT_FALSE(bad);
  auto wrong = MsgCtl::DecodeInto(R"({"proxy_name":5})", start);
  EXPECT_FALSE(wrong);
}

// Feeds raw bytes to one end of a memory pair and reads with the codec at the other.
class MsgRead : public ::testing::Test {
 protected:
  // Writes `bytes`, closes the writing end, runs fn(reader) and returns its result.
  template <class Fn>
  auto WithInput(std::string bytes, Fn fn) {
    return RunAsync(io_, [&]() -> decltype(fn(std::declval<Stream&>())) {
      auto [w, r] = io::MemoryStreamPair(io_.get_executor(), 1 << 20);
      EXPECT_FALSE(co_await w->Write(asio::buffer(bytes)));
      w->Close();
      co_return co_await fn(*r);
    });
  }
  // The bytes left unread after one ReadMsg.
  std::pair<Result<Message>, std::string> ReadOneAndRest(std::string bytes) {
    return WithInput(bytes, [](Stream& r) -> asio::awaitable<std::pair<Result<Message>, std::string>> {
      auto m = co_await ReadMsg(r);
      std::string rest;
      char buf[256];
      for (;;) {
        auto [ec, n] = co_await r.ReadSome(asio::buffer(buf));
        if (ec) break;
        rest.append(buf, n);
      }
      co_return std::pair{std::move(m), std::move(rest)};
    });
  }
  asio::io_context io_;
};

TEST_F(MsgRead, FailuresAndWhatTheyConsume) {
  std::string big(10240 - 12, 'a');
  std::string exact = R"({"error":")" + big + R"("})";
  ASSERT_EQ(exact.size(), 10240u);
  struct Case {
    const char* name;
    std::string input;
    std::string wantError;  // empty: success
    std::string wantRest;   // bytes left unread
  } cases[] = {
      {"req work conn", Header('r', 2) + "{}", "", ""},
      {"exactly the limit", Header('4', 10240) + exact, "", ""},
      {"over the limit is not read", Header('4', 10241) + "{}", "message length exceed the limit", "{}"},
      {"huge length", Header('4', std::int64_t{1} << 40) + "{}", "message length exceed the limit", "{}"},
      {"negative length", Header('4', -2) + "{}", "message length error", "{}"},
      {"zero length", Header('4', 0) + "{}", "unexpected end of JSON input", "{}"},
      {"unknown type", "x" + Header('4', 2) + "{}", "message type error", Header('4', 2) + "{}"},
      {"malformed json", Header('2', 3) + "{\"a" + "tail", "*", "tail"},
      {"truncated body", Header('2', 10) + "{}", "End of file", ""},
      {"truncated length", Header('2', 10).substr(0, 5), "End of file", ""},
      {"empty stream", "", "End of file", ""},
  };
  for (const auto& c : cases) {
    auto [m, rest] = ReadOneAndRest(c.input);
    if (c.wantError.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
    } else if (c.wantError == "*") {
      EXPECT_FALSE(m) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.wantError) << c.name;
    }
    EXPECT_EQ(rest, c.wantRest) << c.name;
  }
}

TEST_F(MsgRead, DecodesTheNamedRecord) {
  auto [m, rest] = ReadOneAndRest(Header('4', 15) + R"({"error":"bad"})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<Pong>(*m));
  EXPECT_EQ(std::get<Pong>(*m).Error, "bad");

  auto [eof, _] = ReadOneAndRest("");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEOFKind));
}

TEST_F(MsgRead, ReadMsgIntoAcceptsAnyListedType) {
  auto r = WithInput(Header('4', 15) + R"({"error":"bad"})", [](Stream& s) -> asio::awaitable<Result<LoginResp>> {
    LoginResp resp;
    auto ok = co_await ReadMsgInto(s, resp);
    if (!ok) co_return Fail(ok.error());
    co_return resp;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Error, "bad");

  auto unknown = WithInput(Header('x', 2) + "{}", [](Stream& s) -> asio::awaitable<Result<void>> {
    LoginResp resp;
    co_return co_await ReadMsgInto(s, resp);
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "message type error");
}

// Records the size of every Write it passes on.
struct CountingWrites : StreamLayer {
  using StreamLayer::StreamLayer;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    return next_->ReadSome(b);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
    sizes.push_back(b.size());
    return next_->Write(b);
  }
  std::vector<std::size_t> sizes;
};

TEST_F(MsgRead, OneWritePerFrameAndReadsAcrossSmallChunks) {
  const std::vector<Message> sent = {
      Ping{}, NewWorkConn{.RunID = "run", .PrivilegeKey = "", .Timestamp = 0},
      StartWorkConn{.ProxyName = "p", .SrcAddr = "1.2.3.4", .DstAddr = "", .SrcPort = 5, .DstPort = 0,
                    .Error = ""}};
  auto [sizes, read] = RunAsync(
      io_, [&]() -> asio::awaitable<std::pair<std::vector<std::size_t>, std::vector<Message>>> {
        // A 7-byte pipe makes every frame arrive in several pieces.
        auto [a, b] = io::MemoryStreamPair(io_.get_executor(), 7);
        auto w = std::make_shared<CountingWrites>(a);
        asio::co_spawn(
            io_,
            [w, &sent]() -> asio::awaitable<void> {
              for (const auto& m : sent) EXPECT_TRUE(co_await WriteMsg(*w, m));
            },
            asio::detached);
        std::vector<Message> got;
        for (std::size_t i = 0; i < sent.size(); ++i) {
          auto m = co_await ReadMsg(*b);
          EXPECT_TRUE(m) << m.error().Message();
          if (m) got.push_back(*m);
        }
        co_return std::pair{w->sizes, got};
      });
  EXPECT_EQ(read, sent);
  ASSERT_EQ(sizes.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sizes[i], Pack(sent[i])->size());
}

}  // namespace
}  // namespace kav::tunnel::msg
