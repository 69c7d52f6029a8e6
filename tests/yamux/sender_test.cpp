#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "yamux/sender.hpp"

namespace kav::yamux {
namespace {

namespace asio = boost::asio;

// A connection whose every write waits until the test lets it finish, and which records the
// frames of each write as "stream:bytes" (a FIN as "stream:FIN", a SYN as "stream:SYN", a
// GoAway as "GoAway").
class HeldConn final : public kav::Stream {
 public:
  explicit HeldConn(asio::io_context& io) : io_(io), release_(io, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer) override {
    co_return std::tuple{ErrorCode(asio::error::eof), 0};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override { co_return co_await WriteV({&b, 1}); }
  asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) override {
    std::string bytes;
    for (const auto& b : bufs) bytes.append(static_cast<const char*>(b.data()), b.size());
    std::vector<std::string> frames;
    for (std::size_t pos = 0; pos + kHeaderSize <= bytes.size();) {
      Header h;
      DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(reinterpret_cast<const std::uint8_t*>(bytes.data() + pos),
                                                               kHeaderSize),
                   h);
      pos += kHeaderSize;
      if (h.type == FrameType::Data) {
        frames.push_back(std::to_string(h.streamID) + ":" + std::to_string(h.length));
        pos += h.length;
      } else if (h.type == FrameType::GoAway) {
        frames.push_back("GoAway");
      } else if (h.flags & kFlagFIN) {
        frames.push_back(std::to_string(h.streamID) + ":FIN");
      } else if (h.flags & kFlagSYN) {
        frames.push_back(std::to_string(h.streamID) + ":SYN");
      }
    }
    writes.push_back(std::move(frames));
    while (released_ < writes.size()) co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ErrorCode{};
  }
  void Close() override {}
  void ReleaseOne() {
    ++released_;
    release_.cancel();
  }

  std::vector<std::vector<std::string>> writes;

