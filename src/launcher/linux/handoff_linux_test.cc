// The update hand-off, through the whole run sequence, against a loopback store. Linux only: its
// games and new launchers are shell scripts.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "launcher/handoff.h"
#include "launcher/test_util.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"

namespace launcher {
namespace {

using platform::Join;
using testenv::WriteFile;
using testutil::installRoot;
using testutil::logMessages;

// Runs the launcher as a whole and judges it from outside: a test puts releases in a loopback
// store, writes rodizudizi.json into a root, runs with chosen arguments and compares the exit code
// with the log, the output, the files on disk and the store's requests. Store, root and key last
// for one test, so a later run meets what an earlier one installed. Log and output grow from run
// to run; tests therefore remove the log, compare its end, or note the output's length first.
class HandOffTest : public ::testing::Test {
 protected:
  // publish writes this path into the game's script, so it must be set before the first publish.
  void SetUp() override { report = Join({r.root, "report"}); }

  // A release whose game reports what it received; selfScript, when given, is the release's
  // launcher executable.
  testenv::Release publish(std::string version, std::string selfScript = "") {
    // Without a launcher the release has just these two files, whose sizes tests add up for the
    // expected download. version is read here because the call to MakeRelease moves from it.
    std::vector<testenv::GameFile> files{{"bin/run.sh", testenv::ReporterScript(report)},
                                         {"data.pak", "release " + version}};
    if (!selfScript.empty()) files.push_back({"RoDizudizi.exe", selfScript, true});
    testenv::Release rel = testenv::MakeRelease(std::move(version), "bin/run.sh", files, 64);
    // Signed with the fixture's key, which a run configured with pubHex accepts; tests that want
    // an unsigned release call testenv::Publish without a key.
    testenv::Publish(server, rel, "stable", key);
    return rel;
  }
  void configure(std::string_view pubkey) {
    // Replaces the whole file, so members a test wrote earlier are gone. In the format string {{
    // and }} stand for single braces.
    WriteFile(Join({r.root, "rodizudizi.json"}),
              fmt::format(R"({{"base":"{}","pubkey":"{}"}})", server.URL(), pubkey));
  }

  testenv::StoreServer server;
  installRoot r;
  std::string report;
  std::string key = base::Ed25519NewPrivateKey().value();
  // Must stay declared after key: members are initialised in the order of declaration.
  std::string pubHex = base::HexEncode(base::Ed25519PublicKey(key).value());
};

TEST_F(HandOffTest, InstallsThenFindsItUpToDate) {
  const testenv::Release rel = publish("1");
  configure(pubHex);
  EXPECT_EQ(r.run({"-no-pause", "--", "x"}), 0);
  // Nothing is installed yet, so both files are fetched whole and 0 B are reused.
  const int64_t downloaded = rel.manifest.Files[0].Size + rel.manifest.Files[1].Size;
  EXPECT_EQ(logMessages(r.logPath),
            fmt::format("Updated (none) -> 1: 2 files changed, {} B downloaded, 0 B reused.\n"
                        "Started bin/run.sh (1).\n",
                        downloaded));
  EXPECT_TRUE(testutil::awaitFile(report).starts_with("[x]\n"));
  EXPECT_NE(server.RequestsFor(patch::SigKey("1")).size(), 0u);

  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  // Both runs write to one log. That the new line stands last, right after the old start line,
  // shows that -no-launch started nothing.
  EXPECT_TRUE(logMessages(r.logPath).ends_with("Started bin/run.sh (1).\nUp to date (1).\n"));
}

TEST_F(HandOffTest, PublicKeyRules) {
  publish("1");
  // Capital hexadecimal letters are accepted.
  std::string upper = pubHex;
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  configure(upper);
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);

