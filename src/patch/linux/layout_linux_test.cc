// The install layout's cases that need Linux: permission bits, symbolic links, and names that
// differ only in letter case (one folder on Windows).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "patch/layout.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using platform::Join;
using testenv::ReadFile;
using testenv::WriteFile;

TEST(AtomicWriteTest, NewFileTakesPermissionsOf0666LessUmask) {
  testenv::TempDir dir;
  // umask can only be read by setting it, so a value is set and the old one put back at once. The
  // mask belongs to the whole process.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string path = Join({dir.path(), "f"});
  ASSERT_TRUE(atomicWrite(path, "x"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With a mask of 022 this is 0666 & ~022 = 0644. A temporary file created with owner-only
  // permissions would carry them through the rename and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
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
  // Were the new content written to this fixed name, it would go through the link and overwrite
  // "outside".
  ASSERT_EQ(::symlink(outside.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(atomicWrite(path, "new"));
  ASSERT_TRUE(atomicWrite(path, "newer"));
  EXPECT_EQ(ReadFile(path), "newer");
  EXPECT_EQ(ReadFile(outside), "keep");
  // atomicWrite clears up only its own temporary files: after two writes both planted leftovers
  // are still there. Removing them is left to removeTemporaryFiles.
  EXPECT_EQ(testenv::ListNames(dir.path()),
            (std::vector<std::string>{"installed.json", "installed.json.1-0.tmp",
                                      "installed.json.tmp", "outside"}));
  removeTemporaryFiles(dir.path());
  EXPECT_EQ(testenv::ListNames(dir.path()),
            (std::vector<std::string>{"installed.json", "outside"}));
  EXPECT_EQ(ReadFile(outside), "keep") << "a link is deleted, not what it points to";
}

TEST(AtomicWriteTest, ReplacesALinkAtThePathNeverWritesThroughIt) {
  testenv::TempDir dir;
  const std::string outside = Join({dir.path(), "outside"});
  WriteFile(outside, "keep");
  const std::string path = Join({dir.path(), "journal.json"});
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  // The rename replaces the name in the folder, so the link itself gives way and its target is not
  // opened.
  ASSERT_TRUE(atomicWrite(path, "new"));
  // Lstat does not follow links, so a regular file here proves that the link is gone.
  EXPECT_EQ(platform::Lstat(path)->type, platform::FileType::kRegular);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ReadFile(outside), "keep");
}

// State files that are FIFOs, devices or too long are refused at once, naming the file and rule.
TEST(ReadStateFileTest, RefusesWhatIsNoRegularFileOrTooLong) {
  // One kind of bad state file: plant puts it at the given path, and message is how the refusal
  // must end.
  struct refusal {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string message;  // after the path
  };
  const refusal cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       ": not a regular file"},
      {"device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       ": not a regular file"},
      {"long",
       [](const std::string& p) {
         // Sparse: only its length is large.
         auto f = platform::Open(p, platform::OpenMode::kReadWriteTrunc);
         // In a lambda, ASSERT_ returns from the lambda only; the loop below still goes on to read
         // the file.
         ASSERT_TRUE(f);
         // One byte over the limit of 268435456 bytes (256 MiB), the smallest length that has to
         // be refused.
         ASSERT_TRUE(f->SetLength(kMaxInstalledBytes + 1));
       },
       ": larger than 268435456 bytes"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const Layout l = MakeLayout(dir.path());
    // The state folder has to exist first, because plant creates only the file in it.
    ASSERT_TRUE(platform::MakeDirs(l.state));
    c.plant(installedPath(l));
    // This must return by itself: opening a FIFO that has no writer normally blocks, and /dev/zero
    // never ends. The device is reached through a link, so the type that counts is that of the
    // link's target.
    auto m = Installed(dir.path());
    ASSERT_FALSE(m);
    // A wrong type is refused as part of opening, so its message starts with "open "; the length
    // is refused under the bare path.
    const std::string open = c.name == "long" ? "" : "open ";
    EXPECT_EQ(m.error().message, open + installedPath(l) + c.message);
  }
  testenv::TempDir dir;
  const std::string journal = platform::Join({dir.path(), "journal.json"});
  ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
  // The same rule for the reader itself, called directly with the journal's limit.
  auto bytes = readStateFile(journal, kMaxJournalBytes);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "open " + journal + ": not a regular file");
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
  // The system reports a path below a plain file differently from a missing name (ENOTDIR, not
  // ENOENT); both count as not there.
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
  // This name, with its trailing space, and "2.0.1" both begin with the version to keep. They must
  // still go, so the whole name is compared.
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "2.0 "})));
  ASSERT_TRUE(platform::MakeDirs(Join({staging, "2.0.1"})));
  WriteFile(Join({staging, "notes.txt"}), "n");
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(platform::MakeDirs(outside));
  // The link leads to a folder, but it is no folder itself and has to survive, like the plain file
  // notes.txt.
  ASSERT_EQ(::symlink(outside.c_str(), Join({staging, "link"}).c_str()), 0);

  cleanOtherStages(staging, "2.0");

  Result<std::vector<platform::DirEntry>> left = platform::ListDir(staging);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  // 1.0 is gone with all it held, and so are the two lookalikes; what is not a folder stays.
  EXPECT_EQ(names, (std::vector<std::string>{"2.0", "link", "notes.txt"}));
  EXPECT_EQ(ReadFile(Join({staging, "2.0", "progress.log"})), "keep");
  EXPECT_TRUE(exists(outside));
}

