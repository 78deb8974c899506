// Requests through symbolic links in the store. Linux only: creating links needs a privilege on
// Windows.
#include <gtest/gtest.h>

#include <filesystem>

#include "publish/serve.h"
#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

TEST(ServePathTest, RefusesLinksOutOfTheStore) {
  testenv::TempDir tmp;
  const std::string store = tmp.path() + "/store";
  testing::WriteFile(store + "/channels/stable.json", "{}");
  testing::WriteFile(tmp.path() + "/secret", "x");
  testing::WriteFile(tmp.path() + "/elsewhere/file", "x");
  std::filesystem::create_symlink("../secret", store + "/link");
  std::filesystem::create_directory_symlink("../elsewhere", store + "/dirlink");
  for (const char* bad : {"/link", "/dirlink/file"}) {
    auto r = ResolveRequest(store, bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

}  // namespace
}  // namespace publish
