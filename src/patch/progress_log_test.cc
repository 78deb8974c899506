/*
 * Exercises progressSet from its public methods down to the bytes of its log. The parsing tests
 * write a log by hand, load it and compare the resulting set; the marking tests go the other way,
 * reading the file after markDone, clearProgress and saveProgress. Memory and file are checked
 * apart, because a mark counts even when its append fails and a clear reaches the file only at the
 * next save. The last two tests cover how often the log is opened and what concurrent appends
 * leave in it.
 */
#include "patch/progress_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::ReadFile;
using testenv::WriteFile;

using doneMap = std::map<std::string, std::set<int64_t>>;

// Copies the unordered containers into sorted ones, so that a whole set compares with a literal
// and prints in the same order on each run.
doneMap snapshot(const progressSet& prog) {
  doneMap out;
  for (const auto& [rel, set] : prog.snapshot()) {
    out[rel] = std::set<int64_t>(set.begin(), set.end());
  }
  return out;
}

// The map as short text; a long rel shows as its length and first byte.
std::string brief(const doneMap& m) {
  std::string out;
  for (const auto& [rel, set] : m) {
    // Shortened because the line limit tests use rels of about 64 KiB, which would swamp a failure
    // message. Two long rels of equal length and first byte look the same here.
    out += rel.size() > 64 ? fmt::format("<{}x{}>", rel.size(), rel.front()) : rel;
    for (int64_t i : set) out += fmt::format(" {}", i);
    out += ";";
  }
  return out;
}

class ProgressLog : public ::testing::Test {
 protected:
  std::string logFile() const { return platform::Join({tmp.path(), "progress.log"}); }
  // Marks chunk index of rel done in memory only: the folder of its log does not exist.
  void markInMemory(std::string_view rel, int64_t index) {
    // markDone inserts into the set before it appends, and the append gives up silently when the
    // log cannot be opened, so only memory changes.
    prog.markDone(platform::Join({tmp.path(), "nowhere"}), rel, index);
  }

  // Declared before prog, so it is destroyed after it: prog's destructor closes the log while the
  // folder's object still exists.
  testenv::TempDir tmp;
  progressSet prog;
};

TEST_F(ProgressLog, ParsesLines) {
  const std::string longRel(100, 'r');
  struct loadCase {
    std::string name;
    std::string content;
    doneMap want;
  };
  // An index must be digits up to the end of the line, after at most one sign, so a lone carriage
  // return spoils it: only one right before a line feed is stripped. Values one past either end of
  // the 64-bit range drop their line, and the lines around it still count.
  const loadCase cases[] = {
      {"empty", "", {}},
      {"one line", "game/a.pak\t3\n", {{"game/a.pak", {3}}}},
      {"carriage return", "game/a.pak\t3\r\n", {{"game/a.pak", {3}}}},
      {"no final line feed", "game/a.pak\t3\ngame/b\t4", {{"game/a.pak", {3}}, {"game/b", {4}}}},
      {"last tab splits", "game/a\tb\t5\n", {{"game/a\tb", {5}}}},
      {"empty rel", "\t5\n", {{"", {5}}}},
      {"nothing after the tab", "game/a\t\n", {}},
      {"space after the tab", "game/a\t 1\n", {}},
      {"trailing space", "game/a\t1 \n", {}},
      {"letter after the tab", "game/a\tx\n", {}},
      {"no tab", "game/a 1\n", {}},
      {"signs and zeros",
       "game/a\t+7\ngame/a\t007\ngame/b\t-1\ngame/c\t-0\n",
       {{"game/a", {7}}, {"game/b", {-1}}, {"game/c", {0}}}},
      {"bare signs", "game/a\t+\ngame/a\t-\ngame/a\t+-1\ngame/a\t--1\n", {}},
      {"range",
       "game/a\t9223372036854775807\ngame/a\t-9223372036854775808\n"
       "game/a\t9223372036854775808\ngame/a\t-9223372036854775809\n",
       {{"game/a", {INT64_MIN, INT64_MAX}}}},
      {"repeated lines", "game/a\t1\ngame/a\t1\ngame/a\t2\n", {{"game/a", {1, 2}}}},
      {"carriage return alone stays", "game/a\t1\r", {}},
      {"blank lines", "\n\r\ngame/a\t1\n\n", {{"game/a", {1}}}},
      {"long rel", longRel + "\t0\n", {{longRel, {0}}}},
  };
  for (const loadCase& c : cases) {
    WriteFile(logFile(), c.content);
    // Left over from before the load: if loadProgress merged instead of replacing, "stale" would
    // turn up in every case, the empty log included.
    markInMemory("stale", 1);
    prog.loadProgress(tmp.path());
    EXPECT_EQ(snapshot(prog), c.want) << c.name;
  }
}

