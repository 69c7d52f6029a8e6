/*
 * Tests the account client against an in-process HTTP server whose answer each test sets
 * beforehand. The fixture's handler records the target, body, token header and content type of the
 * latest POST under a mutex and answers with what Next stored. A test therefore calls Next, then
 * the client, then reads what was recorded. Table tests run many answers through one client to pin
 * exactly how statuses, content types, token headers and bodies turn into a user or an error
 * message, including how control bytes in server text are escaped.
 */
#include "tolvuser/tolvuser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "http/raw_server.hpp"
#include "http/test_server.hpp"

namespace kav::tolvuser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the fake service answers next, and what it saw last.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string token;  // "tolv_token" header, none when empty
};

class TolvUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's threads, so the lock guards both the recorded request and
    // answer_ against the test thread.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      target_ = req.target;
      body_ = req.body;
      // The header is read and written with different capitalisation; HTTP header names match
      // without regard to case.
      header_ = req.get_header_value("Tolv_token");
      content_type_ = req.get_header_value("Content-Type");
      res.status = answer_.status;
      if (!answer_.token.empty()) res.set_header("Tolv_Token", answer_.token);
      // With an empty body no content is set, so the response carries no Content-Type at all, as
      // the cases with an empty type rely on.
      if (!answer_.body.empty()) res.set_content(answer_.body, answer_.content_type);
    };
    // Matching every path lets target_ show which path the client built.
    srv_->Post(".*", handler);
    srv_.Start();
  }
  void Next(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  http::Options NoProxy() {
    http::Options o;
    o.Proxy = http::ProxyConfig{};
    return o;
  }

  testing::TestServer srv_;
  std::mutex mu_;
  Answer answer_;
  std::string target_, body_, header_, content_type_;
};

// The digests are fixed reference values; the cases cover empty input, non-ASCII input hashed byte
// for byte, and input longer than one block.
TEST(PasswordDigest, IsLowerCaseHexMD5) {
  EXPECT_EQ(PasswordDigest(""), "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(PasswordDigest("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
  // The UTF-8 bytes as they stand, blanks included.
  EXPECT_EQ(PasswordDigest("p\xc3\xa4ss word"), "ad2a1492e56846fba979f8c0c1afd862");
  EXPECT_EQ(PasswordDigest("x"), "9de9aa791dbd268d501b119870872ffe");
  // Longer than one 64-byte block of the digest.
  EXPECT_EQ(PasswordDigest(std::string(100, 'a')), "365ac8fb7ab46e4758d40dbc5b3b7cfd");
}

TEST_F(TolvUserTest, LoginSendsTheFormAndReadsTokenAndUser) {
  Next({.status = 200,
        .content_type = "application/json; charset=utf-8",
        .body = R"({"userId":"u-17","email":"ann@example.org","token":"ignored"})",
        .token = "tok-1"});
  // A base URL with a path keeps it; trailing slashes go.
  Client c = NewClient(srv_.URL() + "/api///", NoProxy());
  auto u = c.LoginUser({.Email = "ann b@example.org", .Password = ""});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Token, "tok-1");
  EXPECT_EQ(u->ID, "u-17");
  EXPECT_EQ(u->Email, "ann@example.org");
  EXPECT_EQ(target_, "/api/user/api/login");
  EXPECT_EQ(content_type_, "application/x-www-form-urlencoded");
  // An empty password still goes out as the digest of the empty string; the space in the email
  // becomes '+' and '@' becomes %40.
  EXPECT_EQ(body_,
            "email=ann+b%40example.org&password=d47674ac2c7e54972b55dccb0338e717&"
            "third_party=SELF&token_type=TOKEN");
}