TEST(PruneEmptyDirsTest, OnlyFoldersBelowStopAndNeverThroughALink) {
  testenv::TempDir dir;
  const Layout l = MakeLayout(dir.path());
  ASSERT_TRUE(platform::MakeDirs(l.game));
  // A folder beside stop whose name merely begins with stop's.
  const std::string y = Join({dir.path(), "gamex", "y"});
  ASSERT_TRUE(platform::MakeDirs(y));
  // By text, ".../gamex/y" starts with ".../game", so a plain prefix test would take it for a path
  // below stop. The match has to end at a separator.
  pruneEmptyDirs(y, l.game);
  EXPECT_TRUE(exists(y));
  // Empty folders reached through a linked folder lie outside.
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(platform::MakeDirs(Join({outside, "a", "b"})));
  ASSERT_EQ(::symlink(outside.c_str(), Join({l.game, "data"}).c_str()), 0);
  // By its text this path lies below game, yet a and b are really in "outside". Both are empty, so
  // only noticing the link on the way keeps them.
  pruneEmptyDirs(Join({l.game, "data", "a", "b"}), l.game);
  EXPECT_TRUE(exists(Join({outside, "a", "b"})));
  EXPECT_TRUE(exists(Join({l.game, "data"})));
}

TEST(CleanOtherStagesTest, VersionComparisonIsExact) {
  testenv::TempDir dir;
  ASSERT_TRUE(platform::MakeDirs(Join({dir.path(), "V2"})));
  ASSERT_TRUE(platform::MakeDirs(Join({dir.path(), "v2"})));
  // On a file system that keeps V2 and v2 apart, ignoring case would wrongly spare V2.
  cleanOtherStages(dir.path(), "v2");
  EXPECT_FALSE(exists(Join({dir.path(), "V2"})));
  EXPECT_TRUE(exists(Join({dir.path(), "v2"})));
}

// A link where a folder belongs is replaced by a real folder when first met, and the folder is
// known from then on; unlinkParents learns the real folders on the way the same way.
TEST(LayoutTest, KnownFoldersAreRealOnesNeverALink) {
  testenv::TempDir dir;
  const std::string top = dir.path();
  const std::string outside = Join({top, "outside"});
  ASSERT_TRUE(platform::MakeDirs(outside));
  const std::string a = Join({top, "a"});
  ASSERT_EQ(::symlink(outside.c_str(), a.c_str()), 0);
  realDirs known;
  std::vector<std::string> made;
  ASSERT_TRUE(makeDirsBelow(top, Join({a, "b"}), &made, &known));
  // a is reported as made although the name was taken before: the folder is new, only the link was
  // old.
  EXPECT_EQ(made, (std::vector<std::string>{a, Join({a, "b"})}));
  EXPECT_EQ(platform::Lstat(a)->type, platform::FileType::kDirectory);
  EXPECT_TRUE(known.has(a));
  EXPECT_TRUE(testenv::ListNames(outside).empty()) << "nothing made through the link";

  const std::string c = Join({top, "c"});
  ASSERT_TRUE(platform::MakeDirs(Join({c, "d"})));
  realDirs seen;
  realDirs missing;
  // True means that each folder on the way is a real one; "file" itself does not exist and need
  // not.
  EXPECT_TRUE(unlinkParents(top, Join({c, "d", "file"}), &seen, &missing));
  EXPECT_TRUE(seen.has(c));
  EXPECT_TRUE(seen.has(Join({c, "d"})));
  EXPECT_FALSE(seen.has(Join({c, "d", "file"}))) << "the path itself is no folder of the way";
  const std::string e = Join({top, "e"});
  ASSERT_EQ(::symlink(outside.c_str(), e.c_str()), 0);
  // Deleting the link leaves no folder e, so nothing can lie below it: the answer is false, and e
  // goes into missing, not seen.
  EXPECT_FALSE(unlinkParents(top, Join({e, "file"}), &seen, &missing));
  EXPECT_FALSE(platform::Lstat(e)) << "the link alone is deleted";
  EXPECT_FALSE(seen.has(e));
  EXPECT_TRUE(missing.has(e));
  EXPECT_TRUE(platform::Lstat(outside));

  // A missing folder stays missing for the caller, looked up once.
  const std::string m = Join({top, "m"});
  EXPECT_FALSE(unlinkParents(top, Join({m, "x", "file"}), &seen, &missing));
  EXPECT_TRUE(missing.has(m));
  EXPECT_FALSE(missing.has(Join({m, "x"}))) << "nothing below a missing folder is looked up";
  // The folders now exist, but missing still lists m, so the next call answers false without
  // looking. A caller that makes folders must not go on using a set filled before; the call
  // without sets looks at the disk again.
  ASSERT_TRUE(platform::MakeDirs(Join({m, "x"})));
  EXPECT_FALSE(unlinkParents(top, Join({m, "x", "file"}), &seen, &missing));
  EXPECT_TRUE(unlinkParents(top, Join({m, "x", "file"}))) << "without the caller's sets it is";
  // A file where a folder belongs: nothing can lie below it.
  WriteFile(Join({top, "f"}), "x");
  // Unlike a link, a plain file in the way is left as it is; the answer is just false.
  EXPECT_FALSE(unlinkParents(top, Join({top, "f", "file"})));
  EXPECT_EQ(ReadFile(Join({top, "f"})), "x");
}

}  // namespace
}  // namespace patch