TEST_F(ProgressLog, LineLengthLimit) {
  // A line of exactly 65536 bytes with its line feed counts; one byte more ends the reading.
  const std::string fits = std::string(65536 - 3, 'a') + "\t1\n";
  // 65534 bytes of rel and three of tab, digit and line feed make 65537. Reading stops there for
  // good, so the valid game/y line after it must be missing too.
  const std::string tooLong = std::string(65537 - 3, 'b') + "\t2\n";
  ASSERT_EQ(fits.size(), 65536u);
  WriteFile(logFile(), "game/x\t0\n" + fits + tooLong + "game/y\t0\n");
  prog.loadProgress(tmp.path());
  EXPECT_EQ(brief(snapshot(prog)), brief(doneMap{{"game/x", {0}}, {std::string(65533, 'a'), {1}}}));

  // The carriage return counts as part of the line end.
  const std::string crTooLong = std::string(65537 - 4, 'c') + "\t3\r\n";
  // Without its carriage return this line would be 65536 bytes and pass, so the length has to be
  // checked before the carriage return is stripped.
  ASSERT_EQ(crTooLong.size(), 65537u);
  WriteFile(logFile(), "game/x\t0\n" + crTooLong + "game/y\t0\n");
  prog.loadProgress(tmp.path());
  EXPECT_EQ(brief(snapshot(prog)), brief(doneMap{{"game/x", {0}}}));

  // A last line without its line feed may have 65536 bytes.
  const std::string last = std::string(65536 - 2, 'd') + "\t4";
  // 65534 bytes of rel, a tab and a digit: exactly the limit, which the unfinished text may reach
  // but not exceed.
  WriteFile(logFile(), "game/x\t0\n" + last);
  prog.loadProgress(tmp.path());
  EXPECT_EQ(brief(snapshot(prog)), brief(doneMap{{"game/x", {0}}, {std::string(65534, 'd'), {4}}}));

  // A huge line without any line feed ends the reading without holding it all.
  WriteFile(logFile(), "game/x\t0\n" + std::string(5 << 20, 'e'));
  prog.loadProgress(tmp.path());
  EXPECT_EQ(brief(snapshot(prog)), brief(doneMap{{"game/x", {0}}}));
}

TEST_F(ProgressLog, MissingOrUnreadableLogIsEmpty) {
  markInMemory("game/a", 1);
  prog.loadProgress(platform::Join({tmp.path(), "nowhere"}));
  EXPECT_TRUE(prog.snapshot().empty());
  markInMemory("game/a", 1);
  // Whether the open or the first read fails here, the set was emptied before either, so the mark
  // above must be gone.
  ASSERT_TRUE(platform::MakeDirs(logFile()));  // a folder where the log should be
  prog.loadProgress(tmp.path());
  EXPECT_TRUE(prog.snapshot().empty());
}

TEST_F(ProgressLog, MarkAndQuery) {
  EXPECT_FALSE(prog.isDone("game/a", 0));
  prog.markDone(tmp.path(), "game/a", 0);
  prog.markDone(tmp.path(), "game/a", 12);
  prog.markDone(tmp.path(), "RoDizudizi.exe", 3);
  // A repeated mark changes nothing in the set but still appends its line; loading folds the two
  // lines into one index.
  prog.markDone(tmp.path(), "game/a", 0);
  EXPECT_TRUE(prog.isDone("game/a", 0));
  EXPECT_TRUE(prog.isDone("game/a", 12));
  EXPECT_FALSE(prog.isDone("game/a", 1));
  EXPECT_FALSE(prog.isDone("game/b", 0));
  EXPECT_TRUE(prog.isDone("RoDizudizi.exe", 3));
  EXPECT_EQ(ReadFile(logFile()), "game/a\t0\ngame/a\t12\nRoDizudizi.exe\t3\ngame/a\t0\n");

  // What was appended loads back.
  prog.loadProgress(tmp.path());
  EXPECT_EQ(snapshot(prog), (doneMap{{"game/a", {0, 12}}, {"RoDizudizi.exe", {3}}}));
}

TEST_F(ProgressLog, MarkWithoutWritableLogStillCounts) {
  const std::string missing = platform::Join({tmp.path(), "no", "such"});
  prog.markDone(missing, "game/a", 4);
  EXPECT_TRUE(prog.isDone("game/a", 4));
  // The failed append must not create the staging folder as a side effect.
  EXPECT_FALSE(platform::Lstat(missing));
}

