#include "launcher/option_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "launcher/test_util.h"

namespace launcher {
namespace {

using testutil::memOut;

struct values {
  std::string root = "R";
  bool verify = false;
  // Starts at -1 so that "-rate 0", a valid value, can be told from no -rate at all.
  int64_t rate = -1;

  // Compares member by member, so a field added here is checked by the kOk cases without more
  // code.
  bool operator==(const values&) const = default;
};

optionSet testSet(values& v) {
  optionSet set{"Test", {}, {}};
  addText(set, "root", &v.root, "install folder", "shown");
  addFlag(set, "verify", &v.verify, "re-hash everything");
  addSize(set, "rate", &v.rate, "bytes per second");
  return set;
}

constexpr std::string_view kUsage =
    "Usage of Test:\n"
    "  -rate size\n"
    "      bytes per second\n"
    "  -root string\n"
    "      install folder (default \"shown\")\n"
    "  -verify\n"
    "      re-hash everything\n";

// The grammar itself is tested with base/option_parser; here each kind reaches its target, a
// target keeps its value when the option is not given or the line is refused, and the messages
// go to err.
TEST(LauncherOptionsTest, TargetsAndMessages) {
  struct Case {
    std::vector<std::string> args;
    values start;
    parseOutcome want;
    values got;
    std::string err;  // before the usage listing
  };
  const Case cases[] = {
      {{}, {}, parseOutcome::kOk, {}, ""},
      {{}, {"S", true, 7}, parseOutcome::kOk, {"S", true, 7}, ""},
      {{"-root=x", "--verify", "-rate", "1.5K"}, {}, parseOutcome::kOk, {"x", true, 1536}, ""},
      {{"-verify=false"}, {"R", true}, parseOutcome::kOk, {"R", false}, ""},
      {{"-rate=0", "stop", "-root=x"}, {}, parseOutcome::kOk, {"R", false, 0}, ""},
      {{"-root=x", "-bogus"},
       {},
       parseOutcome::kError,
       {},
       "option provided but not defined: -bogus\n"},
      {{"-root=x", "-help"}, {}, parseOutcome::kHelp, {}, ""},
  };
  for (const Case& c : cases) {
    values v = c.start;
    const optionSet set = testSet(v);
    memOut err;
    EXPECT_EQ(parseOptions(set, c.args, err.f), c.want) << c.args.size();
    EXPECT_EQ(v, c.got) << c.args.size();
    EXPECT_EQ(err.text(), c.want == parseOutcome::kOk ? "" : c.err + std::string(kUsage));
  }
}

}  // namespace
}  // namespace launcher
