/*
 * Renders roff section-1 manual pages from Command nodes. All command text is escaped through
 * Roff, and file names and cross-references come from the command path with spaces turned into
 * dashes. ManPageCommands lists the tree breadth-first, so a caller can write one page per listed
 * node.
 */
#include "cli/man.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kav::cli {

namespace {

// Text as roff shows it literally: backslashes and dashes escaped, and a line that starts
// with a control character guarded.
std::string Roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A period or apostrophe at the start of a line would be read as a request; \& in front of it
    // keeps it as text.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // Escaped dashes print as plain minus signs, so option names keep their hyphens.
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string PageBase(const Command& cmd) {
  std::string path = cmd.CommandPath();
  // "kav tunnel http" becomes "kav-tunnel-http".
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

std::vector<const Command*> SortedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Children()) {
    // Commands named with "__" are dropped here, which also keeps their subtrees out of
    // ManPageCommands.
    if (!c->Name().starts_with("__")) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

}  // namespace

std::string ManPageName(const Command& cmd) { return PageBase(cmd) + ".1"; }

std::string ManPage(const Command& cmd, std::string_view version, std::string_view date) {
  std::string base = PageBase(cmd);
  std::string page;
  page += fmt::format(".TH \"{}\" \"1\" \"{}\" \"kav {}\" \"kav Manual\"\n", Upper(base), date,
                      version);
  page += ".nh\n.ad l\n";
  page += ".SH NAME\n" + Roff(base) + " \\- " + Roff(cmd.Short()) + "\n";

  std::string usage = cmd.Use();
  // Everything after the usage line's first word is the argument part; a usage without a space has
  // none.
  std::string args = usage.find(' ') == std::string::npos ? "" : usage.substr(usage.find(' ') + 1);
  std::string path = cmd.CommandPath();
  page += ".SH SYNOPSIS\n.B " + Roff(path) + "\n";
  if (!args.empty()) page += Roff(args) + "\n";
  if (!cmd.Children().empty()) page += ".br\n.B " + Roff(path) + "\n.I command\n";
  // [flags] appears for runnable commands and for leaves.
  if (cmd.Runnable() || cmd.Children().empty()) page += "[flags]\n";

  // .nf and .fi keep the help text's line breaks; a final newline is added when missing, so .fi
  // starts its own line.
  page += ".SH DESCRIPTION\n.nf\n" + Roff(cmd.Help()) + (cmd.Help().ends_with('\n') ? "" : "\n") +
          ".fi\n";

  std::vector<std::string> seeAlso;
  if (const Command* parent = cmd.Parent()) seeAlso.push_back(PageBase(*parent));
  for (const Command* child : SortedChildren(cmd)) seeAlso.push_back(PageBase(*child));
  if (!seeAlso.empty()) {
    page += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < seeAlso.size(); ++i) {
      // Entries are separated by commas, the last one without.
      page += ".BR " + Roff(seeAlso[i]) + " (1)" + (i + 1 < seeAlso.size() ? "," : "") + "\n";
    }
  }
  return page;
}

std::vector<const Command*> ManPageCommands(const Command& root) {
  std::vector<const Command*> out{&root};
  // out grows while it is scanned, which gives breadth-first order: root, its children, then the
  // grandchildren.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const Command* c : SortedChildren(*out[i])) out.push_back(c);
  }
  return out;
}

}  // namespace kav::cli
