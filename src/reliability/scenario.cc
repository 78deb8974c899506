/*
 * Builds two synthetic releases in memory and gives tests the means to check an install root
 * against them. MakeScenario fills one file list per release, notes which ordinary paths differ,
 * and turns the lists into releases at the end. TreeOf rebuilds from a release the tree it should
 * install and InstalledTree reads the real one, so the two compare directly and DescribeDiff can
 * word a mismatch. The functions share no mutable state.
 */
#include "reliability/scenario.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "patch/layout.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace reliability {
namespace {

using testenv::GameFile;

}  // namespace

Scenario MakeScenario(int files, unsigned seed, int every) {
  // One generator supplies both sizes and contents, so the order of draws is part of the result: a
  // draw added or moved changes what follows it for the same seed.
  std::mt19937 rng(seed);
  const auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  Scenario sc;
  std::vector<GameFile> one, two;
  one.push_back({kLaunch, "#!/bin/sh\nexit 11\n"});
  two.push_back({kLaunch, "#!/bin/sh\nexit 12\n"});

  // Files with equal bytes share their chunks, so a build needs some chunk twice at once.
  const std::string shared = randomBytes(3 * kChunkSize - 5);
  for (int i = 0; i < files; ++i) {
    const std::string path = fmt::format("data/d{}/e{}/f{:04}.bin", i % 7, i % 3, i);
    std::string bytes = i % 25 == 0 ? shared : randomBytes(1 + rng() % 1500);
    one.push_back({path, bytes});
    // The remainder decides the file's fate, so every must be at least 4 for all three cases to
    // occur. With 500 files and every at 20, each case gets 25 files.
    switch (i % every) {
      case 1:
        sc.removed.push_back(path);
        break;
      case 2: {
        const std::string moved = fmt::format("moved/m{}/f{:04}.bin", i % 4, i);
        two.push_back({moved, bytes});
        sc.renamed.push_back(moved);
        sc.removed.push_back(path);
        break;
      }
      case 3:
        // With every at 20, files 3 and 103 are emptied, 43 and 83 keep their length but get one
        // byte inverted, and 23 and 63 grow by 1 to 300 bytes. This test comes first because 3
        // meets the next one too.
        if (i % 100 == 3) {
          bytes.clear();  // emptied
        } else if (i % 40 == 3) {
          bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
        } else {
          bytes += randomBytes(1 + rng() % 300);
        }
        two.push_back({path, bytes});
        sc.changed.push_back(path);
        break;
      default:
        two.push_back({path, bytes});
    }
  }
  // A file that becomes a folder and a folder that becomes a file (the other way round from 2
  // to 1): the old entry must be out of the way before the new one goes in.
  one.push_back({"shape/file-then-folder", randomBytes(700)});
  two.push_back({"shape/file-then-folder/inside.bin", randomBytes(600)});
  one.push_back({"shape/folder-then-file/inside.bin", randomBytes(500)});
  one.push_back({"shape/folder-then-file/deeper/more.bin", randomBytes(400)});
  two.push_back({"shape/folder-then-file", randomBytes(800)});
  sc.removed.insert(sc.removed.end(),
                    {"shape/file-then-folder", "shape/folder-then-file/inside.bin",
                     "shape/folder-then-file/deeper/more.bin"});
  sc.added.insert(sc.added.end(), {"shape/file-then-folder/inside.bin", "shape/folder-then-file"});

  // A folder that holds one file only in release 1, and so goes away with it.
  one.push_back({"old/only/readme.txt", "only in the first release\n"});
  sc.removed.push_back("old/only/readme.txt");

  const std::string twin = randomBytes(2 * kChunkSize + 17);
  for (int i = 0; i < files / every; ++i) {
    const std::string path = fmt::format("new/n{}/a{:03}.bin", i % 5, i);
    two.push_back({path, randomBytes(1 + rng() % 1500)});
    sc.added.push_back(path);
  }
  for (const char* path : {"new/twin-a.bin", "new/twin-b.bin"}) {
    two.push_back({path, twin});
    sc.added.push_back(path);
  }
  two.push_back({"new/empty", ""});
  sc.added.push_back("new/empty");

  std::string self = "launcher one\n" + randomBytes(4 * kChunkSize);
  one.push_back({std::string(patch::kSelfPath), self, true});
  // Offset 259 lies in the second 256-byte stretch, and the text appended below lengthens the file
  // from 1037 to 1050 bytes, so the first, third and fourth stretches stay equal. Neither this
  // file nor the launch script is listed in sc.changed.
  self[kChunkSize + 3] = 'X';
  two.push_back({std::string(patch::kSelfPath), self + "launcher two\n", true});

  sc.v1 = testenv::MakeRelease("1", kLaunch, one, kChunkSize);
  sc.v2 = testenv::MakeRelease("2", kLaunch, two, kChunkSize);
  return sc;
}

