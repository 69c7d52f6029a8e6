/*
 * Turns a fault caught by SpawnTask into two error lines: the exception's message, then the call
 * stack at the point of logging.
 */
#include "tunnel/client/task.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>
#include <stdexcept>

namespace kav::tunnel::client {

void LogPanic(const Logger& xl, std::exception_ptr e, std::source_location where) {
  std::string what = "unknown fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  // The message is taken out before this check, but nothing is written and no stack is walked when
  // error logging is off.
  if (!LogEnabled(LogLevel::Error)) return;
  WriteLogLine(LogLevel::Error, where, xl.PrefixText(), "panic error: " + what);
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  std::string text = stack.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  WriteLogLine(LogLevel::Error, where, xl.PrefixText(), text);
}

}  // namespace kav::tunnel::client
