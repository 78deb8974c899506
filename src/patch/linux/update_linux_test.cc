// The update's cases that need Linux: symbolic links below the install root, the open files
// listed in /proc, a version that names a folder Windows refuses ('?'), and a root as deep as
// the system's path limit (wine cannot make one of 32000 characters: its files live on Linux).
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/ranges.h>

#include "patch/layout.h"
#include "patch/store.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/temp_dir.h"
#include "testing/update_fixture.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testenv::Tree;
using testenv::UpdateTest;

// Every entry below dir, links not followed: a file as "f:" and its bytes, a folder as "d", a
// link as "l:" and its target.
Tree snapshot(const std::string& dir) {
  Tree t;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      t[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      t[rel] = "d";
    } else {
      t[rel] = "f:" + platform::ReadFile(it->path().string()).value();
    }
  }
  return t;
}

TEST_F(UpdateTest, LinksBelowTheRootAreReplacedNeverFollowed) {
  const testenv::Release r1 = testenv::MakeRelease("1", "bin/game.sh", v1Files);
  const testenv::Release r2 = testenv::MakeRelease("2", "bin/game.sh", v2Files);
  testenv::Publish(server, r1, "one");
  testenv::Publish(server, r2, "two");
  const Tree v2Tree{{"game", "d"},
                    {"game/bin", "d"},
                    {"game/bin/game.sh", "f:#!/bin/sh\necho one\n"},
                    {"game/data", "d"},
                    {"game/data/a.pak", "f:AAAAXXXXCCCCDDDDEEEE"},
                    {"game/data/new.txt", "f:BBBBfresh"},
                    {"game/empty", "f:"}};

  struct linkCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // below the root -> below outside
    Tree extra;  // what the update leaves beside release 2; "@" stands for the outside folder
  };
  // The outside folder holds what a followed link would find: the installed files' own bytes, so
  // that a link would pass for an intact file, and a manifest, a journal and staged files.
  const std::vector<linkCase> cases = {
      {"game folder link", {{"game/data", "data"}}},
      {"file links", {{"game/data/a.pak", "data/a.pak"}, {"game/bin/game.sh", "bin/game.sh"}}},
      // Release 2 has no file below it, so the link stays; its files are not the install's.
      {"removed file's folder link",
       {{"game/data/old", "data/old"}},
       {{"game/data/old", "l:@/data/old"}}},
      {"game link", {{"game", ""}}},
      {"state link",
       {{"state", "state"}},
       {{"game/data/old", "d"}, {"game/data/old/gone.txt", "f:bye"}}},
      {"state file links",
       {{"state/installed.json", "state/installed.json"},
        {"state/installed.next.json.tmp", "state/tmp"},
        {"state/installed.next.json", "state/tmp"},
        {"state/journal.json.tmp", "state/tmp"},
        {"state/launcher.log", "state/tmp"}}},
      {"journal link", {{"state/journal.json", "state/journal.json"}}},
      {"work folder links",
       {{"state/staging", "staging"}, {"state/parts", "parts"}, {"state/backup", "backup"}}},
      {"version stage link", {{"state/staging/2", "staging/2"}}},
      {"staged file links",
       {{"state/staging/2/game/data/a.pak", "staging/2/game/data/a.pak"},
        {"state/staging/2/progress.log", "staging/2/progress.log"},
        {"state/parts/" + Hex("XXXX") + ".part", "parts/x.part"}}},
  };
  for (const linkCase& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const std::string root = dir.path() + "/root";
    const std::string outside = dir.path() + "/outside";
    Options o = options();
    o.Root = root;
    o.Channel = "one";
    auto first = run(o);
    ASSERT_TRUE(first) << first.error().message;

    testenv::WriteTree(outside, {{"data/a.pak", "AAAABBBBCCCCDDDD"},
                                 {"data/old/gone.txt", "bye"},
                                 {"bin/game.sh", "#!/bin/sh\necho one\n"},
                                 {"empty", ""},
                                 {"state/installed.json", r1.manifestBytes},
                                 {"state/journal.json",
                                  R"({"version":"2","ops":[{"rel":"game/data/a.pak","hadOld":true,)"
                                  R"("new":true}],"done":true})"},
                                 {"state/tmp", "outside"},
                                 {"staging/2/game/data/a.pak", "AAAAXXXXCCCCDDDDEEEE"},
                                 {"staging/2/progress.log", "game/data/a.pak\t0\n"},
                                 {"parts/x.part", "XX"},
                                 {"backup/game/data/a.pak", "old"}});
    for (const auto& [at, target] : c.links) {
      const std::string link = platform::Join({root, at});
      fs::remove_all(link);
      fs::create_directories(fs::path(link).parent_path());
      fs::create_symlink(platform::Join({outside, target}), link);
    }
    const Tree outsideBefore = snapshot(outside);

    o.Channel = "two";
    auto got = run(o);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(snapshot(outside), outsideBefore) << "nothing outside the root changes";
    Tree want = v2Tree;
    for (auto [rel, what] : c.extra) {
      if (const size_t at = what.find('@'); at != std::string::npos) what.replace(at, 1, outside);
      want[rel] = what;
    }
    Tree game = snapshot(root);
    std::erase_if(game, [](const auto& kv) { return kv.first.starts_with("state"); });
    EXPECT_EQ(game, want);
    EXPECT_EQ(snapshot(root)["state"], "d");
    EXPECT_EQ(platform::ReadFile(root + "/state/installed.json").value(), r2.manifestBytes);
    auto again = run(o);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->UpToDate);
  }
}

