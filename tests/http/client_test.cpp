/*
 * Tests `http::Client` against a local httplib-backed `TestServer`, plus a `RawServer` that
 * answers with canned bytes and keeps the raw request. The `ClientTest` fixture registers echo
 * routes whose handlers copy the latest request into `seen_` under `mu_`, because the handlers run
 * on server threads while the test reads from its own. Each test builds a `Client` from `opts()`,
 * calls `Do` with a `Request`, then checks both the returned response and what the server
 * recorded. Tests cover form and path encoding, the bearer token, redirect rules for method, body
 * and credential headers, cookies, gzip, and error messages that name the method and URL.
 */
#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/raw_server.hpp"
#include "http/test_server.hpp"

namespace kav::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what the server saw and answers with a small JSON body.
struct Seen {
  // `target` is the path plus query exactly as sent, so tests can check percent and plus encoding.
  std::string method, target, body, version;
  httplib::Headers headers;
};

class ClientTest : public ::testing::Test {
 protected:
  // Routes match the regex `/echo.*`, so any path under `/echo` is recorded. PUT has no route,
  // which `JSONBodiesAndOtherMethods` relies on to get a 404. Tests add more routes later through
  // `srv_->`.
  void SetUp() override {
    srv_->Post("/echo.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // POST answers JSON so `IsJSON`/`JSONBody` can be checked. GET answers `text/plain`, and
      // DELETE answers 204 with no body.
      res.set_content(R"({"ok":true})", "application/json");
    });
    srv_->Get("/echo.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("plain", "text/plain");
    });
    srv_->Delete("/echo.*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 204;
    });
    srv_.Start();
  }
  // Each call overwrites `seen_`, so after a redirect chain only the last hop's request remains to
  // be checked.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_ = {req.method, req.target, req.body, req.version, req.headers};
  }
  // Returns a copy taken under the lock, so the caller never reads `seen_` while a handler writes
  // it.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // An empty `base` means the test server's URL. A test that needs an empty `BaseURL` must
  // therefore set `o.BaseURL` after this call, as `FailuresNameMethodAndURL` does.
  Options opts(std::string base = "") {
    Options o;
    o.BaseURL = base.empty() ? srv_.URL() : base;
    o.Proxy = ProxyConfig{};  // tests never use the caller's proxy
    return o;
  }

  testing::TestServer srv_;
  std::mutex mu_;
  Seen seen_;
};