  // An Ed25519 public key has 32 bytes, 64 hexadecimal digits. The cases are 62 digits (31 bytes),
  // 66 digits (33 bytes) and the right length with two letters that are no hexadecimal digits.
  for (const std::string& bad : {pubHex.substr(0, 62), pubHex + "00", "zz" + pubHex.substr(2)}) {
    installRoot fresh;
    WriteFile(Join({fresh.root, "rodizudizi.json"}),
              fmt::format(R"({{"base":"{}","pubkey":"{}"}})", server.URL(), bad));
    // The successful run above left requests in the store's list, which would spoil the check for
    // none below.
    server.ClearRequests();
    EXPECT_EQ(fresh.run({"-no-pause"}), 1);
    EXPECT_EQ(logMessages(fresh.logPath), "the launcher's public key is not valid\n");
    EXPECT_TRUE(server.Requests().empty()) << "nothing is downloaded";
    // Without updating the key is never looked at.
    EXPECT_EQ(fresh.run({"-no-pause", "-no-update", "-no-launch"}), 0);
  }
}

TEST_F(HandOffTest, ABrokenConfigurationFileIsNamedInTheLogAndItsKeyKept) {
  publish("1");
  // A trailing comma makes the file no JSON: its base is dropped, its well-formed key is not.
  const std::string config = Join({r.root, "rodizudizi.json"});
  const std::string text = fmt::format(R"({{"base":"{}","pubkey":"{}",}})", server.URL(), pubHex);
  WriteFile(config, text);
  // The base comes from the command line because the one in the broken file is dropped.
  EXPECT_EQ(r.run({"-no-pause", "-no-launch", "-base", server.URL()}), 0);
  const std::string log = logMessages(r.logPath);
  // The offset counts from 0 and points at the closing brace, the last character: in a text of 100
  // bytes, byte 99. After the comma the parser wants another key.
  const std::string ignoring = fmt::format(
      "Ignoring the configuration file {} (invalid JSON at byte {}: unexpected "
      "character '}}' where an object key should begin) except its security settings.\n",
      config, text.size() - 1);
  // The update line follows at once, with no line about a missing key between, so the key from the
  // broken file was in force.
  EXPECT_TRUE(log.starts_with(ignoring + "Updated (none) -> 1: ")) << log;
  EXPECT_NE(server.RequestsFor(patch::SigKey("1")).size(), 0u) << "the key checks the signature";

  // With the file mended the line goes.
  configure(pubHex);
  ASSERT_TRUE(platform::Remove(r.logPath));
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  EXPECT_EQ(logMessages(r.logPath), "Up to date (1).\n");
}

// A hostile store serves an unsigned release. A typo beside the key does not let it in, nor does
// a configuration file that lost its key once the channel has been seen signed.
TEST_F(HandOffTest, NoUnsignedReleaseGetsInThroughTheConfigurationFile) {
  const std::string config = Join({r.root, "rodizudizi.json"});
  testenv::Publish(server, testenv::MakeRelease("1", "bin/run.sh", {{"bin/run.sh", "x"}}, 64));
  // The faulty maxRate costs only itself: requireSignedChannels must still count, as the reason
  // given for the refusal shows.
  WriteFile(config, fmt::format(R"({{"base":"{}","pubkey":"{}","requireSignedChannels":true,)"
                                R"("maxRate":5}})",
                                server.URL(), pubHex));
  EXPECT_EQ(r.run({"-no-pause"}), 1);
  EXPECT_EQ(logMessages(r.logPath),
            fmt::format("Ignoring a member of the configuration file {}: member \"maxRate\": "
                        "expected a string, not a number.\n"
                        "Could not update: channel stable is not signed and signed channels are "
                        "required; refusing it\n"
                        "The game is not installed yet and could not be downloaded. Check your "
                        "connection and try again.\n",
                        config));
  EXPECT_FALSE(platform::Lstat(Join({r.root, "state", "installed.json"})));

  // Installed from a signed channel, which state/channels.json records.
  const auto until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                              std::chrono::days(30));
  // publish, being an argument, runs first and puts its own pointer on the channel; PutPointer
  // then replaces it with the one signed here. The other order would leave publish's pointer
  // standing.
  testenv::PutPointer(server, "stable",
                      testenv::SignPointer(publish("2"), "stable", 1, until, key));
  // Rewrites the file without requireSignedChannels, so the refusal further down rests on the
  // recorded history of the channel, not on that setting.
  configure(pubHex);
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  testenv::Publish(server, testenv::MakeRelease("3", "bin/run.sh", {{"bin/run.sh", "x"}}, 64));
  WriteFile(config, fmt::format(R"({{"base":"{}"}})", server.URL()));
  ASSERT_TRUE(platform::Remove(r.logPath));
  // With version 2 installed a refused update is no failure: the run falls back and returns 0,
  // where the first run, with nothing installed, returned 1.
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  EXPECT_EQ(logMessages(r.logPath),
            "No public key is configured; releases are not authenticated.\n"
            "Could not update: channel stable has been signed before, but the launcher has no "
            "public key; refusing it\n"
            "Starting the installed version instead.\n");
  EXPECT_EQ(patch::Installed(r.root).value()->Version, "2");

