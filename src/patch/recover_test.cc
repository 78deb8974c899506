/*
 * Runs recover() on real folders and compares the tree it leaves, path by path and byte by byte,
 * with the release that should be there. The fixture tests cut a staged commit short or arrange
 * state files by hand, then check the log line that tells which branch of the recovery ran. The
 * planted-journal tests build their own root inside a temporary folder, so that a file beside the
 * root shows whether anything crossed the boundary. CheckJournal is also called directly, to pin
 * the rules and texts behind the refusals.
 */
#include "patch/recover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "testing/commit_fixture.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testenv::ReadTree;
using testenv::StagedReleaseTest;
using testenv::Tree;
using testenv::WriteTree;

class RecoverTest : public StagedReleaseTest {};

// Stops the commit at every point a crash could hit between two journal operations, and checks
// that recovery from a copy of the root taken there gives back exactly the old release.
TEST_F(RecoverTest, FromEveryInterruptedStep) {
  // The copies lie beside the fixture's temporary folder, not in it, so the loop below removes
  // each one itself.
  std::vector<std::string> snapshots;
  // Returning success lets the commit go on, so a single run yields a snapshot for each call of
  // the hook.
  hooks.beforeOp = [&](int i) -> Status {
    const std::string copy = tmp.path() + "-snap" + std::to_string(i);
    fs::copy(l.root, copy, fs::copy_options::recursive);
    snapshots.push_back(copy);
    return {};
  };
  ASSERT_TRUE(commit(l, hooks, m, "manifest 2", changed, removed));
  // Without this count, a commit that never called the hook would leave the loop below empty and
  // the test would still pass.
  ASSERT_EQ(snapshots.size(), 4u);
  for (const std::string& snap : snapshots) {
    // The layout has to point at the copy: by now l.root holds the finished new release.
    Layout sl = MakeLayout(snap);
    std::vector<std::string> snapLogs;
    // The one expected log line proves that the snapshot held a readable journal not marked done,
    // so the old files came back through rollback and not through the backup walk.
    ASSERT_TRUE(recover(sl, {nullptr, [&](std::string_view s) { snapLogs.emplace_back(s); }}));
    EXPECT_EQ(snapLogs, std::vector<std::string>{"rolling back an update that was interrupted"});
    Tree t = ReadTree(snap);
    // Files staged for the new release are not part of the old one, so what is left of them does
    // not count.
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("state/staging/"); });
    EXPECT_EQ(t, oldRelease()) << snap;
    // A second recovery finds nothing to do.
    ASSERT_TRUE(recover(sl, {}));
    fs::remove_all(snap);
  }
}

TEST_F(RecoverTest, States) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Tree want;
    std::vector<std::string> wantLogs;
  };
  const std::string next = l.state + "/installed.next.json";
  const Case cases[] = {
      {"nothing", [] {}, oldRelease(), {}},
      {"next without journal",
       [&] {
         // With no journal, recover deletes this file without reading it. It must not become the
         // installed manifest, since nothing says that its commit finished.
         WriteTree(l.root, {{"state/installed.next.json", "m2"}});
       },
       oldRelease(),
       {}},
      {"done with next",
       [&] {
         // Done with the next manifest still there is a crash after the last file moved but before
         // the manifest was renamed, so recover finishes the rename.
         ASSERT_TRUE(writeJournal(l, journal{"2", {}, true}));
         WriteTree(l.root, {{"state/installed.next.json", "manifest 2"}});
       },
       [&] {
         // Only the manifest differs: a done journal makes recover move no game file.
         Tree t = oldRelease();
         t["state/installed.json"] = "manifest 2";
         return t;
       }(),
       {}},
      {"done without next",
       [&] {
         // Here the crash came after the rename, so only the journal is left to delete.
         ASSERT_TRUE(writeJournal(l, journal{"2", {}, true}));
       },
       oldRelease(),
       {}},
      {"case-insensitive members",
       [&] {
         // The version shows that the names matched: had "VERSION" been ignored, the empty version
         // would have been refused and the rollback line would not be logged.
         WriteTree(l.root, {{"state/journal.json", R"({"VERSION":"2","Ops":[],"DONE":false})"}});
       },
       oldRelease(),
       {"rolling back an update that was interrupted"}},
      {"damaged journal with next: backups restored",
       [&] {
         // The journal breaks off inside its JSON, so decoding fails and the backup folder alone
         // tells what goes back: state/backup/game/b/c.txt returns to game/b/c.txt, and the
         // launcher replaces the new one.
         WriteTree(l.root, {{"state/journal.json", "{\"version\":"},
                            {"state/installed.next.json", "manifest 2"},
                            {"state/backup/game/b/c.txt", "old c"},
                            {"state/backup/RoDizudizi.exe", "old launcher"},
                            {"RoDizudizi.exe", "new launcher"}});
         // With its folder gone as well, c.txt can return only if the restore makes the parent
         // folder first.
         fs::remove_all(l.game + "/b");
       },
       oldRelease(),
       {"the update journal is damaged; restoring the previous files"}},
  };
  for (const Case& c : cases) {
    // gtest calls SetUp once for the whole test, so the loop calls it again to stage a release for
    // each case.
    SetUp();
    logs.clear();
    c.arrange();
    ASSERT_TRUE(recover(l, hooks)) << c.name;
    EXPECT_EQ(installed(), c.want) << c.name;
    EXPECT_EQ(logs, c.wantLogs) << c.name;
    EXPECT_FALSE(exists(journalPath(l))) << c.name;
    EXPECT_FALSE(exists(next)) << c.name;
    tmp = testenv::TempDir();
  }
}

