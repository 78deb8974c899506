// The log's cases that need Linux: permission bits and symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/log.h"
#include "launcher/test_util.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using testenv::ReadFile;

TEST(LogTest, NewLogTakesPermissions0644LessUmask) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  testenv::TempDir dir;
  auto file = openLog(dir.path());
  ASSERT_TRUE(file);
  struct stat st {};
  ASSERT_EQ(::stat(platform::Join({dir.path(), "launcher.log"}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(LogTest, OpenLogReplacesALinkInsteadOfWritingThroughIt) {
  // A big file behind the link would also be emptied if the link were followed.
  for (const int64_t size : {int64_t{5}, int64_t{300000}}) {
    testenv::TempDir dir;
    const std::string outside = platform::Join({dir.path(), "outside.txt"});
    testenv::WriteFile(outside, std::string(static_cast<size_t>(size), 'o'));
    const std::string state = platform::Join({dir.path(), "state"});
    ASSERT_TRUE(platform::MakeDirs(state));
    const std::string path = platform::Join({state, "launcher.log"});
    ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    auto file = openLog(state);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("line\n"));
    EXPECT_EQ(ReadFile(outside), std::string(static_cast<size_t>(size), 'o'));
    EXPECT_EQ(platform::Lstat(path)->type, platform::FileType::kRegular);
    EXPECT_EQ(ReadFile(path), "line\n");
  }
}

// A hard link or a FIFO in the log's place: replaced, the linked file untouched, the start never
// waiting on the FIFO.
TEST(LogTest, OpenLogReplacesAHardLinkOrAFifo) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "hard link");
    testenv::TempDir dir;
    const std::string outside = platform::Join({dir.path(), "outside.txt"});
    testenv::WriteFile(outside, std::string(300000, 'o'));
    const std::string state = platform::Join({dir.path(), "state"});
    ASSERT_TRUE(platform::MakeDirs(state));
    const std::string path = platform::Join({state, "launcher.log"});
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      std::filesystem::create_hard_link(outside, path);
    }
    auto file = openLog(state);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("line\n"));
    EXPECT_EQ(ReadFile(outside), std::string(300000, 'o'));
    EXPECT_EQ(ReadFile(path), "line\n");
    EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
  }
}

}  // namespace
}  // namespace launcher
