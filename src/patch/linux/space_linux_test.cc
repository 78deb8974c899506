// The free-space check before a build, on a real small volume: a tmpfs mounted for the test
// (needs the right to mount; skipped without it).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/human.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using namespace std::chrono_literals;
using testenv::GameFile;

// Runs whole updates with the install root on a 4 MiB tmpfs, so that running out of room is real
// and not simulated. The fixture mounts the volume over its temporary folder, publish puts a
// release on the test's store server, and run updates the root from it while collecting the log.
// One test installs a release that fits; the other installs a small one, offers a larger one and
// checks that the update is refused with the first version still in place.
constexpr int64_t kVolume = 4 << 20;

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string size = "size=" + std::to_string(kVolume);
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, size.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small volume here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, hence the flag. The unmount must come before dir is
    // destroyed, as a mount point cannot be removed; MNT_DETACH lets it succeed even with files
    // still open.
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  base::Result<UpdateResult> run() {
    Options o;
    o.Root = dir.path() + "/root";
    o.BaseURL = server.URL() + "/";
    o.Backoff = 1ms;
    o.Retries = 1;
    o.Log = [this](std::string_view s) { logs.emplace_back(s); };
    return Update(base::Context(), std::move(o));
  }
  void publish(std::string version, std::vector<GameFile> files) {
    testenv::Publish(server, testenv::MakeRelease(std::move(version), "game.bin", files, 64 << 10));
  }
  int objectRequests() const {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.key.starts_with("objects/") ? 1 : 0;
    return n;
  }

  testenv::TempDir dir;
  testenv::StoreServer server;
  std::vector<std::string> logs;
  bool mounted = false;
};

TEST_F(SpaceTest, ReleaseThatFitsInstalls) {
  publish("1", {{"game.bin", std::string(1 << 20, 'a')}, {"data/b", std::string(100, 'b')}});
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->To, "1");
}

// Version 2 holds 2 MiB + 1 MiB = 3 MiB of files, while version 1's 1 MiB file and its state leave
// less than 3 MiB of the 4 MiB free.
TEST_F(SpaceTest, TooLargeReleaseStopsBeforeAnyDownloadAndKeepsTheInstalledVersion) {
  const std::string v1(1 << 20, 'a');
  publish("1", {{"game.bin", v1}});
  ASSERT_TRUE(run());
  server.ClearRequests();

  // Two files that the volume cannot hold beside the installed one.
  publish("2",
          {{"game.bin", std::string(2 << 20, 'b')}, {"data/more", std::string(1 << 20, 'c')}});
  // Measured after version 1 is installed and right before the run: the error must quote this same
  // figure.
  const int64_t freeBefore = platform::FreeSpace(dir.path()).value();
  auto got = run();
  ASSERT_FALSE(got);
  const std::string want =
      " needed, " + base::human(freeBefore) + " free";  // nothing was written before the check
  EXPECT_TRUE(got.error().message.starts_with("not enough disk space: ")) << got.error().message;
  EXPECT_TRUE(got.error().message.ends_with(want)) << got.error().message;
  EXPECT_EQ(objectRequests(), 0);
  EXPECT_EQ(testenv::ReadFile(dir.path() + "/root/game/game.bin"), v1);
  auto installed = Installed(dir.path() + "/root");
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->Version, "1");
}

}  // namespace
}  // namespace patch
