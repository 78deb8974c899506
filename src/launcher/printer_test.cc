/*
 * Checks the wording of progress reports and the console line that carries them. progressText is
 * compared through a table; the printer writes to an in-memory stream whose content is compared
 * byte for byte, carriage returns and padding included. The throttle test moves its own clock by
 * hand, while the other printer tests run on the real one. The last test shares one printer
 * between threads and cuts the output into 80-byte records to see that each is whole.
 */
#include "launcher/printer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "launcher/test_util.h"

namespace launcher {
namespace {

using testutil::memOut;
using namespace std::chrono_literals;

TEST(ProgressTextTest, Phases) {
  struct Case {
    patch::Progress p;
    std::string_view want;
  };
  // Percentages are cut, not rounded: 999 of 1000 stays at 99%. A total of zero or less reads as
  // 100%, and the INT64_MAX row would fail if done were simply multiplied by 100 in 64 bits.
  const Case cases[] = {
      {{patch::Phase::kCheck, 0, 0, 0}, "Checking for updates..."},
      {{patch::Phase::kVerify, 5, 9, 1}, "Checking the new files..."},
      {{patch::Phase::kInstall, 0, 0, 0}, "Installing..."},
      {{patch::Phase::kDownload, 1536, 3 << 20, 1 << 20},
       "Updating    0%   2 KB of 3.0 MB   (1.0 MB downloaded)"},
      {{patch::Phase::kDownload, 0, 0, 0}, "Updating  100%   0 B of 0 B   (0 B downloaded)"},
      {{patch::Phase::kDownload, 50, 100, 7}, "Updating   50%   50 B of 100 B   (7 B downloaded)"},
      {{patch::Phase::kDownload, 999, 1000, 0},
       "Updating   99%   999 B of 1000 B   (0 B downloaded)"},
      {{patch::Phase::kDownload, 100, 100, 0},
       "Updating  100%   100 B of 100 B   (0 B downloaded)"},
      {{patch::Phase::kDownload, 1, -1, 0}, "Updating  100%   1 B of -1 B   (0 B downloaded)"},
      {{patch::Phase::kDownload, INT64_MAX, INT64_MAX, 0},
       "Updating  100%   8589934592.00 GB of 8589934592.00 GB   (0 B downloaded)"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressText(c.p), c.want) << c.want;
}

// What one report writes: a carriage return, then the text filled with blanks to 79 columns.
// "Installing..." has 13 characters, so 66 blanks follow. Longer text is left uncut.
std::string padded(std::string_view text) {
  std::string s = "\r" + std::string(text);
  if (s.size() < 80) s.append(80 - s.size(), ' ');
  return s;
}

TEST(PrinterTest, ThrottlesToOneLineIn250msExceptFinishedReports) {
  memOut out;
  printer::monoClock::time_point now{};  // the clock starts at its zero: the first line still shows
  // The clock reads now by reference, so advancing the variable in the loop moves the printer's
  // time.
  printer p(out.f, [&] { return now; });
  struct Step {
    std::chrono::milliseconds advance;
    patch::Progress report;
    bool written;
  };
  // Time is counted from the last written line, not the last report. Lines are written at 0, 249
  // and 250 ms; the report at 251 ms is dropped and does not restart the interval, so the one at
  // 500 ms is written.
  const Step steps[] = {
      {0ms, {patch::Phase::kDownload, 1, 10, 1}, true},     // first report of a printer
      {249ms, {patch::Phase::kDownload, 2, 10, 2}, false},  // too soon
      {0ms, {patch::Phase::kCheck, 0, 0, 0}, true},         // Done == Total: always
      {1ms, {patch::Phase::kDownload, 0, 0, 0}, true},      // Done == Total: always
      {1ms, {patch::Phase::kDownload, 3, 10, 3}, false},
      {249ms, {patch::Phase::kDownload, 4, 10, 4}, true},  // 250 ms after the last written line
      {100ms, {patch::Phase::kVerify, 1, 2, 4}, false},
      {100ms, {patch::Phase::kInstall, 10, 10, 4}, true},
      {0ms, {patch::Phase::kInstall, 9, 10, 4}, false},
  };
  std::string want;
  for (const Step& s : steps) {
    now += s.advance;
    p.show(s.report);
    if (s.written) want += padded(progressText(s.report));
    EXPECT_EQ(out.text(), want) << progressText(s.report);
  }
  p.end();
  want += "\r" + std::string(79, ' ') + "\r";
  EXPECT_EQ(out.text(), want);
}

TEST(PrinterTest, LongTextIsWrittenWhole) {
  memOut out;
  printer p = newPrinter(out.f);
  p.show({patch::Phase::kDownload, INT64_MAX - 1, INT64_MAX, INT64_MAX});
  const std::string text =
      progressText({patch::Phase::kDownload, INT64_MAX - 1, INT64_MAX, INT64_MAX});
  // Guards the premise: a text of 79 characters or fewer would say nothing about overlong lines.
  ASSERT_GT(text.size(), 79u);
  EXPECT_EQ(out.text(), "\r" + text);
}

TEST(PrinterTest, EndWithoutShowWritesNothing) {
  memOut out;
  printer p = newPrinter(out.f);
  p.end();
  EXPECT_EQ(out.text(), "");
}

TEST(PrinterTest, ConcurrentReportsNeverInterleave) {
  memOut out;
  printer p = newPrinter(out.f);
  constexpr int kThreads = 8, kReports = 200;
  {
    // The threads join when this vector goes out of scope, so all reports are done before end
    // wipes the line.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&p, t] {
        for (int i = 0; i < kReports; ++i) {
          // Finished reports are always written, so every one must appear intact.
          p.show({patch::Phase::kDownload, t * 1000 + i, t * 1000 + i, 0});
          // May be written or dropped depending on timing; it reads 50%, so it does not disturb
          // the count of finished lines.
          p.show({patch::Phase::kDownload, 1, 2, 0});
        }
      });
    }
  }
  p.end();
  const std::string text = out.text();
  // Every line is a carriage return and exactly 79 characters.
  size_t finished = 0;
  for (size_t i = 0; i < text.size(); i += 80) {
    ASSERT_EQ(text[i], '\r') << i;
    const std::string line = text.substr(i + 1, 79);
    ASSERT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.starts_with("Updating  100%")) ++finished;
  }
  EXPECT_EQ(text.size() % 80, 1u);  // the final wipe ends with one more carriage return
  // 8 threads with 200 finished reports each make 1600 lines, none lost to the throttle.
  EXPECT_EQ(finished, size_t{kThreads} * kReports);
}

}  // namespace
}  // namespace launcher