TEST_F(TolvUserTest, LoginAnswersTable) {
  struct Case {
    Answer answer;
    std::string want_token;  // success when not empty
    std::string want_error;  // a prefix when it ends in ": " (the cause follows), else exact
  } cases[] = {
      // Not declared JSON: the body is not looked at.
      {{200, "text/plain", "<html>welcome</html>", "tok-2"}, "tok-2", ""},
      {{302, "application/json", "not json", "tok-3"}, "tok-3", ""},
      {{204, "", "", ""}, "", "http post response: empty http header 'tolv_token'"},
      {{200, "application/json", R"({"userId":"u"})", ""},
       "",
       "http post response: empty http header 'tolv_token'"},
      {{200, "application/json", "not json", "tok-4"}, "", "http post: "},
      {{200, "application/json", R"({"userId":17})", "tok-5"}, "", "http post: "},
      {{401, "application/json", R"({"code":401,"msg":"wrong password"})", ""},
       "",
       "http post response: wrong password"},
      {{401, "text/plain", "denied\n", ""}, "", "http post response: denied\\n"},
      {{401, "application/json", R"({"code":401,"msg":"\u001b[2Jbad\u009b\r"})", ""},
       "",
       "http post response: \\x1b[2Jbad\\u009b\\r"},
      {{500, "application/problem+json", R"({"code":500})", ""}, "", "http post response: <empty>"},
      {{400, "application/json", "{oops", ""}, "", "http post: "},
      {{403, "application/json", R"({"code":"x","msg":"m"})", ""}, "", "http post: "},
      // A token with a failure status is still a failure.
      {{403, "text/plain", "forbidden", "tok-6"}, "", "http post response: forbidden"},
  };
  // One client serves every case, so the table also shows that nothing from one answer carries
  // over to the next.
  Client c = NewClient(srv_.URL(), NoProxy());
  for (const auto& tc : cases) {
    Next(tc.answer);
    auto u = c.LoginUser({.Email = "a@b.c", .Password = "pw"});
    SCOPED_TRACE(tc.answer.body + " / " + std::to_string(tc.answer.status));
    if (!tc.want_token.empty()) {
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(u->Token, tc.want_token);
      continue;
    }
    ASSERT_FALSE(u);
    // "<empty>" does not end in ": ", so it takes its own branch: the message must be the bare
    // prefix with no cause after it.
    if (tc.want_error.ends_with("<empty>")) {
      EXPECT_EQ(u.error().Message(), "http post response: ");
    } else if (tc.want_error.ends_with(": ")) {
      EXPECT_THAT(u.error().Message(), StartsWith(tc.want_error));
      // The size check requires some cause text after the prefix, so a message that is only the
      // prefix fails.
      EXPECT_GT(u.error().Message().size(), tc.want_error.size());
    } else {
      EXPECT_EQ(u.error().Message(), tc.want_error);
    }
  }
}

TEST_F(TolvUserTest, LoginTransportFailure) {
  // Starting and then stopping a server gives a URL where nothing listens, so the login fails in
  // transport.
  testing::TestServer gone;
  gone.Start();
  std::string url = gone.URL();
  gone.Stop();
  auto u = NewClient(url + "/", NoProxy()).LoginUser({.Email = "a", .Password = "b"});
  ASSERT_FALSE(u);
  // The trailing slash of the base URL is trimmed before the path is appended, as the quoted URL
  // in the message shows.
  EXPECT_THAT(u.error().Message(), StartsWith("http post: Post \"" + url + "/user/api/login\": "));
}

TEST_F(TolvUserTest, GetUserSendsTokenAndReadsUserID) {
  // The body is declared text/plain yet still read as JSON, unlike login, which ignores bodies not
  // declared JSON.
  Next({.status = 200, .content_type = "text/plain", .body = R"({"userId":"u-9"})", .token = ""});
  UserService s = New(srv_.URL() + "//", NoProxy());
  auto u = s.GetUser("tok en");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, "u-9");
  // A query gives only the user ID; with no token header in the answer, Token stays empty.
  EXPECT_EQ(u->Token, "");
  EXPECT_EQ(target_, "/user/api/query");
  EXPECT_EQ(body_, "token_type=TOKEN&winfo=false");
  // The token is sent in the header exactly as given, space included.
  EXPECT_EQ(header_, "tok en");

  // The prepared request is reused; the header takes the new token.
  u = s.GetUser("other");
  ASSERT_TRUE(u);
  EXPECT_EQ(header_, "other");
}

