// `kav auth login` as a user runs it, against the sandbox account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "http/test_server.hpp"
#include "sandbox/account_service.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

namespace kav {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The sandbox account service is built with this address and password as its only account, mapped
// to user id "u-ann". The blank inside the password matters: the standard-input cases show that a
// trailing blank is kept and makes the login fail. The terminal tests check that "Sekr3t" never
// appears in the output.
constexpr char kEmail[] = "ann@example.org";
constexpr char kPassword[] = "Sekr3t pass";

// Reads the whole file into a string. A missing or unreadable file gives an empty string rather
// than an error, so comparisons against earlier contents still work after a file is removed.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AuthLoginTest : public ::testing::Test {
 protected:
  // Each test gets a running account service. If Start returns no port, ASSERT_TRUE aborts the
  // test with the service's error message instead of running kav against nothing.
  void SetUp() override {
    auto port = svc_.Start();
    ASSERT_TRUE(port) << port.error().Message();
  }
  // The child process gets KAV_HOME pointing at this test's temporary directory, so config.json
  // lands in home_. KAV_CONFIG and every proxy variable are removed, so an outside setting can
  // neither move the file nor route requests away from the local service.
  testing::ProcessOptions Opts() {
    testing::ProcessOptions o;
    o.env["KAV_HOME"] = home_.path();
    o.unset = {"KAV_CONFIG",  "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
               "https_proxy", "ALL_PROXY",  "all_proxy"};
    return o;
  }
  // Puts the built kav binary in front of the arguments, so callers pass only what a user would
  // type after "kav".
  std::vector<std::string> Kav(std::vector<std::string> args) {
    args.insert(args.begin(), testing::BuildPath("src/kav/kav"));
    return args;
  }
  // This is the file kav reads and writes when KAV_CONFIG is unset, which Opts guarantees.
  std::string Config() { return home_ / "config.json"; }
  // The stored token, checked against the service that issued it.
  void ExpectLoggedIn() {
    // The file must be exactly {"token":"<64 lowercase hex>"} followed by one line feed, so any
    // other key left in the file fails the regex.
    std::string text = Slurp(Config());
    ASSERT_TRUE(text.ends_with("\n")) << text;
    ASSERT_THAT(text.substr(0, text.size() - 1), MatchesRegex(R"(\{"token":"[0-9a-f]{64}"\})"));
    // The prefix {"token":" is 10 characters long, so the 64-character token starts at index 10.
    std::string token = text.substr(10, 64);
    // Asking the issuing service proves the token is real, not just well formed.
    EXPECT_EQ(svc_.UserIDForToken(token), "u-ann");
  }

  // One account: email kEmail, password kPassword, user id "u-ann".
  sandbox::AccountService svc_{{{kEmail, kPassword, "u-ann"}}};
  testing::TempDir home_;
};

// The existing file has an extra "other" key, and ExpectLoggedIn's regex rejects it, so login must
// replace the file rather than merge into it. The URL has a trailing slash, and standard input is
// closed, so any prompt would fail the run.
TEST_F(AuthLoginTest, FlagsOnlyReadNothingPrintNothingAndReplaceTheFile) {
  { std::ofstream(Config()) << R"({"token":"old","other":"kept?"})"; }
  chmod(Config().c_str(), 0644);
  auto r = testing::RunProcess(
      Kav({"auth", "login", svc_.URL() + "/", "-u", kEmail, "--password", kPassword}),
      Opts());  // standard input closed
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ExpectLoggedIn();
  struct stat st {};
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its mode
}

