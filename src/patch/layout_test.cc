#include "patch/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::ReadFile;
using testenv::WriteFile;

using platform::Join;

File ordinary(std::string path) { return File{std::move(path), 0, "", {}, false}; }
File self() { return File{std::string(kSelfPath), 0, "", {}, true}; }

TEST(LayoutTest, Paths) {
  const Layout l = MakeLayout("/inst/root");
  EXPECT_EQ(l.root, "/inst/root");
  EXPECT_EQ(l.game, "/inst/root/game");
  EXPECT_EQ(l.state, "/inst/root/state");

  const File a = ordinary("data/a.pak");
  EXPECT_EQ(destRel(a), "game/data/a.pak");
  EXPECT_EQ(dest(l, a), "/inst/root/game/data/a.pak");
  EXPECT_EQ(staged(l, "7", a), "/inst/root/state/staging/7/game/data/a.pak");
  EXPECT_EQ(backupOf(l, destRel(a)), "/inst/root/state/backup/game/data/a.pak");
  EXPECT_EQ(abs(l, destRel(a)), dest(l, a));

  const File s = self();
  EXPECT_EQ(destRel(s), "RoDizudizi.exe");
  EXPECT_EQ(dest(l, s), "/inst/root/RoDizudizi.exe");
  EXPECT_EQ(staged(l, "2026.10.22.151928", s),
            "/inst/root/state/staging/2026.10.22.151928/RoDizudizi.exe");
  EXPECT_EQ(backupOf(l, destRel(s)), "/inst/root/state/backup/RoDizudizi.exe");
  EXPECT_EQ(abs(l, destRel(s)), dest(l, s));

  EXPECT_EQ(stagingDir(l, "7"), "/inst/root/state/staging/7");
  EXPECT_EQ(journalPath(l), "/inst/root/state/journal.json");
}

TEST(LayoutTest, RootIsJoinedAndCleaned) {
  const Layout l = MakeLayout("/inst//root/");
  EXPECT_EQ(l.game, "/inst/root/game");
  EXPECT_EQ(l.state, "/inst/root/state");
  EXPECT_EQ(dest(l, self()), "/inst/root/RoDizudizi.exe");
  EXPECT_EQ(abs(l, "game/x/../y"), "/inst/root/game/y");
  const Layout rel = MakeLayout("inst");
  EXPECT_EQ(dest(rel, ordinary("a/b")), "inst/game/a/b");
}

TEST(AtomicWriteTest, CreatesAndReplaces) {
  testenv::TempDir dir;
  const std::string path = Join({dir.path(), "journal.json"});
  ASSERT_TRUE(atomicWrite(path, "first, longer content"));
  EXPECT_EQ(ReadFile(path), "first, longer content");
  ASSERT_TRUE(atomicWrite(path, "second"));
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_FALSE(exists(path + ".tmp"));
  ASSERT_TRUE(atomicWrite(path, ""));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(AtomicWriteTest, NewFileTakesPermissionsOf0666LessUmask) {
  testenv::TempDir dir;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string path = Join({dir.path(), "f"});
  ASSERT_TRUE(atomicWrite(path, "x"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(AtomicWriteTest, MissingFolderFailsAndLeavesNoTemporaryFile) {
  testenv::TempDir dir;
  const std::string path = Join({dir.path(), "missing", "installed.json"});
  Status st = atomicWrite(path, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, base::ErrorKind::kNotFound);
  const std::string prefix = fmt::format("open {}.{}-", path, platform::ProcessId());
  EXPECT_TRUE(st.error().message.starts_with(prefix)) << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with(".tmp: No such file or directory"))
      << st.error().message;
  EXPECT_FALSE(exists(Join({dir.path(), "missing"})));
}

// The names in a folder.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  const std::vector<platform::DirEntry> entries = platform::ListDir(dir).value();
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(AtomicWriteTest, TemporaryFilesHaveNamesOfTheirOwnAndLeftoversAreRemoved) {
  testenv::TempDir dir;
  const std::string path = Join({dir.path(), "installed.json"});
  const std::string outside = Join({dir.path(), "outside"});
  WriteFile(outside, "keep");
  WriteFile(path, "old");
  // Leftovers of interrupted earlier writes: a temporary file, and a link planted under the name
  // a fixed-name temporary file would have.
  WriteFile(path + ".1-0.tmp", "a much longer half-written new content");
  ASSERT_EQ(::symlink(outside.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(atomicWrite(path, "new"));
  ASSERT_TRUE(atomicWrite(path, "newer"));
  EXPECT_EQ(ReadFile(path), "newer");
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"installed.json", "installed.json.1-0.tmp",
                                                         "installed.json.tmp", "outside"}));
  removeTemporaryFiles(dir.path());
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"installed.json", "outside"}));
  EXPECT_EQ(ReadFile(outside), "keep") << "a link is deleted, not what it points to";
}

TEST(AtomicWriteTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  testenv::TempDir dir;
  // The target is a non-empty folder, which no rename can replace.
  const std::string path = Join({dir.path(), "target"});
  ASSERT_TRUE(platform::MakeDirs(Join({path, "inner"})));
  Status st = atomicWrite(path, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(exists(Join({path, "inner"})));
}

TEST(AtomicWriteTest, ReplacesALinkAtThePathNeverWritesThroughIt) {
  testenv::TempDir dir;
  const std::string outside = Join({dir.path(), "outside"});
  WriteFile(outside, "keep");
  const std::string path = Join({dir.path(), "journal.json"});
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  ASSERT_TRUE(atomicWrite(path, "new"));
  EXPECT_EQ(platform::Lstat(path)->type, platform::FileType::kRegular);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ReadFile(outside), "keep");
}

