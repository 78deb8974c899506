/*
 * Checks how the launcher's settings come about, stage by stage. Argument lists go through
 * parseCommandLine with a memOut catching its messages, file texts go through readConfig from a
 * temporary folder, and hand-built commandLine and config values go through mergeSettings. Because
 * the merge tests build their inputs directly, a failure there points at the merging and not at
 * the parsing. Most tests walk a table of cases and print the case's input or name on failure.
 * Many tables fill config by position, so the order of its members matters here.
 */
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include "launcher/test_util.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using testutil::memOut;

// Only the first bare "--" splits the arguments. What follows goes to the game untouched,
// including empty strings, further "--" and words that look like launcher options.
TEST(SettingsTest, SplitsAtTheFirstDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string root;
    bool noUpdate;
    std::vector<std::string> gameArgs;
  };
  // In the fourth case "-root" and "x" stand after the "--", so root keeps its default "/exe" and
  // both words reach the game. With "foo" in front, option parsing ends at that word: "-no-update"
  // has no effect and "foo" itself is dropped without an error, yet a later "--" still starts the
  // game's arguments. "--root=/r/" shows that two dashes attached to a name form an option, not
  // the separator, and that the trailing slash is kept.
  const Case cases[] = {
      {{}, "/exe", false, {}},
      {{"--"}, "/exe", false, {}},
      {{"--", "-x", "--"}, "/exe", false, {"-x", "--"}},
      {{"-no-update", "--", "a b", "", "-root", "x"}, "/exe", true, {"a b", "", "-root", "x"}},
      {{"foo", "-no-update"}, "/exe", false, {}},
      {{"foo", "-no-update", "--", "g"}, "/exe", false, {"g"}},
      {{"-root", "/r", "--", "--"}, "/r", false, {"--"}},
      {{"--root=/r/"}, "/r/", false, {}},
  };
  for (const Case& c : cases) {
    memOut err;
    const auto cl = parseCommandLine(c.args, "/exe", err.f);
    ASSERT_TRUE(cl) << err.text();
    EXPECT_EQ(cl->root, c.root);
    EXPECT_EQ(cl->noUpdate, c.noUpdate);
    EXPECT_EQ(cl->gameArgs, c.gameArgs);
    // Stray words such as "foo" are accepted silently, so even those cases must print nothing.
    EXPECT_EQ(err.text(), "");
  }
}

TEST(SettingsTest, EveryOptionAndTheUsage) {
  memOut err;
  // Mixes the accepted spellings: one dash or two, a value after "=" or as the next argument, and
  // switches given bare or with "=1", "=T" or "=false".
  const std::vector<std::string> args = {
      "-root=/r", "-base",       "https://b",      "--channel=beta", "-no-update", "-no-launch=1",
      "-verify",  "-no-pause=T", "-version=false", "-max-rate=500K", "-status",    "--json"};
  const auto cl = parseCommandLine(args, "/exe", err.f);
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->root, "/r");
  EXPECT_EQ(cl->base, "https://b");
  EXPECT_EQ(cl->channel, "beta");
  EXPECT_TRUE(cl->noUpdate && cl->noLaunch && cl->verify && cl->noPause);
  // "-version=false" must store the given value; treating the mere presence of the switch as true
  // would fail here.
  EXPECT_FALSE(cl->version);
  EXPECT_TRUE(cl->status && cl->json);
  // The K unit is binary: 500K is 500 * 1024 = 512000 bytes per second.
  EXPECT_EQ(cl->maxRate, 500 << 10);
  // Without the option maxRate stays at -1, which keeps "not given" apart from an explicit 0
  // meaning no limit.
  EXPECT_EQ(parseCommandLine(std::vector<std::string>{}, "/exe", err.f)->maxRate, -1)
      << "not given";

  memOut help;
  const std::vector<std::string> h = {"-help"};
  // A help request gives an empty result like an invalid option does, so the caller has to stop in
  // both cases. The default passed in, "/games/x", must show up in the listing under -root.
  EXPECT_FALSE(parseCommandLine(h, "/games/x", help.f));
  EXPECT_EQ(help.text(),
            "Usage of RoDizudizi:\n"
            "  -base string\n"
            "      download address of the release store\n"
            "  -channel string\n"
            "      release channel (default stable)\n"
            "  -json\n"
            "      write messages and progress as one JSON object a line, then the run's result\n"
            "  -max-rate size\n"
            "      download at most this many bytes per second, like 5M or 500K (0: no limit)\n"
            "  -no-launch\n"
            "      update only; do not start the game\n"
            "  -no-pause\n"
            "      never wait for Enter after an error\n"
            "  -no-update\n"
            "      start the installed game without checking for updates\n"
            "  -root string\n"
            "      install folder (game/ and state/ live here) (default \"/games/x\")\n"
            "  -status\n"
            "      print the installed and the available version as one JSON object; update "
            "nothing\n"
            "  -verify\n"
            "      re-hash every installed file and repair what is damaged\n"
            "  -version\n"
            "      print the launcher version and exit\n");

  memOut bad;
  // The split at "--" comes before option parsing, so "-root" is the last option and has no value.
  // Parsing first would take "--" as the folder name.
  const std::vector<std::string> last = {"-no-update", "-root", "--", "x"};
  EXPECT_FALSE(parseCommandLine(last, ".", bad.f));
  // Only the first line is compared, because the usage listing follows the message.
  EXPECT_EQ(bad.text().substr(0, bad.text().find('\n')), "option needs an argument: -root");
}