TEST_F(RecoverTest, UnreadableJournalChangesNothing) {
  // A folder at the journal's path gives a read error other than "not found". Only a missing
  // journal may be taken for "no commit was running", so recover has to stop here.
  WriteTree(l.root, {{"state/journal.json/x", "a folder cannot be read as a file"}});
  const Status s = recover(l, hooks);
  ASSERT_FALSE(s);
  EXPECT_TRUE(exists(journalPath(l)));
  EXPECT_EQ(ReadTree(l.game),
            (Tree{{"a.txt", "old a"}, {"b/c.txt", "old c"}, {"keep.txt", "keep"}}));
}

// Journals that no commit writes, planted to move files across the install root's boundary. The
// root lies two folders down, so that a rel or version climbing out of it names a file the test
// owns: recovery refuses the journal, sets it aside, and moves nothing.
TEST(RecoverPlantedJournal, IsSetAsideAndMovesNothing) {
  struct Case {
    std::string name;
    std::string journal;
    Tree planted;  // below the root
    std::string wantLog;
  };
  // Follows the reason when installed.next.json exists. Without that file recover logs the bare
  // reason, so either way one line is expected.
  const std::string next = R"(; restoring the previous files)";
  const Case cases[] = {
      {"rel climbing out of the root",
       R"({"version":"2","ops":[{"rel":"../../victim/x","hadOld":true,"new":false}],"done":false})",
       {{"victim/x", "planted"}},
       R"(the update journal was set aside as journal.refused.json: ops[0].rel "../../victim/x" is )"
       R"(not usable (not below game/ and not RoDizudizi.exe))"},
      {"rel climbing out below game",
       R"({"version":"2","ops":[{"rel":"game/a.txt","hadOld":true,"new":true},)"
       R"({"rel":"game/../../../victim/x","hadOld":false,"new":true}],"done":false})",
       {},
       R"(the update journal was set aside as journal.refused.json: ops[1].rel )"
       R"("game/../../../victim/x" is not usable (bad segment))"},
      {"rel into the state folder",
       R"({"version":"2","ops":[{"rel":"state/installed.json","hadOld":true,"new":false}]})",
       {{"state/backup/state/installed.json", "planted manifest"}},
       R"(the update journal was set aside as journal.refused.json: ops[0].rel )"
       R"("state/installed.json" is not usable (not below game/ and not RoDizudizi.exe))"},
      {"version climbing out of the staging folder",
       R"({"version":"../../../../victim","ops":[{"rel":"game/a.txt","hadOld":false,"new":true}]})",
       {},
       R"(the update journal was set aside as journal.refused.json: version "../../../../victim" )"
       R"(is not usable (it must not be empty or hold "/", "\", ":" or ".."))"},
      {"version with a line feed",
       "{\"version\":\"2\\nforged\",\"ops\":[],\"done\":false}",
       {},
       "the update journal was set aside as journal.refused.json: version \"2\\nforged\" is not "
       "usable (it holds a control character)"},
  };
  for (const bool withNext : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (withNext ? ", installed.next.json present" : ""));
      testenv::TempDir tmp;
      // From here "../../victim/x" names victim/x in the temporary folder, and so does
      // "../../../../victim" with "/x" when it is taken from state/staging.
      const std::string root = tmp.path() + "/one/two";
      const Layout l = MakeLayout(root);
      const Tree game = {{"game/a.txt", "game a"}, {"state/installed.json", "manifest 1"}};
      WriteTree(root, game);
      WriteTree(root, c.planted);
      WriteTree(root, {{"state/journal.json", c.journal}});
      // A backup of a real commit, which the refused journal must not keep from coming back.
      if (withNext) {
        WriteTree(root, {{"state/installed.next.json", "manifest 2"},
                         {"state/backup/game/b.txt", "old b"}});
      }
      WriteTree(tmp.path(), {{"victim/x", "the victim's"}});
      std::vector<std::string> logs;
      ASSERT_TRUE(recover(l, {nullptr, [&](std::string_view s) { logs.emplace_back(s); }}));
      EXPECT_EQ(logs, std::vector<std::string>{c.wantLog + (withNext ? next : "")});
      // Nothing outside the root changed, nothing came in.
      Tree outside = ReadTree(tmp.path());
      std::erase_if(outside, [](const auto& kv) { return kv.first.starts_with("one/two/"); });
      EXPECT_EQ(outside, (Tree{{"victim/x", "the victim's"}}));
      Tree want = game;
      // Planted files stay put, even state/backup/state/installed.json when the backups are
      // restored: "state" is neither a usable rel nor the game folder, so the walk skips it.
      for (const auto& [rel, bytes] : c.planted) want[rel] = bytes;
      want["state/journal.refused.json"] = c.journal;
      // The backup was moved, not copied, so no state/backup entry is expected for it.
      if (withNext) want["game/b.txt"] = "old b";
      EXPECT_EQ(ReadTree(root), want);
      // The next start is not held up by it.
      logs.clear();
      ASSERT_TRUE(recover(l, {nullptr, [&](std::string_view s) { logs.emplace_back(s); }}));
      EXPECT_EQ(logs, std::vector<std::string>{});
      EXPECT_EQ(ReadTree(root), want);
    }
  }
}

