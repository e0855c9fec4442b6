/*
 * Checks FlagSet in its two styles, plus CommandSet and ParseBoolText. Defining a flag stores its
 * default through the caller's pointer, and Parse then overwrites it, so definitions must come
 * before parsing and the variables must outlive the set. The default style stops at the first
 * positional argument and writes errors and usage to the given stream. The Long style accepts
 * positionals anywhere, refuses repeats and leaves the printing to the caller. Help is reported as
 * the error ErrHelp in both.
 */
#include "base/core/flags.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/cases.h"

namespace et {
namespace {

// The launcher's own flag set, with known defaults.
struct LauncherFlags {
  std::string Feed, Channel, Dir;
  bool Noselfupdate = true;  // overwritten by the definition's default
  std::ostringstream Out;
  // Members are built in order of declaration, so Out must stay above Set, which is handed the
  // stream on construction.
  FlagSet Set{"launcher", Out};

  // The set keeps pointers to these members, so the object must stay in place between construction
  // and Parse.
  LauncherFlags() {
    Set.String(&Feed, "feed", "https://store/patch", "stockage des mises à jour");
    Set.String(&Channel, "channel", "live", "canal");
    Set.String(&Dir, "dir", "/data/Game", "dossier du jeu");
    Set.Bool(&Noselfupdate, "noselfupdate", false, "ne pas mettre à jour le lanceur");
  }
};

// Flags are listed by name, not in the order of definition. String defaults appear in quotes, and
// the false default of -noselfupdate is left out.
constexpr const char* kLauncherUsage =
    "Usage of launcher:\n"
    "  -channel string\n"
    "    \tcanal (default \"live\")\n"
    "  -dir string\n"
    "    \tdossier du jeu (default \"/data/Game\")\n"
    "  -feed string\n"
    "    \tstockage des mises à jour (default \"https://store/patch\")\n"
    "  -noselfupdate\n"
    "    \tne pas mettre à jour le lanceur\n";

enum class Outcome { Ok, Help, Error };

// The field defaults equal the launcher's own, so a table row spells out just the fields up to the
// last one that differs.
struct Case {
  const char* Name;
  std::vector<std::string> Args;
  std::string Channel = "live";
  std::string Dir = "/data/Game";
  bool Noselfupdate = false;
  std::vector<std::string> Rest = {};
  // The type needs its namespace here, because the member has the same name and hides it inside
  // the struct.
  et::Outcome Outcome = et::Outcome::Ok;
  std::string ErrorLine = "";  // written before the usage summary
};

using support::PrintTo;

// One test run per table row, with the row as its parameter.
class FlagParse : public testing::TestWithParam<Case> {};

TEST_P(FlagParse, SetsValuesStopsAndReports) {
  const Case& c = GetParam();
  LauncherFlags f;
  auto status = f.Set.Parse(c.Args);

  // The values are compared whatever the outcome: flags parsed before an error or a help request
  // keep their new values, and those after it keep their defaults.
  EXPECT_EQ(f.Channel, c.Channel);
  EXPECT_EQ(f.Dir, c.Dir);
  EXPECT_EQ(f.Feed, "https://store/patch");
  EXPECT_EQ(f.Noselfupdate, c.Noselfupdate);
  // What is left depends on the failure. An unknown flag or a bad boolean is consumed, so the rest
  // starts after it, while an argument with bad syntax such as "---x" stays at the front.
  EXPECT_EQ(f.Set.Args(), c.Rest);
  switch (c.Outcome) {
    case Outcome::Ok:
      EXPECT_TRUE(status);
      EXPECT_EQ(f.Out.str(), "");
      break;
    case Outcome::Help:
      ASSERT_FALSE(status);
      // Help prints the usage with no error line above it, which sets it apart from the error
      // case.
      EXPECT_TRUE(Is(status.error(), ErrHelp));
      EXPECT_EQ(f.Out.str(), kLauncherUsage);
      break;
    case Outcome::Error:
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.ErrorLine);
      EXPECT_EQ(f.Out.str(), c.ErrorLine + "\n" + kLauncherUsage);
      break;
  }
}

// A string flag without '=' takes the next argument whatever it looks like, so {"-dir",
// "-channel=x"} sets Dir to "-channel=x" and leaves Channel alone. A boolean never does:
// {"-noselfupdate", "false"} gives true and leaves "false" as the first positional, which also
// ends the flags. Just the first '=' splits name from value, so "-channel=a=b" yields "a=b". "--"
// is dropped from the rest, but a lone "-" is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParse,
    testing::Values(
        Case{"NoArguments", {}},
        Case{"EqualsForm", {"-dir=x"}, "live", "x"},
        Case{"NextArgumentForm", {"-dir", "x", "rest"}, "live", "x", false, {"rest"}},
        Case{"TwoDashes", {"--channel", "beta", "--dir=d"}, "beta", "d"},
        Case{"EmptyValueAfterEquals", {"-dir="}, "live", ""},
        Case{"ValueKeepsLaterEquals", {"-channel=a=b"}, "a=b"},
        Case{"NextArgumentTakenEvenWithDash", {"-dir", "-channel=x"}, "live", "-channel=x"},
        Case{"LaterFlagWins", {"-channel=a", "-channel=b"}, "b"},
        Case{"StopsAtFirstNonFlag", {"game", "-channel=beta"}, "live", "/data/Game", false, {"game", "-channel=beta"}},
        Case{"LoneDashIsNotAFlag", {"-", "-channel=beta"}, "live", "/data/Game", false, {"-", "-channel=beta"}},
        Case{"DoubleDashEndsFlags", {"-dir=x", "--", "-channel=beta"}, "live", "x", false, {"-channel=beta"}},
        Case{"BoolAlone", {"-noselfupdate"}, "live", "/data/Game", true},
        Case{"BoolDoesNotTakeNextArgument", {"-noselfupdate", "false"}, "live", "/data/Game", true, {"false"}},
        Case{"BoolTrueSpelling", {"-noselfupdate=T"}, "live", "/data/Game", true},
        Case{"BoolOneSpelling", {"--noselfupdate=1"}, "live", "/data/Game", true},
        Case{"BoolFalseAfterTrue", {"-noselfupdate", "-noselfupdate=False"}, "live", "/data/Game", false},
        Case{"UnknownFlagKeepsEarlierDropsLater",
             {"-channel=beta", "-bogus", "-dir=x"}, "beta", "/data/Game", false, {"-dir=x"}, Outcome::Error,
             "flag provided but not defined: -bogus"},
        Case{"UnknownFlagWithValue", {"--bogus=1"}, "live", "/data/Game", false, {}, Outcome::Error,
             "flag provided but not defined: -bogus"},
        Case{"MissingValue", {"-channel=beta", "-dir"}, "beta", "/data/Game", false, {}, Outcome::Error,
             "flag needs an argument: -dir"},
        Case{"BadBoolean", {"-noselfupdate=yes", "-dir=x"}, "live", "/data/Game", false, {"-dir=x"},
             Outcome::Error, "invalid boolean value \"yes\" for -noselfupdate: parse error"},
        Case{"EmptyBoolean", {"-noselfupdate="}, "live", "/data/Game", false, {}, Outcome::Error,
             "invalid boolean value \"\" for -noselfupdate: parse error"},
        Case{"ThreeDashes", {"---x", "-dir=x"}, "live", "/data/Game", false, {"---x", "-dir=x"}, Outcome::Error,
             "bad flag syntax: ---x"},
        Case{"EqualsFirst", {"-=x"}, "live", "/data/Game", false, {"-=x"}, Outcome::Error, "bad flag syntax: -=x"},
        Case{"ShortHelp", {"-channel=beta", "-h", "-dir=x"}, "beta", "/data/Game", false, {"-dir=x"}, Outcome::Help},
        Case{"LongHelp", {"-help"}, "live", "/data/Game", false, {}, Outcome::Help},
        Case{"DoubleDashHelp", {"--help"}, "live", "/data/Game", false, {}, Outcome::Help}),
    support::CaseName());

