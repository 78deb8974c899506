/*
 * Checks the lexical path functions and the name-length limit with tables of inputs and expected
 * results. The two rule tables call the paths:: functions with an explicit system flag, so their
 * expectations hold wherever the tests run. The remaining tests call the unqualified functions and
 * pick their expectations by kWindowsPaths or kSeparator. The paths and names here are only text,
 * so none of them needs to exist on disk.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// Dir and Base are expected for the raw input, not for the cleaned path: "a//b/./c/" cleans to
// "a/b/c", yet its Dir is "a//b/./c" and its Base is empty because the input ends in a separator.
struct PathCase {
  std::string_view in, clean, dir, base;
  bool abs;
};

// A backslash and a drive letter are ordinary characters here, so "C:/x" is relative. In "//x" the
// root is one slash and the second slash is the last separator, at index 1, so Dir keeps "/".
TEST(PathTest, LinuxRules) {
  const PathCase cases[] = {
      {"", ".", ".", "", false},
      {"a//b/./c/", "a/b/c", "a//b/./c", "", false},
      {"/a/../../b", "/b", "/a/../..", "b", true},
      {"a/../..", "..", "a/..", "..", false},
      {"/", "/", "/", "", true},
      {"./", ".", ".", "", false},
      {"a/b/../c", "a/c", "a/b/..", "c", false},
      {"//x", "/x", "/", "x", true},
      {"/a/b/c", "/a/b/c", "/a/b", "c", true},
      {"/a", "/a", "/", "a", true},
      {"a", "a", ".", "a", false},
      {"a\\b", "a\\b", ".", "a\\b", false},
      {"C:/x", "C:/x", "C:", "x", false},
  };
  for (const PathCase& c : cases) {
    // The checks below go on after a failure, so the trace tells which input a message belongs to.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::Clean(c.in, false), c.clean);
    EXPECT_EQ(paths::Dir(c.in, false), c.dir);
    EXPECT_EQ(paths::Base(c.in, false), c.base);
    EXPECT_EQ(paths::IsAbs(c.in, false), c.abs);
  }
}

// In "C:a\..\.." the drive root has no separator, so the second ".." has nothing to remove and
// stays, giving "C:..".
TEST(PathTest, WindowsRules) {
  const PathCase cases[] = {
      {"", ".", ".", "", false},
      {"a//b/./c\\", "a\\b\\c", "a//b/./c", "", false},
      {"C:\\a\\..\\..\\b", "C:\\b", "C:\\a\\..\\..", "b", true},
      {"C:/Games/Ro Dizudizi/", "C:\\Games\\Ro Dizudizi", "C:/Games/Ro Dizudizi", "", true},
      {"c:\\", "c:\\", "c:\\", "", true},
      {"C:", "C:.", "C:", "", false},
      {"C:a\\..\\..", "C:..", "C:a\\..", "..", false},
      {"C:\\a", "C:\\a", "C:\\", "a", true},
      {"\\a\\b", "\\a\\b", "\\a", "b", false},
      {"\\", "\\", "\\", "", false},
      {"\\\\server\\share", "\\\\server\\share\\", "\\\\server\\share\\", "", true},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x", "\\\\server\\share\\..", "x", true},
      {"//server/share/a/b", "\\\\server\\share\\a\\b", "//server/share/a", "b", true},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b", "\\\\?\\C:\\a\\.", "b", true},
      {"\\\\?\\C:\\..", "\\\\?\\C:\\", "\\\\?\\C:\\", "..", true},
      {"\\\\?\\UNC\\srv\\sh\\a", "\\\\?\\UNC\\srv\\sh\\a", "\\\\?\\UNC\\srv\\sh\\", "a", true},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x", "\\\\.\\pipe\\", "x", true},
      {"a/../..", "..", "a/..", "..", false},
      {"Zoë\\ゲーム\\..\\a.pak", "Zoë\\a.pak", "Zoë\\ゲーム\\..", "a.pak", false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::Clean(c.in, true), c.clean);
    EXPECT_EQ(paths::Dir(c.in, true), c.dir);
    EXPECT_EQ(paths::Base(c.in, true), c.base);
    EXPECT_EQ(paths::IsAbs(c.in, true), c.abs);
  }
  // The prefix through UNC and its backslash takes 8 characters, "srv\" 4 more and "sh\" the last
  // 3.
  EXPECT_EQ(paths::RootLength("\\\\?\\UNC\\srv\\sh\\a", true), 15u);
  EXPECT_EQ(paths::RootLength("C:x", true), 2u);
  EXPECT_EQ(paths::RootLength("x", true), 0u);
}

// The running system's separator: Join and FromSlash use it, Clean follows the system's rules.
TEST(PathTest, JoinUsesTheNativeSeparator) {
  // A string rather than a char, since adding a char to a literal would move a pointer instead of
  // joining text.
  const std::string s(1, kSeparator);
  EXPECT_EQ(Join({"rel", "", "x"}), "rel" + s + "x");
  EXPECT_EQ(FromSlash("game/data/a.pak"), "game" + s + "data" + s + "a.pak");
  if constexpr (kWindowsPaths) {
    // The first part's own trailing separator gives a doubled one in the joined text, which Clean
    // collapses.
    EXPECT_EQ(Join({"C:\\Games\\", "state", "staging/7", "game/data/a.pak"}),
              "C:\\Games\\state\\staging\\7\\game\\data\\a.pak");
    EXPECT_EQ(Dir("C:\\a"), "C:\\");
  } else {
    EXPECT_EQ(Join({"/root/", "state", "staging/7", "game/data/a.pak"}),
              "/root/state/staging/7/game/data/a.pak");
    EXPECT_EQ(Dir("/a"), "/");
  }
}

// Here n counts copies, not bytes: 255 copies of a two-byte character make 510 bytes.
std::string repeat(std::string_view text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

TEST(NameTest, RefusesNamesLongerThanTheSystemHolds) {
  struct Case {
    std::string name;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(256, 'a'),
       kWindowsPaths ? "segment longer than 255 characters" : "segment longer than 255 bytes"},
      {std::string(255, 'a'), ""},
      // 255 characters of two bytes: fine for NTFS, too long for ext4.
      {repeat("\xC3\xA9", 255), kWindowsPaths ? "" : "segment longer than 255 bytes"},
      // 128 characters of four bytes take 256 UTF-16 units.
      {repeat("\xF0\x9F\x8E\xAE", 128),
       kWindowsPaths ? "segment longer than 255 characters" : "segment longer than 255 bytes"},
      {"Zo\xC3\xAB \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.pak", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = CheckNameLength(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      // This must stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace platform
