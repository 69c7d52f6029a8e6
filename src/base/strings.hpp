#pragma once
// Small text helpers shared by every layer.

#include <string>
#include <string_view>
#include <vector>

namespace kav {

std::string_view TrimSpace(std::string_view s);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case folding
std::string ToLower(std::string_view s);
/// Splits at every occurrence of sep; "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
/// Number of Unicode code points in UTF-8 text (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);
/// Double-quoted with Go-style escapes, as "%q" prints a text: '"' and '\\' escaped, control
/// characters and invalid bytes as EscapeControls writes them.
std::string Quote(std::string_view s);
/// Text from outside (a server's message, a cell of a list) made safe to show on a
/// terminal: C0 controls, DEL and the C1 controls become visible escapes ("\n", "\r",
/// "\t", "\x1b", "\u009b"), a byte that is not valid UTF-8 becomes "\xNN"; everything
/// else, printable UTF-8 included, is kept. So a server can neither send terminal escape
/// sequences nor break a table row or an error line.
std::string EscapeControls(std::string_view s);

}  // namespace kav
