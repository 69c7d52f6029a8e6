#pragma once
// Reading from the user's terminal.

#include <functional>
#include <istream>
#include <string>

#include "base/error.hpp"

namespace kav::cli {

/// Reads up to and including the next line feed and returns the text before it. End of
/// input before a line feed fails with "EOF".
Result<std::string> ReadLine(std::istream& in);

/// Reads one line from the terminal on fd with echo switched off; prompt is called once
/// echo is off (so nothing typed early is shown). Reading stops at a line feed (not part
/// of the result); a backspace removes the last character; carriage returns are dropped;
/// end of input ends the line, or fails with "EOF" when nothing was read. The previous
/// terminal mode is always restored. fd not a terminal: fails with the system's text
/// ("inappropriate ioctl for device").
///
/// A SIGINT, SIGTERM, SIGHUP or SIGQUIT during the read restores the terminal first and
/// then ends the process by that signal as if it had not been caught (Ctrl-C gives the
/// shell's status 130).
Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt);

}  // namespace kav::cli
