/*
 * Implements the auth subcommands. Login collects a user name and password from flags, standard
 * input or a no-echo terminal prompt, signs in through the tolvuser client and saves the returned
 * token through Global. Status asks the service whose the stored token is. Logout edits the stored
 * JSON file directly. Each New*Cmd factory builds a Command whose flags write straight into fields
 * of a shared command record, so flag parsing must finish before Run reads those fields;
 * NewAuthCmd only groups the three commands under "auth".
 */
#include "cli/auth.hpp"

#include <unistd.h>

#include <iostream>
#include <iterator>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cli/terminal.hpp"
#include "kav/build_info.hpp"
#include "tolvuser/tolvuser.hpp"

namespace kav::cli {

Result<void> LoginCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  // With no positional argument the built-in account server is used; the rule is Arbitrary, so
  // arguments after the first are accepted and ignored.
  std::string server = args.empty() ? std::string(build::AccountServer) : args[0];

  // Flag combinations are checked before any prompt, so a bad combination fails without reading
  // input.
  if (PasswordStdin && !Password.empty()) {
    return Errorf("--password and --password-stdin are mutually exclusive");
  }
  // With --password-stdin the whole of standard input is the password, so the user name cannot
  // also be prompted for there.
  if (PasswordStdin && Username.empty()) return Errorf("--password-stdin needs --username");
  std::string username = Username;
  if (username.empty()) {
    cmd.Out() << "Username: " << std::flush;
    auto line = ReadLine(std::cin);
    if (!line) return Fail(line.error());
    username = std::string(TrimSpace(*line));
  }
  std::string password = Password;
  if (PasswordStdin) {
    // Reads standard input to end of file; only trailing CR and LF characters are trimmed, so "pa
    // ss\r\n" becomes "pa ss" with its inner and leading blanks kept.
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) return Errorf("read password: standard input failed");
    password = std::string(TrimRight(input, "\r\n"));
  } else if (password.empty()) {
    // The prompt is passed in as a callback rather than written here; unlike the stdin path,
    // TrimSpace below also strips leading and trailing blanks.
    auto line = ReadPassword(STDIN_FILENO, [&] { cmd.Out() << "Password: " << std::flush; });
    if (!line) return Fail(line.error());
    password = std::string(TrimSpace(*line));
    cmd.Out() << "\n" << std::flush;  // the user's Enter was not echoed
  }

  // The user name is sent as the Email field of the login request.
  auto user = tolvuser::NewClient(server).LoginUser({.Email = username, .Password = password});
  if (!user) return WrapFail("login user", user.error());
  // The token is saved only after a successful login; a failure to write the config is returned as
  // this command's error.
  global.Token = user->Token;
  return global.Write();
}

Result<void> StatusCmd::Run(Command& cmd, const std::vector<std::string>& args) {
  std::string server = args.empty() ? std::string(build::AccountServer) : args[0];
  // With no stored token, no request is made.
  if (global.Token.empty()) return Errorf("not logged in to {}", server);
  auto user = tolvuser::New(server).GetUser(global.Token);
  if (!user) {
    // A refused token is reported as "not logged in to SERVER"; any other failure is reported as a
    // failed query.
    if (user.error().Is(tolvuser::kUnAuthKind)) {
      return WrapFail(fmt::format("not logged in to {}", server), user.error());
    }
    return WrapFail("query user", user.error());
  }
  cmd.Out() << fmt::format("Logged in to {} as {}\n", server, user->ID);
  return {};
}

Result<void> LogoutCmd::Run(Command& cmd, const std::vector<std::string>&) {
  // The file is read again rather than rewritten from Config, so members this program
  // does not know survive.
  auto data = ReadFile(global.Path);
  // A missing file is reported the same way as a missing token.
  if (!data) {
    if (data.error().Is("not-exist")) return Errorf("not logged in");
    return WrapFail("open config file", data.error());
  }
  auto value = json::DecodeFirst(*data);
  if (!value) return WrapFail("json decode", value.error());
  // An empty document, a value that is not an object, or an object without "token" all mean there
  // is nothing to remove.
  if (!value->has_value() || !(*value)->is_object() || !(*value)->contains("token")) {
    return Errorf("not logged in");
  }
  (*value)->erase("token");
  // The remaining object is written back with a trailing newline and mode 0600.
  if (auto r = WriteFileAtomic(global.Path, json::Marshal(**value) + "\n", 0600); !r) {
    return WrapFail("write config", r.error());
  }
  cmd.Out() << "Logged out\n";
  return {};
}

std::unique_ptr<Command> NewLoginCmd(Global& global) {
  // The record is held by a shared_ptr, and its fields are the flag targets, so SetRun receives
  // the same object that the flag pointers refer to.
  auto rec = std::make_shared<LoginCmd>(LoginCmd{global, {}, {}, false});
  auto cmd = std::make_unique<Command>("login [SERVER]", "Login to a server.");
  cmd->Args(ArgRule::Arbitrary());
  cmd->Flags().String(&rec->Username, "username", "u", "", "Username");
  cmd->Flags().String(&rec->Password, "password", "p", "", "Password");
  cmd->Flags().Bool(&rec->PasswordStdin, "password-stdin", "", false,
                    "Take the password from stdin");
  cmd->SetRun(rec);
  return cmd;
}

std::unique_ptr<Command> NewAuthCmd(Global& global) {
  auto cmd = std::make_unique<Command>("auth", "Mange auth for the KAV CLI");
  cmd->Add(NewLoginCmd(global));
  cmd->Add(NewStatusCmd(global));
  cmd->Add(NewLogoutCmd(global));
  return cmd;
}

std::unique_ptr<Command> NewStatusCmd(Global& global) {
  auto cmd =
      std::make_unique<Command>("status [SERVER]", "Show the user the stored token belongs to.");
  cmd->Args(ArgRule::Arbitrary());
  cmd->SetRun(std::make_shared<StatusCmd>(StatusCmd{global}));
  return cmd;
}

std::unique_ptr<Command> NewLogoutCmd(Global& global) {
  auto cmd = std::make_unique<Command>("logout", "Remove the stored token.");
  cmd->SetRun(std::make_shared<LogoutCmd>(LogoutCmd{global}));
  return cmd;
}

}  // namespace kav::cli
