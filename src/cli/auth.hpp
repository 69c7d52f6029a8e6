#pragma once
// The auth group: `kav auth login [SERVER]`.

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/global.hpp"

namespace kav::cli {

/// Signs in at the account service and stores the token in the credentials file.
/// Prompts for what the flags do not give: the user name on standard input, the
/// password on the terminal without echo.
struct LoginCmd {
  Global& global;
  std::string Username;
  std::string Password;

  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

std::unique_ptr<Command> NewAuthCmd(Global& global);
std::unique_ptr<Command> NewLoginCmd(Global& global);

}  // namespace kav::cli
