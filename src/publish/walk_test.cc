/*
 * Runs WalkGame on folders built in a temporary directory and checks the order of the files, the
 * list of empty folders and the errors for an unusable root.
 */
#include "publish/walk.h"

#include <gtest/gtest.h>

#include "publish/test_fixture.h"
#include "testing/temp_dir.h"

namespace publish {
namespace {

using testing::WriteFile;

TEST(WalkTest, ListsFilesInByteOrderOfThePath) {
  testenv::TempDir tmp;
  const std::string game = tmp.path() + "/game";
  // '-' (0x2D) sorts before '/' (0x2F), so "data-x.txt" precedes "data/A.txt", though a walk
  // folder by folder could differ. Upper case precedes lower case, and the UTF-8 name comes last
  // because bytes compare as unsigned.
  for (const char* p : {"data/b.pak", "data-x.txt", "Game.exe", "data/a/deep.bin", "data/A.txt",
                        "\xc3\xa9t\xc3\xa9.txt"}) {
    WriteFile(game + "/" + p, p);
  }
  ASSERT_TRUE(platform::MakeDirs(game + "/empty/dir").has_value());
  ASSERT_TRUE(platform::MakeDirs(game + "/data/a/none").has_value());
  ASSERT_TRUE(platform::MakeDirs(game + "/Saves").has_value());
  // Starts with an entry to show that WalkGame replaces the list rather than adding to it.
  std::vector<std::string> dirs = {"left over"};
  auto files = WalkGame(game, &dirs);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  const std::vector<std::string> want = {"Game.exe",        "data-x.txt", "data/A.txt",
                                         "data/a/deep.bin", "data/b.pak", "\xc3\xa9t\xc3\xa9.txt"};
  EXPECT_EQ(testing::Paths(*files), want);
  EXPECT_EQ((*files)[3].disk, platform::Join({game, "data", "a", "deep.bin"}));
  EXPECT_FALSE((*files)[3].self);
  // Only folders that hold nothing: "empty" holds "dir".
  EXPECT_EQ(dirs, (std::vector<std::string>{"Saves", "data/a/none", "empty/dir"}));
}

TEST(WalkTest, GameFolderMustBeAFolder) {
  testenv::TempDir tmp;
  WriteFile(tmp.path() + "/file", "x");
  auto files = WalkGame(tmp.path() + "/file");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message,
            "game folder " + base::Quote(tmp.path() + "/file") + " is not a folder");
  files = WalkGame(tmp.path() + "/missing");
  ASSERT_FALSE(files.has_value());
  // Built from the platform's own number for "not found", so the expected text fits each system.
  EXPECT_EQ(files.error().message,
            "game folder: " + platform::SysError("stat", tmp.path() + "/missing",
                                                 platform::SysNumberOf(base::SysCode::kNotFound))
                                  .message);
}

}  // namespace
}  // namespace publish
