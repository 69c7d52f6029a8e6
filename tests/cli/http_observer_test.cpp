/*
 * Tests that HTTPObserver, fed request and response bytes with a time per piece, pairs each
 * request with its response and reports finished exchanges through its callback. Recorder drives
 * it: the Req/Resp helpers feed whole or cut-up streams, and Lines reduces the reported exchanges
 * to comparable strings. The cases cover keep-alive and pipelined traffic cut at every size, body
 * framing by length, chunks, HEAD, 1xx, 304 and close, stopping on non-HTTP or switched protocols
 * and on an oversized head, and the access-line text.
 */
#include "cli/http_observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tunnel.hpp"

namespace kav::cli {
namespace {

using namespace std::chrono_literals;
using TP = HTTPObserver::Clock::time_point;

// Records every exchange; `t` is the time passed with the next piece.
struct Recorder {
  std::vector<HTTPExchange> seen;
  // seen is declared before obs, so it already exists when the callback first pushes an exchange
  // into it.
  HTTPObserver obs{[this](const HTTPExchange& ex) { seen.push_back(ex); }};
  // A fixed, non-zero start time; tests move t forward between calls to give an exchange a known
  // duration.
  TP t = TP{} + 1000s;

  void Req(std::string_view s) { obs.Request(s, t); }
  void Resp(std::string_view s) { obs.Response(s, t); }
  // Feeds s in pieces of n bytes (the last one shorter).
  void ReqIn(std::string_view s, std::size_t n) {
    // For s of 10 bytes and n = 4 the pieces are 4, 4 and 2 bytes, since substr clamps the last
    // one.
    for (std::size_t i = 0; i < s.size(); i += n) obs.Request(s.substr(i, n), t);
  }
  void RespIn(std::string_view s, std::size_t n) {
    for (std::size_t i = 0; i < s.size(); i += n) obs.Response(s.substr(i, n), t);
  }
  // Each exchange becomes "Method Target Status", so a test can compare the whole sequence at
  // once.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : seen)
      out.push_back(e.Method + " " + e.Target + " " + std::to_string(e.Status));
    return out;
  }
};

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
// Chunk sizes are hex: "5" frames "hello" and "10" frames the 16 bytes "0123456789abcdef"; the
// ";ext=1" extension and the trailer after the zero chunk must be skipped.
const std::string kPostChunked =
    "POST /upload?x=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n";
const std::string kResp200 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// "A" is hex for the 10 digits that follow; chunked is the final coding even though gzip is listed
// before it.
const std::string kRespChunked =
    "HTTP/1.1 201 Created\r\nTransfer-Encoding: gzip, "
    "chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n";
// A 304 has no body, so Content-Length 99 must not make the observer wait for 99 bytes.
const std::string kResp304 = "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n";

TEST(HTTPObserver, KeepAliveAndPipelinedExchangesInEverySplit) {
  // Three pipelined requests (one with a chunked body holding bytes that look like a head),
  // their responses (length, chunked with a final coding list, no body despite a length),
  // fed whole and in pieces of every size from 1 byte.
  std::string reqs = kGet + kPostChunked + "GET /c HTTP/1.1\r\nIf-None-Match: x\r\n\r\n";
  std::string resps = kResp200 + kRespChunked + kResp304;
  // Pieces larger than reqs simply feed the requests whole.
  for (std::size_t n = 1; n <= resps.size(); ++n) {
    Recorder r;
    r.ReqIn(reqs, n);
    r.RespIn(resps, n);
    ASSERT_EQ(r.Lines(),
              (std::vector<std::string>{"GET /a 200", "POST /upload?x=1 201", "GET /c 304"}))
        << "piece size " << n;
    EXPECT_FALSE(r.obs.Stopped());
  }
}

TEST(HTTPObserver, ResponsesInterleavedWithRequestsOnOneConnection) {
  Recorder r;
  r.Req(kGet);
  // The response arrives 15ms after the request, so End - Start is 15ms.
  r.t += 15ms;
  r.RespIn(kResp200, 3);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].End - r.seen[0].Start, 15ms);
  r.Req("HEAD /h HTTP/1.1\r\n\r\n");
  r.Resp("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");  // no body for HEAD
  r.Req("\r\nGET /after HTTP/1.0\r\n\r\n");                   // stray CRLF between requests
  // The 100 Continue interim response is skipped, and the 404 is paired with GET /after.
  r.Resp("HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"GET /a 200", "HEAD /h 200", "GET /after 404"}));
}

TEST(HTTPObserver, BodyUntilCloseEndsAtClose) {
  Recorder r;
  r.Req(kGet);
  // With neither a length nor chunking, the HTTP/1.0 body runs until close, so the head-like text
  // is body and no exchange is reported yet.
  r.Resp("HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 500 looks like a head but is body\r\n\r\n");
  EXPECT_TRUE(r.seen.empty());
  r.t += 2s;
  // Close ends that body and stamps End 2s after the request.
  r.obs.Close(r.t);
  ASSERT_EQ(r.Lines(), std::vector<std::string>{"GET /a 200"});
  EXPECT_EQ(r.seen[0].End - r.seen[0].Start, 2s);
}

TEST(HTTPObserver, StopsOnOtherProtocols) {
  struct Case {
    std::string name, req, resp;
    std::vector<std::string> want;
  };
  // TLS-like bytes, the HTTP/2 preface and a bad chunk size stop before any exchange; an upgrade
  // 101 and a CONNECT 200 are reported and then stop, since the bytes after them are another
  // protocol.
  std::vector<Case> cases = {
      {"not http", "\x16\x03\x01\x02\x01 binary\r\n\r\n", "", {}},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "", {}},
      {"websocket upgrade",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x05hello",
       {"GET /ws 101"}},
      {"connect",
       "CONNECT h:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n\x16\x03",
       {"CONNECT h:443 200"}},
      {"bad chunk size",
       "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.Req(c.req);
    r.Resp(c.resp);
    r.Req(kGet);  // ignored once stopped
    r.Resp(kResp200);
    EXPECT_EQ(r.Lines(), c.want) << c.name;
    EXPECT_TRUE(r.obs.Stopped()) << c.name;
  }
}

TEST(HTTPObserver, OversizedHeadStops) {
  Recorder r;
  // A head of over 70 KiB with no blank line yet is enough to stop the observer.
  r.Req("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'));
  EXPECT_TRUE(r.obs.Stopped());
}

TEST(HTTPObserver, AccessLineFormat) {
  HTTPExchange ex{"GET", "/index.html?q=1", 200, {}, {}};
  ex.Start = HTTPObserver::Clock::now();
  ex.End = ex.Start + 1500us;
  std::string line = FormatAccessLine(ex);
  // "YYYY-MM-DD HH:MM:SS GET /index.html?q=1 200 1.5ms"
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "GET /index.html?q=1 200 1.5ms");
}

}  // namespace
}  // namespace kav::cli