TEST_F(ClientTest, FormPostCarriesBodyAndOnlyTheExpectedHeaders) {
  // Trailing slashes on the base are trimmed: `URL() + "///"` reads back as exactly `srv_.URL()`.
  Client c(opts(srv_.URL() + "///"));
  EXPECT_EQ(c.BaseURL(), srv_.URL());
  auto r = c.Do(Request::Form("POST", "/echo/login", Values{{"b", "x y"}, {"a", "@"}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Proto, "HTTP/1.1");
  EXPECT_TRUE(r->IsJSON());
  auto body = r->JSONBody();
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((**body)["ok"], true);

  Seen s = seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/echo/login");
  // Fields go out sorted by key and form-encoded: `{b:"x y"}` and `{a:"@"}` become `a=%40&b=x+y`,
  // 11 bytes, which matches the Content-Length checked below.
  EXPECT_EQ(s.body, "a=%40&b=x+y");
  auto header = [&](const char* name) -> std::string {
    auto it = s.headers.find(name);
    return it == s.headers.end() ? "<none>" : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header("Content-Length"), "11");
  EXPECT_EQ(header("Accept-Encoding"), "gzip");
  EXPECT_EQ(header("Accept"), "<none>");
  EXPECT_EQ(header("Expect"), "<none>");
  EXPECT_EQ(header("Authorization"), "<none>");
  EXPECT_THAT(header("User-Agent"), StartsWith("kav/"));
}

TEST_F(ClientTest, BasePathQueryTokenAndEmptyHeaderValue) {
  // The base path `/echo/` joins with `/a b/c` to give `/echo/a%20b/c`. Spaces become `%20` in the
  // path but `+` in the query, and an empty query value still yields `containerID=`.
  Options o = opts(srv_.URL() + "/echo/");
  // A token containing a space is sent verbatim after `Bearer `, as checked below.
  o.Token = "tok en";
  Client c(o);
  Request req;
  req.Method = "GET";
  req.Path = "/a b/c";
  req.Query.Add("containerID", "");
  req.Query.Add("x", "1 2");
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "plain");
  EXPECT_FALSE(r->IsJSON());
  auto body = r->JSONBody();
  ASSERT_TRUE(body);
  // A non-JSON reply gives a successful `JSONBody` with no value, unlike a body declared JSON that
  // fails to parse.
  EXPECT_FALSE(body->has_value());

  Seen s = seen();
  EXPECT_EQ(s.target, "/echo/a%20b/c?containerID=&x=1+2");
  ASSERT_EQ(s.headers.count("Authorization"), 1u);
  EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer tok en");

  c.SetToken("  \t");  // blank: no Authorization at all
  ASSERT_TRUE(c.Do(req));
  EXPECT_EQ(seen().headers.count("Authorization"), 0u);
}

// `RawServer` keeps the exact request bytes, so the wire form of an empty header value can be
// checked.
TEST(RawClientTest, HeaderWithEmptyValueIsSent) {
  testing::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Options o;
  o.BaseURL = raw.URL();
  o.Proxy = ProxyConfig{};
  Client c(o);
  Request req = Request::Form("POST", "/q", Values{{"a", "1"}});
  req.Header.Add("Tolv_token", "");
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
  std::string got = raw.Request();
  EXPECT_THAT(got, StartsWith("POST /q HTTP/1.1\r\n"));
  // The header name keeps its given case, and an empty value is written with nothing after the
  // colon.
  EXPECT_THAT(got, HasSubstr("\r\nTolv_token:\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\na=1"));
}

TEST_F(ClientTest, JSONBodiesAndOtherMethods) {
  Client c(opts());
  json::Value v = json::Value::object();
  v["image"] = "a<b";
  auto r = c.Do(Request::JSON("PUT", "/echo/x", v));  // PUT has no route: 404 is an answer
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 404);

  r = c.Do(Request::JSON("POST", "/echo/x", v));
  ASSERT_TRUE(r);
  EXPECT_EQ(seen().body, R"({"image":"a\u003cb"})");
  EXPECT_EQ(seen().headers.find("Content-Type")->second, "application/json");

  Request del;
  del.Method = "DELETE";
  del.Path = "/echo/x";
  r = c.Do(del);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 204);
  EXPECT_EQ(seen().method, "DELETE");
  auto body = r->JSONBody();
  ASSERT_TRUE(body);
  // A 204 with no body gives an empty optional from `JSONBody`, not an error.
  EXPECT_FALSE(body->has_value());
}

TEST_F(ClientTest, BodyDeclaredJSONThatIsNotFailsToDecode) {
  // The content type carries `; charset=utf-8` yet still counts as JSON, so the body `not json`
  // makes `JSONBody` fail.
  srv_->Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "application/json; charset=utf-8");
  });
  Client c(opts());
  Request req;
  req.Path = "/bad";
  auto r = c.Do(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->JSONBody());
}

TEST_F(ClientTest, RedirectsAreFollowedAtMostTenTimes) {
  // `/hop/n` redirects to `/hop/n-1` until 0. So `/hop/10` takes exactly ten redirects and
  // succeeds, while `/hop/11` needs eleven and fails.
  srv_->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  Client c(opts());
  Request req;
  req.Path = "/hop/10";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "arrived");
  // `r->URL` is the URL of the last hop, not the one first asked for.
  EXPECT_EQ(r->URL, srv_.URL() + "/hop/0");

  req.Path = "/hop/11";
  r = c.Do(req);
  ASSERT_FALSE(r);
  // The error starts with the method in title case and the quoted original URL, followed by the
  // cause.
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"" + srv_.URL() + "/hop/11\": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("stopped after 10 redirects"));
}