TEST(RecoverPlantedJournal, CheckJournalAcceptsWhatACommitWrites) {
  const journal ok{
      "2026.1", {{"game/a/b.txt", true, true}, {"RoDizudizi.exe", true, false}}, false};
  EXPECT_TRUE(CheckJournal(ok));
  // Indexes count from 0, so the bad second op is reported as ops[1]. Letter case matters for
  // "game", and a reserved device name is refused even with an extension.
  const std::pair<journal, std::string> bad[] = {
      {{"", {}, false},
       R"(version "" is not usable (it must not be empty or hold "/", "\", ":" or ".."))"},
      {{"aux", {}, false}, R"(version "aux" is not usable (it is a reserved device name))"},
      {{"2", {{"game/a", true, true}, {"game/", false, true}}, false},
       R"(ops[1].rel "game/" is not usable (empty or too long))"},
      {{"2", {{"game", true, false}}, false},
       R"(ops[0].rel "game" is not usable (not below game/ and not RoDizudizi.exe))"},
      {{"2", {{"Game/a", true, false}}, false},
       R"(ops[0].rel "Game/a" is not usable (not below game/ and not RoDizudizi.exe))"},
      {{"2", {{"game/nul.txt", true, false}}, false},
       R"(ops[0].rel "game/nul.txt" is not usable (reserved device name))"},
      {{"2", {{"game/a\\b", true, false}}, false},
       R"(ops[0].rel "game/a\\b" is not usable (forbidden character))"},
  };
  for (const auto& [j, want] : bad) {
    const Status s = CheckJournal(j);
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().message, want);
  }
}

}  // namespace
}  // namespace patch
