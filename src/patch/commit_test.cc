#include "patch/commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // path below the root -> bytes

void writeTree(const std::string& root, const Tree& tree) { testenv::WriteTree(root, tree); }
Tree readTree(const std::string& dir) { return testenv::ReadTree(dir); }

File fileOf(std::string path, bool self = false) {
  File f;
  f.Path = std::move(path);
  f.Self = self;
  return f;
}

// An install root with release 1 installed and release 2 staged:
//   a.txt     changed         b/c.txt   removed (its folder b/ empties)
//   d/e.txt   added           keep.txt  untouched
//   RoDizudizi.exe            changed (the self file)
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l = MakeLayout(tmp.path());
    writeTree(l.root, {{"game/a.txt", "old a"},
                       {"game/b/c.txt", "old c"},
                       {"game/keep.txt", "keep"},
                       {"RoDizudizi.exe", "old launcher"},
                       {"state/installed.json", "manifest 1"}});
    writeTree(stagingDir(l, "2"), {{"game/a.txt", "new a"},
                                   {"game/d/e.txt", "new e"},
                                   {"RoDizudizi.exe", "new launcher"}});
    m.Version = "2";
    changed = {fileOf("a.txt"), fileOf("d/e.txt"), fileOf("RoDizudizi.exe", true)};
    removed = {fileOf("b/c.txt")};
  }

  Tree oldRelease() const {
    return {{"game/a.txt", "old a"},
            {"game/b/c.txt", "old c"},
            {"game/keep.txt", "keep"},
            {"RoDizudizi.exe", "old launcher"},
            {"state/installed.json", "manifest 1"}};
  }
  Tree newRelease() const {
    return {{"game/a.txt", "new a"},
            {"game/d/e.txt", "new e"},
            {"game/keep.txt", "keep"},
            {"RoDizudizi.exe", "new launcher"},
            {"state/installed.json", "manifest 2"}};
  }
  // The install root without the state folder's work areas.
  Tree installed() const {
    Tree t = readTree(l.root);
    std::erase_if(t, [](const auto& kv) {
      return kv.first.starts_with("state/staging/") || kv.first.starts_with("state/backup/");
    });
    return t;
  }

  testenv::TempDir tmp;
  Layout l;
  Manifest m;
  std::vector<File> changed, removed;
  std::vector<std::string> logs;
  commitHooks hooks{nullptr, [this](std::string_view s) { logs.emplace_back(s); }};
};

