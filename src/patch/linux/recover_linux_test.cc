// Links planted below the state and game folders are never followed by recovery: nothing outside
// the install root is moved in, and nothing there is overwritten or deleted.
#include <gtest/gtest.h>
#include <unistd.h>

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

// Plants a symbolic link to a folder beside the install root, writes the journal of an interrupted
// update, runs recover and compares both sides with what they held before. The outside folder
// holds files under the very names that recovery works on, so a followed link would show as a file
// moved in, changed or gone. One test walks a table of cases, some with a readable journal and
// some with a damaged one, and each case starts from a fresh install.
class RecoverLinkTest : public StagedReleaseTest {};

TEST_F(RecoverLinkTest, LinksInTheStateAndGameFoldersAreNotFollowed) {
  struct Case {
    std::string name;
    std::string journal;
    std::string link;     // below the root, pointing to the outside folder
    Tree outside;         // what the outside folder holds
    bool next = false;    // installed.next.json present
    std::string wantLog;  // the one line logged
  };
  const std::string rollingBack = "rolling back an update that was interrupted";
  const std::string damaged = "the update journal is damaged; restoring the previous files";
  // hadOld sends the rollback to the backup of game/a.txt; in the first two cases that path runs
  // through the link and ends at "outside a".
  const std::string swapA =
      R"({"version":"2","ops":[{"rel":"game/a.txt","hadOld":true,"new":true}]})";
  const Case cases[] = {
      {"the backup folder",
       swapA,
       "state/backup",
       {{"game/a.txt", "outside a"}},
       false,
       rollingBack},
      {"a folder in the backup folder",
       swapA,
       "state/backup/game",
       {{"a.txt", "outside a"}},
       false,
       rollingBack},
      {"a folder on the way to a new file",
       R"({"version":"2","ops":[{"rel":"game/sub/x","hadOld":false,"new":true}]})",
       "game/sub",
       {{"x", "outside x"}},
       false,
       rollingBack},
      {"the backup folder, journal damaged",
       "{",
       "state/backup",
       {{"game/a.txt", "outside a"}},
       true,
       damaged},
      {"a folder in the backup folder, journal damaged",
       "{",
       "state/backup/game/b",
       {{"c.txt", "outside c"}},
       true,
       damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    logs.clear();
    const Tree before = installed();
    // A sibling of the temporary folder, not a child, so it is not removed together with it and
    // each case clears it by hand.
    const std::string out = tmp.path() + "-outside";
    fs::remove_all(out);
    WriteTree(out, c.outside);
    WriteTree(l.root, {{"state/journal.json", c.journal}});
    if (c.next) WriteTree(l.root, {{"state/installed.next.json", "manifest 2"}});
    const std::string link = l.root + "/" + c.link;
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0) << link;

    ASSERT_TRUE(recover(l, hooks));
    EXPECT_EQ(logs, std::vector<std::string>{c.wantLog});
    EXPECT_EQ(ReadTree(out), c.outside) << "nothing outside moved or changed";
    Tree now = installed();
    // Only the "game/sub" case matches: installed() lists "game/sub/x" there though the file lies
    // outside, so it is dropped before the comparison.
    if (c.link.starts_with("game/")) now.erase(c.link + "/x");  // read through the link
    EXPECT_EQ(now, before) << "nothing came in";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(exists(journalPath(l)));
    fs::remove_all(out);
    tmp = testenv::TempDir();
  }
}

}  // namespace
}  // namespace patch