TEST_F(ClientTest, AuthorizationStaysOnTheSameHostOnly) {
  // 127.0.0.1 and localhost reach the same server but are different hosts.
  int port = srv_.Port();
  srv_->Get("/to-other", [port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(port) + "/echo/other");
  });
  srv_->Get("/to-same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo/same");
  });
  srv_->Post("/post-redirect", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo/after-post", 302);
  });
  Options o = opts();
  o.Token = "secret";
  Client c(o);
  Request req;
  req.Path = "/to-same";
  ASSERT_TRUE(c.Do(req));
  EXPECT_EQ(seen().target, "/echo/same");
  // A relative redirect stays on the same origin, so exactly one Authorization header arrives.
  EXPECT_EQ(seen().headers.count("Authorization"), 1u);

  req.Path = "/to-other";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(seen().target, "/echo/other");
  EXPECT_EQ(seen().headers.count("Authorization"), 0u);

  // A POST answered with 302 goes on as a GET without the body.
  r = c.Do(Request::Form("POST", "/post-redirect", Values{{"a", "b"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(seen().method, "GET");
  EXPECT_EQ(seen().target, "/echo/after-post");
  EXPECT_EQ(seen().body, "");
}

// Credentials (Authorization and the headers a request marks as such) go only to the
// scheme, host and port first asked; other headers follow every redirect.
TEST_F(ClientTest, CredentialHeadersStayWithTheirServer) {
  // A second server on another port, with its own record and mutex, stands for a foreign origin.
  testing::TestServer other;
  Seen otherSeen;
  std::mutex otherMu;
  other->Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(otherMu);
    otherSeen = {req.method, req.target, req.body, req.version, req.headers};
    res.set_content("other", "text/plain");
  });
  std::string home = srv_.URL();
  other->Get("/back", [home](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(home + "/echo/back-home");
  });
  other.Start();
  std::string away = other.URL();
  srv_->Get("/to-other-port", [away](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(away + "/echo");
  });
  srv_->Get("/there-and-back", [away](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(away + "/back", 307);
  });
  srv_->Get("/to-same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/echo/same", 301);
  });

  Options o = opts();
  o.Token = "bearer-secret";
  Client c(o);
  Request req;
  // `Tolv_token` is marked as a credential and `X-Trace` is not. Only `X-Trace` should reach the
  // other server.
  req.Header.Set("Tolv_token", "account-secret");
  req.Header.Set("X-Trace", "t1");
  req.CredentialHeaders = {"tolv_token"};  // names compare without regard to case
  auto has = [](const Seen& s, const char* name) { return s.headers.count(name) > 0; };

  req.Path = "/to-other-port";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "other");
  {
    std::lock_guard lock(otherMu);
    EXPECT_FALSE(has(otherSeen, "Tolv_token"));
    EXPECT_FALSE(has(otherSeen, "Authorization"));
    EXPECT_TRUE(has(otherSeen, "X-Trace"));
  }

  // `/to-same` is a 301 on the same origin. `/there-and-back` goes 307 to the other server, which
  // redirects back home. In both cases credentials are sent again once the chain reaches the
  // original origin; the final target is `/echo/back-home`.
  for (const char* path : {"/to-same", "/there-and-back"}) {
    req.Path = path;
    r = c.Do(req);
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    Seen s = seen();
    EXPECT_EQ(s.headers.find("Tolv_token")->second, "account-secret") << path;
    EXPECT_EQ(s.headers.find("Authorization")->second, "Bearer bearer-secret") << path;
  }
  EXPECT_EQ(seen().target, "/echo/back-home");
}

