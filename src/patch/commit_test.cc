#include "patch/commit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "patch/recover.h"
#include "platform/platform.h"
#include "testing/commit_fixture.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testenv::ReadTree;
using testenv::StagedReleaseTest;
using testenv::TempDir;
using testenv::Tree;
using testenv::WriteTree;

class CommitTest : public StagedReleaseTest {};

TEST_F(CommitTest, InstallsReplacesRemovesAndPrunes) {
  ASSERT_TRUE(commit(l, hooks, m, "manifest 2", changed, removed));
  EXPECT_EQ(installed(), newRelease());
  EXPECT_FALSE(fs::exists(l.game + "/b")) << "emptied folder pruned";
  EXPECT_TRUE(fs::exists(l.game)) << "the game folder itself stays";
  EXPECT_EQ(ReadTree(l.state + "/backup"), (Tree{{"game/a.txt", "old a"},
                                                 {"game/b/c.txt", "old c"},
                                                 {"RoDizudizi.exe", "old launcher"}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(CommitTest, JournalListsStepsInOrder) {
  journal seen;
  hooks.beforeOp = [&](int i) -> Status {
    // commit deletes the journal when it succeeds, so it has to be read while the steps run.
    // Reading it before step 0 also shows that the plan is on disk before the first file moves.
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
    EXPECT_EQ(ReadTree(versionStagingDir(l, "2")), (Tree{{"game/a.txt", "new a"},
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
    // Step 3 is the removal, planned with hadOld true while the file still existed, so its rename
    // to the backup folder finds no source.
    if (i == 3) fs::remove(l.game + "/b/c.txt");
    return {};
  };
  const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("cannot replace game/b/c.txt (is the game running?): "))
      << s.error().message;
  EXPECT_TRUE(s.error().message.ends_with("; the previous version was put back"));
  Tree want = oldRelease();
  // Rollback finds no backup for step 3 and skips it, so the file deleted by the hook stays
  // missing while everything else returns.
  want.erase("game/b/c.txt");
  EXPECT_EQ(installed(), want);
}

TEST_F(CommitTest, LeftoverBackupsAreNeverPutBack) {
  // A backup folder that an earlier run failed to empty must not be mistaken for this commit's.
  WriteTree(l.root, {{"state/backup/RoDizudizi.exe", "ancient launcher"},
                     {"state/backup/game/keep.txt", "ancient keep"}});
  hooks.beforeOp = [](int i) -> Status {
    if (i == 1) return base::Fail("stop");
    return {};
  };
  ASSERT_FALSE(commit(l, hooks, m, "manifest 2", changed, removed));
  EXPECT_EQ(installed(), oldRelease());
}

// After a self-update the previous launcher's file lies in the backup folder while that launcher
// still runs, and Windows refuses to delete it. A later commit goes on around it unless one of its
// own steps needs that very path, and a rollback leaves it alone.
TEST_F(CommitTest, UndeletableLeftoverOnlyStopsACommitThatNeedsItsPath) {
  const auto heldPath = [this] { return platform::Join({l.state, "backup", "RoDizudizi.exe"}); };
  struct refuseRemove {
    explicit refuseRemove(std::string path) {
      platform::SetFaultHook([path](std::string_view op, std::string_view p) {
        return op == "remove" && p == path ? platform::SysCode::kAccessDenied
                                           : platform::SysCode::kNone;
      });
    }
    ~refuseRemove() { platform::SetFaultHook(nullptr); }
  };
  const std::vector<File> gameOnly = {changed[0], changed[1]};
  for (const int failAt : {-1, 1}) {
    SetUp();
    {
      const std::string held = heldPath();
      WriteTree(l.root, {{"state/backup/RoDizudizi.exe", "running launcher"}});
      const refuseRemove guard(held);
      hooks.beforeOp = [&](int i) -> Status {
        if (i == failAt) return base::Fail("stop");
        return {};
      };
      const Status s = commit(l, hooks, m, "manifest 2", gameOnly, removed);
      EXPECT_EQ(platform::ReadFile(held).value_or(""), "running launcher");
      if (failAt < 0) {
        ASSERT_TRUE(s) << s.error().message;
        Tree want = newRelease();
        want["RoDizudizi.exe"] = "old launcher";
        EXPECT_EQ(installed(), want);
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "stop; the previous version was put back");
        EXPECT_EQ(installed(), oldRelease());
      }
    }
    // With the remove no longer refused, so that the old folder goes with it.
    tmp = testenv::TempDir();
  }

  SetUp();
  hooks.beforeOp = nullptr;
  const std::string held = heldPath();
  WriteTree(l.root, {{"state/backup/RoDizudizi.exe", "running launcher"}});
  const refuseRemove guard(held);
  const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
  ASSERT_FALSE(s);
  const platform::Error refused =
      platform::SysError("remove", held, platform::SysNumberOf(platform::SysCode::kAccessDenied));
  EXPECT_EQ(s.error().message, "cannot empty the backup folder: " + refused.message);
  EXPECT_EQ(installed(), oldRelease());
}

TEST_F(CommitTest, FailedFinalRenameIsFinishedByRecover) {
  // installed.json as a non-empty folder: the rename of installed.next.json over it fails.
  fs::remove(l.state + "/installed.json");
  WriteTree(l.root, {{"state/installed.json/x", "in the way"}});
  const Status s = commit(l, hooks, m, "manifest 2", changed, removed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("rename ")) << "returned unchanged, no rollback";
  EXPECT_EQ(ReadTree(l.game)["a.txt"], "new a");
  fs::remove_all(l.state + "/installed.json");
  ASSERT_TRUE(recover(l, hooks));
  EXPECT_EQ(installed(), newRelease());
  EXPECT_FALSE(exists(journalPath(l)));
}

TEST_F(CommitTest, RollbackOfHalfDoneStepsIsRepeatable) {
  // Step 0 half done: the old file is in the backup, the new one not yet moved in.
  journal j{"2", {{"game/a.txt", true, true}, {"game/d/e.txt", false, true}}, false};
  ASSERT_TRUE(writeJournal(l, j));
  ASSERT_TRUE(atomicWrite(l.state + "/installed.next.json", "manifest 2"));
  WriteTree(l.root, {{"state/backup/game/a.txt", "old a"}});
  fs::remove(l.game + "/a.txt");
  ASSERT_TRUE(rollback(l, j));
  ASSERT_TRUE(rollback(l, j));
  EXPECT_EQ(installed(), oldRelease());
  EXPECT_FALSE(exists(journalPath(l)));
  EXPECT_FALSE(exists(l.state + "/installed.next.json"));
}

// Two releases that reshape folders: in "1" bin/a is a file and c/d a folder, in "2" bin/a is a
// folder and c/d a file. Each direction turns a file into a folder and a folder into a file.
class ReshapeTest : public ::testing::TestWithParam<bool> {
 protected:
  static Tree one() {
    return {{"game/bin/a", "file a"},
            {"game/c/d/e", "file e"},
            {"game/c/d/f/g", "file g"},
            {"game/keep", "keep"}};
  }
  static Tree two() {
    return {{"game/bin/a/b", "file b"}, {"game/c/d", "file d"}, {"game/keep", "keep"}};
  }

  void SetUp() override {
    l = MakeLayout(tmp.path());
    const bool forward = GetParam();
    from = forward ? one() : two();
    to = forward ? two() : one();
    WriteTree(l.root, from);
    WriteTree(l.root, {{"state/installed.json", "manifest old"}});
    m.Version = "v";
    Tree staging;
    for (const auto& [rel, bytes] : to) {
      if (from.contains(rel) && from.at(rel) == bytes) continue;
      staging[rel] = bytes;
      changed.push_back(fileOf(rel));
    }
    for (const auto& [rel, bytes] : from) {
      if (!to.contains(rel)) removed.push_back(fileOf(rel));
    }
    WriteTree(versionStagingDir(l, "v"), staging);
    stagedFiles = staging;
  }

  static File fileOf(const std::string& rel) {
    File f;
    f.Path = rel.substr(5);  // below game/
    return f;
  }

  Tree installed(const std::string& root) const {
    Tree t = ReadTree(root);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("state/"); });
    return t;
  }

  TempDir tmp;
  Layout l;
  Manifest m;
  Tree from, to, stagedFiles;
  std::vector<File> changed, removed;
  commitHooks hooks;
};

TEST_P(ReshapeTest, Installs) {
  std::string seen;
  hooks.beforeOp = [&](int i) -> Status {
    if (i == 0) seen = platform::ReadFile(journalPath(l)).value();
    return {};
  };
  const Status s = commit(l, hooks, m, "manifest new", changed, removed);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(installed(l.root), to);
  EXPECT_EQ(platform::ReadFile(installedPath(l)).value(), "manifest new");
  EXPECT_FALSE(exists(journalPath(l)));
  // The file in the way of a new folder goes first, in a step of its own; the folder in the way of
  // a new file goes whole in that file's step, carrying the removed files below it.
  EXPECT_EQ(seen, GetParam()
                      ? R"({"version":"v","ops":[{"rel":"game/bin/a","hadOld":true,"new":false},)"
                        R"({"rel":"game/bin/a/b","hadOld":false,"new":true},)"
                        R"({"rel":"game/c/d","hadOld":true,"new":true}],"done":false})"
                      : R"({"version":"v","ops":[{"rel":"game/bin/a","hadOld":true,"new":true},)"
                        R"({"rel":"game/c/d","hadOld":true,"new":false},)"
                        R"({"rel":"game/c/d/e","hadOld":false,"new":true},)"
                        R"({"rel":"game/c/d/f/g","hadOld":false,"new":true}],"done":false})");
}

TEST_P(ReshapeTest, FailureAtEveryStepPutsTheOldReleaseBack) {
  for (int failAt = 0; failAt <= 3; ++failAt) {
    SCOPED_TRACE(failAt);
    tmp = TempDir();
    changed.clear();
    removed.clear();
    SetUp();
    int steps = 0;
    hooks.beforeOp = [&](int i) -> Status {
      steps = i + 1;
      if (i == failAt) return base::Fail("stop");
      return {};
    };
    const Status s = commit(l, hooks, m, "manifest new", changed, removed);
    if (failAt >= steps) {
      ASSERT_TRUE(s) << s.error().message;  // fewer steps than that
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "stop; the previous version was put back");
    EXPECT_EQ(installed(l.root), from);
    EXPECT_EQ(ReadTree(versionStagingDir(l, "v")), stagedFiles);
    EXPECT_FALSE(exists(journalPath(l)));
  }
}

// A crash before each step: the next start's recovery gives back the old release, with the new
// files staged again, and a second recovery finds nothing to do.
TEST_P(ReshapeTest, RecoversFromEveryInterruptedStep) {
  std::vector<std::string> snapshots;
  const auto snap = [&] {
    const std::string copy = tmp.path() + "-snap" + std::to_string(snapshots.size());
    fs::copy(l.root, copy, fs::copy_options::recursive);
    snapshots.push_back(copy);
  };
  hooks.beforeOp = [&](int) -> Status {
    snap();
    return {};
  };
  ASSERT_TRUE(commit(l, hooks, m, "manifest new", changed, removed));
  ASSERT_GE(snapshots.size(), 3u);
  for (const std::string& copy : snapshots) {
    SCOPED_TRACE(copy);
    std::vector<std::string> logs;
    const Layout sl = MakeLayout(copy);
    ASSERT_TRUE(recover(sl, {nullptr, [&](std::string_view s) { logs.emplace_back(s); }}));
    EXPECT_EQ(logs, std::vector<std::string>{"rolling back an update that was interrupted"});
    EXPECT_EQ(installed(copy), from);
    EXPECT_EQ(platform::ReadFile(installedPath(sl)).value(), "manifest old");
    EXPECT_EQ(ReadTree(versionStagingDir(sl, "v")), stagedFiles);
    ASSERT_TRUE(recover(sl, {}));
    EXPECT_EQ(installed(copy), from);
    fs::remove_all(copy);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, ReshapeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "FileToFolderAndFolderToFile"
                                          : "FolderToFileAndFileToFolder";
                         });

TEST(JournalTest, EncodingEscapesAndOrder) {
  const journal j{"1<2>&3\xe2\x80\xa8", {{"game/\"q\".txt", false, true}}, true};
  EXPECT_EQ(
      encodeJournal(j),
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