  // A key the file names but that is no text stops the update before anything is fetched.
  WriteFile(config, fmt::format(R"({{"base":"{}","pubkey":5}})", server.URL()));
  ASSERT_TRUE(platform::Remove(r.logPath));
  server.ClearRequests();
  // Version 2 is still installed, yet the run does not fall back to it. A missing key allows that;
  // a key that is present but unusable ends the run with 1.
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 1);
  EXPECT_EQ(logMessages(r.logPath),
            fmt::format("Ignoring a member of the configuration file {}: member \"pubkey\": "
                        "expected a string, not a number.\n"
                        "the launcher's public key is not valid\n",
                        config));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HandOffTest, ARefusedChannelPointerStillStartsTheInstalledGame) {
  configure(pubHex);
  const auto until = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                              std::chrono::days(30));
  // Kept so that the same signed pointer can be served again later, when the step back is the one
  // reason to refuse it.
  const testenv::SignedPointer p1 = testenv::SignPointer(publish("1"), "stable", 1, until, key);
  testenv::PutPointer(server, "stable", p1);
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  testenv::PutPointer(server, "stable",
                      testenv::SignPointer(publish("2"), "stable", 2, until, key));
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  testenv::PutPointer(server, "stable", p1);  // the attacker's rollback
  ASSERT_TRUE(platform::Remove(r.logPath));
  EXPECT_EQ(r.run({"-no-pause", "--", "y"}), 0);
  EXPECT_EQ(logMessages(r.logPath),
            "Could not update: the release channel went back from 2 to 1; refusing it\n"
            "Starting the installed version instead.\nStarted bin/run.sh (2).\n");
  EXPECT_TRUE(testutil::awaitFile(report).starts_with("[y]\n"));
}

TEST_F(HandOffTest, FailedUpdateFallsBackToTheInstalledVersion) {
  // An empty pubkey counts as no key, not as an invalid one: the runs log that releases are not
  // authenticated and go on to ask the store.
  configure("");
  // No release is published in this test, so the store answers the request for the channel pointer
  // with 404.
  const std::string cause =
      "download channels/stable.json: channels/stable.json: 404 Not Found";
  const std::string noKey = "No public key is configured; releases are not authenticated.\n";
  // Nothing installed: nothing to fall back to.
  EXPECT_EQ(r.run({"-no-pause"}), 1);
  EXPECT_EQ(logMessages(r.logPath),
            noKey + "Could not update: " + cause +
                "\nThe game is not installed yet and could not be downloaded. Check your "
                "connection and try again.\n");

  // Installed: the installed version starts; with -no-launch the run just ends.
  testutil::installReporter(r.root);
  ASSERT_TRUE(platform::Remove(r.logPath));
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  EXPECT_EQ(logMessages(r.logPath),
            noKey + "Could not update: " + cause + "\nStarting the installed version instead.\n");
  EXPECT_EQ(r.run({"-no-pause"}), 0);
  EXPECT_TRUE(logMessages(r.logPath).ends_with("Starting the installed version instead.\n"
                                               "Started bin/run.sh (7).\n"));
}