// With no existing file, kav creates it with no group or other permission bits.
TEST_F(AuthLoginTest, NewFileIsPrivate) {
  auto r = testing::RunProcess(Kav({"auth", "login", svc_.URL(), "-u", kEmail, "-p", kPassword}),
                               Opts());
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectLoggedIn();
  struct stat st {};
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(AuthLoginTest, FailuresLeaveTheFileAsItWas) {
  // Every case below runs against this file and must leave it byte for byte as written.
  const std::string before = "{\"token\":\"previous\"}\n";
  std::ofstream(Config()) << before;
  std::string https = "https" + svc_.URL().substr(4);  // TLS against a plain HTTP server
  // A service that answers oddly: no token header, or a token with a broken JSON body.
  testing::TestServer odd;
  // kav appends /user/api/login to the base URL it is given, so the base odd.URL() + "/no-token"
  // reaches this route. It answers with no tolv_token header.
  odd->Post("/no-token/user/api/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"userId":"u"})", "application/json");
  });
  odd->Post("/bad-json/user/api/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("tolv_token", "t");
    res.set_content("{not json", "application/json");
  });
  odd.Start();
  // input is nullopt when standard input is closed. out is the exact standard output. err_prefix
  // is compared exactly when it ends with a line feed, and as a prefix otherwise, for messages
  // that go on with OS- or network-specific text.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out, err_prefix;
  } cases[] = {
      {{svc_.URL(), "-u", kEmail, "-p", "wrong"},
       {},
       "",
       "exec: login user: http post response: invalid email or password\n"},
      // A user name given by flag is sent as it is, blanks included.
      {{svc_.URL(), "-u", std::string(" ") + kEmail, "-p", kPassword},
       {},
       "",
       "exec: login user: http post response: invalid email or password\n"},
      {{"http://127.0.0.1:1", "-u", kEmail, "-p", kPassword},
       {},
       "",
       "exec: login user: http post: Post \"http://127.0.0.1:1/user/api/login\": "},
      {{https, "-u", kEmail, "-p", kPassword},
       {},
       "",
       "exec: login user: http post: Post \"" + https + "/user/api/login\": "},
      {{odd.URL() + "/no-token", "-u", kEmail, "-p", kPassword},
       {},
       "",
       "exec: login user: http post response: empty http header 'tolv_token'\n"},
      {{odd.URL() + "/bad-json", "-u", kEmail, "-p", kPassword},
       {},
       "",
       "exec: login user: http post: "},
      // The password is read from a terminal only.
      {{svc_.URL()},
       std::string(kEmail) + "\n" + kPassword + "\n",
       "Username: Password: ",
       "exec: inappropriate ioctl for device\n"},
      {{svc_.URL(), "-u", kEmail},
       std::string(kPassword) + "\n",
       "Password: ",
       "exec: inappropriate ioctl for device\n"},
      {{svc_.URL()}, {}, "Username: ", "exec: EOF\n"},
      {{svc_.URL()}, std::string(kEmail), "Username: ", "exec: EOF\n"},  // no line feed
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"auth", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto opts = Opts();
    opts.input = c.input;
    auto r = testing::RunProcess(Kav(args), opts);
    // Labels failures with the first argument, which is the server URL, since several cases share
    // it.
    SCOPED_TRACE(c.args[0] + (c.input ? " with input" : ""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.err_prefix.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    }
    // The file is checked after every case, so an earlier case that wrote it would also fail the
    // later ones.
    EXPECT_EQ(Slurp(Config()), before);
  }
}

TEST_F(AuthLoginTest, WriteFailureIsReported) {
  auto opts = Opts();
  // The login itself succeeds, but the config directory does not exist, so the failure comes from
  // opening the file for writing.
  opts.env["KAV_CONFIG"] = home_ / "missing/config.json";
  auto r =
      testing::RunProcess(Kav({"auth", "login", svc_.URL(), "-u", kEmail, "-p", kPassword}), opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("exec: open config: "));
}

TEST_F(AuthLoginTest, PromptsAtATerminalWithoutEchoingThePassword) {
  testing::PtyProcess p(Kav({"auth", "login", svc_.URL()}), Opts());
  ASSERT_TRUE(p.WaitForOutput("Username: ")) << p.Output();
  EXPECT_TRUE(p.LocalFlags() & ECHO);
  // The name is sent with two leading blanks and a trailing blank and tab. The flag case in
  // FailuresLeaveTheFileAsItWas shows that an untrimmed name is rejected, so success here proves
  // the prompt trims blanks.
  p.Type(std::string("  ") + kEmail + " \t\n");  // blanks around a typed name are dropped
  ASSERT_TRUE(p.WaitForOutput("Password: ")) << p.Output();
  EXPECT_FALSE(p.LocalFlags() & ECHO);  // off before the prompt shows
  // A backspace removes the character before it.
  p.Type(std::string(kPassword) + "X\b\n");
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_TRUE(p.LocalFlags() & ECHO);
  EXPECT_THAT(p.Output(), Not(HasSubstr("Sekr3t")));
  EXPECT_THAT(p.Output(), HasSubstr(kEmail));  // the user name was echoed
  // The output ends with a line break right after the prompt, so nothing typed at the password
  // prompt was shown.
  EXPECT_THAT(p.Output(), ::testing::EndsWith("Password: \r\n"));
  ExpectLoggedIn();
}

TEST_F(AuthLoginTest, OnlyThePasswordPromptWhenTheUserNameIsGiven) {
  testing::PtyProcess p(Kav({"auth", "login", svc_.URL(), "-u", kEmail}), Opts());
  ASSERT_TRUE(p.WaitForOutput("Password: ")) << p.Output();
  p.Type(std::string(kPassword) + "\n");
  ASSERT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_THAT(p.Output(), Not(HasSubstr("Username")));
  ExpectLoggedIn();
}

