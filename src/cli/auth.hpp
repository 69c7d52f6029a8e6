#pragma once
// The auth group: `kav auth login [SERVER]`, `kav auth status [SERVER]`, `kav auth logout`.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/global.hpp"

namespace kav::cli {

/// Signs in at the account service and stores the token in the credentials file.
/// Prompts for what the flags do not give: the user name on standard input, the
/// password on the terminal without echo (or, with --password-stdin, all of standard
/// input less its trailing line break, which keeps it out of process lists and history).
struct LoginCmd {
  Global& global;
  std::string Username;
  std::string Password;
  bool PasswordStdin = false;

  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

/// Asks the account service (the built-in one unless SERVER is given) whose the stored
/// token is and prints "Logged in to SERVER as USER". Fails with "not logged in to
/// SERVER" when there is no token or the service refuses it.
struct StatusCmd {
  Global& global;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

/// Removes the token from the credentials file, keeping whatever else the file holds;
/// the file is replaced atomically. Fails with "not logged in" when there is no token.
struct LogoutCmd {
  Global& global;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewAuthCmd(Global& global);
std::unique_ptr<Command> NewLoginCmd(Global& global);
std::unique_ptr<Command> NewStatusCmd(Global& global);
std::unique_ptr<Command> NewLogoutCmd(Global& global);

}  // namespace kav::cli
