// An update killed at any moment must leave the install root as one whole release after the
// next run's recovery, and that run must then finish the update.
//
// crash_updater runs the update in a child process and kills itself (SIGKILL) before a chosen
// commit step, before a chosen file-system call, or after a chosen delay; the run after it runs
// here, in the test process, and is looked at right after its recovery.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "patch/layout.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "reliability/scenario.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kFiles = 200;
// One file in so many of each kind changes: each kill point costs a build and a commit, so the
// whole sweep grows with the square of the steps.
constexpr int kEvery = 32;
constexpr int kKilled = 128 + SIGKILL;
constexpr int kRandomRuns = 200;

// One direction of the update: from one release to the other, through its own channel.
struct direction {
  const testenv::Release* from;
  const testenv::Release* to;
  std::string channel;  // names to
  Tree fromTree;
  Tree toTree;
  int steps = 0;                   // journal steps of the commit
  std::vector<std::string> swaps;  // rels whose step moves an old file out and a new one in
};

// What the killed runs and the runs after them came to.
struct tally {
  int runs = 0;
  int kills = 0;
  int finished = 0;       // the child ended before its kill
  int recoveries = 0;     // runs after a kill that found a journal
  int backToOld = 0;      // recovered to the release the update started from
  int onToNew = 0;        // recovered to the release it was going to
  int mixed = 0;          // neither: a mixed or lost install
  int lost = 0;           // back to the old release after the run was told the new one was in
  int recoveryKills = 0;  // runs killed again during the recovery of an earlier kill
  std::map<std::string, int> byPhase;

  std::string text() const {
    std::string phases;
    for (const auto& [phase, n] : byPhase) phases += fmt::format(" {} {}", phase, n);
    return fmt::format(
        "{} runs, {} kills (by phase:{}), {} finished before their kill, {} killed again while "
        "recovering, {} recoveries found a journal, {} back to the old release, {} on to the new "
        "one, {} mixed, {} lost after being told done",
        runs, kills, phases, finished, recoveryKills, recoveries, backToOld, onToNew, mixed, lost);
  }
};

struct child {
  int code = -1;
  std::string phase;               // the last progress phase it reported
  int64_t calls = 0;               // file-system changes below the root, when it finished
  int64_t callsBeforeCommit = -1;  // how many of them came before the first commit step
  std::string outcome;             // "ok" or its error, when it finished
  int64_t installFrom = -1;        // changes before the "install" phase
  int64_t doneAt = -1;             // the change that put the journal marked done in place
};

// Whether tree has a file below the folder rel.
bool hasBelow(const Tree& tree, const std::string& rel) {
  auto it = tree.upper_bound(rel + "/");
  return it != tree.end() && it->first.starts_with(rel + "/");
}

