#include "publish/walk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::WriteFile;
namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  for (const SourceFile& f : files) out.push_back(f.path);
  return out;
}

TEST(WalkTest, ListsFilesInByteOrderOfThePath) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  for (const char* p : {"data/b.pak", "data-x.txt", "Game.exe", "data/a/deep.bin", "data/A.txt",
                        "\xc3\xa9t\xc3\xa9.txt"}) {
    WriteFile(game + "/" + p, p);
  }
  ASSERT_TRUE(platform::MakeDirs(game + "/empty/dir").has_value());
  auto files = WalkGame(game);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  const std::vector<std::string> want = {"Game.exe",        "data-x.txt", "data/A.txt",
                                         "data/a/deep.bin", "data/b.pak", "\xc3\xa9t\xc3\xa9.txt"};
  EXPECT_EQ(paths(*files), want);
  EXPECT_EQ((*files)[3].disk, game + "/data/a/deep.bin");
  EXPECT_FALSE((*files)[3].self);
}

TEST(WalkTest, FollowsLinksThatStayInside) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  WriteFile(game + "/real/file.bin", "x");
  fs::create_symlink("real/file.bin", game + "/link.bin");
  fs::create_directory_symlink("real", game + "/alias");
  auto files = WalkGame(game);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"alias/file.bin", "link.bin", "real/file.bin"}));
}

TEST(WalkTest, RefusesLinksThatLeaveLoopOrDangle) {
  struct Case {
    const char* name;
    std::string target;  // relative to the link's folder
    bool dir;
    std::string message;  // with $TMP for the temporary folder
  };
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
    const std::string canonTmp = fs::canonical(tmp.path()).string();
    if (auto at = want.find("$TMP"); at != std::string::npos) want.replace(at, 4, canonTmp);
    EXPECT_EQ(files.error().message, want);
  }
}

TEST(WalkTest, GameFolderMustBeAFolder) {
  testenv::TempDir tmp;
  WriteFile(tmp.path() + "/file", "x");
  auto files = WalkGame(tmp.path() + "/file");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message, "game folder \"" + tmp.path() + "/file\" is not a folder");
  files = WalkGame(tmp.path() + "/missing");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message,
            "game folder: stat " + tmp.path() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace publish
