// The fixture of the update tests: a loopback store and an install root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "patch/store.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace testenv {

// Sets up an update run end to end: a test publishes releases to the loopback server, runs the
// updater against it with an empty temporary folder as root, then inspects the result. The checks
// draw on the files on disk, the requests the server recorded and the log lines gathered. All of
// these build up over a test, so a second run sees the first one's files, requests and logs.
class UpdateTest : public ::testing::Test {
 protected:
  patch::Options options() {
    patch::Options o;
    o.Root = root.path();
    o.BaseURL = server.URL() + "/";
    o.Backoff = std::chrono::milliseconds(1);
    o.Retries = 2;
    o.Stall = std::chrono::seconds(5);
    // The callback holds this, so the options must not be used after the fixture is gone.
    o.Log = [this](std::string_view s) { logs.emplace_back(s); };
    return o;
  }

  base::Result<patch::UpdateResult> run(patch::Options o) {
    return patch::Update(base::Context(), std::move(o));
  }
  base::Result<patch::UpdateResult> run() { return run(options()); }

  Release publish(std::string version, std::vector<GameFile> files) {
    Release r = MakeRelease(std::move(version), "bin/game.sh", files);
    Publish(server, r);
    return r;
  }

  // Every file below the root, the state folder's work areas left out.
  Tree installed() const {
    Tree t = ReadTree(root.path());
    // Drops installed.json too, which is why installedManifest() reads it separately.
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("state/"); });
    return t;
  }
  std::string installedManifest() const {
    return platform::ReadFile(root.path() + "/state/installed.json").value();
  }
  // Repeats collapse here: two requests for one key count once, but twice in objectRequestList().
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
  void expectNoLeftovers() const {
    for (const char* name : {"staging", "parts", "backup", "journal.json", "installed.next.json"}) {
      // EXPECT rather than ASSERT, so one leftover does not hide the others.
      EXPECT_FALSE(std::filesystem::exists(root.path() + "/state/" + name)) << name;
    }
  }

  StoreServer server;
  TempDir root;
  std::vector<std::string> logs;
  const std::vector<GameFile> v1Files{{"bin/game.sh", "#!/bin/sh\necho one\n"},
                                      {"data/a.pak", "AAAABBBBCCCCDDDD"},
                                      {"data/old/gone.txt", "bye"},
                                      {"empty", ""}};
  // Against v1Files, a.pak swaps BBBB for XXXX and gains EEEE, gone.txt disappears, and new.txt
  // starts with the BBBB that a.pak lost.
  const std::vector<GameFile> v2Files{{"bin/game.sh", "#!/bin/sh\necho one\n"},
                                      {"data/a.pak", "AAAAXXXXCCCCDDDDEEEE"},
                                      {"data/new.txt", "BBBBfresh"},
                                      {"empty", ""}};
};

}  // namespace testenv