// The staging tree's game folder swapped for a link to the outside between the checks of the
// build and the open of a staged file: the file is made in the folder opened before, never
// outside.
TEST_F(UpdateTest, AStagingFolderSwappedForALinkDuringTheBuildLeadsNowhereOutside) {
  const testenv::Release r1 = testenv::MakeRelease("1", "bin/game.sh", v1Files);
  const testenv::Release r2 = testenv::MakeRelease("2", "bin/game.sh", v2Files);
  testenv::Publish(server, r1, "one");
  testenv::Publish(server, r2, "two");
  testenv::TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string outside = dir.path() + "/outside";
  // The folders a staged file's path needs, so that a followed link would lead somewhere.
  fs::create_directories(outside + "/data");
  fs::create_directories(outside + "/bin");
  Options o = options();
  o.Root = root;
  o.Channel = "one";
  ASSERT_TRUE(run(o));
  const std::string game = root + "/state/staging/2/game";
  std::atomic<bool> swapped{false};
  platform::SetFaultHook([&](std::string_view op, std::string_view path) {
    if (op == "open" && path.starts_with(game + "/") && !swapped.exchange(true)) {
      std::error_code ec;
      fs::rename(game, game + ".aside", ec);
      fs::create_symlink(outside, game, ec);
    }
    return platform::SysCode::kNone;
  });
  o.Channel = "two";
  auto got = run(o);
  platform::SetFaultHook(nullptr);
  EXPECT_TRUE(swapped.load());
  EXPECT_EQ(snapshot(outside), (Tree{{"bin", "d"}, {"data", "d"}}))
      << (got ? "updated" : got.error().message);
}

// An install root so deep that a release's staged files would not fit the system's path limit.
TEST_F(UpdateTest, PathsBeyondTheSystemLimitAreRefusedBeforeAnythingIsWritten) {
  // Short enough for the state folder's own files, too long for a staged game file.
  const size_t target = platform::kMaxPath - 25;
  std::string deep = root.path();
  while (deep.size() + 201 < target) deep = platform::Join({deep, std::string(200, 'd')});
  deep = platform::Join({deep, std::string(target - deep.size() - 1, 'e')});
  ASSERT_EQ(deep.size(), target);
  ASSERT_TRUE(platform::MakeDirs(deep));
  publish("1", v1Files);
  server.ClearRequests();
  Options o = options();
  o.Root = deep;
  auto got = run(o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("file \"")) << got.error().message;
  EXPECT_TRUE(got.error().message.ends_with(
      fmt::format("is longer than this system allows ({} bytes)", platform::kMaxPath)))
      << got.error().message;
  EXPECT_FALSE(platform::Lstat(platform::Join({deep, "state", "staging"})));
  EXPECT_FALSE(platform::Lstat(platform::Join({deep, "game", "bin"})));
  EXPECT_TRUE(objectRequests().empty()) << "nothing downloaded";
}

// A store written by another tool may name a version with characters that mean something in an
// address; the manifest's rules allow them, so the launcher must still reach its files.
TEST_F(UpdateTest, VersionWithAddressCharactersIsFetched) {
  const std::string version = "1.0 beta#2?x=%41&y+z";
  publish(version, v1Files);
  auto got = run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->To, version);
  EXPECT_EQ(installed()["game/data/a.pak"], "AAAABBBBCCCCDDDD");
  std::set<std::string> keys;
  for (const auto& r : server.Requests()) keys.insert(r.key);
  EXPECT_TRUE(keys.contains(ManifestKey(version)));
  expectNoLeftovers();
}

// Whether this process holds the progress log open.
bool progressLogOpen() {
  std::error_code ec;
  fs::directory_iterator fds("/proc/self/fd", ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const fs::directory_entry& fd : fds) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.filename() == kProgressLogName) return true;
  }
  return false;
}