 private:
  asio::io_context& io_;
  asio::steady_timer release_;
  std::size_t released_ = 0;
};

// Lets every write finish, one at a time, until no new one comes.
void ReleaseAll(asio::io_context& io, HeldConn& conn) {
  std::size_t before = conn.writes.size();
  do {
    before = conn.writes.size();
    conn.ReleaseOne();
    io.run_for(std::chrono::milliseconds(20));
  } while (before != conn.writes.size());
}

// The frames of every write, in the order written.
std::vector<std::string> FrameOrder(const HeldConn& conn) {
  std::vector<std::string> order;
  for (const auto& w : conn.writes) order.insert(order.end(), w.begin(), w.end());
  return order;
}

// On a slow link a control message must not wait behind the bulk data of other streams: a
// small frame of a stream with nothing in the bulk queue goes in the next write, ahead of the
// bulk; a stream's own frames keep their order whichever lane they take.
TEST(SenderTest, SmallFramesOfIdleStreamsGoAheadOfBulkAndEachStreamKeepsItsOrder) {
  asio::io_context io;
  auto conn = std::make_shared<HeldConn>(io);
  Sender sender(io.get_executor(), conn);
  asio::co_spawn(io, sender.Run(), asio::detached);
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(64 * 1024, 'b');
  auto bytes = [&](std::size_t n) { return std::span<const std::uint8_t>(payload->data(), n); };
  // Stream 1 queues 4 frames of 64 KiB: the first write takes one, and waits.
  for (int i = 0; i < 4; ++i) sender.SendData(1, bytes(payload->size()), payload);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(conn->writes.size(), 1u);
  // Then: a control message on stream 3 and its FIN; a small write of stream 1 (behind its
  // bulk); a small frame of stream 5 that then streams a big one (behind it).
  sender.SendData(3, bytes(200), payload);
  sender.Send({.type = FrameType::WindowUpdate, .flags = kFlagFIN, .streamID = 3});
  sender.SendData(1, bytes(100), payload);
  sender.SendData(5, bytes(300), payload);
  sender.SendData(5, bytes(payload->size()), payload);
  sender.SendData(5, bytes(10), payload);
  ReleaseAll(io, *conn);
  const std::vector<std::string> want = {"1:65536", "3:200", "3:FIN", "5:300", "1:65536", "1:65536",
                                         "1:65536", "1:100", "5:65536", "5:10"};
  EXPECT_EQ(FrameOrder(*conn), want);
  // The small frames went in the write right after the one under way.
  ASSERT_GE(conn->writes.size(), 2u);
  EXPECT_EQ(conn->writes[1].front(), "3:200");
  sender.Stop();
  io.run_for(std::chrono::milliseconds(20));
}

// A GoAway is not overtaken by what is sent after it: the peer must see it before the SYN and
// first bytes of a stream opened next, or it would still open streams of its own that we
// refuse. Data queued before it may follow it.
TEST(SenderTest, GoAwayGoesOutBeforeAStreamOpenedAfterIt) {
  asio::io_context io;
  auto conn = std::make_shared<HeldConn>(io);
  Sender sender(io.get_executor(), conn);
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(64 * 1024, 'g');
  sender.SendData(1, {payload->data(), payload->size()}, payload);
  sender.Send({.type = FrameType::GoAway, .length = 0});
  sender.Send({.type = FrameType::WindowUpdate, .flags = kFlagSYN, .streamID = 3});
  sender.SendData(3, {payload->data(), 20}, payload);
  asio::co_spawn(io, sender.Run(), asio::detached);
  ReleaseAll(io, *conn);
  const std::vector<std::string> want = {"GoAway", "3:SYN", "3:20", "1:65536"};
  EXPECT_EQ(FrameOrder(*conn), want);
  sender.Stop();
  io.run_for(std::chrono::milliseconds(20));
}

// Writers waiting for room in the queue are woken about one per frame that fits, oldest
// first, not all at once for every write (a hundred streams would each resume per write);
// and none is left waiting once the queue is empty, even when those woken queued nothing.
TEST(SenderTest, WritersWaitingForRoomAreWokenAsRoomFreesAndNoneIsLeftWaiting) {
  asio::io_context io;
  auto conn = std::make_shared<HeldConn>(io);
  Sender sender(io.get_executor(), conn);
  asio::co_spawn(io, sender.Run(), asio::detached);
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(64 * 1024, 'w');
  // 5 frames of 64 KiB: the first write takes one, 256 KiB stay queued, no room.
  for (int i = 0; i < 5; ++i) sender.SendData(1, {payload->data(), payload->size()}, payload);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(conn->writes.size(), 1u);
  ASSERT_FALSE(sender.HasSpace());
  constexpr int kWriters = 60;  // more than the emptied queue has room for
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::vector<std::unique_ptr<WriteOp>> ops;
  std::vector<int> wokenOrder;
  for (int i = 0; i < kWriters; ++i) {
    timers.push_back(std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max()));
    ops.push_back(std::make_unique<WriteOp>(*timers.back()));
    sender.WaitSpace(*ops.back());
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await timers[i]->async_wait(asio::as_tuple(asio::use_awaitable));
      wokenOrder.push_back(i);
    }, asio::detached);
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(wokenOrder.empty());
  // The next write takes 64 KiB of the queue: room for about four frames of 16 KiB.
  conn->ReleaseOne();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_GE(wokenOrder.size(), 1u);
  EXPECT_LE(wokenOrder.size(), 4u);
  // The rest of the queue goes out; the woken writers queue nothing.
  ReleaseAll(io, *conn);
  EXPECT_EQ(conn->writes.size(), 5u);
  ASSERT_EQ(wokenOrder.size(), static_cast<std::size_t>(kWriters)) << "writers left waiting with the queue empty";
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(wokenOrder[i], i) << "woken out of turn";
  sender.Stop();
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace kav::yamux