TEST(FlagSet, DefinitionStoresTheDefault) {
  // Both variables start with something other than the default, so the checks fail unless the
  // definitions write to them.
  std::string s = "old";
  bool b = false;
  std::ostringstream out;
  FlagSet set("x", out);
  set.String(&s, "s", "new", "");
  set.Bool(&b, "b", true, "");
  EXPECT_EQ(s, "new");
  EXPECT_TRUE(b);
}

TEST(FlagSet, UsageNamesValuesAndShowsOnlyNonZeroDefaults) {
  std::string a, out_dir, empty;
  bool v = false, on = false;
  std::ostringstream out;
  FlagSet set("tool", out);
  // The word in backquotes names the value in the usage, "-out folder", and loses its quotes in
  // the description. The default is printed with its inner quote escaped.
  set.String(&out_dir, "out", "a\"b", "write into `folder`");
  // A second line of description gets the same indent as the first, and an empty default is not
  // shown.
  set.String(&empty, "name", "", "two\nlines");
  // A one-letter boolean is short enough for its description to follow on the same line after a
  // tab.
  set.Bool(&v, "v", false, "verbose");
  set.Bool(&on, "color", true, "colours");
  set.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of tool:\n"
            "  -color\n"
            "    \tcolours (default true)\n"
            "  -name string\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -out folder\n"
            "    \twrite into folder (default \"a\\\"b\")\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  std::ostringstream out;
  FlagSet set("x", out);
  // Defining "h" replaces the built-in help request, so -h sets the variable and prints nothing.
  set.Bool(&h, "h", false, "");
  EXPECT_TRUE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, IntegersAreCheckedAgainstTheirRange) {
  struct Case {
    std::string Value;
    bool Ok;
    int64_t Want;
  };
  // Both ends of the range 1 to 64 are allowed, and the text must be a number from first to last
  // character, so "8x" and " 8" fail. The twenty nines do not fit in 64 bits and must be refused,
  // not wrapped round. After a failure the default of 8 stands.
  for (const Case& c : std::vector<Case>{{"1", true, 1},
                                         {"64", true, 64},
                                         {"0", false, 8},
                                         {"65", false, 8},
                                         {"200000", false, 8},
                                         {"99999999999999999999", false, 8},
                                         {"-3", false, 8},
                                         {"8x", false, 8},
                                         {" 8", false, 8},
                                         {"", false, 8}}) {
    int64_t workers = 0;
    std::ostringstream out;
    FlagSet set("patch", out);
    set.Int(&workers, "workers", 8, 1, 64, "`number` of downloads");
    auto status = set.Parse(std::vector<std::string>{"-workers=" + c.Value});
    EXPECT_EQ(status.has_value(), c.Ok) << c.Value;
    EXPECT_EQ(workers, c.Want) << c.Value;
    if (!c.Ok) {
      EXPECT_EQ(status.error().message(), "-workers takes a number from 1 to 64");
      // The default style writes the error first and the usage after it, with the backquoted
      // "number" as the value's name.
      EXPECT_TRUE(out.str().starts_with("-workers takes a number from 1 to 64\nUsage of patch:\n  -workers number\n"))
          << out.str();
    }
  }
}

