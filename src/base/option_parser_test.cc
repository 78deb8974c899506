/*
 * Runs tables of command lines through parseOptions, parseCommand and runCommand, and compares the
 * values, the fault's exact message or the exit code with each row. Two builders supply the
 * declarations: testOptions for the flat parser, testCommands for the command form, whose handlers
 * report their runs through a pointer. The word and number readers get tables of their own, with
 * inputs that must be refused. The two usage listings are compared as whole strings, so a change
 * in wording, order or spacing shows up here.
 */
#include "base/option_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

enum class outcome { kOk, kHelp, kError };

// The initialisers repeat the defaults declared in testOptions, so a row spells out members only
// up to the last one that differs: {"R", "x"} leaves rate at -1 and jobs at 4. Rows and read()
// fill the struct by position, so reordering members means reordering both.
struct values {
  std::string root = "R";
  std::string base;
  bool verify = false;
  bool noPause = false;
  int64_t rate = -1;
  int64_t jobs = 4;

  // Compares every member, so a row also fails when parsing disturbs an option it does not
  // mention.
  bool operator==(const values&) const = default;
};

// Declared out of alphabetical order on purpose of the listing check: kUsage expects them sorted.
// The rate default of -1 keeps "not given" distinct from -rate 0.
std::vector<option> testOptions() {
  return {
      textOption("root", "install folder").byDefault("R"),
      textOption("base", "download address"),
      flagOption("verify", "re-hash everything"),
      flagOption("no-pause", "never wait"),
      sizeOption("rate", "bytes per second").byDefault(-1),
      countOption("jobs", 1, 16, "workers").byDefault(4),
  };
}

// The names must match testOptions exactly, since asking optionValues for an undeclared option
// ends the program.
values read(const optionValues& v) {
  return {v.text("root"),     v.text("base"),   v.flag("verify"),
          v.flag("no-pause"), v.number("rate"), v.number("jobs")};
}

// No option here sets a placeholder, so the value names are the fallbacks string, number and size.
// Only a non-empty text default is listed: root shows "R", while the defaults of rate (-1) and
// jobs (4) do not appear.
constexpr std::string_view kUsage =
    "Usage of Test:\n"
    "  -base string\n"
    "      download address\n"
    "  -jobs number\n"
    "      workers\n"
    "  -no-pause\n"
    "      never wait\n"
    "  -rate size\n"
    "      bytes per second\n"
    "  -root string\n"
    "      install folder (default \"R\")\n"
    "  -verify\n"
    "      re-hash everything\n";

