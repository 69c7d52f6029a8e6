/*
 * Writes command results as JSON or YAML and registers the shared --output flag. ToYAML walks a
 * json::Value into a yaml-cpp emitter. It double-quotes each key and string that a YAML reader
 * could take as null, boolean or number, so the output reads back with the same types. Both
 * encoders end with a line feed, and writeText flushes the stream and turns a failed write into an
 * error.
 */
#include "cli/output.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <ostream>

#include "base/strings.hpp"

namespace kav::cli {

namespace {

// True when a plain YAML scalar with this text would not read back as a string: the
// empty text, the null and boolean words of YAML 1.1 and 1.2, and anything that starts
// like a number and holds only number characters (some harmless strings get quotes).
bool NeedsQuotes(std::string_view s) {
  // An empty string is quoted so it does not read back as null.
  if (s.empty()) return true;
  static constexpr std::string_view kWords[] = {"~",    "null",  "true",  "false", "yes",
                                                "no",   "on",    "off",   "y",     "n",
                                                ".inf", "-.inf", "+.inf", ".nan"};
  // Words are compared in lower case, so "True" and "NULL" are quoted too.
  std::string lower = ToLower(s);
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  char first = s.front();
  // Text that starts with anything but a digit, sign or dot stays bare: "abc1" gets no quotes.
  if (!(first >= '0' && first <= '9') && first != '+' && first != '-' && first != '.') return false;
  for (char c : lower) {
    // Hex digits, x, o, underscores and colons cover forms like 0x1F, 0o17, 1_000 and 1:30. So
    // "1e5" and "12:30" are quoted, and so is the harmless "1.2.3".
    bool numeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x' || c == 'o' ||
                   c == '_' || c == '.' || c == '+' || c == '-' || c == ':';
    if (!numeric) return false;
  }
  return true;
}

void Emit(YAML::Emitter& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        out << YAML::Key;
        // Keys are tested like values, so a key "yes" or "8080" stays a string.
        if (NeedsQuotes(key)) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        Emit(out, value);
      }
      out << YAML::EndMap;
      break;
    case json::Value::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case json::Value::value_t::boolean:
      out << v.get<bool>();
      break;
    case json::Value::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case json::Value::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case json::Value::value_t::number_float:
      out << v.get<double>();
      break;
    // Null, and any other kind, is written as a YAML null.
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

void addOutputFlag(Command& cmd, std::string* output) {
  cmd.Flags().String(output, "output", "o", "table", "Output format: table, json or yaml.");
  // Shell completion offers the names in kOutputFormats.
  cmd.CompleteFlag("output", [] {
    return std::vector<std::string>(std::begin(kOutputFormats), std::end(kOutputFormats));
  });
}

Result<OutputFormat> parseOutputFormat(std::string_view text) {
  if (text == "table") return OutputFormat::Table;
  if (text == "json") return OutputFormat::JSON;
  if (text == "yaml") return OutputFormat::YAML;
  return Errorf("unknown output format {}: choose one of table, json, yaml", Quote(text));
}

std::string ToYAML(const json::Value& v) {
  YAML::Emitter out;
  out.SetIndent(2);
  Emit(out, v);
  // A line feed is appended, so the document ends its last line as ToJSON's does.
  return std::string(out.c_str()) + "\n";
}

std::string ToJSON(const json::Value& v) {
  // Indents by two spaces and, with ensure_ascii off, keeps non-ASCII text as it is; invalid UTF-8
  // is replaced instead of throwing.
  return v.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

Result<void> writeText(Command& cmd, const std::string& text, std::string_view what) {
  std::ostream& out = cmd.Out();
  out << text;
  // Flushed before the check, so a failed write shows up here and not later.
  out.flush();
  if (!out) return Errorf("write {}: output failed", what);
  return {};
}

Result<void> writeItems(Command& cmd, OutputFormat format, const json::Value& items) {
  // Any format other than YAML, Table included, yields JSON here.
  if (format == OutputFormat::YAML) return writeText(cmd, ToYAML(items), "yaml");
  return writeText(cmd, ToJSON(items), "json");
}

}  // namespace kav::cli
