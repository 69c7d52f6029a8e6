/*
 * A small command-tree framework. FlagSet keeps typed flags that write parsed values through
 * pointers into caller-owned variables. Command nodes form a tree with local flags and inherited
 * persistent flags, help text and completion hooks. Execute is the entry point: Prepare adds the
 * help and completion commands and the -h flags, Parser::Find strips command words from argv to
 * pick a node, ParseFlags sets that node's flags and returns the positional arguments, and
 * argument-count and required-flag checks run before the node's run function. When the first
 * argument is kCompleteCmd, Completer handles the call instead.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace kav::cli {

// ---------------------------------------------------------------- flags

namespace {

using Flag = FlagSet::Flag;

// strconv-style parse errors, so values fail with familiar words.
Error SyntaxError(std::string_view fn, std::string_view s) {
  // Builds a strconv-style message: the parser name, then the input passed through Quote, then the
  // reason.
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(s)));
}

// Unsigned decimal, or with 0x/0o/0b prefixes when allow_prefix; underscores between
// digits only with a prefix (as Go's base-0 parsing does).
Result<std::uint64_t> ParseUnsigned(std::string_view s, bool allow_prefix, std::string_view fn) {
  std::string_view digits = s;
  int base = 10;
  // OR-ing with 0x20 lowercases a letter, so "0X1F" is read like "0x1f" (base 16, value 31); "017"
  // falls to the last branch and is read in base 8 as 15.
  if (allow_prefix && digits.size() > 1 && digits[0] == '0') {
    char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') base = 16, digits.remove_prefix(2);
    else if (p == 'o') base = 8, digits.remove_prefix(2);
    else if (p == 'b') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  std::string clean;
  for (char c : digits) {
    // Underscores are dropped only in a prefixed base, so "0x_1f" gives 31; in base 10 an
    // underscore stays and makes from_chars stop early, e.g. "1_000" fails as a syntax error.
    if (c == '_' && base != 10) continue;
    clean += c;
  }
  // A bare prefix such as "0x" leaves no digits and fails as a syntax error.
  if (clean.empty()) {
    if (base == 8 && digits.empty() && s == "0") return 0;
    return Fail(SyntaxError(fn, s));
  }
  std::uint64_t v = 0;
  // from_chars accepts no sign, so "-1" fails as a syntax error here; the ptr check rejects
  // trailing junk such as "12a" in base 10.
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(fn, s));
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return Fail(SyntaxError(fn, s));
  return v;
}

Result<std::int32_t> ParseInt32(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // Only one leading sign is stripped; a second one, as in "--5" or "+-5", is rejected just below,
  // and so is a lone "-".
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '-' || body[0] == '+') return Fail(SyntaxError("ParseInt", s));
  auto u = ParseUnsigned(body, true, "ParseInt");
  // Whether the unsigned parse failed on range or on syntax is recovered from the text of its
  // message, and the error is rebuilt with the original signed input.
  if (!u) return Fail(u.error().Message().find("range") != std::string::npos ? RangeError("ParseInt", s)
                                                                              : SyntaxError("ParseInt", s));
  // The bounds are asymmetric, so "-2147483648" is accepted while "2147483648" is out of range;
  // negating in 64 bits before narrowing keeps that minimum exact.
  if ((!neg && *u > 2147483647ull) || (neg && *u > 2147483648ull)) return Fail(RangeError("ParseInt", s));
  return neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*u)) : static_cast<std::int32_t>(*u);
}

Result<bool> ParseBool(std::string_view s) {
  // Exactly these twelve spellings are accepted; "yes" or "tRUE" fail with a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(SyntaxError("ParseBool", s));
}

// Splits one record the way a CSV reader does: commas separate fields, a field that
// starts with a quote runs to the closing quote, "" inside it is one quote.
Result<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::string> fields;
  // An empty value gives no fields rather than one empty field, so "--list=" adds nothing to a
  // slice flag.
  if (s.empty()) return fields;
  std::size_t i = 0;
  int column = 1;
  for (;;) {
    std::string field;
    // Quoted field example: `a,"b""c",d` gives the fields a, b"c and d.
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        // Running off the end inside quotes is an error reported at column size+1.
        if (i >= s.size()) {
          return Errorf("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                        static_cast<int>(s.size()) + 1);
        }
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        // A newline inside quotes ends the field without a closing quote; the check below then
        // accepts the newline and the record ends.
        if (s[i] == '\n') break;
        field += s[i++];
      }
      // After a closing quote only a comma, a newline or the end may follow, so `"a"b` fails at
      // the column of b.
      if (i < s.size() && s[i] != ',' && s[i] != '\n') {
        return Errorf("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                      static_cast<int>(i) + 1);
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"') {
          return Errorf("parse error on line 1, column {}: bare \" in non-quoted-field",
                        static_cast<int>(i) + 1);
        }
        field += s[i++];
      }
    }
    // A carriage return is dropped only at the end of the record, so a CRLF-terminated value loses
    // its CR.
    if (field.size() && field.back() == '\r' && (i >= s.size() || s[i] == '\n')) field.pop_back();
    fields.push_back(std::move(field));
    // A newline ends the record, and anything after it is ignored.
    if (i >= s.size() || s[i] == '\n') return fields;
    ++i;  // the comma
    column = static_cast<int>(i) + 1;
    (void)column;
  }
}

std::string QuoteFlagValue(std::string_view v) { return Quote(v); }

}  // namespace

// The target is cast to the type matching the FlagSet method that registered the flag; a mismatch
// between type and target would be undefined behaviour.
Result<void> Flag::Set(std::string_view value) {
  switch (type) {
    case Type::String: *static_cast<std::string*>(target) = std::string(value); break;
    case Type::Bool: {
      auto b = ParseBool(value);
      if (!b) return Fail(b.error());
      *static_cast<bool*>(target) = *b;
      break;
    }
    case Type::Uint: {
      auto u = ParseUnsigned(value, true, "ParseUint");
      if (!u) return Fail(u.error());
      *static_cast<std::uint64_t*>(target) = *u;
      break;
    }
    case Type::Int32: {
      auto i = ParseInt32(value);
      if (!i) return Fail(i.error());
      *static_cast<std::int32_t*>(target) = *i;
      break;
    }
    case Type::StringSlice: {
      auto fields = ReadCSV(value);
      if (!fields) return Fail(fields.error());
      auto* out = static_cast<std::vector<std::string>*>(target);
      // The first explicit value replaces the default and later ones append: with default [a],
      // "--x b --x c,d" gives [b,c,d]. All fields are parsed before the target is touched, so a
      // bad value leaves it unchanged.
      if (!changed) out->clear();  // the first value replaces the default
      out->insert(out->end(), fields->begin(), fields->end());
      break;
    }
    case Type::UintSlice: {
      std::vector<std::uint64_t> values;
      // Each comma-separated piece must be plain decimal with no prefix; an empty piece, as in
      // "1,,2", fails.
      for (const auto& piece : Split(value, ",")) {
        auto u = ParseUnsigned(piece, false, "ParseUint");
        if (!u) return Fail(u.error());
        values.push_back(*u);
      }
      auto* out = static_cast<std::vector<std::uint64_t>*>(target);
      if (!changed) out->clear();
      out->insert(out->end(), values.begin(), values.end());
      break;
    }
  }
  // changed records an explicit setting; Changed, the --help check and required flags rely on it.
  changed = true;
  return {};
}

void FlagSet::add(std::shared_ptr<Flag> f) { flags_.push_back(std::move(f)); }

// The default is stored into the target at registration, so the variable holds it even if the flag
// is never given.
void FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def,
                     std::string usage) {
  *p = def;
  // An empty default leaves defText empty, and help then omits the "(default ...)" note; a
  // non-empty string default is shown quoted.
  add(std::make_shared<Flag>(Flag{Flag::Type::String, std::move(name), std::move(shorthand),
                                  std::move(usage), def.empty() ? "" : QuoteFlagValue(def), p, false, nullptr}));
}

void FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  add(std::make_shared<Flag>(Flag{Flag::Type::Bool, std::move(name), std::move(shorthand),
                                  std::move(usage), def ? "true" : "", p, false, nullptr}));
}

void FlagSet::Uint(std::uint64_t* p, std::string name, std::string shorthand, std::uint64_t def,
                   std::string usage) {
  *p = def;
  add(std::make_shared<Flag>(Flag{Flag::Type::Uint, std::move(name), std::move(shorthand),
                                  std::move(usage), def ? std::to_string(def) : "", p, false, nullptr}));
}

void FlagSet::Int32(std::int32_t* p, std::string name, std::string shorthand, std::int32_t def,
                    std::string usage) {
  *p = def;
  add(std::make_shared<Flag>(Flag{Flag::Type::Int32, std::move(name), std::move(shorthand),
                                  std::move(usage), def ? std::to_string(def) : "", p, false, nullptr}));
}

void FlagSet::StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                          std::vector<std::string> def, std::string usage) {
  *p = def;
  // A slice default is shown in brackets, e.g. ["a","b"] appears as [a,b].
  std::string text = def.empty() ? "" : "[" + kav::Join(def, ",") + "]";
  add(std::make_shared<Flag>(Flag{Flag::Type::StringSlice, std::move(name), std::move(shorthand),
                                  std::move(usage), text, p, false, nullptr}));
}

void FlagSet::UintSlice(std::vector<std::uint64_t>* p, std::string name, std::string shorthand,
                        std::vector<std::uint64_t> def, std::string usage) {
  *p = def;
  std::vector<std::string> parts;
  for (auto v : def) parts.push_back(std::to_string(v));
  std::string text = def.empty() ? "" : "[" + kav::Join(parts, ",") + "]";
  add(std::make_shared<Flag>(Flag{Flag::Type::UintSlice, std::move(name), std::move(shorthand),
                                  std::move(usage), text, p, false, nullptr}));
}

// ---------------------------------------------------------------- command

Command::Command(std::string use, std::string short_help) : use_(std::move(use)), short_(std::move(short_help)) {
  // The command name is the first word of the use line, e.g. "login [SERVER]" gives "login"; with
  // no space, find returns npos and the whole line is used.
  auto space = use_.find(' ');
  name_ = use_.substr(0, space);
}

Command::~Command() = default;

Command& Command::Aliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::Args(ArgRule rule) {
  args_ = rule;
  return *this;
}
Command& Command::Long(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetRunFn(RunFn fn) {
  run_ = std::move(fn);
  return *this;
}

Command* Command::Add(std::unique_ptr<Command> child) {
  // The child is owned by children_; the returned raw pointer stays valid as long as this parent
  // lives.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::MarkRequired(const std::string& name) { required_.push_back(name); }

const FlagSet::Flag* Command::findFlag(std::string_view name, bool shorthand) const {
  // Searches this command's local and persistent flags, then only the persistent flags of each
  // ancestor, nearest first, so a closer flag shadows a farther one with the same name.
  for (const Command* c = this; c; c = c->parent_) {
    for (const FlagSet* set : {&c->local_, &c->persistent_}) {
      if (set == &c->local_ && c != this) continue;  // only persistent flags are inherited
      for (const auto& f : set->All()) {
        if (shorthand ? f->shorthand == name : f->name == name) return f.get();
      }
    }
  }
  return nullptr;
}

Command& Command::CompleteArgs(CompleteFn fn) {
  completeArgs_ = std::move(fn);
  return *this;
}

Command& Command::CompleteFlag(std::string name, CompleteFn fn) {
  completeFlags_.emplace_back(std::move(name), std::move(fn));
  return *this;
}

std::vector<std::string> Command::CompletedFlags() const {
  std::vector<std::string> names;
  for (const auto& [name, fn] : completeFlags_) names.push_back(name);
  return names;
}

bool Command::Changed(std::string_view name) const {
  // Only long names are looked up, so callers must pass "help" rather than "h".
  const FlagSet::Flag* f = findFlag(name, false);
  return f && f->changed;
}

std::string Command::CommandPath() const {
  // Builds the path recursively from the root, e.g. "kav auth login".
  return parent_ ? parent_->CommandPath() + " " + name_ : name_;
}

std::ostream& Command::Out() const {
  // Uses the nearest stream set through SetOut on this command or an ancestor, and falls back to
  // std::cout.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

void Command::SetOut(std::ostream* out) { out_ = out; }

std::vector<const FlagSet::Flag*> Command::visibleFlags(bool inherited) const {
  std::vector<const FlagSet::Flag*> out;
  // false gives this command's own local and persistent flags; true gives the persistent flags of
  // every ancestor. Both lists are sorted by name.
  if (!inherited) {
    for (const auto& f : local_.All()) out.push_back(f.get());
    for (const auto& f : persistent_.All()) out.push_back(f.get());
  } else {
    for (const Command* c = parent_; c; c = c->parent_) {
      for (const auto& f : c->persistent_.All()) out.push_back(f.get());
    }
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

namespace {

// Lays flags out in two columns, padding each left side to the widest one plus three spaces.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->TypeName().empty()) left += " " + f->TypeName();
    std::string right = f->usage;
    if (!f->defText.empty()) right += " (default " + f->defText + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::string UseLine(const Command& c) {
  // A child's use line is prefixed with its parent's path, e.g. "kav auth login [SERVER] [flags]".
  std::string line = c.Parent() ? c.Parent()->CommandPath() + " " + c.Use() : c.Use();
  bool has_flags = true;  // every node has at least --help
  // " [flags]" is appended unless the use text already contains it.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

std::string Command::Help() const {
  std::string out;
  std::string desc = long_.empty() ? short_ : long_;
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n";
  // A node that both runs and has children shows both usage lines; a node with neither shows its
  // bare path.
  if (Runnable()) out += "  " + UseLine(*this) + "\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!Runnable() && children_.empty()) out += "  " + CommandPath() + "\n";
  if (!aliases_.empty()) {
    out += "\nAliases:\n  " + name_;
    for (const auto& a : aliases_) out += ", " + a;
    out += "\n";
  }
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    std::size_t width = 0;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      width = std::max(width, c->name_.size());
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name_ < b->name_; });
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) {
      // Child names are sorted and padded to the longest name plus two spaces so their short texts
      // line up.
      out += "  " + c->name_ + std::string(width - c->name_.size() + 2, ' ') + c->short_ + "\n";
    }
  }
  if (auto local = visibleFlags(false); !local.empty()) out += "\nFlags:\n" + FlagUsages(local);
  if (auto inherited = visibleFlags(true); !inherited.empty()) {
    out += "\nGlobal Flags:\n" + FlagUsages(inherited);
  }
  if (!children_.empty()) {
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// ---------------------------------------------------------------- parsing

struct Parser {
  // The child of c named name (or by an alias), or nullptr.
  static Command* Child(const Command& c, std::string_view name) {
    // Returns the first child, in insertion order, whose name or alias matches.
    for (const auto& child : c.children_) {
      if (child->name_ == name) return child.get();
      for (const auto& a : child->aliases_) {
        if (a == name) return child.get();
      }
    }
    return nullptr;
  }

  // True when the flag token takes the next argument as its value.
  static bool TakesNext(const Command& c, std::string_view tok) {
    // "--name=value" carries its own value; "--name" of a non-bool flag takes the next word; a
    // shorthand takes the next word only as exactly "-x", so clusters such as "-nvalue" never do.
    // Unknown flags take nothing.
    if (tok.starts_with("--")) {
      std::string_view name = tok.substr(2);
      if (name.find('=') != std::string_view::npos) return false;
      const Flag* f = c.findFlag(name, false);
      return f && !f->IsBool();
    }
    if (tok.size() == 2) {
      const Flag* f = c.findFlag(tok.substr(1, 1), true);
      return f && !f->IsBool();
    }
    return false;
  }

  // Walks the command words: at each level the first argument that is not a flag (or a
  // flag's value) names the next command when it matches one.
  static Command* Find(Command& root, std::vector<std::string>& args) {
    // Example: ["auth","login","-u","bob"] removes "auth" and "login", leaves ["-u","bob"] and
    // returns the login node. Flag values are skipped only for flags the current node knows, and a
    // word that names no child stops the walk and stays as a positional argument.
    Command* cur = &root;
    for (;;) {
      std::size_t idx = args.size();
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Words after "--" never select a command.
        if (a == "--") break;
        if (a.size() > 1 && a[0] == '-') {
          if (TakesNext(*cur, a)) ++i;
          continue;
        }
        idx = i;
        break;
      }
      if (idx == args.size()) return cur;
      Command* next = Child(*cur, args[idx]);
      if (!next) return cur;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(idx));
      cur = next;
    }
  }

  static std::string FlagLabel(const Flag& f, bool via_shorthand) {
    return via_shorthand && !f.shorthand.empty() ? fmt::format("-{}, --{}", f.shorthand, f.name)
                                                 : "--" + f.name;
  }

  static Result<void> SetFlag(Flag& f, std::string_view value, bool via_shorthand) {
    // Wraps the parser's message as invalid argument, then the quoted value, then the quoted flag
    // label, then that message; the label shows the shorthand only when the shorthand was typed.
    if (auto r = f.Set(value); !r) {
      return Errorf("invalid argument {} for {} flag: {}", Quote(value),
                    Quote(FlagLabel(f, via_shorthand)), r.error().Message());
    }
    return {};
  }

  // Parses the flags of cmd out of args; returns the positional arguments.
  static Result<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // "--" ends flag parsing; every later word is positional, even one starting with a dash.
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      // A lone "-" and any word not starting with a dash are positional.
      if (a.size() < 2 || a[0] != '-') {
        positional.push_back(a);
        continue;
      }
      if (a.starts_with("--")) {
        std::string_view body = std::string_view(a).substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        // Rejects "--=x" and names beginning with a third dash such as "---x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", a);
        auto* f = const_cast<Flag*>(cmd.findFlag(name, false));
        if (!f) return Errorf("unknown flag: --{}", name);
        if (eq != std::string_view::npos) {
          if (auto r = SetFlag(*f, body.substr(eq + 1), false); !r) return Fail(r.error());
        } else if (f->IsBool()) {
          if (auto r = SetFlag(*f, "true", false); !r) return Fail(r.error());
        } else if (i + 1 < args.size()) {
          if (auto r = SetFlag(*f, args[++i], false); !r) return Fail(r.error());
        } else {
          return Errorf("flag needs an argument: --{}", name);
        }
        continue;
      }
      // One or more shorthands: -abc, -nvalue, -n value, -n=value.
      std::string_view rest = std::string_view(a).substr(1);
      // In a cluster, bool shorthands are set one by one (e.g. "-ab"), while a non-bool shorthand
      // takes the rest of the word ("-nvalue" or "-n=value") or else the next word.
      while (!rest.empty()) {
        std::string_view c = rest.substr(0, 1);
        auto* f = const_cast<Flag*>(cmd.findFlag(c, true));
        if (!f) return Errorf("unknown shorthand flag: '{}' in {}", c, a);
        rest.remove_prefix(1);
        if (f->IsBool()) {
          std::string_view value = "true";
          // "-v=false" gives a bool shorthand an explicit value and ends the cluster.
          if (rest.starts_with("=")) {
            value = rest.substr(1);
            rest = {};
          }
          if (auto r = SetFlag(*f, value, true); !r) return Fail(r.error());
          continue;
        }
        if (rest.starts_with("=")) {
          if (auto r = SetFlag(*f, rest.substr(1), true); !r) return Fail(r.error());
        } else if (!rest.empty()) {
          if (auto r = SetFlag(*f, rest, true); !r) return Fail(r.error());
        } else if (i + 1 < args.size()) {
          if (auto r = SetFlag(*f, args[++i], true); !r) return Fail(r.error());
        } else {
          return Errorf("flag needs an argument: '{}' in {}", c, a);
        }
        // Once a non-bool shorthand has taken its value, the cluster is finished.
        rest = {};
      }
    }
    return positional;
  }
};

namespace {

struct HelpCmd {
  Command* root;
  Result<void> Run(Command& cmd, const std::vector<std::string>& args) {
    // Find runs on a copy of the arguments, so the original text can still be quoted. If words
    // remain and nothing below the root matched, the topic is unknown; a partial match such as
    // "help auth nope" prints the auth help.
    std::vector<std::string> words = args;
    Command* target = Parser::Find(*root, words);
    if (!words.empty() && target == root) {
      cmd.Out() << fmt::format("Unknown help topic {}\n", Quote(kav::Join(args, " ")));
      cmd.Out() << root->Help();
      return {};
    }
    cmd.Out() << target->Help();
    return {};
  }
};

struct CompletionCmd {
  Command* root;
  std::string shell;
  // The shell is fixed when Prepare builds the leaf; positional arguments are ignored.
  Result<void> Run(Command& cmd, const std::vector<std::string>&) {
    auto script = CompletionScript(*root, shell);
    if (!script) return Fail(script.error());
    cmd.Out() << *script;
    return {};
  }
};

void AddHelpFlags(Command& c) {
  bool has_help = false;
  // Only the command's local flag set is checked for an existing flag named help.
  for (const auto& f : c.Flags().All()) has_help |= f->name == "help";
  if (!has_help) {
    // The bool behind -h is owned by the flag itself through owned, so the pointer given to Bool
    // stays valid for the flag's lifetime.
    auto value = std::make_shared<bool>(false);
    c.Flags().Bool(value.get(), "help", "h", false, "help for " + c.Name());
    c.Flags().All().back()->owned = value;
  }
  for (const auto& child : c.Children()) AddHelpFlags(*child);
}

// Adds help and completion commands and the help flags; idempotent.
void Prepare(Command& root) {
  // Both lookups go through Child, so calling Execute again on the same root adds no duplicate
  // help or completion commands.
  if (!Parser::Child(root, "help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->Long("Help provides help for any command in the application.\nSimply type " + root.Name() +
               " help [path to command] for full details.");
    help->SetRun(std::make_shared<HelpCmd>(HelpCmd{&root}));
    root.Add(std::move(help));
  }
  if (!Parser::Child(root, "completion")) {
    auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    comp->Long("Generate the autocompletion script for " + root.Name() +
               " for the specified shell.\nSee each sub-command's help for details on how to use the "
               "generated script.");
    // Each of the four shells gets its own runnable leaf under completion.
    for (const char* shell : {"bash", "fish", "powershell", "zsh"}) {
      auto leaf = std::make_unique<Command>(shell, fmt::format("Generate the autocompletion script for {}", shell));
      leaf->Long(fmt::format("Generate the autocompletion script for the {} shell.\n\nTo load completions "
                             "in your current shell session:\n\n\tsource <({} completion {})\n",
                             shell, root.Name(), shell));
      leaf->SetRun(std::make_shared<CompletionCmd>(CompletionCmd{&root, shell}));
      comp->Add(std::move(leaf));
    }
    root.Add(std::move(comp));
  }
  AddHelpFlags(root);
}

// Levenshtein distance between a and b, in bytes.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Keeps one row of the edit table; diag holds the previous row's value at j-1. Example: "lgin"
  // against "login" gives 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Suggestions(const Command& c, std::string_view typed) {
  // Matching ignores case; a child matches within two edits or when its name starts with the typed
  // word, so "stat" suggests "status".
  std::string word = ToLower(typed);
  std::vector<std::string> found;
  for (const auto& child : c.Children()) {
    // The condition is true only for the root's own help child.
    if (child->Name() == "help" && !child->Parent()->Parent()) continue;  // never a typo's target
    std::string name = ToLower(child->Name());
    if (EditDistance(word, name) <= 2 || name.starts_with(word)) found.push_back(child->Name());
  }
  // An empty result lets the caller append it to an error unconditionally.
  if (found.empty()) return "";
  std::sort(found.begin(), found.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& name : found) out += "\t" + name + "\n";
  return out;
}

// Answers `__complete`: the words of the command line before the current one select
// the command; the word just before may be a flag that takes a value.
struct Completer {
  static Result<void> Run(Command& root, std::vector<std::string> words) {
    // The last word is the one being completed; the earlier words select the command.
    std::string current;
    if (!words.empty()) {
      current = std::move(words.back());
      words.pop_back();
    }
    Command* cmd = Parser::Find(root, words);
    const Command::CompleteFn* fn = nullptr;
    // After "--", the words are no longer treated as flags or flag values.
    bool after_dashes = std::find(words.begin(), words.end(), "--") != words.end();
    if (!words.empty() && !after_dashes && Parser::TakesNext(*cmd, words.back())) {
      const std::string& tok = words.back();
      std::string_view t = tok;
      const Flag* f = t.starts_with("--") ? cmd->findFlag(t.substr(2), false)
                                          : cmd->findFlag(t.substr(1, 1), true);
      // The completion function for the flag is looked up from this command outward; the first
      // command that registers one wins.
      for (const Command* c = cmd; c && f && !fn; c = c->parent_) {
        for (const auto& [name, complete] : c->completeFlags_) {
          if (name == f->name) fn = &complete;
        }
      }
      // If the previous word is a value-taking flag with no completion function, nothing is
      // printed.
      if (!fn) return {};  // a value nobody can guess
    } else if (current.starts_with("-") && !after_dashes) {
      return {};  // flag names are in the script itself
    } else if (cmd->completeArgs_) {
      fn = &cmd->completeArgs_;
    }
    if (!fn) return {};
    for (const auto& word : (*fn)()) {
      // Candidates are filtered by prefix, so an empty current word prints them all.
      if (word.starts_with(current)) cmd->Out() << word << "\n";
    }
    cmd->Out().flush();
    return {};
  }
};

Result<void> Execute(Command& root, const std::vector<std::string>& argv) {
  Prepare(root);
  // A completion request skips flag parsing and the argument checks entirely.
  if (!argv.empty() && argv[0] == kCompleteCmd) {
    return Completer::Run(root, std::vector<std::string>(argv.begin() + 1, argv.end()));
  }
  std::vector<std::string> args = argv;
  Command* cmd = Parser::Find(root, args);
  auto positional = Parser::ParseFlags(*cmd, args);
  if (!positional) return Fail(positional.error());
  // --help is honoured after flags parse but before the argument checks, so "-h" works even with a
  // wrong argument count; an unknown flag still fails first.
  if (cmd->Changed("help")) {
    cmd->Out() << cmd->Help();
    return {};
  }
  // A group without a run function prints its help when called bare.
  if (!cmd->Runnable()) {
    // A word below a group that names none of its commands is a typing error, never a
    // request for help: it fails like an unknown command of the root.
    if (!positional->empty()) {
      const std::string& word = (*positional)[0];
      return Errorf("unknown command {} for {}{}", Quote(word), Quote(cmd->CommandPath()),
                    Suggestions(*cmd, word));
    }
    cmd->Out() << cmd->Help();
    return {};
  }
  int n = static_cast<int>(positional->size());
  // The count rule runs before the required flags are checked, so an argument-count error is
  // reported first.
  switch (cmd->args_.kind) {
    case ArgRule::Kind::Any: break;
    case ArgRule::Kind::AtLeast:
      if (n < cmd->args_.n) return Errorf("requires at least {} arg(s), only received {}", cmd->args_.n, n);
      break;
    case ArgRule::Kind::Exactly:
      if (n != cmd->args_.n) return Errorf("accepts {} arg(s), received {}", cmd->args_.n, n);
      break;
  }
  std::vector<std::string> missing;
  for (const auto& name : cmd->required_) {
    // The names of missing required flags are quoted and sorted so the message is stable whatever
    // the registration order.
    if (!cmd->Changed(name)) missing.push_back(Quote(name));
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return Errorf("required flag(s) {} not set", kav::Join(missing, ", "));
  }
  return cmd->run_(*cmd, *positional);
}

}  // namespace kav::cli
