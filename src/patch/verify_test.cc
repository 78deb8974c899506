#include "patch/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "patch/layout.h"
#include "patch/updater.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

// Files are hashed largest first, but what fails must come back in the list's order, whatever
// the sizes, with every kind of failure caught.
TEST(VerifyAll, ReportsFailuresInListOrder) {
  testenv::TempDir tmp;
  Options o;
  o.Root = tmp.path();
  o.BaseURL = "http://127.0.0.1:9";
  updater u(o);

  struct fileCase {
    std::string path;
    std::string want;     // the manifest's content
    std::string staged;   // what lies in the staging folder
    bool present = true;  // false: nothing staged
    bool fails;
  };
  const std::vector<fileCase> cases = {
      {"small-bad.txt", "abc", "abd", true, true},
      {"large-good.bin", std::string(300000, 'x'), std::string(300000, 'x'), true, false},
      {"missing.bin", std::string(1000, 'm'), "", false, true},
      {"large-bad.bin", std::string(200000, 'y'), std::string(199999, 'y') + "z", true, true},
      {"empty.txt", "", "", true, false},
      {"short.bin", std::string(5000, 's'), std::string(4000, 's'), true, true},
      {"medium-good.bin", std::string(50000, 'g'), std::string(50000, 'g'), true, false},
  };
  std::vector<File> list;
  std::vector<std::string> want;
  for (const fileCase& c : cases) {
    File f;
    f.Path = c.path;
    f.Size = static_cast<int64_t>(c.want.size());
    f.SHA256 = base::Sha256Hex(c.want);
    if (c.present) {
      const std::string at = staged(u.layout, "2", f);
      ASSERT_TRUE(platform::MakeDirs(platform::Dir(at)));
      auto fh = platform::Open(at, platform::OpenMode::kReadWriteTrunc);
      ASSERT_TRUE(fh) << fh.error().message;
      ASSERT_TRUE(fh->Write(c.staged));
      ASSERT_TRUE(fh->Close());
    }
    if (c.fails) want.push_back(c.path);
    list.push_back(std::move(f));
  }

  std::vector<std::string> got;
  for (const File& f : verifyAll(u, "2", list)) got.emplace_back(f.Path);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace patch