TEST_F(TolvUserTest, GetUserAnswersTable) {
  struct Case {
    Answer answer;
    std::string want;  // exact, or a prefix when it ends in ": "
    bool unauth = false;
  } cases[] = {
      {{200, "application/json", "", ""}, "json decode: "},
      {{200, "application/json", "[1]", ""}, "json decode: "},
      {{500, "application/json", R"({"code":401,"msg":"token expired"})", ""},
       "tolvuser query: unauthorized",
       true},
      {{500, "application/json", R"({"code":408,"msg":"token timeout"})", ""},
       "tolvuser query: unauthorized",
       true},
      {{500, "application/json", R"({"code":503,"msg":"db down"})", ""}, "tolvuser query: db down"},
      {{500, "text/plain", "crash", ""}, "json decode: "},
      {{404, "text/plain", "  not here \n", ""}, "tolvuser query: not here"},
      {{404, "text/plain", "not\x1b[8m\nhere\x07\n", ""},
       "tolvuser query: not\\x1b[8m\\nhere\\x07"},
      {{500, "application/json", R"({"code":503,"msg":"db\tdown\u001b"})", ""},
       "tolvuser query: db\\tdown\\x1b"},
      {{502, "", "", ""}, "tolvuser query: "},
  };
  // A JSON code of 401 or 408 makes the error the unauthorized kind even with HTTP status 500;
  // other codes give their msg text. Text bodies are trimmed at both ends and inner control bytes
  // are escaped.
  UserService s = New(srv_.URL(), NoProxy());
  for (const auto& tc : cases) {
    Next(tc.answer);
    auto u = s.GetUser("t");
    SCOPED_TRACE(tc.answer.body + " / " + std::to_string(tc.answer.status));
    ASSERT_FALSE(u);
    // The empty-body 502 case expects exactly "tolvuser query: ", so it is excluded from the
    // prefix match and compared in full.
    if (tc.want.ends_with(": ") && tc.want != "tolvuser query: ") {
      EXPECT_THAT(u.error().Message(), StartsWith(tc.want));
    } else {
      EXPECT_EQ(u.error().Message(), tc.want);
    }
    // Only the two cases marked unauth may carry the unauthorized kind; every other failure must
    // not.
    EXPECT_EQ(u.error().Is(kUnAuthKind), tc.unauth);
  }
}

// The account token is a credential: it goes to the account service and nowhere else,
// even when that service redirects the query to another port.
TEST(GetUser, TokenIsNotSentOnARedirectToAnotherServer) {
  // The other server's handler runs on its own thread, so its counters are read and written under
  // mu.
  struct Seen {
    std::mutex mu;
    int queries = 0;
    bool token = false;
  };
  Seen seen;
  testing::TestServer other;
  other->Post("/user/api/query", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.mu);
    ++seen.queries;
    seen.token = req.has_header("Tolv_token");
    res.set_content(R"({"userId":"from-elsewhere"})", "application/json");
  });
  other.Start();
  std::string away = other.URL();
  testing::TestServer home;
  home->Post("/user/api/query", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Tolv_token"), "account-secret");
    // A 307 asks the client to repeat the POST at the other server's URL.
    res.set_redirect(away + "/user/api/query", 307);
  });
  home.Start();

  http::Options o;
  o.Proxy = http::ProxyConfig{};
  auto u = New(home.URL(), o).GetUser("account-secret");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, "from-elsewhere");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.queries, 1);
  // The client followed the redirect exactly once, and without the token header.
  EXPECT_FALSE(seen.token);
}

TEST(GetUser, EmptyTokenIsStillSentAndTransportFailsAreWrapped) {
  // The raw server answers with these fixed bytes and keeps the raw request, so the exact header
  // line can be checked.
  testing::RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
      "{\"userId\":\"u\"}");
  http::Options o;
  o.Proxy = http::ProxyConfig{};
  auto u = New(raw.URL(), o).GetUser("");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ID, "u");
  // An empty token still produces the header, with an empty value.
  EXPECT_THAT(raw.Request(), HasSubstr("\r\nTolv_token:\r\n"));

  // An empty base URL leaves a path with no scheme; the transport error keeps the "tolvuser query:
  // " prefix and is not the unauthorized kind.
  u = New("", o).GetUser("t");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(),
            "tolvuser query: Post \"/user/api/query\": unsupported protocol scheme \"\"");
  EXPECT_FALSE(u.error().Is(kUnAuthKind));
}

}  // namespace
}  // namespace kav::tolvuser
