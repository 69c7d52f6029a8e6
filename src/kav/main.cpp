// kav: manage work on the research-computing cloud from a terminal.
#include <string>
#include <vector>

#include "cli/global.hpp"
#include "kav/build_info.hpp"

int main(int argc, char** argv) {
  kav::cli::Global global;
  global.Version = kav::build::Version;
  global.Date = kav::build::Date;
  auto root = kav::cli::NewCliCmd(global);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = kav::cli::Execute(*root, args); !r) kav::cli::Fatalf("exec: {}", r.error().Message());
  return 0;
}