// The build keeps the progress log open while it appends to it, and every way out of the build
// closes it: the commit moves staged files and deletes the staging folder around it.
TEST_F(UpdateTest, ProgressLogIsOpenOnlyWhileTheBuildRuns) {
  publish("1", v1Files);
  Options o = options();
  o.Workers = 1;
  std::atomic<bool> openInBuild{false};
  o.Progress = [&](const Progress& p) {
    if (p.Phase == Phase::kDownload && p.Done > 0 && progressLogOpen()) openInBuild = true;
  };
  std::vector<bool> openInCommit;
  o.BeforeOp = [&](int) -> Status {
    openInCommit.push_back(progressLogOpen());
    return {};
  };
  auto got = run(o);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(openInBuild);
  EXPECT_EQ(openInCommit, std::vector<bool>(openInCommit.size(), false));
  EXPECT_FALSE(openInCommit.empty());

  // A build that fails after some chunks were logged.
  publish("2", v2Files);
  server.Remove(ObjectKey(Hex("EEEE")));
  openInBuild = false;
  got = run(o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(openInBuild);
  EXPECT_TRUE(fs::exists(root.path() + "/state/staging/2/progress.log"));
  EXPECT_EQ(progressLogOpen(), false);
}

}  // namespace
}  // namespace patch

namespace patch {
namespace {

// r with the files of exec marked "x" and dirs as its empty folders, its bytes encoded again.
testenv::Release shaped(testenv::Release r, const std::set<std::string>& exec,
                        std::vector<std::string> dirs) {
  for (File& f : r.manifest.Files) f.Exec = exec.contains(std::string(f.Path));
  r.manifest.Dirs = std::move(dirs);
  r.manifestBytes = EncodeManifest(r.manifest);
  return r;
}

// Every entry below the game folder: "d" for a folder, "x" for a file its owner may run, "-" for
// any other file (the rest of the bits follow the umask).
std::map<std::string, std::string> modes(const std::string& root) {
  std::map<std::string, std::string> out;
  const std::string game = root + "/game";
  for (const auto& e : fs::recursive_directory_iterator(game)) {
    const std::string rel = e.path().lexically_relative(game).generic_string();
    const bool x = (e.symlink_status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[rel] = e.is_directory() ? "d" : x ? "x" : "-";
  }
  return out;
}

TEST_F(UpdateTest, ProgramsKeepTheirBitAndEmptyFoldersAreMade) {
  const testenv::Release r1 =
      shaped(testenv::MakeRelease("1", "bin/game.sh",
                                  {{"bin/game.sh", "#!/bin/sh\n"},
                                   {"bin/helper", "#!/bin/sh\necho help\n"},
                                   {"lib/probe", "ELF"},
                                   {"data/a.pak", "AAAA"}}),
             {"bin/helper", "lib/probe"}, {"logs", "saves/slot1", "old/empty"});
  testenv::Publish(server, r1);
  ASSERT_TRUE(run()) << fmt::format("{}", fmt::join(logs, "\n"));
  const std::map<std::string, std::string> want1 = {
      {"bin", "d"},        {"bin/game.sh", "x"}, {"bin/helper", "x"}, {"data", "d"},
      {"data/a.pak", "-"}, {"lib", "d"},         {"lib/probe", "x"},  {"logs", "d"},
      {"old", "d"},        {"old/empty", "d"},   {"saves", "d"},      {"saves/slot1", "d"}};
  EXPECT_EQ(modes(root.path()), want1);

  // The player's tools lost a bit and a folder: the next run, up to date, puts both back, with
  // -verify (every file hashed) or without.
  for (const bool verify : {false, true}) {
    ASSERT_TRUE(platform::Chmod(root.path() + "/game/lib/probe", 0644));
    ASSERT_TRUE(platform::RemoveDir(root.path() + "/game/saves/slot1"));
    logs.clear();
    Options o = options();
    o.Verify = verify;
    auto again = run(std::move(o));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->UpToDate);
    EXPECT_EQ(again->FilesChanged, 0);
    EXPECT_EQ(modes(root.path()), want1) << verify;
    EXPECT_NE(std::find(logs.begin(), logs.end(), "made lib/probe executable again"), logs.end())
        << fmt::format("{}", fmt::join(logs, "\n"));
  }

  // Release 2: the helper is no program any more (content unchanged: its bit is left alone, as
  // a bit the player set would be), "old/empty" is gone, a folder the player filled stays, and a
  // new empty folder comes.
  testenv::WriteTree(root.path() + "/game", {{"logs/player.txt", "mine"}});
  const testenv::Release r2 = shaped(testenv::MakeRelease("2", "bin/game.sh",
                                                          {{"bin/game.sh", "#!/bin/sh\n"},
                                                           {"bin/helper", "#!/bin/sh\necho help\n"},
                                                           {"lib/probe", "ELF2"},
                                                           {"data/a.pak", "AAAA"}}),
                                     {"lib/probe"}, {"cache/shaders"});
  testenv::Publish(server, r2);
  ASSERT_TRUE(run()) << fmt::format("{}", fmt::join(logs, "\n"));
  const std::map<std::string, std::string> want2 = {
      {"bin", "d"},           {"bin/game.sh", "x"}, {"bin/helper", "x"},     {"cache", "d"},
      {"cache/shaders", "d"}, {"data", "d"},        {"data/a.pak", "-"},     {"lib", "d"},
      {"lib/probe", "x"},     {"logs", "d"},        {"logs/player.txt", "-"}};
  EXPECT_EQ(modes(root.path()), want2);
  expectNoLeftovers();
}

}  // namespace
}  // namespace patch
