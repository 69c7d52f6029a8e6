// kav-sandbox: starts the emulated platform services and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

int main(int argc, char** argv) {
  // Block the stop signals before any service thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto options = kav::sandbox::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "kav-sandbox: %s\nRun 'kav-sandbox --help' for usage.\n",
                 options.error().Message().c_str());
    return 2;
  }
  // Event lines of the services (tunnel logins, proxies, ...), one printf each.
  options->Log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (options->Help) {
    std::fputs(kav::sandbox::Usage().c_str(), stdout);
    return 0;
  }
  auto sandbox = kav::sandbox::Sandbox::Start(*options);
  if (!sandbox) {
    std::fprintf(stderr, "kav-sandbox: %s\n", sandbox.error().Message().c_str());
    return 1;
  }
  for (const auto& w : (*sandbox)->Warnings()) std::fprintf(stderr, "kav-sandbox: %s\n", w.c_str());
  for (const auto& line : (*sandbox)->Lines()) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*sandbox)->Stop();
  return 0;
}
