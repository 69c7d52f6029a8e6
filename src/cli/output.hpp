#pragma once
// Machine-readable output of the list commands (`-o json|yaml|table`) and the YAML
// rendering of JSON values shared with `--dry-run`.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/command.hpp"

namespace kav::cli {

enum class OutputFormat { Table, JSON, YAML };

/// The formats -o accepts, in the order help and completion show them.
inline constexpr std::string_view kOutputFormats[] = {"table", "json", "yaml"};

/// Declares -o/--output (default "table") bound to *output and offers the formats to
/// shell completion.
void addOutputFlag(Command& cmd, std::string* output);

/// The format named by text; an unknown name fails and lists the choices.
Result<OutputFormat> parseOutputFormat(std::string_view text);

/// v as a block-style YAML document (no "---", ending with a line feed). Strings that
/// would read back as another type ("80", "true", "", "null") are quoted, so the YAML
/// reads back as the same JSON value.
std::string ToYAML(const json::Value& v);

/// v as indented JSON followed by a line feed; invalid UTF-8 comes out as U+FFFD.
std::string ToJSON(const json::Value& v);

/// Writes text to the command's output; a failed write fails with "write <what>: output failed".
Result<void> writeText(Command& cmd, const std::string& text, std::string_view what);

/// Writes a list's items (a JSON array) as JSON or YAML; a failed write is reported
/// ("write json: output failed"). The table format is each command's own.
Result<void> writeItems(Command& cmd, OutputFormat format, const json::Value& items);

}  // namespace kav::cli
