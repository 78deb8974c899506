#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "."},          {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../..", ".."},
      {"/", "/"},         {"./", "."},            {"a/b/../c", "a/c"},  {"//x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Join({"/root/", "state", "staging/7", "game/data/a.pak"}),
            "/root/state/staging/7/game/data/a.pak");
  EXPECT_EQ(Join({"rel", "", "x"}), "rel/x");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Base("/a/b.txt"), "b.txt");
}

}  // namespace
}  // namespace platform
