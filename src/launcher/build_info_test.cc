#include "launcher/build_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace launcher {
namespace {

// The stamp the build writes (or a publisher's, which keeps the same form): a date and a time of
// day that exist.
TEST(BuildInfoTest, VersionIsADateAndTime) {
  const std::string v(BuildVersion());
  const std::regex form(
      R"(\d{4}\.(0[1-9]|1[0-2])\.(0[1-9]|[12]\d|3[01])\.([01]\d|2[0-3])[0-5]\d[0-5]\d)");
  EXPECT_TRUE(std::regex_match(v, form)) << v;
}

}  // namespace
}  // namespace launcher