TEST_F(CommitTest, InstallsReplacesRemovesAndPrunes) {
  ASSERT_TRUE(commit(l, hooks, m, "manifest 2", changed, removed));
  EXPECT_EQ(installed(), newRelease());
  EXPECT_FALSE(fs::exists(l.game + "/b")) << "emptied folder pruned";
  EXPECT_TRUE(fs::exists(l.game)) << "the game folder itself stays";
  EXPECT_EQ(readTree(l.state + "/backup"),
            (Tree{{"game/a.txt", "old a"}, {"game/b/c.txt", "old c"}, {"RoDizudizi.exe", "old launcher"}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(CommitTest, JournalListsStepsInOrder) {
  journal seen;
  hooks.beforeOp = [&](int i) -> Status {
    if (i == 0) seen = decodeJournal(platform::ReadFile(journalPath(l)).value()).value();
    return {};
  };
  ASSERT_TRUE(commit(l, hooks, m, "manifest 2", changed, removed));
  EXPECT_EQ(encodeJournal(seen),
            R"({"version":"2","ops":[{"rel":"game/a.txt","hadOld":true,"new":true},)"
            R"({"rel":"game/d/e.txt","hadOld":false,"new":true},)"
            R"({"rel":"RoDizudizi.exe","hadOld":true,"new":true},)"
            R"({"rel":"game/b/c.txt","hadOld":true,"new":false}],"done":false})");
}

TEST_F(CommitTest, HookFailureAtEveryStepRollsBack) {
  for (int failAt = 0; failAt < 4; ++failAt) {
    SetUp();
    hooks.beforeOp = [&](int i) -> Status {
      if (i == failAt) return base::Fail("hook {}", i);
      return {};
    };
    const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, fmt::format("hook {}; the previous version was put back", failAt));
    EXPECT_EQ(installed(), oldRelease()) << "step " << failAt;
    // New files went back to staging, where a later build of the version finds them.
    EXPECT_EQ(readTree(stagingDir(l, "2")), (Tree{{"game/a.txt", "new a"},
                                                  {"game/d/e.txt", "new e"},
                                                  {"RoDizudizi.exe", "new launcher"}}));
    EXPECT_FALSE(fs::exists(l.game + "/d")) << "folder made for a new file pruned";
    tmp = testenv::TempDir();
  }
}

TEST_F(CommitTest, FailedMoveNamesTheFileAndRollsBack) {
  // The destination of the last ordinary step vanishes just before its move, as a file the system
  // refuses to let go of would fail on another platform.
  hooks.beforeOp = [&](int i) -> Status {
    if (i == 3) fs::remove(l.game + "/b/c.txt");
    return {};
  };
  const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("cannot replace game/b/c.txt (is the game running?): "))
      << s.error().message;
  EXPECT_TRUE(s.error().message.ends_with("; the previous version was put back"));
  Tree want = oldRelease();
  want.erase("game/b/c.txt");
  EXPECT_EQ(installed(), want);
}

TEST_F(CommitTest, LeftoverBackupsAreNeverPutBack) {
  // A backup folder that an earlier run failed to empty must not be mistaken for this commit's.
  writeTree(l.root, {{"state/backup/RoDizudizi.exe", "ancient launcher"},
                     {"state/backup/game/keep.txt", "ancient keep"}});
  hooks.beforeOp = [](int i) -> Status {
    if (i == 1) return base::Fail("stop");
    return {};
  };
  ASSERT_FALSE(commit(l, hooks, m, "manifest 2", changed, removed));
  EXPECT_EQ(installed(), oldRelease());
}

TEST_F(CommitTest, FailedFinalRenameIsFinishedByRecover) {
  // installed.json as a non-empty folder: the rename of installed.next.json over it fails.
  fs::remove(l.state + "/installed.json");
  writeTree(l.root, {{"state/installed.json/x", "in the way"}});
  const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("rename ")) << "returned unchanged, no rollback";
  EXPECT_EQ(readTree(l.game)["a.txt"], "new a");
  fs::remove_all(l.state + "/installed.json");
  ASSERT_TRUE(recover(l, hooks));
  EXPECT_EQ(installed(), newRelease());
  EXPECT_FALSE(exists(journalPath(l)));
}

// Stops the commit at every point a crash could hit between two journal operations, and checks
// that recovery from a copy of the root taken there gives back exactly the old release.
TEST_F(CommitTest, RecoverFromEveryInterruptedStep) {
  std::vector<std::string> snapshots;
  hooks.beforeOp = [&](int i) -> Status {
    const std::string copy = tmp.path() + "-snap" + std::to_string(i);
    fs::copy(l.root, copy, fs::copy_options::recursive);
    snapshots.push_back(copy);
    return {};
  };
  ASSERT_TRUE(commit(l, hooks, m, "manifest 2", changed, removed));
  ASSERT_EQ(snapshots.size(), 4u);
  for (const std::string& snap : snapshots) {
    Layout sl = MakeLayout(snap);
    std::vector<std::string> snapLogs;
    ASSERT_TRUE(recover(sl, {nullptr, [&](std::string_view s) { snapLogs.emplace_back(s); }}));
    EXPECT_EQ(snapLogs, std::vector<std::string>{"rolling back an update that was interrupted"});
    Tree t = readTree(snap);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("state/staging/"); });
    EXPECT_EQ(t, oldRelease()) << snap;
    // A second recovery finds nothing to do.
    ASSERT_TRUE(recover(sl, {}));
    fs::remove_all(snap);
  }
}