TEST(ExistsTest, EntriesAndLinks) {
  testenv::TempDir dir;
  const std::string file = Join({dir.path(), "f"});
  WriteFile(file, "x");
  const std::string link = Join({dir.path(), "dangling"});
  ASSERT_EQ(::symlink(Join({dir.path(), "nowhere"}).c_str(), link.c_str()), 0);
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(exists(dir.path()));
  EXPECT_TRUE(exists(link)) << "a final link is not followed";
  EXPECT_FALSE(exists(Join({dir.path(), "nowhere"})));
  EXPECT_FALSE(exists(Join({file, "below-a-file"})));
  EXPECT_FALSE(exists(""));
}

TEST(CleanOtherStagesTest, DeletesOnlyOtherVersionFolders) {
  testenv::TempDir dir;
  const std::string staging = Join({dir.path(), "state", "staging"});
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "1.0", "game", "data"})));
  WriteFile(Join({staging, "1.0", "game", "data", "a.pak"}), "x");
  WriteFile(Join({staging, "1.0", "progress.log"}), "x");
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "2.0", "game"})));
  WriteFile(Join({staging, "2.0", "progress.log"}), "keep");
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "2.0 "})));
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "2.0.1"})));
  WriteFile(Join({staging, "notes.txt"}), "n");
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(platform::MakeDirs(outside));
  ASSERT_EQ(::symlink(outside.c_str(), Join({staging, "link"}).c_str()), 0);

  cleanOtherStages(staging, "2.0");

  Result<std::vector<platform::DirEntry>> left = platform::ListDir(staging);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"2.0", "link", "notes.txt"}));
  EXPECT_EQ(ReadFile(Join({staging, "2.0", "progress.log"})), "keep");
  EXPECT_TRUE(exists(outside));
}

TEST(CleanOtherStagesTest, VersionComparisonIsExact) {
  testenv::TempDir dir;
  ASSERT_TRUE(platform::MakeDirs(Join({dir.path(), "V2"})));
  ASSERT_TRUE(platform::MakeDirs(Join({dir.path(), "v2"})));
  cleanOtherStages(dir.path(), "v2");
  EXPECT_FALSE(exists(Join({dir.path(), "V2"})));
  EXPECT_TRUE(exists(Join({dir.path(), "v2"})));
}

TEST(CleanOtherStagesTest, MissingStagingFolderIsNoError) {
  testenv::TempDir dir;
  cleanOtherStages(Join({dir.path(), "state", "staging"}), "1");
  cleanOtherStages(Join({dir.path(), "state", "staging"}), "");
  EXPECT_FALSE(exists(Join({dir.path(), "state"})));
}

TEST(PruneEmptyDirsTest, DeletesEmptyChainUpToStop) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  const std::string b = Join({l.game, "a", "b"});
  ASSERT_TRUE(platform::MakeDirs(b));
  pruneEmptyDirs(b, l.game);
  EXPECT_FALSE(exists(Join({l.game, "a"})));
  EXPECT_TRUE(exists(l.game));
}

TEST(PruneEmptyDirsTest, StopsAtFirstFolderThatHoldsSomething) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  const std::string b = Join({l.game, "a", "b"});
  ASSERT_TRUE(platform::MakeDirs(b));
  WriteFile(Join({b, "f"}), "x");
  pruneEmptyDirs(b, l.game);
  EXPECT_TRUE(exists(Join({b, "f"})));

  const std::string c = Join({l.game, "a", "c"});
  ASSERT_TRUE(platform::MakeDirs(c));
  pruneEmptyDirs(c, l.game);
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(b)) << "a still holds b";
}

TEST(PruneEmptyDirsTest, NothingAtOrOutsideStop) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  ASSERT_TRUE(platform::MakeDirs(l.game));
  pruneEmptyDirs(l.game, l.game);
  EXPECT_TRUE(exists(l.game));

  const std::string other = Join({dir.path(), "other", "x"});
  ASSERT_TRUE(platform::MakeDirs(other));
  pruneEmptyDirs(other, l.game);
  EXPECT_TRUE(exists(other));

  pruneEmptyDirs(Join({l.game, "missing", "deeper"}), l.game);
  EXPECT_TRUE(exists(l.game));
}

TEST(PruneEmptyDirsTest, OnlyFoldersBelowStopAndNeverThroughALink) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  ASSERT_TRUE(platform::MakeDirs(l.game));
  // A folder beside stop whose name merely begins with stop's.
  const std::string y = Join({dir.path(), "gamex", "y"});
  ASSERT_TRUE(platform::MakeDirs(y));
  pruneEmptyDirs(y, l.game);
  EXPECT_TRUE(exists(y));
  // Empty folders reached through a linked folder lie outside.
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(platform::MakeDirs(Join({outside, "a", "b"})));
  ASSERT_EQ(::symlink(outside.c_str(), Join({l.game, "data"}).c_str()), 0);
  pruneEmptyDirs(Join({l.game, "data", "a", "b"}), l.game);
  EXPECT_TRUE(exists(Join({outside, "a", "b"})));
  EXPECT_TRUE(exists(Join({l.game, "data"})));
}

}  // namespace
}  // namespace patch
