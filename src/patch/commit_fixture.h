// The install root that the commit and recovery tests share: release 1 installed, release 2
// staged.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "patch/commit.h"
#include "testing/store_builder.h"
#include "testing/temp_dir.h"

namespace patch {

using Tree = std::map<std::string, std::string>;  // path below the root -> bytes

inline void writeTree(const std::string& root, const Tree& tree) { testenv::WriteTree(root, tree); }
inline Tree readTree(const std::string& dir) { return testenv::ReadTree(dir); }

inline File fileOf(std::string path, bool self = false) {
  File f;
  f.Path = std::move(path);
  f.Self = self;
  return f;
}

// An install root with release 1 installed and release 2 staged:
//   a.txt     changed         b/c.txt   removed (its folder b/ empties)
//   d/e.txt   added           keep.txt  untouched
//   RoDizudizi.exe            changed (the self file)
class StagedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l = MakeLayout(tmp.path());
    writeTree(l.root, {{"game/a.txt", "old a"},
                       {"game/b/c.txt", "old c"},
                       {"game/keep.txt", "keep"},
                       {"RoDizudizi.exe", "old launcher"},
                       {"state/installed.json", "manifest 1"}});
    writeTree(
        stagingDir(l, "2"),
        {{"game/a.txt", "new a"}, {"game/d/e.txt", "new e"}, {"RoDizudizi.exe", "new launcher"}});
    m.Version = "2";
    changed = {fileOf("a.txt"), fileOf("d/e.txt"), fileOf("RoDizudizi.exe", true)};
    removed = {fileOf("b/c.txt")};
  }

  Tree oldRelease() const {
    return {{"game/a.txt", "old a"},
            {"game/b/c.txt", "old c"},
            {"game/keep.txt", "keep"},
            {"RoDizudizi.exe", "old launcher"},
            {"state/installed.json", "manifest 1"}};
  }
  Tree newRelease() const {
    return {{"game/a.txt", "new a"},
            {"game/d/e.txt", "new e"},
            {"game/keep.txt", "keep"},
            {"RoDizudizi.exe", "new launcher"},
            {"state/installed.json", "manifest 2"}};
  }
  // The install root without the state folder's work areas.
  Tree installed() const {
    Tree t = readTree(l.root);
    std::erase_if(t, [](const auto& kv) {
      return kv.first.starts_with("state/staging/") || kv.first.starts_with("state/backup/");
    });
    return t;
  }

  testenv::TempDir tmp;
  Layout l;
  Manifest m;
  std::vector<File> changed, removed;
  std::vector<std::string> logs;
  commitHooks hooks{nullptr, [this](std::string_view s) { logs.emplace_back(s); }};
};

}  // namespace patch