TEST(OptionParserTest, Table) {
  struct Case {
    std::vector<std::string> args;
    outcome want;
    values got;           // the values afterwards (checked when kOk)
    std::string errLine;  // the fault's line (kError)
  };
  // Some rows show where parsing stops: in "-verify false -no-pause" the word false is not a
  // value, so verify is true and no-pause stays off, and in "-no-pause x -bogus -root" the x hides
  // two faults. Sizes count in powers of 1024: 1.5K is 1536 and 1.5M is 3 << 19, or 1572864.
  // Messages name an option with one dash even when two were typed, but bad syntax is quoted as
  // typed.
  const Case cases[] = {
      {{}, outcome::kOk, {}, ""},
      {{"-base=x"}, outcome::kOk, {"R", "x"}, ""},
      {{"--base=x"}, outcome::kOk, {"R", "x"}, ""},
      {{"-base", "x"}, outcome::kOk, {"R", "x"}, ""},
      {{"--base", "x"}, outcome::kOk, {"R", "x"}, ""},
      {{"-base", "-verify"}, outcome::kOk, {"R", "-verify"}, ""},
      {{"-base", "--"}, outcome::kOk, {"R", "--"}, ""},
      {{"-base", ""}, outcome::kOk, {"R", ""}, ""},
      {{"-base="}, outcome::kOk, {"R", ""}, ""},
      {{"-base=a=b"}, outcome::kOk, {"R", "a=b"}, ""},
      {{"-base=a b", "-root", "x y"}, outcome::kOk, {"x y", "a b"}, ""},
      {{"-root=a", "--root", "b"}, outcome::kOk, {"b", ""}, ""},
      {{"-verify"}, outcome::kOk, {"R", "", true}, ""},
      {{"--verify"}, outcome::kOk, {"R", "", true}, ""},
      {{"-verify", "-verify=false"}, outcome::kOk, {"R", "", false}, ""},
      {{"-verify=0", "-verify"}, outcome::kOk, {"R", "", true}, ""},
      {{"-verify", "false", "-no-pause"}, outcome::kOk, {"R", "", true, false}, ""},
      {{"foo", "-no-pause"}, outcome::kOk, {}, ""},
      {{"-", "-no-pause"}, outcome::kOk, {}, ""},
      {{"--", "-no-pause"}, outcome::kOk, {}, ""},
      {{"-no-pause", "x", "-bogus", "-root"}, outcome::kOk, {"R", "", false, true}, ""},
      {{"-rate=5M"}, outcome::kOk, {"R", "", false, false, 5 << 20}, ""},
      {{"-rate", "0", "--rate", "1.5K"}, outcome::kOk, {"R", "", false, false, 1536}, ""},
      {{"-rate", "1.5M"}, outcome::kOk, {"R", "", false, false, 3 << 19}, ""},
      {{"-jobs=16"}, outcome::kOk, {"R", "", false, false, -1, 16}, ""},
      {{"--jobs", "1"}, outcome::kOk, {"R", "", false, false, -1, 1}, ""},
      {{"-rate", "-verify"},
       outcome::kError,
       {},
       "invalid value \"-verify\" for -rate: \"-verify\" is not a size (a number with an optional "
       "unit K, M or G, like 500K or 5M)"},
      {{"-rate=5 M"},
       outcome::kError,
       {},
       "invalid value \"5 M\" for -rate: \"5 M\" is not a size (a number with an optional unit "
       "K, M or G, like 500K or 5M)"},
      {{"-jobs", "0"},
       outcome::kError,
       {},
       "invalid value \"0\" for -jobs: \"0\" is not a count from 1 to 16"},
      {{"-jobs=1.5"},
       outcome::kError,
       {},
       "invalid value \"1.5\" for -jobs: \"1.5\" is not a count from 1 to 16"},
      {{"-rate"}, outcome::kError, {}, "option needs an argument: -rate"},
      {{"-jobs"}, outcome::kError, {}, "option needs an argument: -jobs"},
      {{"-verify=yes"}, outcome::kError, {}, "invalid boolean value \"yes\" for -verify"},
      {{"-verify="}, outcome::kError, {}, "invalid boolean value \"\" for -verify"},
      {{"-verify=tRUE"}, outcome::kError, {}, "invalid boolean value \"tRUE\" for -verify"},
      {{"-bogus"}, outcome::kError, {}, "option provided but not defined: -bogus"},
      {{"--bogus=1"}, outcome::kError, {}, "option provided but not defined: -bogus"},
      {{"-Base=x"}, outcome::kError, {}, "option provided but not defined: -Base"},
      {{"-root"}, outcome::kError, {}, "option needs an argument: -root"},
      {{"-verify", "--base"}, outcome::kError, {}, "option needs an argument: -base"},
      {{"---x"}, outcome::kError, {}, "bad option syntax: ---x"},
      {{"-=x"}, outcome::kError, {}, "bad option syntax: -=x"},
      {{"--=x"}, outcome::kError, {}, "bad option syntax: --=x"},
      {{"-h"}, outcome::kHelp, {}, ""},
      {{"--h"}, outcome::kHelp, {}, ""},
      {{"-help"}, outcome::kHelp, {}, ""},
      {{"--help"}, outcome::kHelp, {}, ""},
      {{"-verify", "-help", "-bogus"}, outcome::kHelp, {}, ""},
  };
  const std::vector<option> options = testOptions();
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep empty arguments and spaces visible: "-base" followed by an empty argument
    // reads "[-base][]".
    for (const std::string& a : c.args) label += "[" + a + "]";
    const auto got = parseOptions(options, c.args);
    switch (c.want) {
      case outcome::kOk:
        // ASSERT leaves the test before got->values is read from a fault. The streamed got.error()
        // is evaluated only on failure, which matters because error() is undefined while got holds
        // a value.
        ASSERT_TRUE(got) << label << ": " << got.error().message;
        EXPECT_EQ(read(got->values), c.got) << label;
        break;
      case outcome::kHelp:
        ASSERT_FALSE(got) << label;
        EXPECT_TRUE(got.error().help) << label;
        EXPECT_EQ(got.error().message, "") << label;
        break;
      case outcome::kError:
        ASSERT_FALSE(got) << label;
        EXPECT_FALSE(got.error().help) << label;
        EXPECT_EQ(got.error().message, c.errLine) << label;
        break;
    }
  }
  EXPECT_EQ(optionUsage("Test", options), kUsage);
}

