/*
 * Checks how an install's paths follow from its root and how the helpers that write, stage and
 * prune files treat the disk. Tests of path building compare text alone, for roots that need not
 * exist. The others work in a temporary folder of their own, run a helper and then look at what is
 * left, on failure paths as well. No state passes from one test to another, so they can run in any
 * order.
 */
#include "patch/layout.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::ReadFile;
using testenv::WriteFile;

using platform::Join;

// A path written with slashes, in the system's own spelling.
std::string native(std::string_view path) { return platform::FromSlash(path); }

// Self keeps its default here, and the tests expect such a file below game/.
File ordinary(std::string path) { return File{.Path = PathText(path)}; }
// Self is what moves a file out of game/: its destRel is the bare name, directly below the root.
File self() { return File{.Path = PathText(kSelfPath), .Self = true}; }

TEST(LayoutTest, Paths) {
  const Layout l = MakeLayout("/inst/root");
  EXPECT_EQ(l.root, native("/inst/root"));
  EXPECT_EQ(l.game, native("/inst/root/game"));
  EXPECT_EQ(l.state, native("/inst/root/state"));

  const File a = ordinary("data/a.pak");
  // destRel keeps forward slashes on every system, hence no native() here, while dest, staged and
  // backupOf give the system's own spelling.
  EXPECT_EQ(destRel(a), "game/data/a.pak");
  EXPECT_EQ(dest(l, a), native("/inst/root/game/data/a.pak"));
  // The staged tree mirrors the install: state/staging, then the version, then destRel, so "7" and
  // "data/a.pak" give staging/7/game/data/a.pak. A backup has no version level.
  EXPECT_EQ(staged(l, "7", a), native("/inst/root/state/staging/7/game/data/a.pak"));
  EXPECT_EQ(backupOf(l, destRel(a)), native("/inst/root/state/backup/game/data/a.pak"));
  // The relative form is enough to find the installed file again: abs and dest must agree, for
  // ordinary files and for the Self one below.
  EXPECT_EQ(abs(l, destRel(a)), dest(l, a));

  const File s = self();
  EXPECT_EQ(destRel(s), "RoDizudizi.exe");
  EXPECT_EQ(dest(l, s), native("/inst/root/RoDizudizi.exe"));
  // The version is used unchanged as one folder name; its dots do not split it.
  EXPECT_EQ(staged(l, "2026.10.22.151928", s),
            native("/inst/root/state/staging/2026.10.22.151928/RoDizudizi.exe"));
  EXPECT_EQ(backupOf(l, destRel(s)), native("/inst/root/state/backup/RoDizudizi.exe"));
  EXPECT_EQ(abs(l, destRel(s)), dest(l, s));

  EXPECT_EQ(versionStagingDir(l, "7"), native("/inst/root/state/staging/7"));
  EXPECT_EQ(journalPath(l), native("/inst/root/state/journal.json"));
}

TEST(LayoutTest, RootIsJoinedAndCleaned) {
  const Layout l = MakeLayout("/inst//root/");
  // The root too, so that every path below it starts with its text.
  EXPECT_EQ(l.root, native("/inst/root"));
  EXPECT_EQ(l.game, native("/inst/root/game"));
  EXPECT_EQ(l.state, native("/inst/root/state"));
  EXPECT_EQ(dest(l, self()), native("/inst/root/RoDizudizi.exe"));
  // abs cleans its relative part by text alone: "game/x/../y" becomes game/y although no folder x
  // exists.
  EXPECT_EQ(abs(l, "game/x/../y"), native("/inst/root/game/y"));
  // A relative root stays relative instead of being resolved against the working directory.
  const Layout rel = MakeLayout("inst");
  EXPECT_EQ(dest(rel, ordinary("a/b")), native("inst/game/a/b"));
}

