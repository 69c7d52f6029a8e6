#include "sandbox/sandbox.hpp"

#include <charconv>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace kav::sandbox {

namespace {

Result<int> ParsePort(std::string_view flag, std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Errorf("invalid port {} for {}", Quote(text), flag);
  }
  return port;
}

}  // namespace

std::string Usage() {
  return R"(kav-sandbox: the platform's services emulated on this machine, for trying,
demonstrating and testing kav without the platform.

Usage:
  kav-sandbox [flags]

It starts every service, prints one line per service with its URL, and runs until it
gets SIGINT (Ctrl-C) or SIGTERM. State (issued tokens) lives in memory only.

Services:
  account   sign-in (POST /user/api/login) and token lookup (POST /user/api/query)
  workload  containers, jobs, volumes and instance types under /api/v1rc1/clusters/,
            for bearer tokens the account service issued

Flags:
      --host HOST            address every service listens on (default "127.0.0.1")
      --account-port PORT    port of the account service (default 17080; 0 = any free port)
      --workload-port PORT   port of the workload service (default 17081; 0 = any free port)
      --instance-types FILE  instance types from a JSON file (an array of objects like
                             {"id":"gpu-t4","CPU":{"cores":8,"model":"..."},"Memory":{"sizeGB":64},
                             "GPU":{"count":1,"model":"NVIDIA T4"}}) instead of the built-in ones
      --users FILE           users from a JSON file:
                             [{"email":"ann@example.org","password":"...","userId":"u-ann"}]
                             ("userId" is optional)
      --user EMAIL:PASSWORD  one more user; repeatable
  -h, --help                 show this help

Example:
  kav-sandbox --user ann@example.org:s3cret &
  kav auth login http://127.0.0.1:17080 -u ann@example.org -p s3cret
)";
}

Result<SandboxOptions> ParseArgs(const std::vector<std::string>& args) {
  SandboxOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.Help = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (std::size_t eq = arg.find('='); HasPrefix(arg, "--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    bool known = arg == "--host" || arg == "--account-port" || arg == "--users" || arg == "--user" ||
                 arg == "--workload-port" || arg == "--instance-types";
    if (!known) return Errorf("unknown argument {}", Quote(args[i]));
    if (!inline_value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: {}", arg);
      value = args[++i];
    }
    if (arg == "--host") {
      o.Host = value;
    } else if (arg == "--account-port") {
      auto p = ParsePort(arg, value);
      if (!p) return Fail(p.error());
      o.AccountPort = *p;
    } else if (arg == "--workload-port") {
      auto p = ParsePort(arg, value);
      if (!p) return Fail(p.error());
      o.WorkloadPort = *p;
    } else if (arg == "--instance-types") {
      o.InstanceTypesFile = value;
    } else if (arg == "--users") {
      o.UsersFile = value;
    } else {
      o.Users.push_back(value);
    }
  }
  return o;
}

Result<std::unique_ptr<Sandbox>> Sandbox::Start(const SandboxOptions& options) {
  std::vector<SandboxUser> users;
  if (!options.UsersFile.empty()) {
    auto loaded = LoadUsers(options.UsersFile);
    if (!loaded) return Fail(loaded.error());
    users = std::move(*loaded);
  }
  for (const auto& text : options.Users) {
    auto u = ParseUser(text);
    if (!u) return Fail(u.error());
    users.push_back(std::move(*u));
  }

  std::unique_ptr<Sandbox> sb(new Sandbox());
  if (users.empty()) {
    sb->warnings_.push_back(
        "no users: every login fails (add --user EMAIL:PASSWORD or --users FILE)");
  }
  sb->account_ = std::make_unique<AccountService>(users);
  if (auto r = sb->account_->Start(options.Host, options.AccountPort); !r) {
    return WrapFail("account service", r.error());
  }

  WorkloadOptions workload;
  workload.InstanceTypes = DefaultInstanceTypes();
  if (!options.InstanceTypesFile.empty()) {
    auto text = ReadFile(options.InstanceTypesFile);
    if (!text) return Fail(text.error());
    auto types = ParseInstanceTypes(*text);
    if (!types) return Fail(types.error());
    workload.InstanceTypes = std::move(*types);
  }
  AccountService* account = sb->account_.get();
  sb->workload_ = std::make_unique<WorkloadService>(
      [account](const std::string& token) { return account->UserIDForToken(token); }, std::move(workload));
  if (auto r = sb->workload_->Start(options.Host, options.WorkloadPort); !r) {
    sb->account_->Stop();
    return WrapFail("workload service", r.error());
  }
  return sb;
}

Sandbox::~Sandbox() { Stop(); }

std::vector<std::string> Sandbox::Lines() const {
  return {"account  " + account_->URL(), "workload " + workload_->URL()};
}

void Sandbox::Stop() {
  if (workload_) workload_->Stop();
  if (account_) account_->Stop();
}

}  // namespace kav::sandbox
