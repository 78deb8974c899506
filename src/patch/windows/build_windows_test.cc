// The build's closes under Windows, where each staged file is flushed on its own (no flush of
// the whole volume): the flush and close happen off the worker that finished the file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "patch/build.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::GameFile;

// Holds every flush of a staged file, as a virus scanner holds the close of a new file, until
// the build has written every chunk; gives up after a deadline, which only a build whose
// workers wait for their flushes reaches.
class flushGate final : public platform::ChangeObserver {
 public:
  bool Before(platform::ChangeKind kind, std::string_view path, std::string_view) override {
    if (kind != platform::ChangeKind::kSync || path.find("staging") == std::string_view::npos) {
      return false;
    }
    std::unique_lock lock(mu_);
    ++held_;
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; })) timedOut_ = true;
    return false;
  }
  void After(platform::ChangeKind, std::string_view, std::string_view, bool) override {}

  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool timedOut() {
    std::lock_guard lock(mu_);
    return timedOut_;
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool timedOut_ = false;
  int held_ = 0;  // flushes that came to the gate
};

TEST(BuildCloseTest, AFlushThatWaitsHoldsNoWorker) {
  // Fewer files than closers, so that no worker waits for a closer either.
  std::vector<GameFile> files;
  for (int i = 0; i < static_cast<int>(kClosers) - 1; ++i) {
    files.push_back({"data/f" + std::to_string(i), std::string(64, static_cast<char>('a' + i))});
  }
  files.push_back({"Game.exe", "MZ"});
  testenv::StoreServer server;
  testenv::Publish(server, testenv::MakeRelease("1", "Game.exe", files, 16));
  testenv::TempDir root;

  flushGate gate;
  Options o;
  o.Root = root.path();
  o.BaseURL = server.URL();
  // One task: were the flush on it, the second file would never be written.
  o.Workers = 1;
  o.Downloads = 1;
  o.Progress = [&](const Progress& p) {
    if (p.Phase == Phase::kDownload && p.Total > 0 && p.Done == p.Total) gate.open();
  };
  platform::SetChangeObserver(&gate);
  auto got = Update(base::Context(), o);
  platform::SetChangeObserver(nullptr);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(gate.timedOut()) << "the build waited for a staged file's flush";
  // Every staged file was flushed, each through the gate.
  EXPECT_EQ(gate.held(), static_cast<int>(files.size()));
  EXPECT_EQ(got->FilesChanged, static_cast<int>(files.size()));
  EXPECT_EQ(platform::ReadFile(root.path() + "\\game\\data\\f1"), std::string(64, 'b'));
}

}  // namespace
}  // namespace patch