TEST_F(HandOffTest, SelfUpdateRunsTheNewLauncherAndPassesItsExitCode) {
  const std::string args = Join({r.root, "relaunch-args"});
  // The new launcher records its arguments and whether the old one still held the lock.
  const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                             args + "'\n[ -e '" + r.lockPath + "' ] && echo locked >> '" + args +
                             "'\nexit 3\n";
  publish("2", script);
  configure(pubHex);
  // Elsewhere in these tests the launcher's own runs return 0 or 1, so 3 is the script's exit code
  // handed back.
  EXPECT_EQ(r.run({"-no-pause", "-verify", "--", "a b", "--"}), 3);
  // The list is rebuilt, not copied: -no-pause and -verify are dropped, -no-update and -root
  // added. What followed the first "--" comes through unchanged, "a b" as one argument and the
  // second "--" as the game's. A last line "locked" would mean that the lock file still existed.
  EXPECT_EQ(testenv::ReadFile(args),
            "[-no-update]\n[-root]\n[" + r.root + "]\n[--]\n[a b]\n[--]\n");
  EXPECT_TRUE(logMessages(r.logPath).starts_with("Updated (none) -> 2: 3 files changed, "));
  EXPECT_EQ(testenv::ReadFile(r.root + "/RoDizudizi.exe"), script);

  // -no-launch goes first; with no game arguments the list ends with "--".
  publish("3", script + "\n");
  // The line feed added in version 3 changes the launcher's bytes but not its behaviour, so
  // another hand-off takes place; -no-launch does not prevent it, but is passed on.
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 3);
  EXPECT_EQ(testenv::ReadFile(args),
            "[-no-launch]\n[-no-update]\n[-root]\n[" + r.root + "]\n[--]\n");
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

class StatusAndJsonTest : public HandOffTest {
 protected:
  // The lines of text, each without its line feed.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // Takes the text up to the next line feed and goes on behind it. "a\nb" gives "a" (0 to 1),
    // then "b" (2 to the end); "a\n" gives just "a", since i is then 2; an empty text gives no
    // lines.
    for (size_t i = 0; i < text.size();) {
      size_t j = text.find('\n', i);
      // Without this, a last line lacking its line feed would make j + 1 wrap round to 0 and the
      // loop would start over for ever.
      if (j == std::string::npos) j = text.size();
      out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  std::string refusedBase() {
    // The address is taken while the server lives; the server is gone once the function returns,
    // so the address is well formed but nothing answers there.
    testenv::StoreServer closed;
    return closed.URL();
  }
};

TEST_F(StatusAndJsonTest, StatusSaysWhatACheckFindsAndChangesNothing) {
  const testenv::Release rel = publish("1");
  configure(pubHex);
  const int64_t size = rel.manifest.Files[0].Size + rel.manifest.Files[1].Size;
  EXPECT_EQ(r.run({"-status"}), 0);
  EXPECT_EQ(r.out.text(),
            fmt::format(R"({{"installed":null,"channel":"stable","available":"1","download":{},)"
                        R"("error":null}})"
                        "\n",
                        size));
  EXPECT_FALSE(platform::Lstat(Join({r.root, "state", "installed.json"}))) << "nothing installed";
  EXPECT_FALSE(platform::Lstat(r.lockPath));

  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  // -status wins over -json; the channel named is the one checked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-status"}, std::vector<std::string>{"-json", "-status"}}) {
    installRoot& root = r;
    // out keeps the text of earlier runs; what this run writes begins at the old length.
    const size_t before = root.out.text().size();
    EXPECT_EQ(root.run(args), 0);
    EXPECT_EQ(root.out.text().substr(before),
              R"({"installed":"1","channel":"stable","available":"1","download":0,"error":null})"
              "\n");
  }
}

