// The sandbox account service, spoken to by the program's own account client.
#include "sandbox/account_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "http/client.hpp"
#include "support/process.hpp"
#include "tolvuser/tolvuser.hpp"

namespace kav::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Replaces the proxy setting with a default-constructed ProxyConfig; every client in these tests
// is built from these options.
http::Options Direct() {
  http::Options o;
  o.Proxy = http::ProxyConfig{};
  return o;
}

// Each test gets its own service, started in SetUp on a port the service chooses. A failed start
// aborts the test before its body runs.
class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = svc_.Start();
    ASSERT_TRUE(port) << port.error().Message();
  }
  // Two accounts: ann, whose password contains a space, and bob, whose password is empty, each
  // mapped to a fixed user ID.
  AccountService svc_{{{"ann@example.org", "s3 cret", "u-ann"}, {"bob@example.org", "", "u-bob"}}};
};

// Tokens are 64 hex characters and each login issues a new one, while earlier tokens keep working.
// Both of ann's tokens resolve to u-ann through the query client and through UserIDForToken.
TEST_F(AccountServiceTest, LoginIssuesFreshTokensThatTheQueryKnows) {
  tolvuser::Client c = tolvuser::NewClient(svc_.URL() + "/", Direct());
  auto ann = c.LoginUser({.Email = "ann@example.org", .Password = "s3 cret"});
  ASSERT_TRUE(ann) << ann.error().Message();
  EXPECT_EQ(ann->ID, "u-ann");
  EXPECT_EQ(ann->Email, "ann@example.org");
  EXPECT_THAT(ann->Token, MatchesRegex("[0-9a-f]{64}"));

  auto again = c.LoginUser({.Email = "ann@example.org", .Password = "s3 cret"});
  ASSERT_TRUE(again);
  EXPECT_NE(again->Token, ann->Token);

  auto bob = c.LoginUser({.Email = "bob@example.org", .Password = ""});  // empty password
  ASSERT_TRUE(bob) << bob.error().Message();

  tolvuser::UserService users = tolvuser::New(svc_.URL(), Direct());
  for (const auto& [token, id] : {std::pair{ann->Token, "u-ann"}, std::pair{again->Token, "u-ann"},
                                  std::pair{bob->Token, "u-bob"}}) {
    auto u = users.GetUser(token);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->ID, id);
    EXPECT_EQ(svc_.UserIDForToken(token), id);
  }
}

// A wrong password, a different letter case in the email and an unknown email all get the same
// refusal. Email matching is therefore case-sensitive, and the reply does not say which part was
// wrong.
TEST_F(AccountServiceTest, RefusalsAndUnknownTokens) {
  tolvuser::Client c = tolvuser::NewClient(svc_.URL(), Direct());
  for (auto [email, password] :
       {std::pair{"ann@example.org", "wrong"}, std::pair{"ANN@example.org", "s3 cret"},
        std::pair{"nobody@example.org", ""}}) {
    auto u = c.LoginUser({.Email = email, .Password = password});
    ASSERT_FALSE(u) << email;
    EXPECT_EQ(u.error().Message(), "http post response: invalid email or password");
  }

  tolvuser::UserService users = tolvuser::New(svc_.URL(), Direct());
  // An empty token and an unknown token both give the unauthorized error kind, which callers can
  // test with Is.
  for (const char* token : {"", "deadbeef"}) {
    auto u = users.GetUser(token);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "tolvuser query: unauthorized");
    EXPECT_TRUE(u.error().Is(tolvuser::kUnAuthKind));
  }
  EXPECT_EQ(svc_.UserIDForToken(""), std::nullopt);
}

