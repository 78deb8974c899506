// The install root that the commit and recovery tests share: release 1 installed, release 2
// staged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/commit.h"
#include "testing/store_builder.h"
#include "testing/temp_dir.h"

namespace testenv {

// An install root with release 1 installed and release 2 staged:
//   a.txt     changed         b/c.txt   removed (its folder b/ empties)
//   d/e.txt   added           keep.txt  untouched
//   RoDizudizi.exe            changed (the self file)
class StagedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l = patch::MakeLayout(tmp.path());
    WriteTree(l.root, {{"game/a.txt", "old a"},
                       {"game/b/c.txt", "old c"},
                       {"game/keep.txt", "keep"},
                       {"RoDizudizi.exe", "old launcher"},
                       {"state/installed.json", "manifest 1"}});
    WriteTree(
        patch::versionStagingDir(l, "2"),
        {{"game/a.txt", "new a"}, {"game/d/e.txt", "new e"}, {"RoDizudizi.exe", "new launcher"}});
    m.Version = "2";
    const auto fileOf = [](std::string path, bool self = false) {
      patch::File f;
      f.Path = std::move(path);
      f.Self = self;
      return f;
    };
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
    Tree t = ReadTree(l.root);
    std::erase_if(t, [](const auto& kv) {
      return kv.first.starts_with("state/staging/") || kv.first.starts_with("state/backup/");
    });
    return t;
  }

  TempDir tmp;
  patch::Layout l;
  patch::Manifest m;
  std::vector<patch::File> changed, removed;
  std::vector<std::string> logs;
  patch::commitHooks hooks{nullptr, [this](std::string_view s) { logs.emplace_back(s); }};
};

}  // namespace testenv