// Where parsing stopped, and which options the command line named.
TEST(OptionParserTest, RestAndGiven) {
  const std::vector<option> options = testOptions();
  struct Case {
    std::vector<std::string> args;
    size_t rest;
    std::vector<std::string> given;
  };
  // In the first non-empty row both options are given values equal to their defaults, yet they
  // count as given, and rest equals args.size(). When "--" stops parsing, rest is the index of
  // "--" itself, not of the argument after it.
  const Case cases[] = {
      {{}, 0, {}},
      {{"-verify=false", "-root", "R"}, 3, {"root", "verify"}},
      {{"-jobs", "4", "x", "-base", "b"}, 2, {"jobs"}},
      {{"-rate=0", "--", "-verify"}, 1, {"rate"}},
      {{"-", "-verify"}, 0, {}},
  };
  for (const Case& c : cases) {
    const auto got = parseOptions(options, c.args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->rest, c.rest);
    std::vector<std::string> given;
    // The map iterates in name order, so a row lists its given names sorted, not as typed: root
    // comes before verify although -verify came first.
    for (const auto& [name, v] : got->values.byName) {
      if (v.given) given.push_back(name);
    }
    EXPECT_EQ(given, c.given) << c.rest;
  }
}

TEST(OptionParserTest, BooleanWords) {
  struct Case {
    std::string_view word;
    bool want;
  };
  const Case words[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
                        {"true", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  const std::vector<option> options = testOptions();
  for (const Case& c : words) {
    // An earlier occurrence sets the flag each way first, so the word has to override the opposite
    // value: "-verify=1 -verify=f" must read false.
    for (const bool before : {false, true}) {
      const std::vector<std::string> args = {"-verify=" + std::string(before ? "1" : "0"),
                                             "-verify=" + std::string(c.word)};
      const auto got = parseOptions(options, args);
      ASSERT_TRUE(got) << c.word;
      EXPECT_EQ(got->values.flag("verify"), c.want) << c.word;
    }
  }
  // Matching is exact, with no trimming and no free mixing of case. out starts true so that a
  // refused word that cleared it would be noticed.
  for (const std::string_view bad : {"", "yes", "no", "on", "2", "tru", "fALSE", " true"}) {
    bool out = true;
    EXPECT_FALSE(parseBool(bad, out)) << bad;
    EXPECT_TRUE(out) << bad;
  }
}

TEST(OptionParserTest, Counts) {
  struct Case {
    std::string_view text;
    int64_t min, max;
    int64_t want;  // INT64_MIN: refused
  };
  // Below every min in the table, so it cannot be mistaken for an accepted count.
  constexpr int64_t kNo = INT64_MIN;
  // Several refused texts would be in range if read leniently, so it is their form that is
  // refused: 1e3 would be 1000 with a max of 9999, and +1 and 0x1 would be 1. Leading zeros are
  // accepted. The last two rows sit on either side of the int64_t limit.
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"7", 0, 10, 7},
      {"007", 0, 10, 7},
      {"11", 0, 10, kNo},
      {"-1", 0, 10, kNo},
      {"-1", -5, 5, -1},
      {"+1", 0, 10, kNo},
      {"", 0, 10, kNo},
      {" 1", 0, 10, kNo},
      {"1 ", 0, 10, kNo},
      {"1e3", 0, 9999, kNo},
      {"0x1", 0, 10, kNo},
      {"99999999999999999999", 0, INT64_MAX, kNo},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    const auto got = parseCount(c.text, c.min, c.max);
    if (c.want == kNo) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message,
                fmt::format("{} is not a count from {} to {}", Quote(c.text), c.min, c.max));
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// copy refuses -from bad after parsing and otherwise exits with its -limit; sum with 3. Each run
// is counted in runs.
std::vector<command> testCommands(int* runs = nullptr) {
  // Captures the pointer by value, and each handler copies this lambda, so the commands stay
  // usable after testCommands returns. The int behind runs must outlive them; null turns counting
  // off.
  const auto count = [runs] {
    if (runs != nullptr) ++*runs;
  };
  // The order matters: the synopsis test reaches sum as commands[1].
  return {
      {"copy",
       {textOption("from").placeholder("DIR").required(), textOption("to").placeholder("DIR"),
        flagOption("dry-run"), sizeOption("limit").placeholder("SIZE").byDefault(1024)},
       "Copies DIR.\nSecond line.\n",
       [count](const optionValues& v) -> std::expected<int, usageFault> {
         // Counted before the check, so a copy refused by its own handler still counts as one run,
         // unlike one refused by the parser.
         count();
         if (v.text("from") == "bad") return std::unexpected(usageFault{"-from bad is refused"});
         return static_cast<int>(v.number("limit"));
       }},
      {"sum",
       {},
       "Sums.\n",
       [count](const optionValues&) -> std::expected<int, usageFault> {
         count();
         return 3;
       }},
  };
}

TEST(OptionParserTest, RunCommand) {
  struct Case {
    std::vector<std::string> args;
    int want;           // the exit code, or -1 for a fault
    std::string fault;  // its message
    int runs;           // how many times a command ran
  };
  // Runs tells the two kinds of refusal apart: "-from bad" is rejected inside the handler (1 run),
  // while a missing -from or a stray argument is rejected before any handler starts (0 runs).
  const Case cases[] = {
      {{"sum"}, 3, "", 1},
      {{"copy", "-from=a", "-limit=7"}, 7, "", 1},
      {{"copy", "-from=bad"}, -1, "-from bad is refused", 1},
      {{"copy", "-limit=7"}, -1, "-from is required", 0},
      {{"sum", "x"}, -1, "unexpected argument \"x\"", 0},
      {{"help"}, -1, "", 0},
  };
  for (const Case& c : cases) {
    int runs = 0;
    // Built anew for each row, because the handlers keep the address of this iteration's counter.
    const std::vector<command> commands = testCommands(&runs);
    const auto got = runCommand(commands, c.args);
    EXPECT_EQ(runs, c.runs) << c.args[0];
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.args[0];
      EXPECT_EQ(got.error().message, c.fault);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OptionParserTest, Commands) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // the command found; empty for a fault
    std::string fault;    // empty for a help request
    std::string from;
    int64_t limit = 0;
    bool dryRun = false;
  };
  // A stray argument is reported ahead of a missing mandatory option: "copy stray" complains of
  // "stray", not of -from. Help wins over it too, as "copy -help" shows. The first argument must
  // be a command word, so a leading -from is an unknown command rather than an option.
  const Case cases[] = {
      {{"copy", "-from", "a"}, "copy", "", "a", 1024},
      {{"copy", "--from=a", "-dry-run=true", "-limit", "1.5K"}, "copy", "", "a", 1536, true},
      {{"copy", "-dry-run=0", "-from", "-a"}, "copy", "", "-a", 1024, false},
      {{"sum"}, "sum", ""},
      {{"copy"}, "", "-from is required"},
      {{"copy", "-to", "b"}, "", "-from is required"},
      {{"copy", "stray"}, "", "unexpected argument \"stray\""},
      {{"copy", "-from", "a", "--", "x"}, "", "unexpected argument \"--\""},
      {{"copy", "-from", "a", "-"}, "", "unexpected argument \"-\""},
      {{"sum", "-from", "a"}, "", "option provided but not defined: -from"},
      {{"copy", "-from"}, "", "option needs an argument: -from"},
      {{"copy", "-dry-run=maybe"}, "", "invalid boolean value \"maybe\" for -dry-run"},
      {{"copy", "-from=a", "-limit=1Q"},
       "",
       "invalid value \"1Q\" for -limit: \"1Q\" is not a size (a number with an optional unit K, "
       "M or G, like 500K or 5M)"},
      {{"paste"}, "", "unknown command \"paste\""},
      {{"-from"}, "", "unknown command \"-from\""},
      {{}, "", "no command given"},
      {{"help"}, "", ""},
      {{"-h"}, "", ""},
      {{"-help"}, "", ""},
      {{"--help"}, "", ""},
      {{"copy", "-help"}, "", ""},
  };
  // A parsedCommand refers to its command by pointer, so the vector has to stay alive while
  // got->which is read.
  const std::vector<command> commands = testCommands();
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    const auto got = parseCommand(commands, c.args);
    if (c.command.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message, c.fault) << label;
      // An empty message and the help flag must go together, in both directions.
      EXPECT_EQ(got.error().help, c.fault.empty()) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(got->which->name, c.command) << label;
    // sum declares no options, and reading an undeclared one would end the program.
    if (c.command != "copy") continue;
    EXPECT_EQ(got->values.text("from"), c.from) << label;
    EXPECT_EQ(got->values.number("limit"), c.limit) << label;
    EXPECT_EQ(got->values.flag("dry-run"), c.dryRun) << label;
    // No successful copy row names -to, so it must remain not given.
    EXPECT_FALSE(got->values.given("to")) << label;
  }
}

