#pragma once
// Runs the built kav with a fresh home folder, for process-level tests.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kav::testing {

struct KavHome : ::testing::Test {
  TempDir tmp;
  std::string home = tmp / "home";

  ProcessResult Kav(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (!env.count("KAV_HOME")) env["KAV_HOME"] = home;
    args.insert(args.begin(), BuildPath("src/kav/kav"));
    ProcessOptions opts;
    opts.env = env;
    opts.unset = {"KAV_CONFIG", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
    return RunProcess(args, opts);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(home + "/" + name);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& content) {
    mkdir(home.c_str(), 0755);
    std::ofstream(home + "/" + name) << content;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
};

}  // namespace kav::testing
