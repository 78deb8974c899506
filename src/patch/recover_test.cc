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
    Tree t = ReadTree(snap);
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
         WriteTree(l.root, {{"state/installed.next.json", "m2"}});
       },
       oldRelease(),
       {}},
      {"done with next",
       [&] {
         ASSERT_TRUE(writeJournal(l, journal{"2", {}, true}));
         WriteTree(l.root, {{"state/installed.next.json", "manifest 2"}});
       },
       [&] {
         Tree t = oldRelease();
         t["state/installed.json"] = "manifest 2";
         return t;
       }(),
       {}},
      {"done without next",
       [&] {
         ASSERT_TRUE(writeJournal(l, journal{"2", {}, true}));
       },
       oldRelease(),
       {}},
      {"case-insensitive members",
       [&] {
         WriteTree(l.root, {{"state/journal.json", R"({"VERSION":"2","Ops":[],"DONE":false})"}});
       },
       oldRelease(),
       {"rolling back an update that was interrupted"}},
      {"damaged journal with next: backups restored",
       [&] {
         WriteTree(l.root, {{"state/journal.json", "{\"version\":"},
                            {"state/installed.next.json", "manifest 2"},
                            {"state/backup/game/b/c.txt", "old c"},
                            {"state/backup/RoDizudizi.exe", "old launcher"},
                            {"RoDizudizi.exe", "new launcher"}});
         fs::remove_all(l.game + "/b");
       },
       oldRelease(),
       {"the update journal is damaged; restoring the previous files"}},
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

TEST_F(RecoverTest, UnreadableJournalChangesNothing) {
  WriteTree(l.root, {{"state/journal.json/x", "a folder cannot be read as a file"}});
  const Status s = recover(l, hooks);
  ASSERT_FALSE(s);
  EXPECT_TRUE(exists(journalPath(l)));
  EXPECT_EQ(ReadTree(l.game),
            (Tree{{"a.txt", "old a"}, {"b/c.txt", "old c"}, {"keep.txt", "keep"}}));
}

}  // namespace
}  // namespace patch