Tree TreeOf(const testenv::Release& r) {
  Tree t;
  for (const patch::File& f : r.manifest.Files) {
    std::string bytes;
    // Chunks are joined in manifest order; a file without chunks still gets an entry, with empty
    // bytes.
    for (const patch::Chunk& c : f.Chunks) bytes += r.objects.at(patch::ObjectKey(c.H));
    t[patch::destRel(f)] = std::move(bytes);
  }
  return t;
}

Tree InstalledTree(const std::string& root) {
  Tree t = testenv::ReadTree(root);
  // The trailing slash keeps a sibling whose name merely begins like the state folder's in the
  // tree.
  const std::string state = fmt::format("{}/", patch::kStateDir);
  std::erase_if(t, [&state](const auto& kv) { return kv.first.starts_with(state); });
  return t;
}

std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  const std::string state = patch::MakeLayout(root).state;
  for (std::string_view name : {patch::kStagingDir, patch::kPartsDir, patch::kBackupDir,
                                patch::kJournalName, patch::kNextName}) {
    if (patch::exists(platform::Join({state, name}))) found.emplace_back(name);
  }
  return found;
}

std::string InstalledManifestBytes(const std::string& root) {
  auto bytes = platform::ReadFile(patch::installedPath(patch::MakeLayout(root)));
  return bytes ? *bytes : "";
}

std::string DescribeDiff(const Tree& got, const Tree& want) {
  std::string out;
  int shown = 0;
  const auto note = [&](const std::string& rel, std::string_view what) {
    // The counter runs on past the eight entries written, so 11 differences give eight names and
    // "and 3 more". Missing files are noted last and are the first to be cut.
    if (shown++ < 8) out += fmt::format("{} {} {}", shown > 1 ? "," : "", rel, what);
  };
  for (const auto& [rel, bytes] : got) {
    auto it = want.find(rel);
    if (it == want.end()) {
      note(rel, "stray");
    } else if (it->second != bytes) {
      note(rel, "differs");
    }
  }
  for (const auto& [rel, bytes] : want) {
    if (!got.contains(rel)) note(rel, "missing");
  }
  if (shown > 8) out += fmt::format(" and {} more", shown - 8);
  return out.empty() ? " none" : out;
}

std::string MemoryScratch() {
  constexpr char kShm[] = "/dev/shm";
  namespace fs = std::filesystem;
  std::error_code ec;
  // With the error code overload a missing folder throws nothing and just fails the directory test
  // below.
  const fs::file_status st = fs::status(kShm, ec);
  return fs::is_directory(st) && (st.permissions() & fs::perms::others_write) != fs::perms::none
             ? kShm
             : "";
}

int LaunchExitCode(const testenv::Release& r) {
  const std::string script = TreeOf(r).at(fmt::format("{}/{}", patch::kGameDir, kLaunch));
  // For release 1 "exit " is found at 10, so parsing starts at 15 and stops at the newline with
  // 11. The script must contain "exit "; code stays -1 if no number follows it.
  const size_t at = script.rfind("exit ") + 5;
  int code = -1;
  std::from_chars(script.data() + at, script.data() + script.size(), code);
  return code;
}

// The reference points into r, which must outlive it. The path is the manifest's own, without the
// game folder that TreeOf's keys carry.
const patch::File& FileOf(const testenv::Release& r, const std::string& path) {
  for (const patch::File& f : r.manifest.Files) {
    if (f.Path == path) return f;
  }
  std::fprintf(stderr, "no file %s in release %s\n", path.c_str(), r.manifest.Version.c_str());
  std::abort();
}

}  // namespace reliability
