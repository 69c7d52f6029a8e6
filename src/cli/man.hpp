#pragma once
// Manual pages made from the command tree, so they say what --help says.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kav::cli {

/// The page's file name: the command path with dashes and the section ("kav-tunnel-http.1").
std::string ManPageName(const Command& cmd);

/// A section-1 page in roff: NAME (path and short help), SYNOPSIS (the usage line),
/// DESCRIPTION (the command's --help text, verbatim), SEE ALSO (parent and subcommands).
/// date is "YYYY-MM-DD".
std::string ManPage(const Command& cmd, std::string_view version, std::string_view date);

/// Every node of the tree from root, parents before children, subcommands in name order;
/// nodes whose name starts with "__" (internal commands) are left out with their subtree.
std::vector<const Command*> ManPageCommands(const Command& root);

}  // namespace kav::cli
