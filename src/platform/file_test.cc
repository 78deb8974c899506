// The file calls on the running system, with names and lengths that Windows treats specially.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Creates the file or empties an existing one first, so a second call leaves none of the earlier
// bytes. A failed ASSERT returns from this helper only.
void put(const std::string& path, std::string_view data) {
  auto f = Open(path, OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
}

TEST(FileTest, OpenModesReadWriteAndLength) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a.bin"});

  auto missing = Open(a, OpenMode::kRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys, SysCode::kNotFound);
  EXPECT_TRUE(base::HasKind(missing.error(), base::ErrorKind::kNotFound));
  // Only the start is compared, because the rest of the message is the system's own text.
  EXPECT_TRUE(missing.error().message.starts_with("open " + a + ": ")) << missing.error().message;

  put(a, "hello world");
  {
    // Never truncated; writes at offsets leave the rest; reads at offsets stop at the end.
    auto f = Open(a, OpenMode::kReadWrite);
    ASSERT_TRUE(f);
    // Offset 6 is the "w" of "hello world", which becomes "hello Jorld".
    ASSERT_TRUE(f->WriteAt("J", 6));
    std::string buf(20, '\0');
    // The buffer has room for 20 bytes, but only 7 lie between offset 4 and the end at 11. The
    // count returned, not the buffer's size, says how much is valid.
    auto n = f->ReadAt(buf, 4);
    ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), "o Jorld");
    ASSERT_TRUE(f->SetLength(5));
    EXPECT_EQ(f->Size().value(), 5);
    // Growing from 5 to 7 adds two zero bytes after "hello".
    ASSERT_TRUE(f->SetLength(7));
    ASSERT_TRUE(f->Sync());
    f->StartFlush(0, 7);
    ASSERT_TRUE(f->Close());
    EXPECT_TRUE(f->Close()) << "a second Close does nothing";
  }
  // The length 7 is given explicitly, because a string built from the literal alone would stop at
  // the first zero byte.
  EXPECT_EQ(ReadFile(a).value(), std::string("hello\0\0", 7));
  // A limit of 3 returns 4 bytes, which lets a caller tell a file that is too long from one that
  // just fits.
  EXPECT_EQ(ReadFile(a, 3).value(), "hell") << "a limit reads one byte more";

  {
    // Appends go to the end, also after the file was made shorter.
    auto log = Open(a, OpenMode::kAppend);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->Write("+1"));
    ASSERT_TRUE(log->SetLength(0));
    // The handle had written up to byte 9, yet this lands at offset 0. If the old position were
    // used, the file would begin with nine zero bytes.
    ASSERT_TRUE(log->Write("+2"));
    ASSERT_TRUE(log->Write("+3"));
  }
  EXPECT_EQ(ReadFile(a).value(), "+2+3");

  auto again = Open(a, OpenMode::kCreateExclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sys, SysCode::kExists);
  {
    auto f = Open(a, OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Size().value(), 0);
    std::string buf(4, '\0');
    // Reading at the end succeeds with a count of 0 and is not an error.
    EXPECT_EQ(f->Read(buf).value(), 0u);
  }
}

// Two handles of one file: reads of one see the positioned writes of many threads.
TEST(FileTest, PositionedWritesFromManyThreads) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "big"});
  auto f = Open(a, OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(f);
  // Gives the file its full 32768 bytes first, so that no thread's write depends on another having
  // extended it.
  ASSERT_TRUE(f->SetLength(8 * 4096));
  {
    // The inner block ends by joining the threads, so no write is under way when the file is
    // closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread fills a block of its own: t = 3 writes "d" to bytes 12288 to 16383. The
        // blocks do not overlap, so the result does not depend on the order of the threads.
        EXPECT_TRUE(f->WriteAt(std::string(4096, static_cast<char>('a' + t)), t * 4096));
      });
    }
  }
  ASSERT_TRUE(f->Close());
  const std::string got = ReadFile(a).value();
  ASSERT_EQ(got.size(), 8u * 4096);
  // Looks at one byte inside each block, for t = 3 at 12305, to show that no block was misplaced
  // or overwritten.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t * 4096 + 17], 'a' + t);
}

