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