// Both cases start from an existing token, which must survive, and both require echo to be back on
// after kav exits.
TEST_F(AuthLoginTest, InterruptOrEndOfInputAtThePasswordPromptRestoresEcho) {
  const std::string before = "{\"token\":\"previous\"}\n";
  std::ofstream(Config()) << before;
  struct Case {
    std::string typed;
    int status;
    std::string message;
  } cases[] = {
      {"half\x03", 130, ""},     // Ctrl-C ends kav the way SIGINT does
      {"\x04", 1, "exec: EOF"},  // Ctrl-D with nothing typed
  };
  for (const auto& c : cases) {
    testing::PtyProcess p(Kav({"auth", "login", svc_.URL(), "-u", kEmail}), Opts());
    ASSERT_TRUE(p.WaitForOutput("Password: ")) << p.Output();
    ASSERT_FALSE(p.LocalFlags() & ECHO);
    p.Type(c.typed);
    EXPECT_EQ(p.Wait(), c.status) << p.Output();
    EXPECT_TRUE(p.LocalFlags() & ECHO);
    EXPECT_THAT(p.Output(), HasSubstr(c.message));
    EXPECT_EQ(Slurp(Config()), before);
  }
}

TEST_F(AuthLoginTest, PasswordFromStandardInput) {
  auto opts = Opts();
  // "\r\n" is stripped whole, while a trailing blank is kept, as the first case below shows.
  opts.input = std::string(kPassword) + "\r\n";  // only the line break is dropped
  auto r = testing::RunProcess(Kav({"auth", "login", svc_.URL(), "-u", kEmail, "--password-stdin"}), opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ExpectLoggedIn();

  // Taken after a successful login, so the failures below must leave a valid token untouched.
  const std::string before = Slurp(Config());
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"-u", kEmail, "--password-stdin"}, std::string(kPassword) + " \n",
       "exec: login user: http post response: invalid email or password\n"},
      {{"--password-stdin"}, std::string(kPassword) + "\n", "exec: --password-stdin needs --username\n"},
      {{"-u", kEmail, "-p", kPassword, "--password-stdin"}, "",
       "exec: --password and --password-stdin are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"auth", "login", svc_.URL()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // opts is reused from the successful run, with only the input replaced for each case.
    opts.input = c.input;
    r = testing::RunProcess(Kav(args), opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Slurp(Config()), before);
  }
}

// status reports whether the stored token is valid for the given server, and which user it belongs
// to.
TEST_F(AuthLoginTest, StatusNamesTheUserOfTheStoredToken) {
  auto status = [&](std::vector<std::string> server) {
    std::vector<std::string> args = {"auth", "status"};
    args.insert(args.end(), server.begin(), server.end());
    return testing::RunProcess(Kav(args), Opts());
  };
  auto r = status({svc_.URL()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "exec: not logged in to " + svc_.URL() + "\n");
  // Without a server the built-in one is named.
  r = status({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("exec: not logged in to http"));

  // After a real login, status shows the user id the service returns ("u-ann"), not the email
  // address.
  ASSERT_EQ(testing::RunProcess(Kav({"auth", "login", svc_.URL(), "-u", kEmail, "-p", kPassword}), Opts()).status,
            0);
  r = status({svc_.URL()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + svc_.URL() + " as u-ann\n");
  EXPECT_EQ(r.err, "");

  // A token the service does not know, and a service that cannot be reached.
  std::ofstream(Config()) << R"({"token":"forged"})";
  r = status({svc_.URL()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A token the service rejects is reported as "not logged in" with the service's reason. An
  // unreachable service fails with a different "query user" prefix.
  EXPECT_EQ(r.err, "exec: not logged in to " + svc_.URL() + ": tolvuser query: unauthorized\n");
  r = status({"http://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("exec: query user: tolvuser query: "));
}

// The "other" value contains a nested array and a '<' that must survive the rewrite.
TEST_F(AuthLoginTest, LogoutRemovesOnlyTheToken) {
  { std::ofstream(Config()) << R"({"token":"t1","other":{"k":[1,"<"]}})" << "\n"; }
  // Mode 0640 is set to check that logout, like login, keeps the mode of an existing file.
  chmod(Config().c_str(), 0640);
  auto r = testing::RunProcess(Kav({"auth", "logout"}), Opts());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out\n");
  EXPECT_EQ(Slurp(Config()), "{\"other\":{\"k\":[1,\"\\u003c\"]}}\n");
  struct stat st {};
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  r = testing::RunProcess(Kav({"auth", "status", svc_.URL()}), Opts());
  EXPECT_EQ(r.err, "exec: not logged in to " + svc_.URL() + "\n");

  // Nothing to remove: a failure that leaves the file, or its absence, as it was.
  const std::string after = Slurp(Config());
  r = testing::RunProcess(Kav({"auth", "logout"}), Opts());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: not logged in\n");
  EXPECT_EQ(Slurp(Config()), after);
  // With the file gone, logout still fails with the same message and must not create the file.
  std::remove(Config().c_str());
  r = testing::RunProcess(Kav({"auth", "logout"}), Opts());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: not logged in\n");
  EXPECT_FALSE(std::ifstream(Config()).good());
}

}  // namespace
}  // namespace kav