// Which method and body a redirect keeps.
TEST_F(ClientTest, RedirectStatusDecidesMethodAndBody) {
  // Each code gets POST and DELETE routes that redirect to `/echo/after` with that status.
  for (int code : {301, 302, 303, 307, 308}) {
    std::string path = "/moved/" + std::to_string(code);
    auto to = [code](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo/after", code);
    };
    srv_->Post(path, to);
    srv_->Delete(path, to);
  }
  struct Case {
    std::string method;
    int code;
    std::string wantMethod, wantBody, wantType;
  } cases[] = {
      {"POST", 301, "GET", "", "<none>"},
      {"POST", 303, "GET", "", "<none>"},
      {"DELETE", 303, "GET", "", "<none>"},
      {"DELETE", 301, "DELETE", R"({"a":1})", "application/json"},
      {"POST", 307, "POST", R"({"a":1})", "application/json"},
      {"POST", 308, "POST", R"({"a":1})", "application/json"},
  };
  // In the table, 301 and 303 turn POST into GET, dropping the body and Content-Type. 303 also
  // turns DELETE into GET, while 301 keeps DELETE with its body. 307 and 308 keep everything.
  Client c(opts());
  json::Value body = json::Value::object();
  body["a"] = 1;
  for (const auto& tc : cases) {
    auto r = c.Do(Request::JSON(tc.method, "/moved/" + std::to_string(tc.code), body));
    ASSERT_TRUE(r) << tc.method << " " << tc.code << ": " << r.error().Message();
    Seen s = seen();
    EXPECT_EQ(s.method, tc.wantMethod) << tc.method << " " << tc.code;
    EXPECT_EQ(s.target, "/echo/after");
    EXPECT_EQ(s.body, tc.wantBody) << tc.method << " " << tc.code;
    auto type = s.headers.find("Content-Type");
    EXPECT_EQ(type == s.headers.end() ? "<none>" : type->second, tc.wantType)
        << tc.method << " " << tc.code;
  }
}

// Another port on the same host is another origin: the Authorization header stays behind.
TEST_F(ClientTest, RedirectToAnotherPortOfTheSameHostDropsAuthorization) {
  std::mutex mu;
  // The value stays empty if the other server is never reached, so the `has_value` check separates
  // "not reached" from "reached without Authorization".
  std::optional<bool> hadAuthorization;
  testing::TestServer other;
  other->Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    hadAuthorization = req.has_header("Authorization");
    res.set_content("other", "text/plain");
  });
  // `Start` returns the port it bound, which is used to build the cross-port redirect.
  int otherPort = other.Start();
  srv_->Get("/to-port", [otherPort](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(otherPort) + "/echo");
  });
  Options o = opts();
  o.Token = "secret";
  Client c(o);
  Request req;
  req.Path = "/to-port";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "other");
  std::lock_guard lock(mu);
  ASSERT_TRUE(hadAuthorization.has_value());
  EXPECT_FALSE(*hadAuthorization);
}

// 307 and 308 repeat the request as it was: method, body and its type; 301, 302 and 303
// turn a POST into a GET without a body.
TEST_F(ClientTest, RedirectStatusDecidesWhetherMethodAndBodyStay) {
  srv_->Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/echo/after", std::stoi(req.matches[1]));
  });
  struct Case {
    int status;
    std::string method, body;
  };
  for (const Case& c : std::vector<Case>{{307, "POST", "a=b"},
                                         {308, "POST", "a=b"},
                                         {301, "GET", ""},
                                         {302, "GET", ""},
                                         {303, "GET", ""}}) {
    // A fresh client per case, so no state such as cookies carries between cases.
    Client cl(opts());
    auto r = cl.Do(Request::Form("POST", "/moved/" + std::to_string(c.status), Values{{"a", "b"}}));
    ASSERT_TRUE(r) << c.status << ": " << r.error().Message();
    Seen s = seen();
    EXPECT_EQ(s.target, "/echo/after") << c.status;
    EXPECT_EQ(s.method, c.method) << c.status;
    EXPECT_EQ(s.body, c.body) << c.status;
    // Content-Type is checked only where the POST and its form body are kept (307 and 308).
    if (c.method == "POST") {
      auto type = s.headers.find("Content-Type");
      ASSERT_NE(type, s.headers.end()) << c.status;
      EXPECT_EQ(type->second, "application/x-www-form-urlencoded") << c.status;
    }
  }
}