// The tools' convention: positional arguments anywhere, lists, a flag given once, switches
// without a value, and errors returned for the caller to print with its own usage.
TEST(FlagSet, LongStyleTakesPositionalsAnywhereListsAndEachFlagOnce) {
  struct Parsed {
    std::string Store;
    std::vector<std::string> Args;
    int Level = 0;
    bool Force = false;
    double Scale = 0;
    // No stream is passed in this style, as Parse returns its errors without printing them.
    FlagSet Set{"release", FlagSet::Style::Long};
    Parsed() {
      Set.String(&Store, "store", "", "`DIR` store folder (required)");
      // A list flag has no default and appends on each use, so it is exempt from the rule that a
      // flag is given once.
      Set.Strings(&Args, "arg", "`TEXT` an argument; repeat for more");
      Set.Int(&Level, "level", 19, 1, 22, "`N` level");
      Set.Bool(&Force, "force", false, "publish anyway");
      Set.Float(&Scale, "scale", 32, "`MB` size");
    }
  };
  Parsed p;
  // "game" is positional, yet parsing goes on. "--arg" takes "-a" although it starts with a dash,
  // and "--arg=b" adds a second item. "-force" works with a single dash. After "--" nothing is a
  // flag, so "--level" ends up as the second positional and Level keeps 19.
  ASSERT_TRUE(p.Set.Parse(std::vector<std::string>{"game", "--store", "s", "--arg", "-a", "--arg=b", "-force", "--scale=0.5", "--",
                                                   "--level"}));
  EXPECT_EQ(p.Store, "s");
  EXPECT_EQ(p.Args, (std::vector<std::string>{"-a", "b"}));
  EXPECT_EQ(p.Level, 19);
  EXPECT_TRUE(p.Force);
  EXPECT_EQ(p.Scale, 0.5);
  EXPECT_TRUE(p.Set.IsSet("store"));
  // The variable holds its default of 19, but IsSet asks whether the flag was given on the command
  // line.
  EXPECT_FALSE(p.Set.IsSet("level"));
  // Missing returns the first name in the caller's list that was not given. Here store and arg
  // were, so level is the answer.
  EXPECT_EQ(p.Set.Missing({"store", "arg", "level", "force"}), "level");
  EXPECT_EQ(p.Set.Missing({"store"}), std::nullopt);
  EXPECT_EQ(p.Set.Args(), (std::vector<std::string>{"game", "--level"}));
  // These lines follow the order of definition and omit defaults, unlike the sorted usage of the
  // other style.
  EXPECT_EQ(p.Set.FlagLines(),
            "  --store DIR                  store folder (required)\n"
            "  --arg TEXT                   an argument; repeat for more\n"
            "  --level N                    level\n"
            "  --force                      publish anyway\n"
            "  --scale MB                   size\n");

  struct Bad {
    std::vector<std::string> Args;
    std::string Error;
  };
  // Switches take no value in this style, not even "true", and an unknown flag is reported with
  // its value attached.
  for (const Bad& b : std::vector<Bad>{{{"--store", "a", "--store", "b"}, "--store given twice"},
                                       {{"--bogus=1"}, "unknown flag --bogus=1"},
                                       {{"--store"}, "--store needs a value"},
                                       {{"--force=true"}, "--force takes no value"},
                                       {{"--level", "23"}, "--level takes a number from 1 to 22"},
                                       {{"--scale", "1x"}, "--scale takes a number"}}) {
    // A new set for each row, so that values and given flags do not carry over.
    Parsed q;
    auto status = q.Set.Parse(b.Args);
    ASSERT_FALSE(status) << b.Error;
    EXPECT_EQ(status.error().message(), b.Error);
  }
  Parsed h;
  // Help is recognised after a positional argument too.
  auto help = h.Set.Parse(std::vector<std::string>{"x", "--help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(help.error(), ErrHelp));
}

TEST(CommandSet, RunsTheNamedCommandWithTheRest) {
  std::vector<std::string> got;
  CommandSet commands;
  commands.Add("keygen", [&](std::span<const std::string> rest) {
    // The arguments are copied, because the span points into a temporary vector that is gone once
    // the Dispatch statement ends.
    got.assign(rest.begin(), rest.end());
    return 3;
  });
  EXPECT_EQ(commands.Dispatch(std::vector<std::string>{"keygen", "a", "--b"}), 3);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "--b"}));
  // An empty result tells "no such command" or "no command at all" apart from an exit code, which
  // may be any number.
  EXPECT_EQ(commands.Dispatch(std::vector<std::string>{"publish"}), std::nullopt);
  EXPECT_EQ(commands.Dispatch(std::vector<std::string>{}), std::nullopt);
}

TEST(ParseBoolText, AcceptsTheUsualSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts as the opposite of the expected value, so a parser that reports success without
    // storing anything is caught.
    bool v = false;
    EXPECT_TRUE(ParseBoolText(t, &v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBoolText(t, &v)) << t;
    EXPECT_FALSE(v) << t;
  }
  // Matching is exact: odd capitals as in "tRUE" and a leading space are refused.
  for (std::string_view t : {"", "yes", "tRUE", "2", " true"}) {
    bool v = false;
    EXPECT_FALSE(ParseBoolText(t, &v)) << t;
  }
}

}  // namespace
}  // namespace et
