/*
 * Runs the option parser over tables of argument lists and compares what comes out. testSet binds
 * an option set to a fresh values object, parseOptions writes through those pointers and sends its
 * messages to an in-memory stream, and the outcome, the targets and the message text are then
 * checked. Help and error cases share one expected usage listing. A second test sends the accepted
 * on/off words through the parser and hands refused ones straight to parseBool.
 */
#include "launcher/option_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "launcher/test_util.h"

namespace launcher {
namespace {

using testutil::memOut;

// The targets of one parse. The cases fill it by position, so {"R", "x"} sets root and base and
// leaves the rest at these defaults; moving a field would shift the meaning of the rows below.
struct values {
  std::string root = "R";
  std::string base;
  bool verify = false;
  bool noPause = false;
  // Starts at -1 so that "-rate 0", a valid value, can be told from no -rate at all.
  int64_t rate = -1;

  // Compares member by member, so a field added here is checked by the kOk cases without more
  // code.
  bool operator==(const values&) const = default;
};

// The set keeps pointers into v, so v must stay alive and in place while the set is used. The "R"
// given for root is only the text shown in the listing; the value itself comes from the
// initialiser in values.
optionSet testSet(values& v) {
  optionSet set{"Test", {}};
  addText(set, "root", &v.root, "install folder", "R");
  addText(set, "base", &v.base, "download address");
  addFlag(set, "verify", &v.verify, "re-hash everything");
  addFlag(set, "no-pause", &v.noPause, "never wait");
  addSize(set, "rate", &v.rate, "bytes per second");
  return set;
}

// The order differs from that in testSet, where root is added first, so a listing that was not
// sorted would fail. Only root has a default to show.
constexpr std::string_view kUsage =
    "Usage of Test:\n"
    "  -base string\n"
    "      download address\n"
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
    parseOutcome want;
    values got;           // the targets afterwards (checked when kOk)
    std::string errLine;  // the first line on err (kError); err is only the usage for kHelp
  };
  // Two rows that look alike differ by kind of option: "-base -verify" stores "-verify" in base,
  // because a text option takes the next argument, while "-verify false -no-pause" sets verify,
  // stops at "false" and so leaves noPause false.
  const Case cases[] = {
      {{}, parseOutcome::kOk, {}, ""},
      {{"-base=x"}, parseOutcome::kOk, {"R", "x"}, ""},
      {{"--base=x"}, parseOutcome::kOk, {"R", "x"}, ""},
      {{"-base", "x"}, parseOutcome::kOk, {"R", "x"}, ""},
      {{"--base", "x"}, parseOutcome::kOk, {"R", "x"}, ""},
      {{"-base", "-verify"}, parseOutcome::kOk, {"R", "-verify"}, ""},
      {{"-base", "--"}, parseOutcome::kOk, {"R", "--"}, ""},
      {{"-base", ""}, parseOutcome::kOk, {"R", ""}, ""},
      {{"-base="}, parseOutcome::kOk, {"R", ""}, ""},
      {{"-base=a=b"}, parseOutcome::kOk, {"R", "a=b"}, ""},
      {{"-base=a b", "-root", "x y"}, parseOutcome::kOk, {"x y", "a b"}, ""},
      {{"-root=a", "--root", "b"}, parseOutcome::kOk, {"b", ""}, ""},
      {{"-verify"}, parseOutcome::kOk, {"R", "", true}, ""},
      {{"--verify"}, parseOutcome::kOk, {"R", "", true}, ""},
      {{"-verify", "-verify=false"}, parseOutcome::kOk, {"R", "", false}, ""},
      {{"-verify=0", "-verify"}, parseOutcome::kOk, {"R", "", true}, ""},
      {{"-verify", "false", "-no-pause"}, parseOutcome::kOk, {"R", "", true, false}, ""},
      {{"foo", "-no-pause"}, parseOutcome::kOk, {}, ""},
      {{"-", "-no-pause"}, parseOutcome::kOk, {}, ""},
      {{"--", "-no-pause"}, parseOutcome::kOk, {}, ""},
      {{"-no-pause", "x", "-bogus", "-root"}, parseOutcome::kOk, {"R", "", false, true}, ""},
      {{"-rate=5M"}, parseOutcome::kOk, {"R", "", false, false, 5 << 20}, ""},
      {{"-rate", "0", "--rate", "1.5K"}, parseOutcome::kOk, {"R", "", false, false, 1536}, ""},
      {{"-rate", "-verify"},
       parseOutcome::kError,
       {},
       "invalid value \"-verify\" for -rate: \"-verify\" is not a size (a number with an optional "
       "unit K, M or G, like 500K or 5M)"},
      {{"-rate=5 M"},
       parseOutcome::kError,
       {},
       "invalid value \"5 M\" for -rate: \"5 M\" is not a size (a number with an optional unit "
       "K, M or G, like 500K or 5M)"},
      {{"-rate"}, parseOutcome::kError, {}, "option needs an argument: -rate"},
      {{"-verify=yes"}, parseOutcome::kError, {}, "invalid boolean value \"yes\" for -verify"},
      {{"-verify="}, parseOutcome::kError, {}, "invalid boolean value \"\" for -verify"},
      {{"-verify=tRUE"}, parseOutcome::kError, {}, "invalid boolean value \"tRUE\" for -verify"},
      {{"-bogus"}, parseOutcome::kError, {}, "option provided but not defined: -bogus"},
      {{"--bogus=1"}, parseOutcome::kError, {}, "option provided but not defined: -bogus"},
      {{"-Base=x"}, parseOutcome::kError, {}, "option provided but not defined: -Base"},
      {{"-root"}, parseOutcome::kError, {}, "option needs an argument: -root"},
      {{"-verify", "--base"}, parseOutcome::kError, {}, "option needs an argument: -base"},
      {{"---x"}, parseOutcome::kError, {}, "bad option syntax: ---x"},
      {{"-=x"}, parseOutcome::kError, {}, "bad option syntax: -=x"},
      {{"--=x"}, parseOutcome::kError, {}, "bad option syntax: --=x"},
      {{"-h"}, parseOutcome::kHelp, {}, ""},
      {{"--h"}, parseOutcome::kHelp, {}, ""},
      {{"-help"}, parseOutcome::kHelp, {}, ""},
      {{"--help"}, parseOutcome::kHelp, {}, ""},
      {{"-verify", "-help", "-bogus"}, parseOutcome::kHelp, {}, ""},
  };
  for (const Case& c : cases) {
    std::string label;
    // The brackets keep empty arguments visible in a failure message: {"-base", ""} reads
    // "[-base][]".
    for (const std::string& a : c.args) label += "[" + a + "]";
    values v;
    const optionSet set = testSet(v);
    memOut err;
    EXPECT_EQ(parseOptions(set, c.args, err.f), c.want) << label;
    // The targets are compared after kOk only; what they hold after help or an error is left open.
    switch (c.want) {
      case parseOutcome::kOk:
        EXPECT_EQ(v, c.got) << label;
        EXPECT_EQ(err.text(), "") << label;
        break;
      case parseOutcome::kHelp:
        EXPECT_EQ(err.text(), kUsage) << label;
        break;
      case parseOutcome::kError:
        // The whole text is compared, so exactly one line may stand before the listing.
        EXPECT_EQ(err.text(), c.errLine + "\n" + std::string(kUsage)) << label;
        break;
    }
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
  for (const Case& c : words) {
    // Starting from both values shows that the target is really written: "f" starting from false
    // alone would pass even if the parser left the target untouched.
    for (const bool start : {false, true}) {
      values v;
      v.verify = start;
      const optionSet set = testSet(v);
      memOut err;
      const std::vector<std::string> args = {"-verify=" + std::string(c.word)};
      ASSERT_EQ(parseOptions(set, args, err.f), parseOutcome::kOk) << c.word;
      EXPECT_EQ(v.verify, c.want) << c.word;
    }
  }
  // The spelling must match exactly: "fALSE" shows that case is not folded, " true" that blanks
  // are not trimmed, and "tru" that a beginning is not enough.
  for (const std::string_view bad : {"", "yes", "no", "on", "2", "tru", "fALSE", " true"}) {
    bool out = true;
    EXPECT_FALSE(parseBool(bad, out)) << bad;
  }
}

}  // namespace
}  // namespace launcher
