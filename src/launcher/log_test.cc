/*
 * Checks how a message looks on the console and in the log file, when a failure waits for Enter,
 * and when the log file is emptied. Console output and typed input go through test streams, and
 * log files live in temporary folders. In the pause tests the log function and the prompt share
 * one stream, so the expected text shows their order too.
 */
#include "launcher/log.h"

#include <gtest/gtest.h>

#include "launcher/test_util.h"
#include "testing/temp_dir.h"

namespace launcher {
namespace {

using testenv::ReadFile;
using testutil::memIn;
using testutil::memOut;

TEST(LogTest, ConsoleLineAndStampedFileLine) {
  // The stamp is local time, so the expected text holds only with the zone pinned.
  testutil::scopedTZ tz("UTC0");
  testenv::TempDir dir;
  auto file = openLog(dir.path());
  ASSERT_TRUE(file);
  memOut out;
  // 2026-10-22 15:19:28 UTC
  const platform::Clock::time_point t{std::chrono::seconds(1792682368)};
  const logFunc log{out.f, &*file, [t] { return t; }};
  log("Updated {} -> {}: {} files changed.", "(none)", "7", 3);
  // line takes finished text: the braces and the percent sign must come out as written, not be
  // read as a format.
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
  // The last two rows end the input without a line feed. Nothing follows the prompt there, so the
  // end of input closes the pause as Enter does, not as an interrupt does.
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

// A player who presses Ctrl+C at the prompt (or did before the failure) is let go at once: the
// prompt gets its line end and nothing typed is read.
TEST(LogTest, AnInterruptEndsThePause) {
  memOut out;
  memIn in("typed\nnext\n");
  const logFunc log{out.f, nullptr};
  const base::Context interrupt;
  // Cancelled before fail runs, so the outcome does not hang on timing.
  interrupt.Cancel();
  const failFunc fail{&log, false, out.f, in.f, nullptr, &interrupt};
  EXPECT_EQ(fail("It broke: {}", 7), 1);
  EXPECT_EQ(out.text(), "It broke: 7\nPress Enter to close. \n");
  EXPECT_EQ(in.rest(), "typed\nnext\n");
}

TEST(LogTest, OpenLogEmptiesOnlyAFileLargerThan256KiB) {
  struct Case {
    int64_t size;  // -1: no file
    int64_t want;
  };
  // 262144 is 256 * 1024, the limit itself, and is kept because openLog empties only above it;
  // 262145 is emptied.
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
    // The row of 262145 bytes ends at 1 byte, so the write did not land at the old offset.
    EXPECT_EQ(platform::Stat(path)->size, c.want + 1) << c.size;
  }
  testenv::TempDir dir;
  EXPECT_FALSE(openLog(platform::Join({dir.path(), "missing"})));
}

}  // namespace
}  // namespace launcher