// The journal steps of an update from one tree to the other: one per new or changed file and
// one per removed file, except removed files below a folder that a new file replaces: that
// file's step moves the folder away whole. Fills d.steps and d.swaps.
void countSteps(direction& d) {
  d.steps = 0;
  for (const auto& [rel, bytes] : d.toTree) {
    auto it = d.fromTree.find(rel);
    if (it == d.fromTree.end()) {
      ++d.steps;
      if (hasBelow(d.fromTree, rel)) d.swaps.push_back(rel);  // a folder goes, a file comes
    } else if (it->second != bytes) {
      ++d.steps;
      d.swaps.push_back(rel);
    }
  }
  for (const auto& [rel, bytes] : d.fromTree) {
    if (d.toTree.contains(rel)) continue;
    bool carried = false;
    for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1)) {
      carried = carried || d.toTree.contains(rel.substr(0, end));
    }
    d.steps += carried ? 0 : 1;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc = MakeScenario(files, 7, every);
    testenv::Publish(server, sc.v1, "one");
    testenv::Publish(server, sc.v2, "two");
    dirs[0] = {&sc.v1, &sc.v2, "two", TreeOf(sc.v1), TreeOf(sc.v2)};
    dirs[1] = {&sc.v2, &sc.v1, "one", TreeOf(sc.v2), TreeOf(sc.v1)};
    for (direction& d : dirs) countSteps(d);
    auto got = patch::Update(base::Context(), options("one"));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(InstalledTree(root()), dirs[0].fromTree);
  }

  std::string root() const { return platform::Join({tmp.path(), "root"}); }
  std::string phaseFile() const { return platform::Join({tmp.path(), "phase"}); }
  std::string reportFile() const { return platform::Join({tmp.path(), "report"}); }

  patch::Options options(const std::string& channel) const {
    patch::Options o;
    o.Root = root();
    o.BaseURL = server.URL();
    o.Channel = channel;
    // A narrow download window: the kill points are file-system changes, and each of hundreds of
    // runs pays for every task and connection of a wide one (dearly in a sanitizer build).
    o.Workers = 4;
    o.Downloads = 4;
    o.Retries = 2;
    o.Backoff = 1ms;
    o.Stall = 10s;
    return o;
  }

  // Runs crash_updater towards d's release with the extra options.
  child runChild(const direction& d, const std::vector<std::string>& extra) {
    (void)platform::Remove(phaseFile());
    (void)platform::Remove(reportFile());
    platform::Command cmd;
    cmd.program = CRASH_UPDATER_PATH;
    cmd.args = {cmd.program,
                "--root=" + root(),
                "--base=" + server.URL(),
                "--channel=" + d.channel,
                "--workers=4",
                "--downloads=4",
                "--retries=2",
                "--backoff-ms=1",
                "--stall-ms=10000",
                "--phase-file=" + phaseFile(),
                "--report-file=" + reportFile()};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.nullStdio = true;
    child c;
    auto code = platform::RunProcess(cmd);
    if (!code) {
      ADD_FAILURE() << code.error().message;
      return c;
    }
    c.code = *code;
    if (auto phase = platform::ReadFile(phaseFile())) c.phase = trimmed(*phase);
    if (auto report = platform::ReadFile(reportFile())) {
      std::vector<std::string> lines;
      for (size_t at = 0, nl; (nl = report->find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(report->substr(at, nl - at));
      }
      if (lines.size() == 5) {
        c.calls = std::stoll(lines[0]);
        c.callsBeforeCommit = std::stoll(lines[1]);
        c.outcome = lines[2];
        c.installFrom = std::stoll(lines[3]);
        c.doneAt = std::stoll(lines[4]);
      } else {
        ADD_FAILURE() << "report: " << *report;
      }
    }
    return c;
  }

  // The run after a kill: the root must hold one whole release right after recovery, and the
  // run must then finish the update to d's release. With mustBeNew, the killed run had been told
  // that the new release was in place: recovery must not go back on it.
  void recoverAndFinish(const direction& d, tally& t, bool mustBeNew = false) {
    if (patch::exists(platform::Join({root(), "state", "journal.json"}))) ++t.recoveries;
    std::once_flag once;
    Tree atCheck;
    std::string manifestAtCheck;
    patch::Options o = options(d.channel);
    // The first report comes after recovery, before anything is fetched or built.
    o.Progress = [&](const patch::Progress&) {
      std::call_once(once, [&] {
        atCheck = InstalledTree(root());
        manifestAtCheck = InstalledManifestBytes(root());
      });
    };
    auto got = patch::Update(base::Context(), o);
    const bool old = atCheck == d.fromTree && manifestAtCheck == d.from->manifestBytes;
    const bool neu = atCheck == d.toTree && manifestAtCheck == d.to->manifestBytes;
    t.backToOld += old ? 1 : 0;
    t.onToNew += neu ? 1 : 0;
    if (!old && !neu) {
      ++t.mixed;
      ADD_FAILURE() << "after recovery the root holds neither release; against the old one:"
                    << DescribeDiff(atCheck, d.fromTree)
                    << "; against the new one:" << DescribeDiff(atCheck, d.toTree)
                    << "; installed.json is "
                    << (manifestAtCheck == d.from->manifestBytes ? "the old one"
                        : manifestAtCheck == d.to->manifestBytes ? "the new one"
                                                                 : "neither");
    }
    if (mustBeNew && !neu) {
      ++t.lost;
      ADD_FAILURE() << "the run was told the new release was in place, but after recovery it is "
                    << (old ? "the old one" : "neither");
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(InstalledTree(root()), d.toTree) << DescribeDiff(InstalledTree(root()), d.toTree);
    EXPECT_EQ(InstalledManifestBytes(root()), d.to->manifestBytes);
    // A run that finds the release already installed touches no work area, so one that a kill
    // left after the commit stays until the next update.
    std::vector<std::string> left = Leftovers(root());
    if (got->UpToDate) {
      std::erase_if(left, [](const auto& n) { return n == "staging" || n == "parts"; });
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  // One killed run towards d and the run after it. With recoveryKill, a run that finds a
  // journal is killed too, in the middle of its recovery, before the run that must put it right.
  void killAndRecover(const direction& d, const std::vector<std::string>& kill, tally& t,
                      const std::vector<std::string>& recoveryKill = {}) {
    const child c = runChild(d, kill);
    ++t.runs;
    if (c.code == kKilled) {
      ++t.kills;
      ++t.byPhase[c.phase];
    } else {
      // Only a timed kill may come too late; any other outcome is a fault.
      ASSERT_EQ(c.code, 0) << "exit code " << c.code << ": " << c.outcome;
      ++t.finished;
    }
    if (!recoveryKill.empty() && patch::exists(platform::Join({root(), "state", "journal.json"}))) {
      const child r = runChild(d, recoveryKill);
      if (r.code == kKilled) {
        ++t.recoveryKills;
      } else {
        ASSERT_EQ(r.code, 0) << "exit code " << r.code << ": " << r.outcome;
      }
    }
    recoverAndFinish(d, t);
  }

  int files = kFiles;  // of the scenario, set before SetUp
  int every = kEvery;
  testenv::StoreServer server;
  testenv::TempDir tmp{MemoryScratch()};
  Scenario sc;
  direction dirs[2];
};

// Before every journal step, halfway through every step that replaces a file, and at each file
// replacement of the commit around the steps, in both directions.
TEST_F(CrashTest, KilledBeforeEveryCommitStep) {
  // Kill points around the steps: before installed.next.json is in place; before the journal is;
  // every step done but the journal not yet marked done; marked done but the installed manifest
  // not yet replaced; replaced but the journal not yet deleted; all done but the backup folder.
  const std::vector<std::string> edges = {
      "--kill-at=rename:installed.next.json.*:1", "--kill-at=rename:journal.json.*:1",
      "--kill-at=rename:journal.json.*:2",        "--kill-at=rename:installed.next.json:1",
      "--kill-at=remove:journal.json:1",          "--kill-at=remove:state/backup:1",
  };
  std::vector<std::vector<std::string>> points[2];
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < dirs[i].steps; ++k) {
      points[i].push_back({fmt::format("--kill-before-op={}", k)});
    }
    // The old file is in the backup folder, the new one not yet in place.
    for (const std::string& rel : dirs[i].swaps) {
      points[i].push_back(
          {fmt::format("--kill-at=rename:staging/{}/{}:1", dirs[i].to->manifest.Version, rel)});
    }
    for (const std::string& e : edges) points[i].push_back({e});
  }
  tally t;
  // Alternate the directions, so each run starts where the last one ended.
  for (size_t k = 0; k < std::max(points[0].size(), points[1].size()); ++k) {
    for (int i = 0; i < 2; ++i) {
      if (k < points[i].size()) {
        killAndRecover(dirs[i], points[i][k], t);
      } else {
        ASSERT_TRUE(patch::Update(base::Context(), options(dirs[i].channel)));
      }
      ASSERT_FALSE(HasFatalFailure()) << "at kill point " << k << " of direction " << i;
    }
  }
  fmt::print("commit steps {} and {} ({} and {} replacing a file); {}\n", dirs[0].steps,
             dirs[1].steps, dirs[0].swaps.size(), dirs[1].swaps.size(), t.text());
  EXPECT_EQ(t.kills, static_cast<int>(points[0].size() + points[1].size()));
  EXPECT_EQ(t.finished, 0);
  EXPECT_EQ(t.mixed, 0);
  // Kills before the first step and after the journal is marked done leave no rollback to do.
  EXPECT_EQ(t.backToOld + t.onToNew, t.runs);
  EXPECT_EQ(t.onToNew, 2 * 3) << "the kills after the journal was marked done";
}

// A power cut before every file-system change of the commit and of what follows it, in both
// directions, and once more after the run has ended: whatever the disk had not been told to keep
// (file data since its last flush, folder changes since the folder's last flush) is lost, then
// the next run recovers. Each cut point is tried twice: losing both, and losing only the data,
// one way of losing per test so that the two sweeps run side by side.
// A smaller game: every cut point costs a whole update and a recovery, in both directions and
// both ways of losing.
class PowerCutTest : public CrashTest, public ::testing::WithParamInterface<bool> {
 protected:
  PowerCutTest() {
    files = 64;
    every = 16;
  }
};

TEST_P(PowerCutTest, CutBeforeEveryChangeOfTheCommit) {
  const bool dataOnly = GetParam();
  struct sweep {
    int64_t changes = 0;  // of the commit and after it
    int64_t doneAt = 0;   // the change, counted from the commit's start, of the journal's "done"
  } sweeps[2];
  for (int i = 0; i < 2; ++i) {
    const child c = runChild(dirs[i], {});
    ASSERT_EQ(c.code, 0) << c.outcome;
    ASSERT_GT(c.installFrom, 0);
    ASSERT_GT(c.doneAt, c.installFrom);
    sweeps[i] = {c.calls - c.installFrom, c.doneAt - c.installFrom};
  }
  tally t;
  int told = 0;
  for (int64_t k = 1; k <= std::max(sweeps[0].changes, sweeps[1].changes) + 1; ++k) {
    for (int i = 0; i < 2; ++i) {
      const direction& d = dirs[i];
      if (k > sweeps[i].changes + 1) {
        ASSERT_TRUE(patch::Update(base::Context(), options(d.channel)));
        continue;
      }
      SCOPED_TRACE(fmt::format("cut before commit change {} of direction {}{}", k, i,
                               dataOnly ? ", data only" : ""));
      std::vector<std::string> cut = {fmt::format("--cut-at-commit-call={}", k)};
      if (dataOnly) cut.push_back("--cut-data-only=1");
      const child c = runChild(d, cut);
      ++t.runs;
      ASSERT_EQ(c.code, kKilled) << "exit code " << c.code << ": " << c.outcome;
      ++t.kills;
      ++t.byPhase[dataOnly ? "data lost" : "data and folders lost"];
      // The journal marked done was in place when change k came (or the run had ended).
      const bool mustBeNew = k > sweeps[i].doneAt;
      told += mustBeNew ? 1 : 0;
      recoverAndFinish(d, t, mustBeNew);
      ASSERT_FALSE(HasFatalFailure()) << "cut before commit change " << k << " of direction " << i
                                      << (dataOnly ? ", data only" : "");
    }
  }
  fmt::print("commit changes {} and {} (journal done at {} and {}); {} runs told done; {}\n",
             sweeps[0].changes, sweeps[1].changes, sweeps[0].doneAt, sweeps[1].doneAt, told,
             t.text());
  EXPECT_EQ(t.mixed, 0);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.backToOld + t.onToNew, t.runs);
}

