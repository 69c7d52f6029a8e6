/*
 * Tests the command tree: flag parsing, argument rules, help, suggestions for unknown commands,
 * and shell completion. Tree builds kav, then group (alias g, with a persistent --namespace), then
 * run NAME, whose flags write into a shared Probe. Probe's Run records the positional arguments
 * and counts runs, so a test can tell whether the leaf ran. Most cases build a fresh Tree so that
 * flag values do not carry over.
 */
#include "cli/command.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kav::cli {
namespace {

// A leaf with one flag of every type, recording what it was run with.
struct Probe {
  std::string Name;
  bool Force = false;
  std::uint64_t Count = 0;
  std::int32_t Port = 0;
  std::vector<std::string> Labels;
  std::vector<std::uint64_t> Ports;
  std::string Namespace;
  std::vector<std::string> args;
  int runs = 0;
  // Receives only the positional arguments, with flags already removed.
  Result<void> Run(Command&, const std::vector<std::string>& a) {
    args = a;
    ++runs;
    return {};
  }
};

struct Tree {
  // Output goes to out so that help and completion text can be checked.
  std::unique_ptr<Command> root = std::make_unique<Command>("kav", "Manage KAV service.");
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::ostringstream out;
  Command* leaf = nullptr;

  explicit Tree(ArgRule rule = ArgRule::Arbitrary()) {
    root->SetOut(&out);
    auto group = std::make_unique<Command>("group", "A group.");
    group->Aliases({"g"});
    // Persistent, so the leaf inherits it and lists it under Global Flags.
    group->PersistentFlags().String(&probe->Namespace, "namespace", "n", "default", "The namespace.");
    auto cmd = std::make_unique<Command>("run NAME", "Run it.");
    cmd->Args(rule);
    cmd->Flags().String(&probe->Name, "name", "N", "", "The name.");
    cmd->Flags().Bool(&probe->Force, "force", "f", false, "Force.");
    cmd->Flags().Uint(&probe->Count, "count", "c", 1, "The count.");
    cmd->Flags().Int32(&probe->Port, "port", "p", 0, "The port.");
    cmd->Flags().StringSlice(&probe->Labels, "label", "l", {}, "Labels.");
    cmd->Flags().UintSlice(&probe->Ports, "http", "", {}, "Ports.");
    cmd->SetRun(probe);
    // Add returns the command it took, so the leaf stays reachable after the move.
    leaf = group->Add(std::move(cmd));
    root->Add(std::move(group));
  }
  Result<void> Exec(std::vector<std::string> args) { return Execute(*root, args); }
};

TEST(CommandParse, FlagFormsAndPositionalsMix) {
  Tree t;
  // Trace: "a" and "b" are positionals between flags, -c5 attaches its value, --port=-8 takes a
  // negative value after =, and -fl sets f and then takes k=v for l. After "--", everything is
  // positional, even text that looks like a flag.
  ASSERT_TRUE(t.Exec({"g", "run", "a", "--name", "x", "-c5", "b", "--port=-8", "-fl", "k=v", "-n=team",
                      "--", "--not-a-flag", "-x"}));
  EXPECT_EQ(t.probe->Name, "x");
  EXPECT_EQ(t.probe->Count, 5u);
  EXPECT_EQ(t.probe->Port, -8);
  EXPECT_TRUE(t.probe->Force);
  EXPECT_EQ(t.probe->Labels, (std::vector<std::string>{"k=v"}));
  EXPECT_EQ(t.probe->Namespace, "team");
  EXPECT_EQ(t.probe->args, (std::vector<std::string>{"a", "b", "--not-a-flag", "-x"}));
}

TEST(CommandParse, ListsSplitLikeCsvAndAccumulate) {
  Tree t;
  // A quoted field keeps its comma, a doubled quote inside quotes gives one quote, and repeated
  // flags append, for --http as well.
  ASSERT_TRUE(t.Exec({"group", "run", "--label", R"(a=1,"b=2,3")", "-l", R"("say ""hi""")", "--http",
                      "8080,9090", "--http=1"}));
  EXPECT_EQ(t.probe->Labels, (std::vector<std::string>{"a=1", "b=2,3", R"(say "hi")"}));
  EXPECT_EQ(t.probe->Ports, (std::vector<std::uint64_t>{8080, 9090, 1}));
}

TEST(CommandParse, BadValuesAndUnknownNamesFail) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"g", "run", "--count", "abc"},
       R"(invalid argument "abc" for "--count" flag: strconv.ParseUint: parsing "abc": invalid syntax)"},
      {{"g", "run", "-c", "-1"},
       R"(invalid argument "-1" for "-c, --count" flag: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {{"g", "run", "--port", "99999999999"},
       R"(invalid argument "99999999999" for "--port" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {{"g", "run", "--label", R"("open)"},
       R"(invalid argument "\"open" for "--label" flag: parse error on line 1, column 6: extraneous or missing " in quoted-field)"},
      {{"g", "run", "--nope"}, "unknown flag: --nope"},
      {{"g", "run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"g", "run", "--name"}, "flag needs an argument: --name"},
      {{"nosuch"}, R"(unknown command "nosuch" for "kav")"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.Exec(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // A failed parse never reaches Run.
    EXPECT_EQ(t.probe->runs, 0);
  }
}

TEST(CommandParse, ArgumentRuleBeforeRequiredFlags) {
  Tree at_least(ArgRule::MinimumN(1));
  at_least.leaf->MarkRequired("name");
  at_least.leaf->MarkRequired("label");
  auto r = at_least.Exec({"g", "run"});
  ASSERT_FALSE(r);
  // The argument rule is checked first, even though required flags are missing too.
  EXPECT_EQ(r.error().Message(), "requires at least 1 arg(s), only received 0");
  r = at_least.Exec({"g", "run", "x"});
  ASSERT_FALSE(r);
  // Missing flags are listed sorted, label before name, although name was marked first.
  EXPECT_EQ(r.error().Message(), R"(required flag(s) "label", "name" not set)");

  Tree exact(ArgRule::ExactN(1));
  exact.leaf->MarkRequired("name");
  r = exact.Exec({"g", "run", "a", "b", "--name", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "accepts 1 arg(s), received 2");
  // Present with an empty value counts as given.
  ASSERT_TRUE(exact.Exec({"g", "run", "a", "--name="}));
  EXPECT_EQ(exact.probe->runs, 1);
}

TEST(CommandHelp, GroupsPrintHelpAndSucceed) {
  // No words, a group alone, --help, and the help command all print usage and return success.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"g"}, {"g", "run", "--help"},
                                        {"help", "g", "run"}}) {
    Tree t;
    ASSERT_TRUE(t.Exec(args));
    EXPECT_NE(t.out.str().find("Usage:"), std::string::npos);
    EXPECT_EQ(t.probe->runs, 0);
  }
}

TEST(CommandHelp, UnknownWordsFailWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // Below the root the unknown word fails too, instead of printing the group's help.
      {{"group", "nosuch"}, R"(unknown command "nosuch" for "kav group")"},
      {{"g", "rnu", "x"}, "unknown command \"rnu\" for \"kav group\"\n\nDid you mean this?\n\trun\n"},
      // Case is ignored; distance 2 is the limit; a prefix matches at any length.
      {{"GRUOP"}, "unknown command \"GRUOP\" for \"kav\"\n\nDid you mean this?\n\tgroup\n"},
      {{"grxxxp"}, R"(unknown command "grxxxp" for "kav")"},
      {{"co"}, "unknown command \"co\" for \"kav\"\n\nDid you mean this?\n\tcompletion\n"},
      // help is never suggested at the root; several matches come sorted.
      {{"hel"}, R"(unknown command "hel" for "kav")"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto r = t.Exec(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().Message(), c.err);
    // A failure writes nothing to out; the suggestion travels in the error message.
    EXPECT_EQ(t.out.str(), "");
  }
  Tree t;
  // A second name within reach of "grup" makes two suggestions, listed sorted.
  t.root->Add(std::make_unique<Command>("grip", "Another group."));
  auto r = t.Exec({"grup"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown command \"grup\" for \"kav\"\n\nDid you mean this?\n\tgrip\n\tgroup\n");
}

TEST(CommandComplete, OffersFlagValuesAndArgumentsFromTheirFunctions) {
  Tree t;
  int calls = 0;
  t.leaf->CompleteArgs([&] {
    ++calls;
    return std::vector<std::string>{"alpha", "beta", "alps"};
  });
  t.leaf->CompleteFlag("name", [] { return std::vector<std::string>{"json", "yaml"}; });
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"g", "run", ""}, "alpha\nbeta\nalps\n"},
      {{"group", "run", "al"}, "alpha\nalps\n"},
      {{"g", "run", "-f", "x", "b"}, "beta\n"},
      {{"g", "run", "--name", ""}, "json\nyaml\n"},
      {{"g", "run", "-N", "y"}, "yaml\n"},
      {{"g", "run", "--count", ""}, ""},  // a flag without completion: nothing to offer
      {{"g", "run", "--"}, ""},           // flag names are the script's business
      {{"g", ""}, ""},                    // a group offers its commands through the script
  };
  for (const auto& c : cases) {
    t.out.str("");
    // Putting kCompleteCmd first makes Execute complete the last word. Completed values are
    // filtered by that word's prefix; in the third case -f takes no value, so "x" is a positional.
    std::vector<std::string> args{std::string(kCompleteCmd)};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ASSERT_TRUE(t.Exec(args));
    EXPECT_EQ(t.out.str(), c.out) << c.words.back();
  }
  EXPECT_EQ(t.probe->runs, 0);
  // The argument function ran only for the three cases that complete a positional.
  EXPECT_EQ(calls, 3);
}

TEST(CommandHelp, ListsSubcommandsSortedAndInheritedFlags) {
  Tree t;
  ASSERT_TRUE(t.Exec({"--help"}));
  std::string root = t.out.str();
  // Subcommands are listed alphabetically, including the completion and help commands that exist
  // without being added here.
  EXPECT_LT(root.find("  completion"), root.find("  group"));
  EXPECT_LT(root.find("  group"), root.find("  help"));
  t.out.str("");
  ASSERT_TRUE(t.Exec({"g", "run", "-h"}));
  std::string leaf = t.out.str();
  // The usage line shows the full command path followed by [flags].
  EXPECT_NE(leaf.find("kav group run NAME [flags]"), std::string::npos);
  EXPECT_NE(leaf.find("Global Flags:"), std::string::npos);
  EXPECT_NE(leaf.find("-n, --namespace string"), std::string::npos);
  EXPECT_NE(leaf.find("(default \"default\")"), std::string::npos);
}

}  // namespace
}  // namespace kav::cli
