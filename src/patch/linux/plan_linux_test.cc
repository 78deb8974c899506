// Planning over symbolic links below the install root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "patch/plan.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using platform::Join;

// Many files share each folder, and the workers check them interleaved, so most files below a
// folder meet it after it was first looked up: a linked folder must still be refused for every
// one of them, and a link below a real folder too.
TEST(Plan, FilesBelowLinkedFoldersAreNeverIntactNorRemoved) {
  struct folder {
    std::string rel;  // below the game folder
    bool linked;
  };
  const std::vector<folder> folders = {{"real", false},
                                       {"real/linked", true},
                                       {"linked", true},
                                       {"deep/real", false},
                                       {"deep/real/linked/below", true}};
  constexpr int kPerFolder = 40;

  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    testenv::TempDir tmp;
    const Layout l = MakeLayout(Join({tmp.path(), "root"}));
    const std::string outside = Join({tmp.path(), "outside"});

    Manifest installed;
    installed.Format = 1;
    installed.Version = "1";
    Manifest next = installed;
    next.Version = "2";
    std::vector<std::string> wantChanged;
    std::vector<std::string> wantRemoved;
    std::map<std::string, std::string> wantSources;  // chunk hash -> path
    for (int i = 0; i < kPerFolder; ++i) {
      for (const folder& d : folders) {
        File f;
        f.Path = d.rel + "/f" + std::to_string(i);
        const std::string content = "content of " + std::string(f.Path);
        f.Size = static_cast<int64_t>(content.size());
        f.SHA256 = base::Sha256Hex(content);
        f.Chunks.push_back(Chunk{f.SHA256, f.Size});
        // A followed link would find the file's own bytes and take it for intact.
        testenv::WriteFile(Join({l.game, f.Path}), content);
        testenv::WriteFile(Join({outside, f.Path}), content);
        installed.Files.push_back(f);
        // Every third file is dropped by the new release.
        if (i % 3 == 0) {
          if (!d.linked) wantRemoved.emplace_back(f.Path);
        } else {
          next.Files.push_back(f);
          if (d.linked) wantChanged.emplace_back(f.Path);
        }
        if (!d.linked) wantSources[f.SHA256.Text()] = dest(l, f);
      }
    }
    // Deepest first, so that each link replaces a real folder that lies below no other link.
    for (auto d = folders.rbegin(); d != folders.rend(); ++d) {
      if (!d->linked) continue;
      const std::string at = Join({l.game, d->rel});
      ASSERT_TRUE(platform::RemoveAll(at));
      ASSERT_EQ(::symlink(Join({outside, d->rel}).c_str(), at.c_str()), 0) << at;
    }

    const planResult got = plan(l, planSettings{.verify = verify}, installed, next);

    std::vector<std::string> changed;
    for (const File& f : got.changed) changed.emplace_back(f.Path);
    EXPECT_EQ(changed, wantChanged);
    std::vector<std::string> removed;
    for (const File& f : got.removed) removed.emplace_back(f.Path);
    std::sort(removed.begin(), removed.end());
    std::sort(wantRemoved.begin(), wantRemoved.end());
    EXPECT_EQ(removed, wantRemoved);
    std::map<std::string, std::string> sources;
    for (const auto& [h, src] : got.sources) sources[h.Text()] = src.path;
    EXPECT_EQ(sources, wantSources);
  }
}

}  // namespace
}  // namespace patch
