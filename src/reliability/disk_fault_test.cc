// A disk that fails during an update (full, failing to flush, refusing a rename) must give a clear
// error, leave the installed release whole and startable, and let the next run succeed once the
// fault is gone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "patch/layout.h"
#include "patch/store.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "reliability/scenario.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using platform::SysCode;

// One failing call kind: op on exactly this path (for a rename, the path moved from), from its
// nth call on.
struct fault {
  std::string op;
  std::string path;  // "{root}" stands for the install root
  SysCode code = SysCode::kNone;
  int nth = 1;
};

// What the failed run leaves, and so what the next one does.
enum class after {
  kIntact,        // the installed release untouched; the next run updates as usual
  kFinishNext,    // every new file in place but installed.json not replaced yet; the next run's
                  // recovery finishes the commit
  kRollBackNext,  // a commit whose rollback failed too; the next run rolls back, then updates
};

struct diskCase {
  std::string name;
  std::vector<fault> faults;
  std::string want;  // the error, "{root}" standing for the install root
  after left = after::kIntact;
};

std::string expand(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// Whether a call's path is a fault's: the same, or, for a fault path ending in "*", beginning
// with the text before it and with no further separator (the temporary files of atomicWrite have
// names of their own).
bool samePath(std::string_view path, std::string_view want) {
  if (!want.ends_with('*')) return path == want;
  want.remove_suffix(1);
  return path.starts_with(want) && path.find('/', want.size()) == std::string_view::npos;
}

// Every call that matches a fault fails from the fault's nth match on.
struct faultyDisk {
  faultyDisk(std::vector<fault> faults, const std::string& root) : faults_(std::move(faults)) {
    for (fault& f : faults_) f.path = expand(f.path, root);
    seen_.assign(faults_.size(), 0);
    platform::SetFaultHook([this](std::string_view op, std::string_view path) {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < faults_.size(); ++i) {
        if (op == faults_[i].op && samePath(path, faults_[i].path) &&
            ++seen_[i] >= faults_[i].nth) {
          if (injected++ == 0) failed = path;
          return faults_[i].code;
        }
      }
      return SysCode::kNone;
    });
  }
  ~faultyDisk() { platform::SetFaultHook(nullptr); }
  faultyDisk(const faultyDisk&) = delete;
  faultyDisk& operator=(const faultyDisk&) = delete;

  int injected = 0;    // read after the run
  std::string failed;  // the path of the first call failed

 private:
  std::mutex mu_;  // guards seen_ and injected
  std::vector<fault> faults_;
  std::vector<int> seen_;
};

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc = MakeScenario(60, 11);
    testenv::Publish(server, sc.v1, "one");
    testenv::Publish(server, sc.v2, "two");
  }

  patch::Options options(const std::string& root, const std::string& channel) {
    patch::Options o;
    o.Root = root;
    o.BaseURL = server.URL();
    o.Channel = channel;
    o.Retries = 1;
    o.Backoff = 1ms;
    o.Stall = 10s;
    o.Log = [this](std::string_view line) { logs.emplace_back(line); };
    return o;
  }

  // The release the root holds is whole and its game starts.
  void expectInstalled(const std::string& root, const testenv::Release& r) {
    EXPECT_EQ(InstalledTree(root), TreeOf(r)) << DescribeDiff(InstalledTree(root), TreeOf(r));
    EXPECT_EQ(InstalledManifestBytes(root), r.manifestBytes);
    auto m = patch::Installed(root);
    ASSERT_TRUE(m && *m) << (m ? "no installed manifest" : m.error().message);
    EXPECT_EQ((*m)->Version, r.manifest.Version);
    platform::Command game;
    game.program = platform::Join({root, "game", (*m)->Launch});
    game.args = {game.program};
    auto code = platform::RunProcess(game);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, LaunchExitCode(r));
  }

  testenv::StoreServer server;
  Scenario sc;
  std::vector<std::string> logs;
};

