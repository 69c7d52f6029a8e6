// kav-docs DIR: writes what an installation ships besides the program, made from the same
// command tree: DIR/man1/*.1 (one page per command) and DIR/completions/{kav.bash,_kav,kav.fish}.
// Run at build time; it reads no user files (a private, empty home folder).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/global.hpp"
#include "cli/man.hpp"
#include "kav/build_info.hpp"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) std::fprintf(stderr, "kav-docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kav-docs DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  for (const std::string& d : {dir, dir + "/man1", dir + "/completions", dir + "/home"})
    mkdir(d.c_str(), 0755);
  setenv("KAV_HOME", (dir + "/home").c_str(), 1);
  unsetenv("KAV_CONFIG");

  kav::cli::Global global;
  global.Version = kav::build::Version;
  global.Date = kav::build::Date;
  auto root = kav::cli::NewCliCmd(global);

  // The scripts come from the completion command itself, which also completes the tree
  // (help, completion, -h) as every run sees it.
  const std::pair<const char*, const char*> scripts[] = {
      {"bash", "kav.bash"}, {"zsh", "_kav"}, {"fish", "kav.fish"}};
  for (const auto& [shell, file] : scripts) {
    std::ostringstream out;
    root->SetOut(&out);
    if (auto r = kav::cli::Execute(*root, {"completion", shell}); !r) {
      std::fprintf(stderr, "kav-docs: completion %s: %s\n", shell, r.error().Message().c_str());
      return 1;
    }
    if (!Write(dir + "/completions/" + file, out.str())) return 1;
  }
  root->SetOut(nullptr);

  std::string date = std::string(kav::build::Date).substr(0, 10);
  for (const kav::cli::Command* cmd : kav::cli::ManPageCommands(*root)) {
    if (!Write(dir + "/man1/" + kav::cli::ManPageName(*cmd),
               kav::cli::ManPage(*cmd, kav::build::Version, date)))
      return 1;
  }
  return 0;
}
