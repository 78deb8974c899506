#include "launcher/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/test_util.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using testenv::ReadFile;
using testutil::memIn;
using testutil::memOut;

mode_t umaskValue() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(LogTest, ConsoleLineAndStampedFileLine) {
  testutil::scopedTZ tz("UTC0");
  testenv::TempDir dir;
  auto file = openLog(dir.path());
  ASSERT_TRUE(file);
  memOut out;
  // 2026-10-22 15:19:28 UTC
  const platform::Clock::time_point t{std::chrono::seconds(1792682368)};
  const logFunc log{out.f, &*file, [t] { return t; }};
  log("Updated {} -> {}: {} files changed.", "(none)", "7", 3);
  log.line("100% {done} \"quoted\"");
  log("{}", base::Errorf("open {}: {}", "x", "gone"));
  EXPECT_EQ(out.text(),
            "Updated (none) -> 7: 3 files changed.\n"
            "100% {done} \"quoted\"\n"
            "open x: gone\n");
  EXPECT_EQ(ReadFile(platform::Join({dir.path(), "launcher.log"})),
            "2026-10-22 15:19:28 Updated (none) -> 7: 3 files changed.\n"
            "2026-10-22 15:19:28 100% {done} \"quoted\"\n"
            "2026-10-22 15:19:28 open x: gone\n");

  // Without a log file only the console gets the message.
  memOut only;
  const logFunc console{only.f, nullptr};
  console("x {}", 1);
  EXPECT_EQ(only.text(), "x 1\n");
}

TEST(LogTest, FailPausesUnlessToldNotTo) {
  struct Case {
    bool noPause;
    std::string input;
    std::string wantOut;
    std::string wantLeft;  // what is still unread on input afterwards
  };
  const std::string longLine(10000, 'x');
  const Case cases[] = {
      {true, "line\n", "It broke: 7\n", "line\n"},
      {false, "\nnext\n", "It broke: 7\nPress Enter to close. ", "next\n"},
      {false, "typed\nnext\n", "It broke: 7\nPress Enter to close. ", "next\n"},
      {false, longLine + "\nnext", "It broke: 7\nPress Enter to close. ", "next"},
      {false, "no line end", "It broke: 7\nPress Enter to close. ", ""},
      {false, "", "It broke: 7\nPress Enter to close. ", ""},
  };
  for (const Case& c : cases) {
    memOut out;
    memIn in(c.input);
    const logFunc log{out.f, nullptr};
    const failFunc fail{&log, c.noPause, out.f, in.f};
    EXPECT_EQ(fail("It broke: {}", 7), 1);
    EXPECT_EQ(out.text(), c.wantOut);
    EXPECT_EQ(in.rest(), c.wantLeft);
  }
}

TEST(LogTest, OpenLogEmptiesOnlyAFileLargerThan256KiB) {
  struct Case {
    int64_t size;  // -1: no file
    int64_t want;
  };
  const Case cases[] = {{-1, 0}, {0, 0}, {10, 10}, {262144, 262144}, {262145, 0}, {1 << 20, 0}};
  for (const Case& c : cases) {
    testenv::TempDir dir;
    const std::string path = platform::Join({dir.path(), "launcher.log"});
    if (c.size >= 0) testenv::WriteFile(path, std::string(static_cast<size_t>(c.size), 'a'));
    auto file = openLog(dir.path());
    ASSERT_TRUE(file);
    EXPECT_EQ(platform::Stat(path)->size, c.want) << c.size;
    // Appends at the end, also after emptying.
    ASSERT_TRUE(file->Write("z"));
    EXPECT_EQ(platform::Stat(path)->size, c.want + 1) << c.size;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.size < 0) {
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~umaskValue());
    }
  }
  testenv::TempDir dir;
  EXPECT_FALSE(openLog(platform::Join({dir.path(), "missing"})));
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

}  // namespace
}  // namespace launcher