TEST_F(DiskFaultTest, FailedUpdateLeavesTheInstalledReleaseAndTheNextRunSucceeds) {
  // A changed file with bytes appended: its last chunk is downloaded, the rest copied.
  const std::string c = sc.changed.at(1);
  const patch::File& cNew = FileOf(sc.v2, c);
  ASSERT_NE(FileOf(sc.v1, c).SHA256, cNew.SHA256);
  const std::string fresh = cNew.Chunks.back().H.Text();
  ASSERT_FALSE(sc.v1.objects.contains(patch::ObjectKey(fresh))) << "a chunk only the new file has";
  const std::string staged = "{root}/state/staging/2/game/" + c;
  const std::string installed = "{root}/game/" + c;
  const std::string backup = "{root}/state/backup/game/" + c;
  const std::string removed = "{root}/game/old/only/readme.txt";
  const std::string removedBackup = "{root}/state/backup/game/old/only/readme.txt";
  const std::string self = fmt::format("{{root}}/{}", patch::kSelfPath);
  const std::string back = "; the previous version was put back";

  const std::vector<diskCase> cases = {
      {"disk full writing a staged file",
       {{"write", staged, SysCode::kNoSpace}},
       "write " + staged + ": No space left on device"},
      // A chunk this small arrives whole in memory and never reaches its part file; the fetcher
      // test has a disk that fills up under a streamed chunk.
      {"disk full making the parts folder",
       {{"mkdir", "{root}/state/parts", SysCode::kNoSpace}},
       "mkdir {root}/state/parts: No space left on device"},
      {"disk full making the staging folder",
       {{"mkdir", "{root}/state/staging/2", SysCode::kNoSpace}},
       "mkdir {root}/state/staging/2: No space left on device"},
      {"disk full sizing a staged file",
       {{"truncate", staged, SysCode::kNoSpace}},
       "truncate " + staged + ": No space left on device"},
      // The build flushes the file system once rather than each staged file.
      {"flush of the staged files fails",
       {{"syncfs", "{root}/state/staging/2", SysCode::kIO}},
       "sync {root}/state/staging/2: Input/output error"},
      {"flush of installed.next.json fails",
       {{"sync", "{root}/state/installed.next.json.*", SysCode::kIO}},
       "sync {failed}: Input/output error"},
      {"flush of the journal fails",
       {{"sync", "{root}/state/journal.json.*", SysCode::kIO}},
       "sync {failed}: Input/output error"},
      {"flush of the journal marked done fails",
       {{"sync", "{root}/state/journal.json.*", SysCode::kIO, 2}},
       "sync {failed}: Input/output error" + back},
      {"flush of the state folder after installed.next.json fails",
       {{"syncdir", "{root}/state", SysCode::kIO}},
       "sync {root}/state: Input/output error"},
      {"flush of the state folder after the journal marked done fails",
       {{"syncdir", "{root}/state", SysCode::kIO, 3}},
       "sync {root}/state: Input/output error" + back},
      {"flush of the game folder after the moves fails",
       {{"syncdir", "{root}/game", SysCode::kIO}},
       "sync {root}/game: Input/output error" + back},
      {"an installed file is busy",
       {{"rename", installed, SysCode::kSharingViolation}},
       fmt::format("cannot replace game/{} (is the game running?): rename {} {}: Device or "
                   "resource busy{}",
                   c, installed, backup, back)},
      {"the running launcher is busy",
       {{"rename", self, SysCode::kSharingViolation}},
       fmt::format("cannot replace {} (is the game running?): rename {} {{root}}/state/backup/{}: "
                   "Device or resource busy{}",
                   patch::kSelfPath, self, patch::kSelfPath, back)},
      {"a staged file may not be moved into place",
       {{"rename", staged, SysCode::kAccessDenied}},
       fmt::format("rename {} {}: Permission denied{}", staged, installed, back)},
      {"the last step, a removal, is refused",
       {{"rename", removed, SysCode::kAccessDenied}},
       fmt::format("cannot replace game/old/only/readme.txt (is the game running?): rename {} {}: "
                   "Permission denied{}",
                   removed, removedBackup, back)},
      {"the installed manifest cannot be replaced",
       {{"rename", "{root}/state/installed.next.json", SysCode::kIO}},
       "rename {root}/state/installed.next.json {root}/state/installed.json: Input/output error",
       after::kFinishNext},
      {"the rollback fails too",
       {{"rename", removed, SysCode::kSharingViolation}, {"rename", backup, SysCode::kIO}},
       fmt::format("cannot replace game/old/only/readme.txt (is the game running?): rename {} {}: "
                   "Device or resource busy (and the rollback failed: rename {} {}: Input/output "
                   "error)",
                   removed, removedBackup, backup, installed),
       after::kRollBackNext},
  };

  int injected = 0;
  for (const diskCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    testenv::TempDir tmp(MemoryScratch());
    const std::string root = platform::Join({tmp.path(), "root"});
    ASSERT_TRUE(patch::Update(base::Context(), options(root, "one")));
    logs.clear();

    {
      faultyDisk disk(tc.faults, root);
      auto got = patch::Update(base::Context(), options(root, "two"));
      ASSERT_FALSE(got) << "the update succeeded";
      std::string want = expand(tc.want, root);
      if (const size_t at = want.find("{failed}"); at != std::string::npos) {
        want.replace(at, 8, disk.failed);
      }
      EXPECT_EQ(got.error().message, want);
      EXPECT_GE(disk.injected, 1);
      injected += disk.injected;
    }
    const bool journal = patch::exists(patch::journalPath(patch::MakeLayout(root)));
    switch (tc.left) {
      case after::kIntact:
        expectInstalled(root, sc.v1);
        EXPECT_FALSE(journal);
        break;
      case after::kFinishNext:
        EXPECT_EQ(InstalledTree(root), TreeOf(sc.v2));
        EXPECT_EQ(InstalledManifestBytes(root), sc.v1.manifestBytes);
        EXPECT_TRUE(journal);
        break;
      case after::kRollBackNext:
        EXPECT_TRUE(journal);
        break;
    }

    // The fault is gone: the next run recovers what needs it, then installs the new release.
    Tree atCheck;
    std::string manifestAtCheck;
    std::once_flag once;
    patch::Options o = options(root, "two");
    o.Progress = [&](const patch::Progress&) {
      std::call_once(once, [&] {
        atCheck = InstalledTree(root);
        manifestAtCheck = InstalledManifestBytes(root);
      });
    };
    logs.clear();
    auto next = patch::Update(base::Context(), o);
    ASSERT_TRUE(next) << next.error().message;
    switch (tc.left) {
      case after::kIntact:
        EXPECT_EQ(logs, std::vector<std::string>{});
        EXPECT_FALSE(next->UpToDate);
        break;
      case after::kFinishNext:
        EXPECT_EQ(manifestAtCheck, sc.v2.manifestBytes);
        EXPECT_TRUE(next->UpToDate);
        break;
      case after::kRollBackNext:
        EXPECT_EQ(logs, std::vector<std::string>{"rolling back an update that was interrupted"});
        EXPECT_EQ(atCheck, TreeOf(sc.v1)) << DescribeDiff(atCheck, TreeOf(sc.v1));
        EXPECT_EQ(manifestAtCheck, sc.v1.manifestBytes);
        EXPECT_FALSE(next->UpToDate);
        break;
    }
    expectInstalled(root, sc.v2);
    // A run that finds the release installed touches no work area: what the failed commit left
    // there stays until the next update.
    std::vector<std::string> left = Leftovers(root);
    if (next->UpToDate) {
      std::erase_if(left, [](const auto& n) { return n == "staging" || n == "parts"; });
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  fmt::print("{} disk faults in {} cases, each ending in a clear error and a good next run\n",
             injected, cases.size());
}

// A rollback that fails at the next start as well: the run stops before fetching anything, the
// journal stays, and the start after that rolls back and updates.
TEST_F(DiskFaultTest, RecoveryThatFailsIsRepeatedByTheNextRun) {
  testenv::TempDir tmp(MemoryScratch());
  const std::string root = platform::Join({tmp.path(), "root"});
  ASSERT_TRUE(patch::Update(base::Context(), options(root, "one")));
  const std::string c = sc.changed.at(1);
  const fault putBack{"rename", "{root}/state/backup/game/" + c, SysCode::kIO};
  {
    faultyDisk disk(
        {{"rename", "{root}/game/old/only/readme.txt", SysCode::kSharingViolation}, putBack}, root);
    auto got = patch::Update(base::Context(), options(root, "two"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.ends_with(
        expand(fmt::format("(and the rollback failed: rename {{root}}/state/backup/game/{0} "
                           "{{root}}/game/{0}: Input/output error)",
                           c),
               root)))
        << got.error().message;
  }
  const Tree mixed = InstalledTree(root);
  EXPECT_NE(mixed, TreeOf(sc.v1));
  EXPECT_NE(mixed, TreeOf(sc.v2));

  server.ClearRequests();
  logs.clear();
  {
    faultyDisk disk({putBack}, root);
    auto got = patch::Update(base::Context(), options(root, "two"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              expand(fmt::format("recovering from an interrupted update: rename "
                                 "{{root}}/state/backup/game/{0} {{root}}/game/{0}: Input/output "
                                 "error",
                                 c),
                     root));
  }
  EXPECT_EQ(logs, std::vector<std::string>{"rolling back an update that was interrupted"});
  EXPECT_TRUE(server.Requests().empty()) << "nothing is fetched before the root is whole";
  EXPECT_TRUE(patch::exists(patch::journalPath(patch::MakeLayout(root))));
  EXPECT_EQ(InstalledManifestBytes(root), sc.v1.manifestBytes);

  logs.clear();
  auto got = patch::Update(base::Context(), options(root, "two"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(logs, std::vector<std::string>{"rolling back an update that was interrupted"});
  expectInstalled(root, sc.v2);
  EXPECT_EQ(Leftovers(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace reliability