INSTANTIATE_TEST_SUITE_P(LosingDataOnlyOrFoldersToo, PowerCutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "DataOnly" : "DataAndFolders";
                         });

// At random moments of the download, build and commit: after a random delay, or before a random
// file-system change (half of these within the commit), chosen with a fixed seed. Some of the
// recoveries are killed as well.
TEST_F(CrashTest, KilledAtRandomMoments) {
  // One clean run each way gives the run's length and its file-system changes.
  std::chrono::microseconds length[2];
  int64_t calls[2], commitFrom[2];
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const child c = runChild(dirs[i], {});
    length[i] = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(c.code, 0) << c.outcome;
    ASSERT_EQ(InstalledTree(root()), dirs[i].toTree);
    ASSERT_GT(c.callsBeforeCommit, 0);
    ASSERT_GT(c.calls, c.callsBeforeCommit);
    calls[i] = c.calls;
    commitFrom[i] = c.callsBeforeCommit;
  }
  std::mt19937_64 rng(20240611);
  const auto uniform = [&rng](int64_t lo, int64_t hi) {  // in [lo, hi]
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  tally t;
  for (int run = 0; run < kRandomRuns; ++run) {
    const int i = run % 2;
    std::string kill;
    switch (run / 2 % 3) {
      case 0:
        kill = fmt::format("--kill-after-us={}", uniform(0, length[i].count()));
        break;
      case 1:
        kill = fmt::format("--kill-at-call={}", uniform(1, calls[i]));
        break;
      default:
        kill = fmt::format("--kill-at-call={}", uniform(commitFrom[i] + 1, calls[i]));
    }
    // Every other recovery is cut short too, somewhere in its rollback: each step is one or two
    // renames and a folder creation.
    std::vector<std::string> again;
    if (rng() % 2) again = {fmt::format("--kill-at-call={}", uniform(1, 3 * dirs[i].steps))};
    killAndRecover(dirs[i], {kill}, t, again);
    ASSERT_FALSE(HasFatalFailure()) << "run " << run << " with " << kill;
  }
  fmt::print(
      "clean runs {} and {} us with {} and {} file-system changes, the commit from change {} and "
      "{}; {}\n",
      length[0].count(), length[1].count(), calls[0], calls[1], commitFrom[0] + 1,
      commitFrom[1] + 1, t.text());
  EXPECT_EQ(t.mixed, 0);
  EXPECT_EQ(t.backToOld + t.onToNew, t.runs);
  // Two runs in three die before a chosen file-system change, which nearly always comes (a run
  // may make a change or two fewer than the clean one); a timed kill may come too late.
  EXPECT_GE(t.kills, kRandomRuns / 2);
}

}  // namespace
}  // namespace reliability