// Uses a plain HTTP client to pin down the raw answers that the account client parses.
TEST_F(AccountServiceTest, WireFormOfAnswers) {
  http::Options o = Direct();
  o.BaseURL = svc_.URL();
  http::Client c(o);
  // The password field holds PasswordDigest of the secret, and token_type must be TOKEN.
  http::Values form{{"email", "ann@example.org"},
                    {"password", tolvuser::PasswordDigest("s3 cret")},
                    {"third_party", "SELF"},
                    {"token_type", "TOKEN"}};
  auto ok = c.Do(http::Request::Form("POST", "/user/api/login", form));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->ContentType(), "application/json");
  // The success body holds only userId and email; the token is not in it.
  EXPECT_EQ(ok->Body, R"({"userId":"u-ann","email":"ann@example.org"})");

  // Any token_type other than TOKEN is rejected with status 400.
  form.Set("token_type", "COOKIE");
  auto other = c.Do(http::Request::Form("POST", "/user/api/login", form));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, 400);

  form.Set("token_type", "TOKEN");
  form.Set("password", "x");
  auto bad = c.Do(http::Request::Form("POST", "/user/api/login", form));
  ASSERT_TRUE(bad);
  // Bad credentials give 401 with a JSON code/msg body and no tolv_token header.
  EXPECT_EQ(bad->Status, 401);
  EXPECT_EQ(bad->Body, R"({"code":401,"msg":"invalid email or password"})");
  EXPECT_EQ(bad->Header.Get("tolv_token"), "");

  http::Request q = http::Request::Form("POST", "/user/api/query",
                                        http::Values{{"token_type", "TOKEN"}, {"winfo", "false"}});
  q.Header.Set("TOLV_TOKEN", "nope");
  auto unknown = c.Do(q);
  ASSERT_TRUE(unknown);
  // For an unknown token the HTTP status is 500, so the 401 appears only as the code inside the
  // JSON body.
  EXPECT_EQ(unknown->Status, 500);
  EXPECT_EQ(unknown->Body, R"({"code":401,"msg":"unauthorized"})");
}

// Users come either from a JSON array file or from EMAIL:PASSWORD flags. A file entry without
// userId gets DeriveUserID of its email, which has the form "u-" followed by 12 hex characters.
TEST(Users, FileAndFlagForms) {
  testing::TempDir dir;
  std::ofstream(dir / "users.json")
      << R"([{"email":"ann@example.org","password":"a:b","userId":"u-ann"},)"
      << R"( {"email":"bob@example.org","password":""}])";
  auto users = LoadUsers(dir / "users.json");
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Password, "a:b");
  EXPECT_EQ((*users)[0].ID, "u-ann");
  EXPECT_EQ((*users)[1].ID, DeriveUserID("bob@example.org"));
  EXPECT_THAT((*users)[1].ID, MatchesRegex("u-[0-9a-f]{12}"));

  // A non-array, an entry without email, a non-string email, truncated JSON and an empty file each
  // fail, with "read users" in the message.
  for (const char* text : {"{}", R"([{"password":"x"}])", R"([{"email":1}])", "[", ""}) {
    std::ofstream(dir / "bad.json", std::ios::trunc) << text;
    auto r = LoadUsers(dir / "bad.json");
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_THAT(r.error().Message(), HasSubstr("read users"));
    }
  }
  EXPECT_FALSE(LoadUsers(dir / "missing.json"));

  // The text is split at the first colon only, so colons inside the password are kept. Text with
  // no colon, or with an empty email, is an error.
  auto u = ParseUser("ann@example.org:pa:ss");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Email, "ann@example.org");
  EXPECT_EQ(u->Password, "pa:ss");
  EXPECT_FALSE(ParseUser("no-colon"));
  EXPECT_FALSE(ParseUser(":password-only"));
}

// Start with no arguments picks a free port, so two services get different ports. Binding a third
// service to a port already in use fails, with the port number in the message, and calling Stop
// twice is harmless.
TEST(AccountServiceLifecycle, TwoServicesGetDistinctPortsAndStopIsIdempotent) {
  AccountService a({}), b({});
  auto pa = a.Start(), pb = b.Start();
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  // A taken port is an error, not a crash.
  AccountService c({});
  auto pc = c.Start("127.0.0.1", *pa);
  ASSERT_FALSE(pc);
  EXPECT_THAT(pc.error().Message(), HasSubstr(std::to_string(*pa)));
  a.Stop();
  a.Stop();
}

}  // namespace
}  // namespace kav::sandbox