TEST_F(ProgressLog, ClearAndSave) {
  prog.markDone(tmp.path(), "game/a", 0);
  prog.markDone(tmp.path(), "game/b", 0);
  prog.markDone(tmp.path(), "game/a", 1);
  prog.markDone(tmp.path(), "game/b", 1);
  prog.markDone(tmp.path(), "game/b", 1);
  prog.clearProgress("game/a");
  prog.clearProgress("game/none");
  EXPECT_FALSE(prog.isDone("game/a", 0));
  EXPECT_TRUE(prog.isDone("game/b", 1));
  // Clearing touches memory only.
  EXPECT_EQ(ReadFile(logFile()), "game/a\t0\ngame/b\t0\ngame/a\t1\ngame/b\t1\ngame/b\t1\n");

  prog.saveProgress(tmp.path());
  std::string saved = ReadFile(logFile());
  // The indexes come from an unordered set, so either order is right. The doubled game/b line is
  // gone, since the rewrite takes each index once.
  const bool either = saved == "game/b\t0\ngame/b\t1\n" || saved == "game/b\t1\ngame/b\t0\n";
  EXPECT_TRUE(either) << saved;
  EXPECT_FALSE(platform::Lstat(logFile() + ".tmp"));

  prog.clearProgress("game/b");
  prog.saveProgress(tmp.path());
  EXPECT_EQ(ReadFile(logFile()), "");
}

// The log's file is opened once for a run, not once per chunk; a rewrite and a close make the
// next append open it again, and appends after a rewrite land in the new file.
TEST_F(ProgressLog, FileIsOpenedOncePerRun) {
  std::atomic<int> opens{0};
  const std::string path = logFile();
  // Counts only opens of the log's own path; returning kNone lets each operation go ahead.
  platform::SetFaultHook([&](std::string_view op, std::string_view at) {
    if (op == "open" && at == path) ++opens;
    return platform::SysCode::kNone;
  });
  for (int i = 0; i < 50; ++i) prog.markDone(tmp.path(), "game/a", i);
  const int afterMarks = opens.load();
  prog.clearProgress("game/a");
  prog.markDone(tmp.path(), "game/b", 0);
  prog.saveProgress(tmp.path());
  prog.markDone(tmp.path(), "game/b", 1);
  const int afterSave = opens.load();
  prog.closeProgress();
  prog.markDone(tmp.path(), "game/b", 2);
  // Removed before the log is read back, so that the read is not counted, and before the test
  // returns, since the hook refers to its locals.
  platform::SetFaultHook(nullptr);
  EXPECT_EQ(afterMarks, 1);
  // The 50 marks and game/b 0 share the first open. The save closes that file, so game/b 1 needs a
  // second, and closeProgress makes game/b 2 need a third.
  EXPECT_EQ(afterSave, 2);
  EXPECT_EQ(opens.load(), 3);
  EXPECT_EQ(ReadFile(logFile()), "game/b\t0\ngame/b\t1\ngame/b\t2\n");
}

// Workers mark chunks at the same time: every line must arrive whole and once.
TEST_F(ProgressLog, ConcurrentMarksKeepLinesWhole) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;
  {
    // A jthread joins when destroyed, so the end of this block waits for all workers before the
    // log is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([this, t] {
        // Rels differ in length by worker, with tails of 40 to 1540 bytes, so mixed writes would
        // give lines that match none of the expected ones.
        const std::string rel = fmt::format("game/{}/{}", t, std::string(40 + t * 300, 'x'));
        for (int i = 0; i < kPerThread; ++i) {
          prog.markDone(tmp.path(), rel, i);
          EXPECT_TRUE(prog.isDone(rel, i));
        }
      });
    }
  }
  const std::string content = ReadFile(logFile());
  // A multiset, so that a line written twice fails the comparison as surely as a lost one.
  std::multiset<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(content.substr(start, nl - start));
  }
  // The last line feed is the last byte: no partial line trails the 900 whole ones.
  EXPECT_EQ(start, content.size());
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      want.insert(fmt::format("game/{}/{}\t{}", t, std::string(40 + t * 300, 'x'), i));
    }
  }
  EXPECT_EQ(lines, want);
  prog.loadProgress(tmp.path());
  const progressMap loaded = prog.snapshot();
  EXPECT_EQ(loaded.size(), static_cast<size_t>(kThreads));
  for (const auto& [rel, set] : loaded) EXPECT_EQ(set.size(), static_cast<size_t>(kPerThread));
}

}  // namespace
}  // namespace patch