TEST(FileTest, FoldersRenamesAndListing) {
  testenv::TempDir dir;
  const std::string deep = Join({dir.path(), "x", "y", "z"});
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep)) << "an existing folder is no error";
  EXPECT_EQ(Stat(deep).value().type, FileType::kDirectory);
  // Made in the order b, a, c, so that the sorted result below is not just the order of creation.
  put(Join({deep, "b"}), "bb");
  put(Join({deep, "a"}), "a");
  put(Join({deep, "c"}), "ccc");
  auto blocked = MakeDirs(Join({deep, "a", "sub"}));
  EXPECT_FALSE(blocked) << "a file in the way";

  // A rename replaces an existing file.
  ASSERT_TRUE(Rename(Join({deep, "c"}), Join({deep, "b"})));
  EXPECT_EQ(ReadFile(Join({deep, "b"})).value(), "ccc");
  auto info = Stat(Join({deep, "b"}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::kRegular);
  // Three bytes from c, where b had two: the size belongs to the file that was moved in.
  EXPECT_EQ(info->size, 3);

  auto list = ListDir(deep);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, "b");
  EXPECT_EQ((*list)[1].type, FileType::kRegular);
  auto top = ListDir(dir.path());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().type, FileType::kDirectory);

  // RemoveDir takes an empty folder only; RemoveAll is the call that deletes the contents too.
  EXPECT_FALSE(RemoveDir(Join({dir.path(), "x"}))) << "not empty";
  ASSERT_TRUE(Remove(Join({deep, "a"})));
  // Remove reports a path that is already gone, whereas RemoveAll below accepts one.
  auto gone = Remove(Join({deep, "a"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sys, SysCode::kNotFound);
  ASSERT_TRUE(RemoveAll(Join({dir.path(), "x"})));
  EXPECT_FALSE(Lstat(Join({dir.path(), "x"})));
  EXPECT_TRUE(RemoveAll(Join({dir.path(), "x"}))) << "a missing path is no error";
}

TEST(FileTest, FreeSpaceOfAFolderAndOfAMissingPath) {
  testenv::TempDir dir;
  auto before = FreeSpace(dir.path());
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_GT(*before, 0);
  auto missing = FreeSpace(Join({dir.path(), "missing"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys, SysCode::kNotFound);
}

TEST(FileTest, TimesAndReadOnlyFiles) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a"});
  put(a, "x");
  // A whole number of seconds, so the comparison does not depend on how finely the file system
  // stores times.
  const Clock::time_point t = Clock::time_point(std::chrono::seconds(1792682368));
  ASSERT_TRUE(SetTimes(a, t, t));
  EXPECT_EQ(Stat(a).value().modified, t);

  // A file without the owner's write bit cannot be written, but can be deleted, as on Linux.
  ASSERT_TRUE(Chmod(a, 0444));
  // Root writes anything on Linux, and wine maps the read-only bit to the Unix mode bits.
  if (Open(a, OpenMode::kReadWrite)) GTEST_SKIP() << "running as root";
  EXPECT_FALSE(Open(a, OpenMode::kReadWrite));
  ASSERT_TRUE(Chmod(a, 0644));
  EXPECT_TRUE(Open(a, OpenMode::kReadWrite));
  ASSERT_TRUE(Chmod(a, 0444));
  EXPECT_TRUE(Remove(a));
}

// A player's name in the install path, game files in any script, and install paths far longer
// than the 260 characters of old Windows paths.
TEST(FileTest, NonAsciiNamesAndLongPaths) {
  testenv::TempDir dir;
  const std::string root = Join({dir.path(), "Zoë Ångström", "ゲーム"});
  std::string deep = root;
  while (deep.size() < 400) deep = Join({deep, "a folder with a rather long name ñ"});
  // size() counts bytes, and the accented letters take more than one each, so the limit is set
  // well above 260.
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(MakeDirs(deep)) << MakeDirs(deep).error().message;
  const std::string file = Join({deep, "données_音楽.pak"});
  put(file, "bytes");
  EXPECT_EQ(ReadFile(file).value(), "bytes");
  EXPECT_EQ(Stat(file).value().size, 5);
  auto list = ListDir(deep);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "données_音楽.pak");
  const std::string moved = Join({deep, "ünïcödé ✓.pak"});
  ASSERT_TRUE(Rename(file, moved));
  EXPECT_EQ(ReadFile(moved).value(), "bytes");
  ASSERT_TRUE(SetTimes(moved, Clock::now(), Clock::now()));
  auto hold = HoldFolder(deep);
  EXPECT_TRUE(hold) << hold.error().message;
  // Assigning an empty hold releases the folder, which has to happen before the tree that contains
  // it is deleted.
  hold = FolderHold();
  ASSERT_TRUE(RemoveAll(Join({dir.path(), "Zoë Ångström"})));
  EXPECT_FALSE(Lstat(root));
}

TEST(FileTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(IsAbs(*exe)) << *exe;
  // Ties the test to the name of its program: the file name must contain "platform_test".
  EXPECT_NE(Base(*exe).find("platform_test"), std::string::npos) << *exe;
  auto info = Stat(*exe);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::kRegular);
  EXPECT_GT(ProcessId(), 0);
}

}  // namespace
}  // namespace platform