TEST(SettingsTest, ExeDir) {
  EXPECT_EQ(exeDir("/games/x/RoDizudizi.exe"), "/games/x");
  EXPECT_EQ(exeDir(""), ".");
}

// Each member is read by itself: one that does not fit is skipped with a warning and the others
// apply. A file that is no JSON object keeps only a well-formed key and a required signature.
TEST(SettingsTest, ReadsEachMemberOfTheConfigurationFileByItself) {
  // Both keys have 64 hexadecimal digits, one in lower and one in upper case, so that they qualify
  // for being kept from a file that is no valid JSON. Short keys like "ab" or "k" pass only in
  // files that parse, where the length is not checked.
  const std::string key(64, 'a');
  const std::string upperKey(64, 'F');
  struct Case {
    std::string text;  // empty: no file
    bool present;      // the file's settings are used
    // Positional initialisers follow the order Base, Channel, PubKey, RequireSignedChannels,
    // MaxRate, Mirrors. Swapping two members of the same type in config would still compile but
    // change what these cases expect.
    config want;       // and its Warnings, with "@" for the file's path
    std::string error;  // for a file of which nothing is used: what follows "<path>: "
  };
  // The "@" stands in for the path, which is not known until the loop creates each case's folder.
  const auto skipped = [](std::string_view why) {
    return fmt::format("Ignoring a member of the configuration file @: {}.", why);
  };
  // Expected when the text as a whole does not parse but a key or a signature rule was still found
  // in it.
  const auto broken = [](std::string_view why) {
    return fmt::format("Ignoring the configuration file @ ({}) except its security settings.", why);
  };
  // Names match in any case and the last duplicate wins: "MIRRORS" replaces the list from
  // "mirrors" instead of adding to it. Byte positions count from zero, so in the case with the
  // trailing comma the 96 bytes before the "}" put the error at 96. In broken text the last
  // "pubkey" decides too: a good key followed by "x" sets PubKeyUnusable and keeps no key. The
  // UTF-16 texts pass their length explicitly, since their zero bytes would otherwise end the
  // string early.
  const Case cases[] = {
      {"", false, {}, ""},
      {R"({"base":"https://b","channel":"beta","pubkey":"ab"})",
       true,
       {"https://b", "beta", "ab"},
       ""},
      {R"({"BASE":"https://b","Channel":"c","PubKey":"k","other":[1,{"x":null}]})",
       true,
       {"https://b", "c", "k"},
       ""},
      {R"({"base":"1","base":"2"})", true, {"2", "", ""}, ""},
      {R"({"base":null})", true, {}, ""},
      {R"({"pubkey":"k","requireSignedChannels":true})", true, {"", "", "k", true}, ""},
      {R"({"requiresignedchannels":false})", true, {}, ""},
      {R"({"maxRate":"5M"})", true, {"", "", "", false, "5M"}, ""},
      {R"({"mirrors":["https://m1/","ftp://m2",""],"MIRRORS":["https://m3"]})",
       true,
       {"", "", "", false, "", {"https://m3"}},
       ""},
      {R"({"base":"https://b","mirrors":"https://m"})",
       true,
       {.Base = "https://b",
        .Warnings = {skipped("member \"mirrors\": expected an array, not a string")}},
       ""},
      {R"({"base":"https://b","mirrors":["https://m",1]})",
       true,
       {.Base = "https://b",
        .Warnings = {skipped("member \"mirrors[1]\": expected a string, not a number")}},
       ""},
      {R"({"pubkey":"k","maxRate":"5 per second"})",
       true,
       {.PubKey = "k",
        .Warnings = {skipped("maxRate: \"5 per second\" is not a size (a number with an optional "
                             "unit K, M or G, like 500K or 5M)")}},
       ""},
      // The attack: a typo beside the key and the signature rule drops neither.
      {R"({"pubkey":")" + key + R"(","requireSignedChannels":true,"maxRate":5})",
       true,
       {.PubKey = key,
        .RequireSignedChannels = true,
        .Warnings = {skipped("member \"maxRate\": expected a string, not a number")}},
       ""},
      {R"({"pubkey":"k","requireSignedChannels":"yes"})",
       true,
       {.PubKey = "k",
        .Warnings = {skipped("member \"requireSignedChannels\": expected a boolean, not a string")}},
       ""},
      {R"({"base":"https://b","channel":7})",
       true,
       {.Base = "https://b",
        .Warnings = {skipped("member \"channel\": expected a string, not a number")}},
       ""},
      // A key that is named but is no text is no reason to update without one.
      {R"({"base":"https://b","pubkey":5})",
       true,
       {.Base = "https://b",
        .PubKeyUnusable = true,
        .Warnings = {skipped("member \"pubkey\": expected a string, not a number")}},
       ""},
      {R"( { } )", true, {}, ""},
      // Byte-order marks and UTF-16, as Windows editors and PowerShell 5.1 write the file.
      {"\xEF\xBB\xBF{\"base\":\"https://b\"}", true, {"https://b"}, ""},
      {std::string("\xFF\xFE{\0\"\0b\0a\0s\0e\0\"\0:\0\"\0\xE9\0\"\0}\0\r\0\n\0", 30),
       true,
       {"\xC3\xA9"},
       ""},
      {std::string("\xFE\xFF\0{\0\"\0b\0a\0s\0e\0\"\0:\0\"\0\xE9\0\"\0}", 26), true, {"\xC3\xA9"}, ""},
      // UTF-16 without a mark is not guessed at.
      {std::string("{\0}\0", 4), false, {}, "invalid JSON at byte 1: "},
      // No JSON object: only what makes updating safer is kept.
      {R"({"base":"https://b","pubkey":")" + key + R"(",})",
       true,
       {.PubKey = key,
        .Warnings = {broken(
            "invalid JSON at byte 96: unexpected character '}' where an object key should begin")}},
       ""},
      {R"({"PUBKEY" :  ")" + upperKey + R"(" , "RequireSignedChannels":	true "base":"x"})",
       true,
       {.PubKey = upperKey,
        .RequireSignedChannels = true,
        .Warnings = {broken("invalid JSON at byte 112: unexpected character '\"' after an object member")}},
       ""},
      {R"({"pubkey":"abc" "base":"x"})",
       true,
       {.PubKeyUnusable = true,
        .Warnings = {broken("invalid JSON at byte 16: unexpected character '\"' after an object member")}},
       ""},
      {R"({"pubkey":")" + key + R"(","pubkey":"x",)",
       true,
       {.PubKeyUnusable = true,
        .Warnings = {broken("invalid JSON at byte 90: unexpected end of input")}},
       ""},
      {R"({"requireSignedChannels":false,)", false, {}, "invalid JSON at byte 31: "},
      {R"({"base":"https://b",)", false, {}, "invalid JSON at byte 20: "},
      {R"({"base":"https://b"} x)", false, {}, "invalid JSON at byte 21: "},
      {R"(["base"])", false, {}, "expected an object, not an array"},
      {R"("base")", false, {}, "expected an object, not a string"},
      {"not json",
       false,
       {},
       "invalid JSON at byte 1: unexpected character 'o' in the literal null"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps one case's file from being read by the next, which
    // matters for the case that expects no file.
    testenv::TempDir dir;
    const std::string path = platform::Join({dir.path(), "rodizudizi.json"});
    if (!c.text.empty()) testenv::WriteFile(path, c.text);
    const auto got = readConfig(dir.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Compares only the beginning, so a case may end at "byte 1: " and leave the parser's
      // wording open.
      EXPECT_TRUE(got.error().message.starts_with(path + ": " + c.error)) << got.error().message;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    // Two layers are told apart: the outer result says whether reading worked, the inner optional
    // whether there was a file at all.
    ASSERT_EQ(got->has_value(), c.present) << c.text;
    if (!*got) continue;
    EXPECT_EQ((*got)->Base, c.want.Base) << c.text;
    EXPECT_EQ((*got)->Channel, c.want.Channel) << c.text;
    EXPECT_EQ((*got)->PubKey, c.want.PubKey) << c.text;
    EXPECT_EQ((*got)->PubKeyUnusable, c.want.PubKeyUnusable) << c.text;
    EXPECT_EQ((*got)->RequireSignedChannels, c.want.RequireSignedChannels) << c.text;
    EXPECT_EQ((*got)->MaxRate, c.want.MaxRate) << c.text;
    EXPECT_EQ((*got)->Mirrors, c.want.Mirrors) << c.text;
    std::vector<std::string> warnings = c.want.Warnings;
    // Each expected warning must contain an "@"; without one find returns npos and replace throws.
    for (std::string& w : warnings) w.replace(w.find('@'), 1, path);
    EXPECT_EQ((*got)->Warnings, warnings) << c.text;
  }
  // Too large to be a configuration file: ignored, not read whole.
  testenv::TempDir dir;
  // The text is valid JSON with a usable base, so its size is the only reason to refuse it: the
  // padding alone is kConfigLimit = 1048576 bytes, and the members around it push the file over
  // the limit.
  std::string big = R"({"base":"https://b","pad":")";
  big.append(kConfigLimit, 'x');
  big += "\"}";
  const std::string path = platform::Join({dir.path(), "rodizudizi.json"});
  testenv::WriteFile(path, big);
  const auto got = readConfig(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, path + ": larger than 1048576 bytes");
}

// A bad mirror entry costs the player nothing but that entry: the base, the key and the other
// mirrors still apply, and the log says which entry was left out and why.
TEST(SettingsTest, MirrorEntriesThatAreNoAddressAreSkippedWithAWarning) {
  struct Case {
    std::string name;
    std::string fileBase;
    std::string optionBase;  // -base
    std::vector<std::string> entries;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
  };
  const auto warn = [](std::string_view entry, std::string_view why) {
    return fmt::format("Ignoring the mirror {} in rodizudizi.json: {}.", entry, why);
  };
  const Case cases[] = {
      {"none", "https://b", "", {}, {}, {}},
      {"all good, in order",
       "https://b",
       "",
       {"https://m2/store/", "HTTP://m1:8080", "https://[::1]/"},
       {"https://m2/store/", "HTTP://m1:8080", "https://[::1]/"},
       {}},
      {"bad entries between good ones",
       "https://b/",
       "",
       {"", "https://m1", "ftp://m2", "m3.example", "https://", "http:///store", "https://a b",
        "https://m4\n", "https://b", "https://m1/", "https://m5"},
       {"https://m1", "https://m5"},
       {warn("\"\"", "it is empty"), warn("\"ftp://m2\"", "it is not an http or https address"),
        warn("\"m3.example\"", "it is not an http or https address"),
        warn("\"https://\"", "it names no host"), warn("\"http:///store\"", "it names no host"),
        warn("\"https://a b\"", "it holds a blank or a control character"),
        warn("\"https://m4\\n\"", "it holds a blank or a control character"),
        warn("\"https://b\"", "it is the base address"),
        warn("\"https://m1/\"", "it is listed twice")}},
      {"-base names another store", "https://b", "https://other", {"https://m1", "x"}, {}, {}},
      {"no base address at all",
       "",
       "",
       {"https://m1"},
       {},
       {"Ignoring the mirrors in rodizudizi.json: there is no base address."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commandLine cl;
    cl.base = c.optionBase;
    config file;
    file.Base = c.fileBase;
    file.Mirrors = c.entries;
    // The built-in base is empty here, so the base comes from the file or from -base alone, and
    // the last case really has none.
    const settings s = mergeSettings(cl, "", "K", file);
    EXPECT_EQ(s.mirrors, c.want);
    EXPECT_EQ(s.warnings, c.warnings);
  }
  // Without a file there are no mirrors, whatever the build's base address.
  const settings none = mergeSettings(commandLine{}, "https://b", "K", std::nullopt);
  EXPECT_TRUE(none.mirrors.empty());
  EXPECT_TRUE(none.warnings.empty());
}

// The command line beats the file and the file beats the build, decided for each value separately.
TEST(SettingsTest, MergeLetsOnlyNonEmptyValuesOverride) {
  struct Case {
    std::optional<config> file;
    std::string cmdBase, cmdChannel;
    std::string base, channel, pubkey;
  };
  // The letters tell the source: "B" and "K" are built in, a leading F is the file, a leading C
  // the command line. In the sixth case the file sets only its channel, so the key falls back to
  // "K", while "CB" and "CC" come from the command line. The channel has no built-in value and
  // stays empty when neither source names one.
  const Case cases[] = {
      {std::nullopt, "", "", "B", "", "K"},
      {config{"", "", ""}, "", "", "B", "", "K"},
      {config{"FB", "FC", "FK"}, "", "", "FB", "FC", "FK"},
      {config{"FB", "FC", "FK"}, "CB", "", "CB", "FC", "FK"},
      {config{"FB", "FC", "FK"}, "", "CC", "FB", "CC", "FK"},
      {config{"", "FC", ""}, "CB", "CC", "CB", "CC", "K"},
      {std::nullopt, "CB", "CC", "CB", "CC", "K"},
  };
  for (const Case& c : cases) {
    commandLine cl;
    cl.root = "/root";
    cl.base = c.cmdBase;
    cl.channel = c.cmdChannel;
    // Two switches are set and two left off, so a merge that mixed them up or dropped them would
    // show below.
    cl.verify = true;
    cl.noLaunch = true;
    // The empty argument must survive: the rule that empty text does not override is not for the
    // game's arguments.
    cl.gameArgs = {"a", ""};
    const settings s = mergeSettings(cl, "B", "K", c.file);
    EXPECT_EQ(s.base, c.base);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.pubkey, c.pubkey);
    EXPECT_EQ(s.root, "/root");
    EXPECT_TRUE(s.verify && s.noLaunch);
    EXPECT_FALSE(s.noUpdate || s.noPause);
    EXPECT_EQ(s.gameArgs, cl.gameArgs);
  }
  // Nothing anywhere: empty base and key stay empty.
  const settings none = mergeSettings(commandLine{}, "", "", std::nullopt);
  EXPECT_EQ(none.base, "");
  EXPECT_EQ(none.pubkey, "");
}

TEST(SettingsTest, TheCommandLineRateLimitOverridesTheFile) {
  struct Case {
    std::string file;  // "maxRate" of the file; empty: not set
    int64_t cmd;       // -max-rate; -1: not given
    int64_t want;
  };
  // A 0 on the command line is a real value and lifts the file's 2M limit; only -1 lets the file
  // decide. "2M" becomes 2 << 20 = 2097152 bytes per second, and with neither source set the
  // result is 0, no limit.
  const Case cases[] = {
      {"", -1, 0}, {"2M", -1, 2 << 20}, {"2M", 100, 100}, {"2M", 0, 0}, {"", 512, 512},
  };
  for (const Case& c : cases) {
    config file;
    file.MaxRate = c.file;
    commandLine cl;
    cl.maxRate = c.cmd;
    EXPECT_EQ(mergeSettings(cl, "B", "K", file).maxRate, c.want) << c.file << " " << c.cmd;
  }
}

TEST(SettingsTest, RequireSignedChannelsIsOnWhenTheBuildOrTheFileSaysSo) {
  struct Case {
    bool builtin;
    std::optional<config> file;
    bool want;
  };
  // The two sources are combined with a logical or, so false in the file equals saying nothing.
  // The fourth positional value of config is RequireSignedChannels.
  const Case cases[] = {
      {false, std::nullopt, false},
      {false, config{"", "", "", false}, false},
      {false, config{"", "", "", true}, true},
      {true, std::nullopt, true},
      {true, config{"", "", "", false}, true},  // a player's file cannot switch it off
  };
  for (const Case& c : cases) {
    const settings s = mergeSettings(commandLine{}, "B", "K", c.file, c.builtin);
    EXPECT_EQ(s.requireSignedChannels, c.want) << c.builtin;
  }
}

}  // namespace
}  // namespace launcher