TEST_F(StatusAndJsonTest, StatusReportsEveryFailureInItsObject) {
  publish("1");
  configure(pubHex);
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  const std::string installed = Join({r.root, "state", "installed.json"});
  const std::string good = testenv::ReadFile(installed);
  struct Case {
    std::string what;
    std::string base;      // empty: the store
    std::string manifest;  // empty: the good one
    bool locked = false;
    std::string installedField;
    std::string errorStart;  // what the error text begins with
  };
  // The damaged text has 11 bytes, 0 to 10, so byte 11 is its end, where the object should have
  // gone on. In the locked case installed is null although a good manifest is planted.
  const Case cases[] = {
      {"unreachable", refusedBase(), "", false, R"("1")", "download channels/stable.json: GET "},
      {"damaged installed.json", "", "{\"format\":1", false, "null",
       "installed manifest unreadable (manifest: invalid JSON at byte 11"},
      {"locked", "", "", true, "null", "another RoDizudizi is already running"},
  };
  for (const Case& c : cases) {
    installRoot fresh;
    WriteFile(Join({fresh.root, "state", "installed.json"}),
              c.manifest.empty() ? good : c.manifest);
    WriteFile(Join({fresh.root, "rodizudizi.json"}),
              fmt::format(R"({{"base":"{}","pubkey":"{}"}})",
                          c.base.empty() ? server.URL() : c.base, pubHex));
    // Just written, the file is too young to count as stale. takeLock judges by type and age and
    // does not read the number in it.
    if (c.locked) WriteFile(fresh.lockPath, "4242");
    EXPECT_EQ(fresh.run({"-status"}), 0) << c.what;
    const std::string out = fresh.out.text();
    const std::string head = R"({"installed":)" + c.installedField + R"(,"channel":"stable",)";
    EXPECT_TRUE(out.starts_with(head)) << c.what << ": " << out;
    // The pattern includes the quote that opens the text, so "error":null does not match. It is 9
    // characters long, hence the + 9 below.
    const size_t error = out.find(R"("error":")");
    ASSERT_NE(error, std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.substr(error + 9, c.errorStart.size()), c.errorStart) << c.what << ": " << out;
    EXPECT_TRUE(out.ends_with("\"}\n")) << c.what << ": " << out;
    EXPECT_EQ(lines(out).size(), 1u) << c.what << ": one line";
    EXPECT_EQ(testenv::ReadFile(Join({fresh.root, "state", "installed.json"})),
              c.manifest.empty() ? good : c.manifest)
        << c.what;
    if (c.what == "unreachable") {
      EXPECT_NE(out.find("the server cannot be reached"), std::string::npos) << out;
      EXPECT_NE(out.find(R"("available":null,"download":0,)"), std::string::npos) << out;
    }
  }
}

// A commit cut off by a kill: -status rolls it back, as any start must, and then reports.
TEST_F(StatusAndJsonTest, StatusRecoversFromACommitCutOffFirst) {
  const testenv::Release rel = publish("1");
  configure(pubHex);
  EXPECT_EQ(r.run({"-no-pause", "-no-launch"}), 0);
  const std::string path(rel.manifest.Files[0].Path);
  const std::string dest = Join({r.root, "game", path});
  const std::string old = testenv::ReadFile(dest);
  // Version 2's first step was carried out: the old file is in the backup, the new one in place.
  testenv::WriteFile(Join({r.root, "state", "backup", "game", path}), old);
  testenv::WriteFile(dest, "the new bytes");
  // done is false and the single step says that there was an old file, so it has to be undone.
  // Version 2 stands in the journal alone; installed.json still says 1.
  testenv::WriteFile(Join({r.root, "state", "journal.json"}),
                     fmt::format(R"({{"version":"2","ops":[{{"rel":"game/{}","hadOld":true,)"
                                 R"("new":true}}],"done":false}})",
                                 path));
  const size_t before = r.out.text().size();
  EXPECT_EQ(r.run({"-status"}), 0);
  EXPECT_EQ(r.out.text().substr(before),
            R"({"installed":"1","channel":"stable","available":"1","download":0,"error":null})"
            "\n");
  EXPECT_EQ(testenv::ReadFile(dest), old);
  EXPECT_FALSE(platform::Lstat(Join({r.root, "state", "journal.json"})));
}