TEST(OptionParserTest, CommandUsageWrapsTheSynopsis) {
  std::vector<command> commands = testCommands();
  // A synopsis line may reach column 90, not 91: after "  sum  " (7 columns) seven options of 11
  // end at 90; six end at 78, and one of 12 more would end at 91.
  std::vector<option>& many = commands[1].options;
  // Thirteen options, enough to fill the first synopsis line with seven and leave six for the
  // second.
  for (char c = 'a'; c <= 'm'; ++c) {
    many.push_back(textOption(std::string(5, c)).placeholder("XX"));  // "[-aaaaa XX]"
  }
  // One letter longer than the others, which is what forces the third line: an option of 11
  // columns would still have fitted, ending at 78 + 1 + 11 = 90.
  many.push_back(textOption("oooooo").placeholder("XX"));
  // sum is padded to the length of copy, so both synopses start after 7 columns and wrapped lines
  // are indented to the same place.
  EXPECT_EQ(commandUsage("tool", commands, "Notes.\n"),
            "usage: tool COMMAND [options]\n"
            "\n"
            "commands:\n"
            "  copy -from DIR [-to DIR] [-dry-run] [-limit SIZE]\n"
            "      Copies DIR.\n"
            "      Second line.\n"
            "  sum  [-aaaaa XX] [-bbbbb XX] [-ccccc XX] [-ddddd XX] [-eeeee XX] [-fffff XX] "
            "[-ggggg XX]\n"
            "       [-hhhhh XX] [-iiiii XX] [-jjjjj XX] [-kkkkk XX] [-lllll XX] [-mmmmm XX]\n"
            "       [-oooooo XX]\n"
            "      Sums.\n"
            "\n"
            "Notes.\n");
}

}  // namespace
}  // namespace base
