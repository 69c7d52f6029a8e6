#pragma once
// The command layer: a tree of Command nodes, each a small record bound to flags.
//
// A leaf command is a record (a reference to Global or a group state, one field per
// flag) with `Result<void> Run(Command&, const std::vector<std::string>& args)`, and a
// constructor New<Record>(...) that makes the node, binds the flags to the record's
// fields and hands the record to SetRun. A node without a run operation is a group.
//
// Parsing follows the conventions users know from Go tools: `--name value`,
// `--name=value`, `-n value`, `-nvalue`, `-n=value`, grouped boolean shorthands, flags
// mixed with positionals, a lone `--` ends flags and is dropped. Persistent flags of a
// group are accepted by its descendants. Checks run in this order: flag values, the
// argument rule, then required flags. Nothing is printed on failure: Execute returns
// the error and the entry point prints it.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kav::cli {

/// How many positional arguments a command accepts.
struct ArgRule {
  enum class Kind { Any, AtLeast, Exactly };
  Kind kind = Kind::Any;
  int n = 0;
  static ArgRule Arbitrary() { return {}; }
  static ArgRule MinimumN(int n) { return {Kind::AtLeast, n}; }
  static ArgRule ExactN(int n) { return {Kind::Exactly, n}; }
};

class Command;

/// The flags of one node, bound to fields. Defaults are written into the field at
/// declaration time.
class FlagSet {
 public:
  void String(std::string* p, std::string name, std::string shorthand, std::string def,
              std::string usage);
  void Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  /// Unsigned decimal (a "-" sign or non-digits fail).
  void Uint(std::uint64_t* p, std::string name, std::string shorthand, std::uint64_t def,
            std::string usage);
  void Int32(std::int32_t* p, std::string name, std::string shorthand, std::int32_t def,
             std::string usage);
  /// Comma-separated values split like a CSV record; repeatable, values accumulate.
  void StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                   std::vector<std::string> def, std::string usage);
  /// Comma-separated unsigned decimals; repeatable, values accumulate.
  void UintSlice(std::vector<std::uint64_t>* p, std::string name, std::string shorthand,
                 std::vector<std::uint64_t> def, std::string usage);

  struct Flag;
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }

 private:
  friend class Command;
  void add(std::shared_ptr<Flag> f);
  std::vector<std::shared_ptr<Flag>> flags_;
};

/// One flag: its name, shorthand, help text, default as shown in help, and the bound field.
struct FlagSet::Flag {
  enum class Type { String, Bool, Uint, Int32, StringSlice, UintSlice };
  Type type;
  std::string name, shorthand, usage, defText;
  void* target;
  bool changed = false;
  std::shared_ptr<void> owned;  // storage for flags that belong to no record (--help)

  std::string TypeName() const {
    switch (type) {
      case Type::String: return "string";
      case Type::Bool: return "";
      case Type::Uint: return "uint";
      case Type::Int32: return "int32";
      case Type::StringSlice: return "strings";
      case Type::UintSlice: return "uints";
    }
    return "";
  }
  bool IsBool() const { return type == Type::Bool; }
  /// Parses value into the bound field (a slice's first value replaces its default).
  Result<void> Set(std::string_view value);
};

class Command {
 public:
  using RunFn = std::function<Result<void>(Command&, const std::vector<std::string>&)>;

  /// use: the usage text, whose first word is the command's name ("rm NAME [NAME...]").
  Command(std::string use, std::string short_help);
  ~Command();

  Command& Aliases(std::vector<std::string> aliases);
  Command& Args(ArgRule rule);
  Command& Long(std::string text);
  /// Makes this node a leaf run by rec->Run(cmd, args); the node keeps rec alive.
  template <class Record>
  Command& SetRun(std::shared_ptr<Record> rec) {
    keep_ = rec;
    run_ = [r = rec.get()](Command& c, const std::vector<std::string>& a) { return r->Run(c, a); };
    return *this;
  }
  Command& SetRunFn(RunFn fn);
  Command* Add(std::unique_ptr<Command> child);

  FlagSet& Flags() { return local_; }
  /// Flags accepted by this node and every node below it.
  FlagSet& PersistentFlags() { return persistent_; }
  /// Marks a local flag required: it must be named on the command line (an empty
  /// value counts as present).
  void MarkRequired(const std::string& name);
  /// True when the flag (local or inherited) was named on the command line.
  bool Changed(std::string_view name) const;

  /// Words offered by shell completion, computed from local state only (completion must
  /// never wait on the network).
  using CompleteFn = std::function<std::vector<std::string>()>;
  /// Offers fn's words for the positional arguments.
  Command& CompleteArgs(CompleteFn fn);
  /// Offers fn's words for the value of the flag name (declared on this node).
  Command& CompleteFlag(std::string name, CompleteFn fn);
  bool HasArgCompletion() const { return static_cast<bool>(completeArgs_); }
  /// Names of this node's flags whose values are completed.
  std::vector<std::string> CompletedFlags() const;

  const std::string& Name() const { return name_; }
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::vector<std::string>& AliasList() const { return aliases_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Parent() const { return parent_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  /// "kav oxa container run"
  std::string CommandPath() const;
  /// The help text: description, usage, aliases, subcommands sorted by name, flags.
  std::string Help() const;

  /// Where the command writes its output (standard output unless replaced).
  std::ostream& Out() const;
  void SetOut(std::ostream* out);

 private:
  friend Result<void> Execute(Command& root, const std::vector<std::string>& args);
  friend struct Parser;
  friend struct Completer;
  const FlagSet::Flag* findFlag(std::string_view name, bool shorthand) const;
  std::vector<const FlagSet::Flag*> visibleFlags(bool inherited) const;

  std::string name_, use_, short_, long_;
  std::vector<std::string> aliases_;
  ArgRule args_;
  RunFn run_;
  std::shared_ptr<void> keep_;
  FlagSet local_, persistent_;
  std::vector<std::string> required_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  CompleteFn completeArgs_;
  std::vector<std::pair<std::string, CompleteFn>> completeFlags_;
};

/// Parses args (without the program name), selects the command, binds flags, checks
/// the argument rule and required flags, and runs it. Adds the `help` and
/// `completion` commands and `-h/--help` to the tree on first use. A word that names no
/// subcommand of a group fails with "unknown command" and the names it may have meant
/// (a bare group prints its help).
///
/// `__complete WORD... CURRENT` is the hidden entry of the completion scripts: it
/// prints, one per line, the words the completion functions offer for CURRENT after
/// the words before it (the value of a flag, or a positional argument).
Result<void> Execute(Command& root, const std::vector<std::string>& args);

/// The name of the hidden completion entry.
inline constexpr std::string_view kCompleteCmd = "__complete";

/// The "\n\nDid you mean this?\n\tNAME\n..." tail for a word typed below c: the
/// subcommands (but help) within edit distance 2 of it, ignoring case, or that start
/// with it; "" when none.
std::string Suggestions(const Command& c, std::string_view typed);

/// A shell completion script for the tree (bash, zsh, fish or powershell).
Result<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace kav::cli
