// Shell completion scripts generated from the command tree.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "cli/command.hpp"

namespace kav::cli {

namespace {

// Walk fills one Node per command in pre-order, parent before children, and every generator emits
// its script from this same list, keyed by path.
struct Node {
  std::string path;                                   // "/alpha/job", "" for the root
  std::vector<std::string> commands;                  // child names (aliases are accepted, not offered)
  std::vector<std::pair<std::string, std::string>> described;  // child name -> help line
  std::vector<std::string> flags;                     // --long and -s forms, inherited included
  bool dynamicArgs = false;                           // positional words come from `__complete`
  std::vector<std::string> valueFlags;                // --long and -s forms whose values do too
};

// Every node of the tree with what may follow it; aliases map to canonical paths.
void Walk(const Command& c, const std::string& path, std::vector<Node>& nodes,
          std::vector<std::pair<std::string, std::string>>& aliases,
          std::vector<std::string> inherited) {
  Node n{path, {}, {}, {}, c.HasArgCompletion(), {}};
  // Only this node's local flags are searched for the names CompletedFlags returns. Each match
  // contributes its --long form and, if it has one, its -s form.
  for (const auto& name : c.CompletedFlags()) {
    for (const auto& f : const_cast<Command&>(c).Flags().All()) {
      if (f->name != name) continue;
      n.valueFlags.push_back("--" + f->name);
      if (!f->shorthand.empty()) n.valueFlags.push_back("-" + f->shorthand);
    }
  }
  for (const auto& child : c.Children()) {
    n.commands.push_back(child->Name());
    n.described.emplace_back(child->Name(), child->Short());
    // Each canonical name also maps to itself, so names and aliases resolve through one table.
    // Under the root, a child deploy with alias d adds "/deploy" -> "/deploy" and "/d" ->
    // "/deploy".
    aliases.emplace_back(path + "/" + child->Name(), path + "/" + child->Name());
    for (const auto& a : child->AliasList()) {
      aliases.emplace_back(path + "/" + a, path + "/" + child->Name());
    }
  }
  auto add_flags = [](const FlagSet& set, std::vector<std::string>& out) {
    for (const auto& f : set.All()) {
      out.push_back("--" + f->name);
      if (!f->shorthand.empty()) out.push_back("-" + f->shorthand);
    }
  };
  auto& self = const_cast<Command&>(c);
  // inherited is copied into each call. A node offers its ancestors' persistent flags plus its own
  // local and persistent flags, but only its persistent flags are passed on to its children.
  n.flags = inherited;
  add_flags(self.Flags(), n.flags);
  add_flags(self.PersistentFlags(), n.flags);
  add_flags(self.PersistentFlags(), inherited);
  nodes.push_back(n);
  for (const auto& child : c.Children()) {
    // Children recurse under the extended path, so below deploy the entries for rm are keyed as
    // "/deploy/rm".
    Walk(*child, path + "/" + child->Name(), nodes, aliases, inherited);
  }
}

// Builds one bash function: the words before the cursor become a path, that path's static words
// are picked, and the program's own __complete answer may replace them.
std::string Bash(const std::string& prog, const std::vector<Node>& nodes,
                 const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string fn = "__" + prog + "_complete";
  std::string out = fmt::format("# bash completion for {0}\n{1}() {{\n", prog, fn);
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" w i words dyn=\"\"\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        w=\"${COMP_WORDS[i]}\"\n";
  // Words starting with - are skipped. Any other word is looked up as path/word, so a positional
  // argument or flag value that names no command leaves path unchanged. Typing "d remove" walks
  // "/d" -> "/deploy", then "/deploy/remove" -> "/deploy/rm" when rm has alias remove.
  out += "        case \"$w\" in -*) continue ;; esac\n";
  out += "        case \"$path/$w\" in\n";
  for (const auto& [from, to] : aliases) out += fmt::format("            '{}') path='{}' ;;\n", from, to);
  out += "        esac\n    done\n    case \"$path\" in\n";
  for (const auto& n : nodes) {
    std::vector<std::string> words = n.commands;
    words.insert(words.end(), n.flags.begin(), n.flags.end());
    // The root's path is '', so its pattern matches an empty path. Subcommand names come before
    // flags in each list.
    out += fmt::format("        '{}') words='{}' ;;\n", n.path, Join(words, " "));
  }
  out += "        *) words='' ;;\n    esac\n";
  // Context names and flag values come from the program itself, which reads only local
  // files to answer; in their place nothing else is offered (flags once "-" is typed).
  std::vector<std::string> values, args;
  for (const auto& n : nodes) {
    for (const auto& f : n.valueFlags) values.push_back(fmt::format("'{} {}'", n.path, f));
    if (n.dynamicArgs) args.push_back(fmt::format("'{}'", n.path));
  }
  if (!values.empty()) {
    // Patterns joined with | form one case alternation. A node "/x" with completed flag --f adds
    // '/x --f', which matches when the previous word is that flag.
    out += fmt::format("    case \"$path $prev\" in\n        {}) dyn=value ;;\n    esac\n", Join(values, "|"));
  }
  if (!args.empty()) {
    // Positional completion is used only when no flag value is being completed and the current
    // word does not start with -, so typing - still offers the static flags.
    out += "    if [ -z \"$dyn\" ] && [[ \"$cur\" != -* ]]; then\n";
    out += fmt::format("        case \"$path\" in\n            {}) dyn=args ;;\n        esac\n    fi\n",
                       Join(args, "|"));
  }
  out += "    if [ -n \"$dyn\" ]; then\n";
  out += "        local more\n";
  // The program is called with every word from after its name up to the cursor, then the current
  // word. Its stderr is dropped and its output fully replaces the static words, so a failure
  // offers nothing.
  out += fmt::format("        more=$(\"${{COMP_WORDS[0]}}\" {} \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\" \"$cur\" 2>/dev/null)\n",
                     kCompleteCmd);
  out += "        words=\"$more\"\n";
  out += "    fi\n";
  // compgen keeps only the words that begin with the current word. With -o default, bash falls
  // back to file name completion when none remain.
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  out += fmt::format("complete -o default -F {} {}\n", fn, prog);
  return out;
}

std::string Fish(const std::string& prog, const std::vector<Node>& nodes,
                 const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string out = fmt::format("# fish completion for {0}\nfunction __{0}_path\n", prog);
  // commandline -opc gives the tokens before the cursor, and the program name is dropped. The path
  // is then resolved with the same alias table and the same rule for skipping words that start
  // with -.
  out += "    set -l path ''\n    for w in (commandline -opc)[2..-1]\n";
  out += "        string match -q -- '-*' $w; and continue\n        switch \"$path/$w\"\n";
  for (const auto& [from, to] : aliases) out += fmt::format("            case '{}'\n                set path '{}'\n", from, to);
  out += "        end\n    end\n    echo $path\nend\n";
  for (const auto& n : nodes) {
    for (const auto& [name, help] : n.described) {
      std::string desc = help;
      // A backslash is inserted before each single quote so the text survives the single-quoted -d
      // argument. p += 2 steps past the backslash and the quote, so "don't" becomes "don\'t" and
      // the search moves on.
      for (std::size_t p = 0; (p = desc.find('\'', p)) != std::string::npos; p += 2) desc.insert(p, "\\");
      out += fmt::format("complete -c {0} -f -n 'test (__{0}_path) = \"{1}\"' -a '{2}' -d '{3}'\n", prog,
                         n.path, name, desc);
    }
    for (const auto& f : n.flags) {
      // "--image" becomes "-l image" and "-n" becomes "-s n", fish's long and short option forms.
      std::string opt = f.starts_with("--") ? "-l " + f.substr(2) : "-s " + f.substr(1);
      out += fmt::format("complete -c {0} -n 'test (__{0}_path) = \"{1}\"' {2}\n", prog, n.path, opt);
    }
    // A command substitution that fish runs at completion time. It passes the tokens after the
    // program name and the current token to the program's __complete entry.
    std::string ask = fmt::format("({} {} (commandline -opc)[2..-1] (commandline -ct))", prog, kCompleteCmd);
    for (const auto& f : n.valueFlags) {
      std::string opt = f.starts_with("--") ? "-l " + f.substr(2) : "-s " + f.substr(1);
      // -x marks the flag as taking a value and suppresses file names, so only the program's
      // answer is offered.
      out += fmt::format("complete -c {0} -n 'test (__{0}_path) = \"{1}\"' {2} -x -a '{3}'\n", prog, n.path, opt, ask);
    }
    if (n.dynamicArgs) {
      out += fmt::format("complete -c {0} -f -n 'test (__{0}_path) = \"{1}\"' -a '{2}'\n", prog, n.path, ask);
    }
  }
  return out;
}

// Offers only the static words. valueFlags and dynamicArgs are not read here, so __complete is
// never called.
std::string PowerShell(const std::string& prog, const std::vector<Node>& nodes,
                       const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string out = fmt::format("# powershell completion for {0}\nRegister-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n", prog);
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n    $aliases = @{\n";
  for (const auto& [from, to] : aliases) out += fmt::format("        '{}' = '{}'\n", from, to);
  out += "    }\n    $words = @{\n";
  for (const auto& n : nodes) {
    std::vector<std::string> words = n.commands;
    words.insert(words.end(), n.flags.begin(), n.flags.end());
    out += fmt::format("        '{}' = @('{}')\n", n.path, Join(words, "', '"));
  }
  out += "    }\n    $path = ''\n";
  out += "    foreach ($e in $commandAst.CommandElements | Select-Object -Skip 1) {\n";
  // The loop stops at the first element equal to the word being completed. Flags are skipped and
  // names are resolved through $aliases as in the other scripts.
  out += "        $w = $e.ToString()\n        if ($w -eq $wordToComplete) { break }\n";
  out += "        if ($w.StartsWith('-')) { continue }\n";
  out += "        if ($aliases.ContainsKey(\"$path/$w\")) { $path = $aliases[\"$path/$w\"] }\n    }\n";
  // -like with a trailing * keeps words that begin with the typed text. A path missing from $words
  // yields nothing.
  out += "    $words[$path] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  out += "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n    }\n}\n";
  return out;
}

}  // namespace

// Walks the tree once and hands the same nodes and alias table to the chosen generator. The root's
// name is used as the program name throughout.
Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  std::vector<Node> nodes;
  std::vector<std::pair<std::string, std::string>> aliases;
  Walk(root, "", nodes, aliases, {});
  const std::string& prog = root.Name();
  if (shell == "bash") return Bash(prog, nodes, aliases);
  // zsh loads bashcompinit and then runs the bash script unchanged.
  if (shell == "zsh") {
    return fmt::format("#compdef {0}\n# zsh completion for {0}, through bash's completion layer\n"
                       "autoload -U +X bashcompinit && bashcompinit\n{1}",
                       prog, Bash(prog, nodes, aliases));
  }
  if (shell == "fish") return Fish(prog, nodes, aliases);
  if (shell == "powershell") return PowerShell(prog, nodes, aliases);
  // Any other shell name fails, with the name quoted in the message.
  return Errorf("unsupported shell {}", Quote(shell));
}

}  // namespace kav::cli