TEST_F(ClientTest, CookiesAreKeptPerClient) {
  srv_->Get("/set", [](const httplib::Request&, httplib::Response& res) {
    // `Path=/` makes the cookie apply to `/echo/c`, the echo request that follows.
    res.set_header("Set-Cookie", "sid=abc123; Path=/");
    res.set_content("set", "text/plain");
  });
  Request set;
  set.Path = "/set";
  Request echo;
  echo.Path = "/echo/c";

  Client c(opts());
  ASSERT_TRUE(c.Do(set));
  ASSERT_TRUE(c.Do(echo));
  EXPECT_EQ(seen().headers.find("Cookie") != seen().headers.end()
                ? seen().headers.find("Cookie")->second
                : "",
            "sid=abc123");

  // A second client starts with no cookies, which shows that cookies live per `Client`.
  Client other(opts());
  ASSERT_TRUE(other.Do(echo));
  EXPECT_EQ(seen().headers.count("Cookie"), 0u);
}

TEST_F(ClientTest, GzipAnswerIsDecompressed) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  srv_->Get("/big", [&text](const httplib::Request& req, httplib::Response& res) {
    // This check runs inside the server handler, confirming the client advertised gzip on the
    // wire.
    ASSERT_EQ(req.get_header_value("Accept-Encoding"), "gzip");
    res.set_content(text, "text/plain");  // the server compresses what the client accepts
  });
  Client c(opts());
  Request req;
  req.Path = "/big";
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  // The header lookup ignores case, and the response still reports `gzip` while `Body` holds the
  // decompressed text.
  EXPECT_EQ(r->Header.Get("content-encoding"), "gzip");
  EXPECT_EQ(r->Body, text);
}

TEST_F(ClientTest, FailuresNameMethodAndURL) {
  // A port that was free a moment ago: nothing listens there.
  testing::TestServer gone;
  gone.Start();
  std::string dead = gone.URL();
  // Stopping the server leaves its URL unanswered. `"onnect"` matches the connect failure whether
  // or not the word is capitalised.
  gone.Stop();

  struct Case {
    std::string base, path, method, want_prefix, want_sub;
  } cases[] = {
      {dead, "/x", "POST", "Post \"" + dead + "/x\": ", "onnect"},
      {"", "/user/api/query", "POST",
       "Post \"/user/api/query\": ", "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1", "/x", "GET",
       "Get \"ftp://127.0.0.1/x\": ", "unsupported protocol scheme \"ftp\""},
      {srv_.URL(), "/a%zz", "DELETE",
       "Delete \"" + srv_.URL() + "/a%zz\": ", "invalid URL escape \"%zz\""},
  };
  // An empty base leaves a URL with no scheme, `ftp` is rejected as a scheme, and `%zz` fails URL
  // parsing. Each error still names the method and the URL.
  for (const auto& tc : cases) {
    Options o = opts();
    o.BaseURL = tc.base;
    Client c(o);
    Request req;
    req.Method = tc.method;
    req.Path = tc.path;
    auto r = c.Do(req);
    ASSERT_FALSE(r) << tc.path;
    EXPECT_THAT(r.error().Message(), StartsWith(tc.want_prefix));
    EXPECT_THAT(r.error().Message(), HasSubstr(tc.want_sub));
  }

  Client c(opts());
  Request bad;
  bad.Path = "/echo/x";
  // A CR LF inside a header value is rejected, and the error names the header.
  bad.Header.Add("X-Evil", "a\r\nInjected: 1");
  auto r = c.Do(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("invalid header field value for \"X-Evil\""));
}

}  // namespace
}  // namespace kav::http
