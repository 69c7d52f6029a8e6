#include "cli/auth.hpp"

#include <unistd.h>

#include <iostream>

#include "base/strings.hpp"
#include "cli/terminal.hpp"
#include "kav/build_info.hpp"
#include "tolvuser/tolvuser.hpp"

namespace kav::cli {

Result<void> LoginCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  std::string server = args.empty() ? std::string(build::AccountServer) : args[0];

  std::string username = Username;
  if (username.empty()) {
    cmd.Out() << "Username: " << std::flush;
    auto line = ReadLine(std::cin);
    if (!line) return Fail(line.error());
    username = std::string(TrimSpace(*line));
  }
  std::string password = Password;
  if (password.empty()) {
    auto line = ReadPassword(STDIN_FILENO, [&] { cmd.Out() << "Password: " << std::flush; });
    if (!line) return Fail(line.error());
    password = std::string(TrimSpace(*line));
    cmd.Out() << "\n" << std::flush;  // the user's Enter was not echoed
  }

  auto user = tolvuser::NewClient(server).LoginUser({.Email = username, .Password = password});
  if (!user) return WrapFail("login user", user.error());
  global.Token = user->Token;
  return global.Write();
}

std::unique_ptr<Command> NewLoginCmd(Global& global) {
  auto rec = std::make_shared<LoginCmd>(LoginCmd{global, {}, {}});
  auto cmd = std::make_unique<Command>("login [SERVER]", "Login to a server.");
  cmd->Args(ArgRule::Arbitrary());
  cmd->Flags().String(&rec->Username, "username", "u", "", "Username");
  cmd->Flags().String(&rec->Password, "password", "p", "", "Password");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewAuthCmd(Global& global) {
  auto cmd = std::make_unique<Command>("auth", "Mange auth for the KAV CLI");
  cmd->Add(NewLoginCmd(global));
  return cmd;
}

}  // namespace kav::cli
