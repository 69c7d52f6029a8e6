// `kav tunnel http|tcp` end to end: the sandbox build of kav against a running kav-sandbox,
// with a real local service behind the tunnel and a visitor in front of it.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "kav/build_info.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace kav::testing {
namespace {

using namespace std::chrono_literals;

// The sandbox build's kav dials fixed ports; other builds skip these tests.
bool SandboxBuild() { return std::string(build::AccountServer) == "http://127.0.0.1:17080" && build::TunnelPort == 17443; }

// The first group of re in line, or "" when it does not match.
std::string Capture(const std::string& line, const std::string& re) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(re)) ? m[1].str() : "";
}

int PortAfterLastColon(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

struct TunnelE2E : ::testing::Test {
  TempDir tmp;
  std::unique_ptr<Background> sandbox;
  int httpPort = 0;

  void SetUp() override {
    if (!SandboxBuild()) GTEST_SKIP() << "needs the sandbox build of kav";
  }

  void StartSandbox(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BuildPath("sandbox/kav-sandbox"), "--account-port", "17080",
                                     "--workload-port", "0", "--tunnel-port", "17443",
                                     "--tunnel-http-port", "0", "--tunnel-https-port", "0",
                                     "--tunnel-ca-file", tmp / "ca.pem", "--user", "ada@example.org:secret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sandbox = std::make_unique<Background>(argv);
    auto line = sandbox->WaitForLine("tunnel-http ");
    ASSERT_TRUE(line) << sandbox->output();
    httpPort = PortAfterLastColon(*line);
  }

  ProcessOptions KavEnv() {
    ProcessOptions o;
    o.env = {{"KAV_HOME", tmp / "home"}, {"SSL_CERT_FILE", tmp / "ca.pem"}};
    o.unset = {"KAV_CONFIG", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy"};
    return o;
  }

  // A local HTTP server on a free port serving tmp/www.
  std::unique_ptr<Background> StartWebServer(int& port) {
    std::filesystem::create_directories(tmp / "www");
    std::ofstream(tmp / "www/hello.txt") << "hello through the tunnel\n";
    auto web = std::make_unique<Background>(std::vector<std::string>{
        "/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", tmp / "www"});
    auto line = web->WaitForLine("Serving HTTP");
    EXPECT_TRUE(line);
    std::smatch m;
    std::regex re("port ([0-9]+)");
    if (line && std::regex_search(*line, m, re)) port = std::stoi(m[1]);
    return web;
  }

  // argv run with its standard error appended to the file err (standard output stays the
  // Background's).
  static std::vector<std::string> WithStderrTo(const std::string& err,
                                               std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + err + "'"});
    return argv;
  }

  // Waits until the file holds text; returns its content.
  static std::string WaitForFile(const std::string& path, const std::string& text,
                                 std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string content;
    do {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      content = ss.str();
      if (content.find(text) != std::string::npos) return content;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return content;
  }

  // GETs url through the sandbox's HTTP listener with the given Host, retrying until the
  // tunnel is registered (bounded).
  ProcessResult Visit(const std::string& host, const std::string& path) {
    ProcessResult r;
    for (int i = 0; i < 100; ++i) {
      r = RunProcess({"curl", "-sS", "--max-time", "10", "-H", "Host: " + host,
                      "http://127.0.0.1:" + std::to_string(httpPort) + path});
      if (r.status == 0 && r.out.find("no tunnel for host") == std::string::npos) return r;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
};

TEST_F(TunnelE2E, HttpTunnelServesTheLocalSiteAndClosesOnInterrupt) {
  StartSandbox();
  int webPort = 0;
  auto web = StartWebServer(webPort);
  ASSERT_GT(webPort, 0);
  Background kav({BuildPath("src/kav/kav"), "tunnel", "http", std::to_string(webPort)}, KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at https://");
  ASSERT_TRUE(banner) << kav.output();
  std::string uuid =
      Capture(*banner, "https://([0-9a-f-]{36})\\.kav\\.localhost => http://localhost:" + std::to_string(webPort) + "$");
  ASSERT_NE(uuid, "") << *banner;

  auto got = Visit(uuid + ".kav.localhost", "/hello.txt");
  EXPECT_EQ(got.out, "hello through the tunnel\n") << got.err;
  // The proxy registered under the UUID of the banner, by the anonymous user (no token stored).
  EXPECT_TRUE(sandbox->WaitForLine("proxy \"" + uuid + "\" [http]"));
  EXPECT_TRUE(sandbox->WaitForLine("login user=\"tolvanes\""));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kav.Stop(SIGINT), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(sandbox->WaitForLine("close proxy \"" + uuid + "\"", 5s)) << sandbox->output();
}

TEST_F(TunnelE2E, TcpTunnelCarriesBytesBothWaysForTheLoggedInUser) {
  StartSandbox();
  // Sign in first: the tunnel then runs under the user's ID from the account service.
  auto login = RunProcess({BuildPath("src/kav/kav"), "auth", "login", "-u", "ada@example.org", "-p", "secret"},
                          KavEnv());
  ASSERT_EQ(login.status, 0) << login.err;
  // A local echo service.
  Background echo({"/usr/bin/python3", "-u", "-c",
                   "import socket\n"
                   "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('port', s.getsockname()[1], flush=True)\n"
                   "while True:\n"
                   "  c,_=s.accept()\n"
                   "  while (d:=c.recv(65536)): c.sendall(d)\n"
                   "  c.close()\n"});
  auto line = echo.WaitForLine("port ");
  ASSERT_TRUE(line);
  int echoPort = std::stoi(line->substr(5));

  Background kav({BuildPath("src/kav/kav"), "tunnel", "tcp", ":" + std::to_string(echoPort)}, KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at tcp://");
  ASSERT_TRUE(banner) << kav.output();
  std::string port = Capture(*banner, "tcp://kav\\.localhost:([0-9]+) => tcp://localhost:" + std::to_string(echoPort) + "$");
  ASSERT_NE(port, "") << *banner;
  int remote = std::stoi(port);
  EXPECT_GE(remote, 10000);
  EXPECT_LT(remote, 20000);
  ASSERT_TRUE(sandbox->WaitForLine("[tcp]")) << sandbox->output();
  auto user = sandbox->WaitForLine("login user=");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->find("tolvanes"), std::string::npos) << *user;

  // 1 MiB through the tunnel and back, compared byte for byte. The visitor reads while it
  // sends and does not half-close: the end of either direction closes the whole connection.
  ProcessOptions o;
  o.input = std::string(1 << 20, 'x');
  for (std::size_t i = 0; i < o.input->size(); i += 997) (*o.input)[i] = static_cast<char>('a' + i % 26);
  auto r = RunProcess({"/usr/bin/python3", "-c",
                       "import socket,sys\n"
                       "import threading\n"
                       "d=sys.stdin.buffer.read(); c=socket.create_connection(('127.0.0.1'," + std::to_string(remote) + "))\n"
                       "threading.Thread(target=c.sendall, args=(d,)).start(); got=b''\n"
                       "while len(got)<len(d) and (p:=c.recv(65536)): got+=p\n"
                       "sys.stdout.buffer.write(got)\n"},
                      o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == *o.input) << "echoed " << r.out.size() << " bytes";
  EXPECT_EQ(kav.Stop(SIGTERM), 143);
}

// The reply pattern of the half-close services: 0, 1, ..., 250, 0, 1, ...
std::string ReplyPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Real programs that half-close, through the tunnel: a visitor that sends its request and
// shuts down its write side (nc -N, socat) gets every byte of a 16 MiB reply from a service
// that answers only after reading to the end; and a service that speaks first and then
// half-closes receives everything the visitor sends after that.
TEST_F(TunnelE2E, HalfClosedConnectionsLoseNoData) {
  for (const char* tool : {"nc", "socat"}) {
    if (RunProcess({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
  }
  StartSandbox();
  constexpr std::size_t kReply = 16 << 20;
  // Replies after reading the whole request; one connection at a time.
  Background replier({"/usr/bin/python3", "-u", "-c",
                      "import socket\n"
                      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('port', s.getsockname()[1], flush=True)\n"
                      "reply=(bytes(range(251))*(" + std::to_string(kReply) + "//251+1))[:" + std::to_string(kReply) + "]\n"
                      "while True:\n"
                      "  c,_=s.accept(); n=0\n"
                      "  while (d:=c.recv(65536)): n+=len(d)\n"
                      "  print('request', n, flush=True)\n"
                      "  c.sendall(reply); c.close()\n"});
  auto line = replier.WaitForLine("port ");
  ASSERT_TRUE(line);
  const int replierPort = std::stoi(line->substr(5));
  Background kav({BuildPath("src/kav/kav"), "tunnel", "tcp", std::to_string(replierPort)}, KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at tcp://");
  ASSERT_TRUE(banner) << kav.output();
  const std::string remote = Capture(*banner, "tcp://kav\\.localhost:([0-9]+) =>");
  ASSERT_NE(remote, "") << *banner;
  ASSERT_TRUE(sandbox->WaitForLine("[tcp]")) << sandbox->output();

  const std::string want = ReplyPattern(kReply);
  ProcessOptions request;
  request.input = std::string(100000, 'q');
  struct Visitor {
    std::string name;
    std::vector<std::string> argv;
  } visitors[] = {
      {"nc -N", {"nc", "-N", "-w", "60", "127.0.0.1", remote}},
      {"socat", {"socat", "-t", "60", "-T", "60", "-", "TCP:127.0.0.1:" + remote}},
  };
  for (const auto& v : visitors) {
    std::size_t mark = replier.output().size();
    auto r = RunProcess(v.argv, request);
    EXPECT_EQ(r.status, 0) << v.name << ": " << r.err;
    EXPECT_TRUE(replier.WaitForLine("request 100000", 10s, mark)) << v.name << ": " << replier.output();
    EXPECT_EQ(r.out.size(), want.size()) << v.name;
    EXPECT_TRUE(r.out == want) << v.name << ": the reply differs";
  }
  EXPECT_EQ(kav.Stop(SIGTERM), 143);

  // The other way round: the service greets, half-closes, then counts what it receives.
  Background greeter({"/usr/bin/python3", "-u", "-c",
                      "import socket,hashlib\n"
                      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('port', s.getsockname()[1], flush=True)\n"
                      "while True:\n"
                      "  c,_=s.accept(); c.sendall(b'hello\\n'); c.shutdown(socket.SHUT_WR); h=hashlib.sha256(); n=0\n"
                      "  while (d:=c.recv(65536)): n+=len(d); h.update(d)\n"
                      "  print('received', n, h.hexdigest(), flush=True); c.close()\n"});
  line = greeter.WaitForLine("port ");
  ASSERT_TRUE(line);
  const std::size_t mark = sandbox->output().size();
  Background kav2({BuildPath("src/kav/kav"), "tunnel", "tcp", line->substr(5)}, KavEnv());
  banner = kav2.WaitForLine("You're ready to go live at tcp://");
  ASSERT_TRUE(banner) << kav2.output();
  const std::string remote2 = Capture(*banner, "tcp://kav\\.localhost:([0-9]+) =>");
  ASSERT_NE(remote2, "");
  ASSERT_TRUE(sandbox->WaitForLine("[tcp]", 20s, mark)) << sandbox->output();
  ProcessOptions upload;
  upload.input = ReplyPattern(1 << 20);
  auto digest = RunProcess({"sh", "-c", "sha256sum | cut -d' ' -f1"}, upload);
  auto r = RunProcess({"socat", "-t", "60", "-T", "60", "-", "TCP:127.0.0.1:" + remote2}, upload);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  auto got = greeter.WaitForLine("received ", 20s);
  ASSERT_TRUE(got) << greeter.output();
  EXPECT_EQ(*got, "received " + std::to_string(1 << 20) + " " + digest.out.substr(0, 64));
  EXPECT_EQ(kav2.Stop(SIGTERM), 143);
}

TEST_F(TunnelE2E, HttpTunnelComesBackAfterTheServerDropsTheSession) {
  StartSandbox({"--tunnel-drop-after", "2"});
  int webPort = 0;
  auto web = StartWebServer(webPort);
  ASSERT_GT(webPort, 0);
  Background kav({BuildPath("src/kav/kav"), "tunnel", "http", std::to_string(webPort)}, KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at https://");
  ASSERT_TRUE(banner) << kav.output();
  std::string host = Capture(*banner, "https://([^ ]+) =>");
  ASSERT_NE(host, "") << *banner;
  EXPECT_EQ(Visit(host, "/hello.txt").out, "hello through the tunnel\n");

  ASSERT_TRUE(sandbox->WaitForLine("dropping session", 10s)) << sandbox->output();
  std::size_t mark = sandbox->output().size();
  ASSERT_TRUE(sandbox->WaitForLine("login user=", 30s, mark)) << sandbox->output();
  ASSERT_TRUE(sandbox->WaitForLine("[http]", 10s, mark)) << sandbox->output();
  EXPECT_EQ(Visit(host, "/hello.txt").out, "hello through the tunnel\n");
  EXPECT_EQ(kav.Stop(SIGINT), 130);
}

TEST_F(TunnelE2E, RefusedLocalPortIsLoggedAndTheVisitorIsClosed) {
  StartSandbox();
  // A port nothing listens on, held bound by the test until it ends.
  ClosedPort dead;
  ASSERT_GT(dead.port(), 0);
  int deadPort = dead.port();

  Background kav({BuildPath("src/kav/kav"), "tunnel", "tcp", std::to_string(deadPort)}, KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at tcp://");
  ASSERT_TRUE(banner) << kav.output();
  std::string port = Capture(*banner, "tcp://kav\\.localhost:([0-9]+) =>");
  ASSERT_NE(port, "") << *banner;
  int remote = std::stoi(port);
  ASSERT_TRUE(sandbox->WaitForLine("[tcp]")) << sandbox->output();

  // The visitor's connection is closed without data.
  auto r = RunProcess({"/usr/bin/python3", "-c",
                       "import socket\nc=socket.create_connection(('127.0.0.1'," + std::to_string(remote) + "))\n"
                       "c.settimeout(10)\nprint(len(c.recv(100)))\n"});
  EXPECT_EQ(r.out, "0\n") << r.err;
  auto logged = kav.WaitForLine("connect to local service [localhost:" + std::to_string(deadPort) + "] error");
  EXPECT_TRUE(logged) << kav.output();
  EXPECT_EQ(kav.Stop(SIGTERM), 143);
}

TEST_F(TunnelE2E, InterruptDuringAnUnansweredLoginStillEndsPromptly) {
  StartSandbox({"--tunnel-no-login-answer"});
  Background kav({BuildPath("src/kav/kav"), "tunnel", "tcp", "2222"}, KavEnv());
  ASSERT_TRUE(kav.WaitForLine("You're ready to go live")) << kav.output();
  ASSERT_TRUE(sandbox->WaitForLine("left unanswered")) << sandbox->output();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kav.Stop(SIGINT), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// -o json: "ready" only once the server accepted the proxy (a single visit succeeds at
// once), "closed" at the end, nothing else on standard output. The access log goes to
// standard error, one line per request of a keep-alive connection.
TEST_F(TunnelE2E, JsonReadyMeansUsableAndTheAccessLogSeesEachRequest) {
  StartSandbox();
  int webPort = 0;
  auto web = StartWebServer(webPort);
  ASSERT_GT(webPort, 0);
  std::string err = tmp / "kav.err";
  Background kav(WithStderrTo(err, {BuildPath("src/kav/kav"), "tunnel", "http", "-o", "json",
                                    "--access-log", std::to_string(webPort)}),
                 KavEnv());
  auto ready = kav.WaitForLine("\"event\":\"ready\"");
  ASSERT_TRUE(ready) << kav.output() << WaitForFile(err, "");
  auto ev = json::Unmarshal(*ready);
  ASSERT_TRUE(ev) << *ready;
  std::string host =
      Capture((*ev)["url"].get<std::string>(), "^https://([0-9a-f-]{36}\\.kav\\.localhost)$");
  ASSERT_NE(host, "") << *ready;
  EXPECT_EQ((*ev)["local"], "http://localhost:" + std::to_string(webPort));

  // Accepted means usable: one curl, no retry.
  std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
  auto got =
      RunProcess({"curl", "-sS", "--max-time", "10", "-H", "Host: " + host, "-o", "/dev/null", "-o",
                  "/dev/null", "-w", "%{http_code} ", base + "/hello.txt", base + "/missing?x=1"});
  EXPECT_EQ(got.out, "200 404 ") << got.err;
  std::string log = WaitForFile(err, "GET /missing?x=1 404");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GET /hello.txt 200 \d+\.\dms\n)")))
      << log;
  EXPECT_NE(log.find(" GET /missing?x=1 404 "), std::string::npos) << log;

  EXPECT_EQ(kav.Stop(SIGINT), 130);
  kav.WaitForLine("\"event\":\"closed\"", 5s);
  EXPECT_EQ(kav.output(), *ready + "\n{\"event\":\"closed\"}\n");
}

// The server drops the session every 2 s: reconnecting (with the reason) and ready again,
// alternating, then closed; every line of standard output is an event.
TEST_F(TunnelE2E, JsonEventsFollowReconnections) {
  StartSandbox({"--tunnel-drop-after", "2"});
  std::string err = tmp / "kav.err";
  Background kav(
      WithStderrTo(err, {BuildPath("src/kav/kav"), "tunnel", "http", "-o", "json", "8080"}),
      KavEnv());
  ASSERT_TRUE(kav.WaitForLine("\"event\":\"ready\"")) << kav.output();
  auto lost = kav.WaitForLine("\"event\":\"reconnecting\"", 30s);
  ASSERT_TRUE(lost) << kav.output();
  auto lostEv = json::Unmarshal(*lost);
  ASSERT_TRUE(lostEv) << *lost;
  EXPECT_NE((*lostEv)["error"].get<std::string>(), "") << *lost;
  std::size_t after = kav.output().find(*lost) + lost->size();
  ASSERT_TRUE(kav.WaitForLine("\"event\":\"ready\"", 30s, after)) << kav.output();

  EXPECT_EQ(kav.Stop(SIGINT), 130);
  kav.WaitForLine("\"event\":\"closed\"", 5s);
  std::istringstream lines(kav.output());
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Unmarshal(line);
    ASSERT_TRUE(v && v->is_object()) << "not an event: " << line;
    events.push_back((*v)["event"].get<std::string>());
  }
  ASSERT_GE(events.size(), 4u) << kav.output();
  EXPECT_EQ(events.back(), "closed");
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i], i % 2 == 0 ? "ready" : "reconnecting") << kav.output();
  }
}

// Default output: the banner as ever on standard output, the access log there too, and one
// line on standard error once the tunnel is up again after a drop.
TEST_F(TunnelE2E, TextOutputTellsOnStderrWhenTheTunnelIsUpAgain) {
  StartSandbox({"--tunnel-drop-after", "2"});
  int webPort = 0;
  auto web = StartWebServer(webPort);
  ASSERT_GT(webPort, 0);
  std::string err = tmp / "kav.err";
  Background kav(WithStderrTo(err, {BuildPath("src/kav/kav"), "tunnel", "http", "--access-log",
                                    std::to_string(webPort)}),
                 KavEnv());
  auto banner = kav.WaitForLine("You're ready to go live at https://");
  ASSERT_TRUE(banner) << kav.output();
  EXPECT_EQ(kav.output().substr(0, kav.output().find('\n') + 1), *banner + "\n")
      << "the banner comes first";
  std::string host = Capture(*banner, "https://([^ ]+) =>");
  EXPECT_EQ(Visit(host, "/hello.txt").out, "hello through the tunnel\n");
  EXPECT_TRUE(kav.WaitForLine(" GET /hello.txt 200 ")) << kav.output();

  std::string again = WaitForFile(err, "Tunnel is up again", 40s);
  EXPECT_NE(again.find("Tunnel is up again: https://" + host +
                       " => http://localhost:" + std::to_string(webPort) + "\n"),
            std::string::npos)
      << again;
  EXPECT_EQ(kav.Stop(SIGINT), 130);
  EXPECT_EQ(kav.output().find("{\"event\""), std::string::npos) << kav.output();
}

TEST_F(TunnelE2E, TcpJsonReadyThenClosed) {
  StartSandbox();
  std::string err = tmp / "kav.err";
  Background kav(
      WithStderrTo(err, {BuildPath("src/kav/kav"), "tunnel", "tcp", "-o", "json", "2222"}),
      KavEnv());
  auto ready = kav.WaitForLine("\"event\":\"ready\"");
  ASSERT_TRUE(ready) << kav.output();
  EXPECT_TRUE(std::regex_match(
      *ready,
      std::regex(
          R"(\{"event":"ready","url":"tcp://kav\.localhost:1\d{4}","local":"tcp://localhost:2222"\})")))
      << *ready;
  EXPECT_EQ(kav.Stop(SIGTERM), 143);
  kav.WaitForLine("closed", 5s);
  EXPECT_EQ(kav.output(), *ready + "\n{\"event\":\"closed\"}\n");
}

// Any build: an unusable address fails before anything is contacted or printed.
TEST(TunnelCommands, UnusableAddressFailsBeforeAnythingIsPrinted) {
  TempDir tmp;
  ProcessOptions o;
  o.env = {{"KAV_HOME", tmp / "home"}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tunnel", "tcp", "devbox"},
       "exec: parse address: address devbox: missing port in address\n"},
      // Only the first argument counts.
      {{"tun", "t", "devbox", "3000"},
       "exec: parse address: address devbox: missing port in address\n"},
      {{"tunnel", "h", "devbox:ssh"},
       "exec: parse address: parse \"http://devbox:ssh\": invalid port \":ssh\" after host\n"},
      // A leading minus reads as a flag unless "--" ends the flags.
      {{"tunnel", "http", "--", "-5"},
       "exec: parse address: parse \"http://localhost:-5\": invalid port \":-5\" after host\n"},
      {{"tunnel", "http", "-o", "yaml", "8080"},
       "exec: unknown output format \"yaml\": choose one of text, json\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuildPath("src/kav/kav")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, o);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TunnelCommands, GroupListsBothCommands) {
  TempDir tmp;
  ProcessOptions o;
  o.env = {{"KAV_HOME", tmp / "home"}};
  auto r = RunProcess({BuildPath("src/kav/kav"), "tun"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Start a proxy to local endpoints."), std::string::npos) << r.out;
  auto http = r.out.find("Start a HTTP proxy to local endpoints.");
  auto tcp = r.out.find("Start a TCP proxy to local endpoints.");
  EXPECT_NE(http, std::string::npos) << r.out;
  EXPECT_NE(tcp, std::string::npos) << r.out;
}

TEST_F(TunnelE2E, ServerDownAtStartFailsWithOneWarning) {
  // No sandbox: nothing listens on the tunnel port.
  auto r = RunProcess({BuildPath("src/kav/kav"), "tunnel", "tcp", "2222"}, KavEnv());
  EXPECT_EQ(r.status, 1);
  auto first = r.out.find("login to server failed");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("login to server failed", first + 1), std::string::npos) << "one warning only: " << r.out;
  EXPECT_TRUE(r.err.starts_with("exec: ")) << r.err;
}

}  // namespace
}  // namespace kav::testing