TEST_F(StatusAndJsonTest, JsonWritesEventLinesAndTheResult) {
  const testenv::Release rel = publish("1");
  configure(pubHex);
  const int64_t size = rel.manifest.Files[0].Size + rel.manifest.Files[1].Size;
  EXPECT_EQ(r.run({"-json", "--", "x"}), 0);
  const std::string out = r.out.text();
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  const std::vector<std::string> got = lines(out);
  // Four are certain: a progress line, the update message, the start message and the result. The
  // test must stop here otherwise, as the indexing below needs at least two.
  ASSERT_GE(got.size(), 4u) << out;
  EXPECT_EQ(got.front(),
            R"({"event":"progress","phase":"check","done":0,"total":0,"downloaded":0})");
  const std::string updated =
      // ">" is written escaped, as in every JSON document this system writes.
      fmt::format(R"({{"event":"message","text":"Updated (none) -\u003e 1: 2 files changed, {} B )"
                  R"(downloaded, 0 B reused."}})",
                  size);
  EXPECT_NE(std::ranges::find(got, updated), got.end()) << out;
  EXPECT_EQ(got[got.size() - 2], R"({"event":"message","text":"Started bin/run.sh (1)."})");
  EXPECT_EQ(got.back(),
            fmt::format(R"({{"event":"result","version":"1","updated":true,"downloaded":{},)"
                        R"("reused":0,"started":true,"error":null}})",
                        size));
  EXPECT_TRUE(out.ends_with("}\n"));
  for (const std::string& line : got) {
    EXPECT_TRUE(line.starts_with(R"({"event":")")) << line;
  }
  // The log file reads as without -json.
  EXPECT_EQ(logMessages(r.logPath),
            fmt::format("Updated (none) -> 1: 2 files changed, {} B downloaded, 0 B reused.\n"
                        "Started bin/run.sh (1).\n",
                        size));
  EXPECT_TRUE(testutil::awaitFile(report).starts_with("[x]\n"));
}

TEST_F(StatusAndJsonTest, JsonFailureIsInTheResultWithoutAPause) {
  configure("");
  // A pause would read this line feed. The run has no -no-pause, so finding the input untouched at
  // the end shows that -json alone suppresses the pause.
  r.in = std::make_unique<testutil::memIn>("\n");
  EXPECT_EQ(r.run({"-json"}), 1);
  const std::string msg =
      "The game is not installed yet and could not be downloaded. Check your connection and try "
      "again.";
  // The last message appears twice, as an event and as the result's error, so a reader of the
  // final line alone still learns the cause.
  EXPECT_EQ(
      r.out.text(),
      R"({"event":"message","text":"No public key is configured; releases are not authenticated."})"
      "\n"
      R"({"event":"progress","phase":"check","done":0,"total":0,"downloaded":0})"
      "\n"
      R"({"event":"message","text":"Could not update: download channels/stable.json: channels/stable.json: 404 Not Found"})"
      "\n"
      R"({"event":"message","text":")" +
          msg +
          "\"}\n"
          R"({"event":"result","version":null,"updated":false,"downloaded":0,"reused":0,"started":false,"error":")" +
          msg + "\"}\n");
  EXPECT_EQ(r.in->rest(), "\n") << "no pause";
}

TEST_F(StatusAndJsonTest, AStoreThatCannotBeReachedStartsTheInstalledVersion) {
  testutil::installReporter(r.root);
  WriteFile(Join({r.root, "rodizudizi.json"}), fmt::format(R"({{"base":"{}"}})", refusedBase()));
  EXPECT_EQ(r.run({"-no-pause", "--", "z"}), 0);
  const std::vector<std::string> got = lines(logMessages(r.logPath));
  ASSERT_EQ(got.size(), 3u) << logMessages(r.logPath);
  // Unlike a 404 from a store that answers, a failed connection has its own wording, with cause
  // and fallback in one line.
  EXPECT_TRUE(
      got[1].starts_with("The store could not be reached (download channels/stable.json: "
                         "GET "))
      << got[1];
  EXPECT_TRUE(got[1].ends_with("); starting the installed version.")) << got[1];
  EXPECT_EQ(got[2], "Started bin/run.sh (7).");
  EXPECT_TRUE(testutil::awaitFile(report).starts_with("[z]\n"));
}

}  // namespace
}  // namespace launcher
