// The fixture of the update tests: a loopback store and an install root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patch/store.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {

using Tree = std::map<std::string, std::string>;

// A test puts a release on the server with publish(), brings the root to it with run(), and then
// reads back the tree, the requests and the log lines.
class UpdateTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.Root = root.path();
    o.BaseURL = server.URL() + "/";
    // One millisecond between attempts keeps tests that force retries fast.
    o.Backoff = std::chrono::milliseconds(1);
    o.Retries = 2;
    o.Stall = std::chrono::seconds(5);
    // Each line is copied, because Update passes text that lives only for the call. The vector has
    // no lock and relies on the engine logging from one thread, the one that called run().
    o.Log = [this](std::string_view s) { logs.emplace_back(s); };
    return o;
  }

  base::Result<UpdateResult> run(Options o) { return Update(base::Context(), std::move(o)); }
  base::Result<UpdateResult> run() { return run(options()); }

  testenv::Release publish(std::string version, std::vector<testenv::GameFile> files) {
    testenv::Release r = testenv::MakeRelease(std::move(version), "bin/game.sh", files);
    testenv::Publish(server, r);
    return r;
  }

  // Every file below the root, the state folder's work areas left out.
  Tree installed() const {
    Tree t = testenv::ReadTree(root.path());
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("state/"); });
    return t;
  }
  std::string installedManifest() const {
    // value() throws when the manifest cannot be read, so this belongs after a run that installed
    // something.
    return platform::ReadFile(root.path() + "/state/installed.json").value();
  }
  // The set folds repeats together and tells which objects were asked for; objectRequestList()
  // keeps them, so a retry shows there.
  std::set<std::string> objectRequests() const {
    std::set<std::string> keys;
    for (const auto& r : server.Requests()) {
      if (r.key.starts_with("objects/")) keys.insert(r.key);
    }
    return keys;
  }
  // Every chunk request, in arrival order.
  std::vector<std::string> objectRequestList() const {
    std::vector<std::string> keys;
    for (const auto& r : server.Requests()) {
      if (r.key.starts_with("objects/")) keys.push_back(r.key);
    }
    return keys;
  }
  // Meant for a run that reached its commit: Update removes the staging, parts and backup folders
  // after it, while the up-to-date return comes before that step.
  void expectNoLeftovers() const {
    for (const char* name : {"staging", "parts", "backup", "journal.json", "installed.next.json"}) {
      EXPECT_FALSE(std::filesystem::exists(root.path() + "/state/" + name)) << name;
    }
  }

  testenv::StoreServer server;
  testenv::TempDir root;
  std::vector<std::string> logs;
  const std::vector<testenv::GameFile> v1Files{{"bin/game.sh", "#!/bin/sh\necho one\n"},
                                               {"data/a.pak", "AAAABBBBCCCCDDDD"},
                                               {"data/old/gone.txt", "bye"},
                                               {"empty", ""}};
  // Against v1Files, two files stay the same, data/old/gone.txt goes and data/new.txt arrives. In
  // data/a.pak bytes 4 to 7 change and four are added, 16 to 20 bytes. The new file begins with
  // "BBBB", which the old a.pak holds at offset 4.
  const std::vector<testenv::GameFile> v2Files{{"bin/game.sh", "#!/bin/sh\necho one\n"},
                                               {"data/a.pak", "AAAAXXXXCCCCDDDDEEEE"},
                                               {"data/new.txt", "BBBBfresh"},
                                               {"empty", ""}};
};

}  // namespace patch
