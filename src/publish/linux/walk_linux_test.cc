// The walk through symbolic links. Linux only: creating links needs a privilege on Windows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "publish/test_fixture.h"
#include "publish/walk.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::WriteFile;
namespace fs = std::filesystem;

// One real file is published under three paths, once for itself and once through each link, and
// the paths come back in sorted order.
TEST(WalkTest, FollowsLinksThatStayInside) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  WriteFile(game + "/real/file.bin", "x");
  fs::create_symlink("real/file.bin", game + "/link.bin");
  fs::create_directory_symlink("real", game + "/alias");
  auto files = WalkGame(game);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(testing::Paths(*files),
            (std::vector<std::string>{"alias/file.bin", "link.bin", "real/file.bin"}));
}

TEST(WalkTest, RefusesLinksThatLeaveLoopOrDangle) {
  struct Case {
    const char* name;
    std::string target;  // relative to the link's folder
    bool dir;
    std::string message;  // with $TMP for the temporary folder
  };
  // Each link is made in game/sub, so "../../" is the temporary folder itself, while ".." is the
  // game folder, which is inside the allowed tree but contains the link again.
  const Case cases[] = {
      {"up.txt", "../../outside.txt", false,
       "file \"sub/up.txt\": symbolic link leads outside the game folder (to "
       "\"$TMP/outside.txt\")"},
      {"updir", "../../", true,
       "file \"sub/updir\": symbolic link leads outside the game folder (to \"$TMP\")"},
      {"loop", "..", true, "folder \"sub/loop\" is reached again through a symbolic link (a loop)"},
      {"gone.txt", "missing.txt", false,
       "file \"sub/gone.txt\": symbolic link cannot be followed: No such file or directory"},
  };
  for (const Case& c : cases) {
    // A new folder for each case leaves exactly one bad link, so the message is the plain one
    // without a count in front.
    testenv::TempDir tmp;
    const std::string game = tmp.path() + "/game";
    WriteFile(game + "/sub/ok.txt", "ok");
    WriteFile(tmp.path() + "/outside.txt", "secret");
    const std::string link = game + "/sub/" + c.name;
    if (c.dir) {
      fs::create_directory_symlink(c.target, link);
    } else {
      fs::create_symlink(c.target, link);
    }
    auto files = WalkGame(game);
    ASSERT_FALSE(files.has_value()) << c.name;
    std::string want = c.message;
    // The message names the resolved target, and the temporary folder's own path may contain
    // links, so the expected text needs the canonical form.
    const std::string canonTmp = fs::canonical(tmp.path()).string();
    // Replaces the four characters of "$TMP" once, which is enough because no message holds it
    // twice.
    if (auto at = want.find("$TMP"); at != std::string::npos) want.replace(at, 4, canonTmp);
    EXPECT_EQ(files.error().message, want);
  }
}

// Every link that cannot be followed is named, not only the first one met.
TEST(WalkTest, NamesEveryLinkThatCannotBeFollowed) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  WriteFile(game + "/Game.exe", "x");
  WriteFile(game + "/data/d.pak", "x");
  WriteFile(tmp.path() + "/outside.txt", "secret");
  fs::create_symlink("nowhere1", game + "/a");
  fs::create_symlink("nowhere2", game + "/data/b");
  // From game/data the target resolves to outside.txt beside the game folder. It exists, so this
  // link fails for leaving the folder and not for dangling like the other two.
  fs::create_symlink("../../outside.txt", game + "/data/c");
  auto files = WalkGame(game);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message,
            "3 files of the game folder cannot be published: file \"a\": symbolic link cannot be "
            "followed: No such file or directory; file \"data/b\": symbolic link cannot be "
            "followed: No such file or directory; file \"data/c\": symbolic link leads outside "
            "the game folder (to \"" +
                fs::canonical(tmp.path() + "/outside.txt").string() + "\")");

  // These 25 join the three bad links from above, which makes 28. The message spells out 20 of
  // them: a, data/b, data/c and many00 to many16. The other 8 are only counted at its end.
  for (int i = 0; i < 25; ++i) fs::create_symlink("gone", game + fmt::format("/many{:02}", i));
  files = WalkGame(game);
  ASSERT_FALSE(files.has_value());
  const std::string& message = files.error().message;
  EXPECT_TRUE(message.starts_with("28 files of the game folder cannot be published: file \"a\": "))
      << message;
  EXPECT_TRUE(message.ends_with(R"(file "many16": symbolic link cannot be followed: No such file )"
                                R"(or directory; and 8 more)"))
      << message;
}

}  // namespace
}  // namespace publish
