// The entry's frame: home folder, credentials, and the root of the command tree.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/strings.hpp"
#include "cli/auth.hpp"
#include "cli/deploy.hpp"
#include "cli/global.hpp"
#include "cli/job.hpp"
#include "cli/oxa.hpp"
#include "cli/tunnel.hpp"
#include "kav/build_info.hpp"

namespace kav::cli {

namespace {

// Normalizes the joined path without touching the filesystem, collapsing "//", "." and "..", then
// trims trailing slashes but keeps a lone "/". For example, "/home/u/" and ".kav" give
// "/home/u/.kav".
std::string CleanJoin(const std::string& a, const std::string& b) {
  std::string joined = std::filesystem::path(a + "/" + b).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// Creates dir and every missing parent with mode 0755 (before the umask).
Result<void> MkdirAll(const std::string& dir) {
  // An empty first part, as from a leading slash, starts the path at "/". Later empty parts from
  // doubled slashes are skipped. For "/a/b" this calls mkdir on "/a" and then "/a/b".
  std::string path;
  for (const auto& part : Split(dir, "/")) {
    if (part.empty()) {
      if (path.empty()) path = "/";
      continue;
    }
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
    // EEXIST is tolerated so that existing parents pass. The stat below checks that the result
    // really is a directory, because a plain file at that path also gives EEXIST.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Fail(SysError("mkdir", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir, ENOTDIR));
  return {};
}

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct VersionCmd {
  Global& global;
  Result<void> Run(Command& cmd, const std::vector<std::string>&) {
    cmd.Out() << fmt::format("kav version {} ({})\n", global.Version, global.Date);
    return {};
  }
};

}  // namespace

// Standard output is flushed first so that earlier output appears before the message on standard
// error. This call does not return.
void Fatal(const std::string& message) {
  std::cout.flush();
  std::fputs((message + "\n").c_str(), stderr);
  std::exit(1);
}

std::unique_ptr<Command> NewVersionCmd(Global& global) {
  auto cmd = std::make_unique<Command>("version", "Show version");
  cmd->Aliases({"v"});
  cmd->SetRun(std::make_shared<VersionCmd>(VersionCmd{global}));
  return cmd;
}

std::unique_ptr<Command> NewAlphaCmd(Global& global) {
  (void)global;
  auto cmd = std::make_unique<Command>("alpha", "This command is currently in alpha and might change without notice.");
  cmd->Aliases({"a"});
  cmd->Add(NewJobCmd(global));
  cmd->Add(NewDeployCmd(global));
  return cmd;
}

// The home folder must be settled before the config path, which defaults to a file inside it. The
// config must be loaded before the subcommands are built, because they take global by reference.
std::unique_ptr<Command> NewCliCmd(Global& global) {
  std::string home = Getenv("KAV_HOME");
  if (home.empty()) {
    std::string user_home = Getenv("HOME");
    if (user_home.empty()) Fatalf("get user home: {}", "$HOME is not defined");
    home = CleanJoin(user_home, ".kav");
  }
  struct stat st {};
  // The folder is created only when stat reports ENOENT. Other stat failures, or an existing
  // non-directory, pass through unchanged.
  if (stat(home.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = MkdirAll(home); !r) Fatalf("mkdir app home: {}", r.error().Message());
  }
  global.AppHomeDir = home;

  std::string path = Getenv("KAV_CONFIG");
  if (path.empty()) path = CleanJoin(global.AppHomeDir, "config.json");
  auto config = LoadConfig(path);
  if (!config) Fatal(config.error().Message());
  // Only the Config part of global is overwritten. Path is set after this, so it records the file
  // actually read.
  static_cast<Config&>(global) = *config;
  global.Path = path;

  auto root = std::make_unique<Command>("kav", "Manage KAV service.");
  root->Add(NewVersionCmd(global));
  root->Add(NewAlphaCmd(global));
  root->Add(NewAuthCmd(global));
  root->Add(NewTunnelCmd(global));
  root->Add(NewOXACmd(global));
  return root;
}

}  // namespace kav::cli