TEST(AtomicWriteTest, CreatesAndReplaces) {
  testenv::TempDir dir;
  const std::string path = Join({dir.path(), "journal.json"});
  // The longer content goes first, so that a write over the old bytes without cutting them off
  // would leave a visible tail behind "second".
  ASSERT_TRUE(atomicWrite(path, "first, longer content"));
  EXPECT_EQ(ReadFile(path), "first, longer content");
  ASSERT_TRUE(atomicWrite(path, "second"));
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_FALSE(exists(path + ".tmp"));
  // Empty content is a write like any other: it succeeds and the file then reads as empty.
  ASSERT_TRUE(atomicWrite(path, ""));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(AtomicWriteTest, MissingFolderFailsAndLeavesNoTemporaryFile) {
  testenv::TempDir dir;
  // The folder "missing" is never made: atomicWrite does not create parents, and the last check
  // shows that a failed write did not either.
  const std::string path = Join({dir.path(), "missing", "installed.json"});
  Status st = atomicWrite(path, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, base::ErrorKind::kNotFound);
  EXPECT_EQ(st.error().sys, base::SysCode::kNotFound);
  // The message is checked from both ends, because the part of the temporary name between the "-"
  // and ".tmp" is left open. For process 42 it starts with "open <path>.42-".
  const std::string prefix = fmt::format("open {}.{}-", path, platform::ProcessId());
  EXPECT_TRUE(st.error().message.starts_with(prefix)) << st.error().message;
  // Ends with the system's own text, as every error of a file call does.
  const std::string sysText = platform::SysError("op", "p", st.error().sysNumber).message.substr(4);
  // The sample error starts with "op p", four characters, so substr(4) leaves the colon and the
  // system's text, which must directly follow the temporary name.
  EXPECT_TRUE(st.error().message.ends_with(".tmp" + sysText)) << st.error().message;
  EXPECT_FALSE(exists(Join({dir.path(), "missing"})));
}

TEST(AtomicWriteTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  testenv::TempDir dir;
  // The target is a non-empty folder, which no rename can replace.
  const std::string path = Join({dir.path(), "target"});
  ASSERT_TRUE(platform::MakeDirs(Join({path, "inner"})));
  Status st = atomicWrite(path, "data");
  ASSERT_FALSE(st);
  // The temporary file lies beside its target, so a leftover of the failed rename would show up in
  // this listing.
  EXPECT_EQ(testenv::ListNames(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(exists(Join({path, "inner"})));
}

TEST(CleanOtherStagesTest, MissingStagingFolderIsNoError) {
  testenv::TempDir dir;
  cleanOtherStages(Join({dir.path(), "state", "staging"}), "1");
  // An empty version matches no folder name, and a missing staging folder must be accepted for it
  // too.
  cleanOtherStages(Join({dir.path(), "state", "staging"}), "");
  EXPECT_FALSE(exists(Join({dir.path(), "state"})));
}

TEST(PruneEmptyDirsTest, DeletesEmptyChainUpToStop) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  const std::string b = Join({l.game, "a", "b"});
  ASSERT_TRUE(platform::MakeDirs(b));
  // The walk goes upwards: b is empty and goes, which empties a, which goes as well. It ends at
  // game, which stays although it is now empty too.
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
  // b holds a file, so the walk ends at its first step and a is not touched.
  pruneEmptyDirs(b, l.game);
  EXPECT_TRUE(exists(Join({b, "f"})));

  const std::string c = Join({l.game, "a", "c"});
  ASSERT_TRUE(platform::MakeDirs(c));
  // Here the walk gets one step further: c goes, but a still holds b and ends it.
  pruneEmptyDirs(c, l.game);
  EXPECT_FALSE(exists(c));
  EXPECT_TRUE(exists(b)) << "a still holds b";
}

TEST(PruneEmptyDirsTest, NothingAtOrOutsideStop) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  ASSERT_TRUE(platform::MakeDirs(l.game));
  // game is empty, so only its being the stop folder keeps it.
  pruneEmptyDirs(l.game, l.game);
  EXPECT_TRUE(exists(l.game));

  const std::string other = Join({dir.path(), "other", "x"});
  ASSERT_TRUE(platform::MakeDirs(other));
  // x is empty, but a walk up from it would never meet game, so a start outside stop must delete
  // nothing at all.
  pruneEmptyDirs(other, l.game);
  EXPECT_TRUE(exists(other));

  pruneEmptyDirs(Join({l.game, "missing", "deeper"}), l.game);
  EXPECT_TRUE(exists(l.game));
}

// makeDirsBelow with known folders: what it finds or makes is known afterwards, and only the
// folders made are reported as made.
TEST(LayoutTest, MakeDirsBelowLearnsTheRealFolders) {
  struct tcase {
    const char* name;
    std::vector<std::string> before;  // folders below top that exist first
    // Compared as a whole list, so the order counts: a parent comes before its child.
    std::vector<std::string> made;
  };
  const std::vector<tcase> cases = {
      {"nothing there", {}, {"a", "a/b", "a/b/c"}},
      {"some there", {"a"}, {"a/b", "a/b/c"}},
      {"all there", {"a", "a/b", "a/b/c"}, {}},
  };
  for (const tcase& c : cases) {
    testenv::TempDir dir;
    const std::string top = dir.path();
    for (const std::string& d : c.before) ASSERT_TRUE(platform::MakeDirs(Join({top, native(d)})));
    std::vector<std::string> made;
    realDirs known;
    ASSERT_TRUE(makeDirsBelow(top, Join({top, native("a/b/c")}), &made, &known)) << c.name;
    std::vector<std::string> want;
    for (const std::string& d : c.made) want.push_back(Join({top, native(d)}));
    EXPECT_EQ(made, want) << c.name;
    // All three are expected in known whatever the case, since folders found and folders made are
    // both recorded.
    for (const char* d : {"a", "a/b", "a/b/c"}) {
      const std::string at = Join({top, native(d)});
      EXPECT_TRUE(known.has(at)) << c.name << ": " << d;
      EXPECT_EQ(platform::Lstat(at)->type, platform::FileType::kDirectory) << c.name;
    }
    EXPECT_FALSE(known.has(top)) << "top itself is trusted, never looked up";
    // Known folders are not looked up again: one removed behind the cache's back is not made.
    ASSERT_TRUE(platform::RemoveDir(Join({top, native("a/b/c")})));
    // Emptied so that entries of the first call cannot pass for folders made by the second.
    made.clear();
    // Success here does not prove that the folder is on disk: known answers for it. Whoever
    // deletes a folder must not go on using a set that lists it.
    ASSERT_TRUE(makeDirsBelow(top, Join({top, native("a/b/c")}), &made, &known)) << c.name;
    EXPECT_TRUE(made.empty()) << c.name;
    EXPECT_FALSE(platform::Lstat(Join({top, native("a/b/c")}))) << c.name;
    // Without known it is.
    ASSERT_TRUE(makeDirsBelow(top, Join({top, native("a/b/c")}), &made));
    // Only the deepest folder had been removed, so it alone is made and reported; a and a/b are
    // found.
    EXPECT_EQ(made, std::vector<std::string>{Join({top, native("a/b/c")})}) << c.name;
  }
}

}  // namespace
}  // namespace patch