TEST_F(CommitTest, RollbackOfHalfDoneStepsIsRepeatable) {
  // Step 0 half done: the old file is in the backup, the new one not yet moved in.
  journal j{"2", {{"game/a.txt", true, true}, {"game/d/e.txt", false, true}}, false};
  ASSERT_TRUE(writeJournal(l, j));
  ASSERT_TRUE(atomicWrite(l.state + "/installed.next.json", "manifest 2"));
  writeTree(l.root, {{"state/backup/game/a.txt", "old a"}});
  fs::remove(l.game + "/a.txt");
  ASSERT_TRUE(rollback(l, j));
  ASSERT_TRUE(rollback(l, j));
  EXPECT_EQ(installed(), oldRelease());
  EXPECT_FALSE(exists(journalPath(l)));
  EXPECT_FALSE(exists(l.state + "/installed.next.json"));
}

TEST_F(CommitTest, RecoverStates) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Tree want;
    std::vector<std::string> wantLogs;
  };
  const std::string next = l.state + "/installed.next.json";
  const Case cases[] = {
      {"nothing", [] {}, oldRelease(), {}},
      {"next without journal", [&] { writeTree(l.root, {{"state/installed.next.json", "m2"}}); },
       oldRelease(), {}},
      {"done with next",
       [&] {
         ASSERT_TRUE(writeJournal(l, journal{"2", {}, true}));
         writeTree(l.root, {{"state/installed.next.json", "manifest 2"}});
       },
       [&] {
         Tree t = oldRelease();
         t["state/installed.json"] = "manifest 2";
         return t;
       }(),
       {}},
      {"done without next", [&] { ASSERT_TRUE(writeJournal(l, journal{"2", {}, true})); },
       oldRelease(), {}},
      {"case-insensitive members",
       [&] { writeTree(l.root, {{"state/journal.json", R"({"VERSION":"2","Ops":[],"DONE":false})"}}); },
       oldRelease(), {"rolling back an update that was interrupted"}},
      {"damaged journal with next: backups restored",
       [&] {
         writeTree(l.root, {{"state/journal.json", "{\"version\":"},
                            {"state/installed.next.json", "manifest 2"},
                            {"state/backup/game/b/c.txt", "old c"},
                            {"state/backup/RoDizudizi.exe", "old launcher"},
                            {"RoDizudizi.exe", "new launcher"}});
         fs::remove_all(l.game + "/b");
       },
       oldRelease(), {"the update journal is damaged; restoring the previous files"}},
  };
  for (const Case& c : cases) {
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

TEST_F(CommitTest, UnreadableJournalChangesNothing) {
  writeTree(l.root, {{"state/journal.json/x", "a folder cannot be read as a file"}});
  const Status s = recover(l, hooks);
  ASSERT_FALSE(s);
  EXPECT_TRUE(exists(journalPath(l)));
  EXPECT_EQ(readTree(l.game),
            (Tree{{"a.txt", "old a"}, {"b/c.txt", "old c"}, {"keep.txt", "keep"}}));
}

TEST(JournalTest, EncodingEscapesAndOrder) {
  const journal j{"1<2>&3\xe2\x80\xa8", {{"game/\"q\".txt", false, true}}, true};
  EXPECT_EQ(encodeJournal(j),
            R"({"version":"1\u003c2\u003e\u00263\u2028","ops":[{"rel":"game/\"q\".txt","hadOld":false,"new":true}],"done":true})");
  EXPECT_EQ(encodeJournal(journal{"1", {}, false}), R"({"version":"1","ops":null,"done":false})");
  const journal back = decodeJournal(encodeJournal(j)).value();
  EXPECT_EQ(back.Version, j.Version);
  ASSERT_EQ(back.Ops.size(), 1u);
  EXPECT_EQ(back.Ops[0].Rel, "game/\"q\".txt");
  EXPECT_TRUE(back.Done);
  for (const char* bad : {"", "[]", R"({"done":"yes"})", R"({"ops":[{"rel":1}]})", "{} x"}) {
    EXPECT_FALSE(decodeJournal(bad)) << bad;
  }
}

}  // namespace
}  // namespace patch
