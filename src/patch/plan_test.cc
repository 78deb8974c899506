/*
 * Checks the planning rules against real files in temporary folders, from the choice of what to
 * build down to the two disk probes. Small helpers turn path and content pairs into manifests
 * whose sizes, hashes and chunks are computed from the content, so a test damages a file by
 * writing other bytes to disk than its manifest describes. A parameterized table covers the
 * changed list, removed list and chunk sources. Separate tests cover patches, folders in place of
 * files, threaded verification and letter case. Where the disk's own behaviour matters, the
 * expectation is taken from the disk at run time.
 */
#include "patch/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

using testenv::WriteFile;

// A file of a test release: its manifest path, its content, whether it is the self file.
struct fileSpec {
  std::string path;
  std::string content;
  bool self = false;
};

// Cuts content into chunks of 4 bytes (the last one shorter).
File makeFile(const fileSpec& s) {
  // Patches stays empty here, so a manifest from these helpers offers none until a test adds some.
  File f;
  f.Path = s.path;
  f.Size = static_cast<int64_t>(s.content.size());
  f.SHA256 = base::Sha256Hex(s.content);
  f.Self = s.self;
  // Chunks this small keep the expected offsets readable: "launcher v1" gives "laun" at 0, "cher"
  // at 4 and the 3-byte " v1" at 8. Empty content gives no chunks.
  for (size_t off = 0; off < s.content.size(); off += 4) {
    std::string piece = s.content.substr(off, 4);
    f.Chunks.push_back(Chunk{base::Sha256Hex(piece), static_cast<int64_t>(piece.size())});
  }
  return f;
}

Manifest makeManifest(std::string version, const std::vector<fileSpec>& files) {
  Manifest m;
  // Planning reads neither Format nor Version, so the version strings in these tests only label
  // the two sides. Even two equal versions are compared file by file.
  m.Format = 1;
  m.Version = std::move(version);
  for (const fileSpec& s : files) m.Files.push_back(makeFile(s));
  return m;
}

std::vector<std::string> pathsOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  // The prefix keeps the self file apart from an ordinary file of the same manifest path: the two
  // install to different places, the launcher at the root and the other in the game folder.
  for (const File& f : files) out.push_back((f.Self ? "self:" : "") + std::string(f.Path));
  return out;
}

// One row of the table: the state before planning and the whole expected outcome. An expectation
// left out stays empty and is still compared, so a row without changed or sources asserts that
// there are none.
struct planCase {
  std::string name;
  // Unset means there is no installed manifest at all, in which case files found on disk are
  // strays that offer no chunks.
  std::optional<std::vector<fileSpec>> installed;
  std::vector<std::pair<std::string, std::string>> disk;  // path below the root -> content
  std::vector<fileSpec> next;
  bool verify = false;
  std::vector<std::string> changed;  // in order; "self:" marks the self file
  std::vector<std::string> removed;  // sorted
  // chunk content -> (path below the root, offset)
  std::map<std::string, std::pair<std::string, int64_t>> sources;
};

// The two launchers differ in length, 11 bytes against 12, so the size check alone tells them
// apart and the rows about them need no verify.
const std::string kSelfOld = "launcher v1";
const std::string kSelfNew = "launcher v2!";

// Paths in disk and sources are relative to the install root, so ordinary files carry the "game/"
// prefix there but not in the manifests. The launcher has no prefix on either side.
std::vector<planCase> planCases() {
  // Two rows show the source order. In "repeated chunk hash" the content cuts into xyzw, abcd,
  // abcd, xyzw, and the first occurrences win, at 0 and 4. In the verified damage row, b is intact
  // and claims "bbbb" at 0 and "cc" at 4 first; the damaged a then adds only "aaaa", although it
  // comes earlier in the manifest.
  return {
      {.name = "nothing installed",
       .installed = std::nullopt,
       .disk = {{"game/a", "stray bytes"}},
       .next = {{"a", "aaaabbbb"}, {"d/b", "cc"}},
       .changed = {"a", "d/b"}},
      {.name = "nothing installed, launcher on disk is the new one",
       .installed = std::nullopt,
       .disk = {{"RoDizudizi.exe", kSelfNew}},
       .next = {{"a", "aaaa"}, {"RoDizudizi.exe", kSelfNew, true}},
       .changed = {"a"}},
      {.name = "nothing installed, launcher on disk differs",
       .installed = std::nullopt,
       .disk = {{"RoDizudizi.exe", kSelfOld}},
       .next = {{"a", "aaaa"}, {"RoDizudizi.exe", kSelfNew, true}},
       .changed = {"a", "self:RoDizudizi.exe"}},
      {.name = "unchanged",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}, {"d/b", "cc"}},
       .disk = {{"game/a", "aaaabbbb"}, {"game/d/b", "cc"}},
       .next = {{"a", "aaaabbbb"}, {"d/b", "cc"}},
       .sources = {{"aaaa", {"game/a", 0}}, {"bbbb", {"game/a", 4}}, {"cc", {"game/d/b", 0}}}},
      {.name = "changed content",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}, {"b", "cc"}},
       .disk = {{"game/a", "aaaabbbb"}, {"game/b", "cc"}},
       .next = {{"b", "ccdd"}, {"a", "aaaabbbb"}},
       .changed = {"b"},
       .sources = {{"aaaa", {"game/a", 0}}, {"bbbb", {"game/a", 4}}, {"cc", {"game/b", 0}}}},
      {.name = "unchanged but missing on disk",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}, {"b", "cc"}},
       .disk = {{"game/b", "cc"}},
       .next = {{"a", "aaaabbbb"}, {"b", "cc"}},
       .changed = {"a"},
       .sources = {{"cc", {"game/b", 0}}}},
      {.name = "unchanged but of another size",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}, {"b", "cc"}},
       .disk = {{"game/a", "aaaabbb"}, {"game/b", "cc"}},
       .next = {{"a", "aaaabbbb"}, {"b", "cc"}},
       .changed = {"a"},
       .sources = {{"cc", {"game/b", 0}}}},
      {.name = "damaged with the same size, not verified",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}},
       .disk = {{"game/a", "aaaaXbbb"}},
       .next = {{"a", "aaaabbbb"}},
       .sources = {{"aaaa", {"game/a", 0}}, {"bbbb", {"game/a", 4}}}},
      // The damaged file still offers its chunks (each copy is checked), after the intact ones.
      {.name = "damaged with the same size, verified",
       .installed = std::vector<fileSpec>{{"a", "aaaabbbb"}, {"b", "bbbbcc"}},
       .disk = {{"game/a", "aaaaXbbb"}, {"game/b", "bbbbcc"}},
       .next = {{"a", "aaaabbbb"}, {"b", "bbbbcc"}},
       .verify = true,
       .changed = {"a"},
       .sources = {{"aaaa", {"game/a", 0}}, {"bbbb", {"game/b", 0}}, {"cc", {"game/b", 4}}}},
      {.name = "dropped files present and absent",
       .installed = std::vector<fileSpec>{{"a", "aaaa"}, {"gone", "gggg"}, {"x/kept", "kkkk"}},
       .disk = {{"game/a", "aaaa"}, {"game/x/kept", "kkkk"}},
       .next = {{"a", "aaaa"}},
       .removed = {"x/kept"},
       .sources = {{"aaaa", {"game/a", 0}}, {"kkkk", {"game/x/kept", 0}}}},
      {.name = "installed self intact and unchanged",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", kSelfOld, true}, {"a", "aaaa"}},
       .disk = {{"RoDizudizi.exe", kSelfOld}, {"game/a", "aaaa"}},
       .next = {{"RoDizudizi.exe", kSelfOld, true}, {"a", "aaaa"}},
       .sources = {{"laun", {"RoDizudizi.exe", 0}},
                   {"cher", {"RoDizudizi.exe", 4}},
                   {" v1", {"RoDizudizi.exe", 8}},
                   {"aaaa", {"game/a", 0}}}},
      {.name = "installed self intact, new release changes it",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", kSelfOld, true}},
       .disk = {{"RoDizudizi.exe", kSelfOld}},
       .next = {{"RoDizudizi.exe", kSelfNew, true}},
       .changed = {"self:RoDizudizi.exe"},
       .sources = {{"laun", {"RoDizudizi.exe", 0}},
                   {"cher", {"RoDizudizi.exe", 4}},
                   {" v1", {"RoDizudizi.exe", 8}}}},
      {.name = "installed self not intact, launcher on disk is the new one",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", kSelfOld, true}},
       .disk = {{"RoDizudizi.exe", kSelfNew}},
       .next = {{"RoDizudizi.exe", kSelfNew, true}},
       .changed = {}},
      {.name = "installed self missing",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", kSelfOld, true}},
       .next = {{"RoDizudizi.exe", kSelfOld, true}},
       .changed = {"self:RoDizudizi.exe"}},
      {.name = "self dropped by the new release is never removed",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", kSelfOld, true}, {"a", "aaaa"}},
       .disk = {{"RoDizudizi.exe", kSelfOld}, {"game/a", "aaaa"}},
       .next = {{"a", "aaaa"}},
       .sources = {{"laun", {"RoDizudizi.exe", 0}},
                   {"cher", {"RoDizudizi.exe", 4}},
                   {" v1", {"RoDizudizi.exe", 8}},
                   {"aaaa", {"game/a", 0}}}},
      {.name = "ordinary file named like the launcher",
       .installed = std::vector<fileSpec>{{"RoDizudizi.exe", "game copy"}},
       .disk = {{"game/RoDizudizi.exe", "game copy"}, {"RoDizudizi.exe", kSelfNew}},
       .next = {{"RoDizudizi.exe", kSelfNew, true}},
       .removed = {"RoDizudizi.exe"},
       .sources = {{"game", {"game/RoDizudizi.exe", 0}},
                   {" cop", {"game/RoDizudizi.exe", 4}},
                   {"y", {"game/RoDizudizi.exe", 8}}}},
      {.name = "repeated chunk hash",
       .installed = std::vector<fileSpec>{{"r", "xyzwabcdabcdxyzw"}},
       .disk = {{"game/r", "xyzwabcdabcdxyzw"}},
       .next = {{"r", "abcd"}},
       .changed = {"r"},
       .sources = {{"xyzw", {"game/r", 0}}, {"abcd", {"game/r", 4}}}},
  };
}

class PlanTable : public ::testing::TestWithParam<planCase> {};

TEST_P(PlanTable, Decides) {
  const planCase& c = GetParam();
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  // Joined to the root rather than the game folder, so that a row can place the launcher beside
  // that folder.
  for (const auto& [path, content] : c.disk) WriteFile(platform::Join({l.root, path}), content);

  std::optional<Manifest> installed;
  if (c.installed) installed = makeManifest("1", *c.installed);
  const Manifest next = makeManifest("2", c.next);

  // ignoreCase stays unset. No row renames a file by letter case alone, so the outcome is the same
  // on every disk.
  const planResult got = plan(l, planSettings{.verify = c.verify}, installed, next);

  EXPECT_EQ(pathsOf(got.changed), c.changed);
  // The removed list promises no order, so it is sorted before the comparison; the changed list is
  // compared as it comes, because its order is part of the contract.
  std::vector<std::string> removed = pathsOf(got.removed);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, c.removed);
  std::map<std::string, std::pair<std::string, int64_t>> want;
  for (const auto& [content, where] : c.sources) {
    // Rows name a chunk by its content and a file by its relative path, while the plan holds
    // hashes and full paths, so the expectation is converted to the plan's form.
    want[base::Sha256Hex(content)] = {platform::Join({l.root, where.first}), where.second};
  }
  std::map<std::string, std::pair<std::string, int64_t>> sources;
  for (const auto& [h, src] : got.sources) sources[h.Text()] = {src.path, src.off};
  // Comparing whole maps also catches a source that should not have been offered, such as one from
  // a file of the wrong size.
  EXPECT_EQ(sources, want);
  // The changed entries are the new manifest's own records.
  for (const File& f : got.changed) {
    // Matched by path and Self together, since the path alone may belong to both an ordinary file
    // and the launcher.
    auto it = std::find_if(next.Files.begin(), next.Files.end(),
                           [&](const File& n) { return n.Path == f.Path && n.Self == f.Self; });
    ASSERT_NE(it, next.Files.end());
    EXPECT_EQ(f.SHA256, it->SHA256);
    EXPECT_EQ(f.Chunks.size(), it->Chunks.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanTable, ::testing::ValuesIn(planCases()),
                         [](const ::testing::TestParamInfo<planCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names, so two rows must not differ in punctuation or
                           // spaces alone.
                           std::string name;
                           for (char ch : param.param.name) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                         : '_');
                           }
                           return name;
                         });

TEST(Plan, SameVersionWithVerifyRebuildsDamagedFile) {
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  const Manifest m = makeManifest("7", {{"a", "aaaabbbb"}});
  // The damage keeps the size at 8 bytes. Without verify the size is all that is checked and the
  // file passes as intact; with it the hash mismatch puts the file on the changed list.
  WriteFile(platform::Join({l.game, "a"}), "aaaabbbX");
  EXPECT_TRUE(plan(l, planSettings{}, m, m).changed.empty());
  EXPECT_EQ(pathsOf(plan(l, planSettings{.verify = true}, m, m).changed),
            std::vector<std::string>{"a"});
}

// A changed file takes the smallest patch whose old file is installed intact (any installed
// file, not only the one at its path) or that makes it from nothing, when it costs less than the
// chunks no local copy offers.
TEST(Plan, ChoosesPatches) {
  // Different seeds give unrelated contents, so with oldA on disk a new file made of newA lacks
  // its full 8192 bytes of chunks.
  const std::string oldA = testenv::RandomBytes(8192, 1);
  const std::string oldB = testenv::RandomBytes(100, 3);
  const std::string newA = testenv::RandomBytes(8192, 2);
  std::string damaged = oldA;
  // Flipping one bit keeps the size, so only a verified plan notices the damage.
  damaged[5] ^= 1;
  std::string nearlyOld = oldA;
  // Only the last 4-byte chunk differs from oldA. Just 4 bytes are then lacking, and no patch of
  // 100 bytes can cost less.
  nearlyOld.back() ^= 1;
  struct offer {
    std::string from;  // the old file's content
    int64_t n;
  };
  // The second and third rows pin the price boundary against 8192 lacking bytes: a patch of 4096
  // bytes is refused because its cost must be strictly lower, and one of 4095 is taken. A patch
  // therefore has to save more than its bare length suggests.
  const struct {
    const char* name;
    std::string disk;  // game/a
    bool verify;
    std::string next;  // new content of a
    std::vector<offer> patches;
    // Zero can stand for no patch because no row offers one of that length.
    int64_t want;          // the chosen patch's length; 0: none
    std::string wantFrom;  // below the root
  } cases[] = {
      {"intact old file", oldA, false, newA, {{oldA, 100}}, 100, "game/a"},
      {"no cheaper than the chunks", oldA, false, newA, {{oldA, 8192 - 4096}}, 0, ""},
      {"just cheaper", oldA, false, newA, {{oldA, 8192 - 4097}}, 8192 - 4097, "game/a"},
      {"old file not installed", oldA, false, newA, {{"other", 100}}, 0, ""},
      {"the smallest, from another file",
       oldA,
       false,
       newA,
       {{oldA, 300}, {oldB, 200}},
       200,
       "game/b"},
      {"damaged old file, verified", damaged, true, newA, {{oldA, 100}}, 0, ""},
      // Only the size is known: the build checks what the patch makes.
      {"damaged old file, not verified", damaged, false, newA, {{oldA, 100}}, 100, "game/a"},
      {"the chunks are local", oldA, false, nearlyOld, {{oldA, 100}}, 0, ""},
      // A patch from the empty file needs no installed file.
      {"from nothing", damaged, true, newA, {{"", 100}}, 100, ""},
      {"from nothing, the chunks are local", oldA, false, nearlyOld, {{"", 100}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir tmp;
    const Layout l = MakeLayout(tmp.path());
    WriteFile(platform::Join({l.game, "a"}), c.disk);
    WriteFile(platform::Join({l.game, "b"}), oldB);
    // The installed manifest describes oldA even in the rows that write damaged bytes, which is
    // what makes the file on disk count as damaged.
    const Manifest installed = makeManifest("1", {{"a", oldA}, {"b", oldB}});
    // b is the same in both releases, so a is the only changed file, yet b remains available as
    // the old file of a patch.
    Manifest next = makeManifest("2", {{"a", c.next}, {"b", oldB}});
    for (const offer& o : c.patches) {
      // No patch data exists: planning chooses from the manifest records alone and never opens a
      // patch, so H can be the hash of an invented string.
      next.Files[0].Patches.push_back(
          Patch{.From = base::Sha256Hex(o.from), .H = base::Sha256Hex(o.from + "patch"), .N = o.n});
    }
    const planResult got = plan(l, planSettings{.verify = c.verify}, installed, next);
    // Patches are considered only for changed files. Without this check, a row that expects none
    // could pass merely because a was not on the list.
    ASSERT_EQ(pathsOf(got.changed), std::vector<std::string>{"a"});
    // The map is keyed by the place below the root, not by the manifest path "a".
    auto it = got.patches.find("game/a");
    if (c.want == 0) {
      EXPECT_EQ(it, got.patches.end());
      // The iterator is at the end here and must not reach the dereferences below.
      continue;
    }
    ASSERT_NE(it, got.patches.end());
    EXPECT_EQ(got.patches.size(), 1u);
    EXPECT_EQ(it->second.p.N, c.want);
    EXPECT_EQ(it->second.from, c.wantFrom.empty() ? "" : platform::Join({l.root, c.wantFrom}));
  }

  // A fresh install takes a patch from nothing too.
  testenv::TempDir tmp;
  // With nothing installed there are no local chunks, so all 8192 bytes are lacking and the
  // 100-byte patch wins.
  Manifest next = makeManifest("2", {{"a", newA}});
  next.Files[0].Patches.push_back(
      Patch{.From = base::Sha256Hex(""), .H = base::Sha256Hex("p"), .N = 100});
  const planResult got = plan(MakeLayout(tmp.path()), planSettings{}, std::nullopt, next);
  ASSERT_EQ(got.patches.size(), 1u);
  EXPECT_EQ(got.patches.begin()->second.from, "");
}

// Something other than a file at the destination is never intact, whatever its size.
TEST(Plan, FolderInPlaceOfFileIsNotIntact) {
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  const std::string folder = platform::Join({l.game, "a"});
  ASSERT_TRUE(platform::MakeDirs(platform::Join({folder, "inner"})));
  // A folder's reported size depends on the file system, so it is read from the disk and copied
  // into the manifest. The size check then passes, and only the file type can reject the entry.
  auto info = platform::Stat(folder);
  ASSERT_TRUE(info);
  Manifest m = makeManifest("1", {{"a", "aaaa"}});
  m.Files[0].Size = info->size;
  // The chunk list is made to fit the altered size, so a folder wrongly accepted would show up as
  // a chunk source too.
  m.Files[0].Chunks = {Chunk{base::Sha256Hex("aaaa"), info->size}};
  // The run without verify matters most, as no hash check follows there to reject the folder.
  for (bool verify : {false, true}) {
    const planResult got = plan(l, planSettings{.verify = verify}, m, m);
    EXPECT_EQ(pathsOf(got.changed), std::vector<std::string>{"a"});
    EXPECT_TRUE(got.sources.empty());
  }
}

// Verified planning hashes on several threads; its outcome must not depend on their timing.
TEST(Plan, VerifyManyFilesMatchesSequentialRule) {
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  std::vector<fileSpec> files;
  std::vector<std::string> damaged;
  for (int i = 0; i < 60; ++i) {
    // Each file repeats one letter, and the letters recur every 26 files, so many chunks are
    // shared between files and the choice of source is put to the test.
    std::string content(1000 + i * 37, static_cast<char>('a' + i % 26));
    std::string path = fmt::format("d{}/f{:02}", i % 3, i);
    // The undamaged content is recorded before the flip below, so the manifest describes what the
    // file should hold.
    files.push_back({path, content});
    // Damages files 3, 10, 17 and so on up to 59, nine in all. They are noted in manifest order,
    // so the changed list can be compared without sorting.
    if (i % 7 == 3) {
      content[content.size() / 2] ^= 1;
      damaged.push_back(path);
    }
    WriteFile(platform::Join({l.game, path}), content);
  }
  const Manifest m = makeManifest("1", files);
  // A chunk that an intact file holds comes from an intact file; the others from a damaged one.
  std::set<std::string> damagedPaths, intactChunks;
  for (const std::string& d : damaged) damagedPaths.insert(platform::Join({l.game, d}));
  for (const File& f : m.Files) {
    if (std::find(damaged.begin(), damaged.end(), f.Path) != damaged.end()) continue;
    for (const Chunk& c : f.Chunks) intactChunks.insert(c.H.Text());
  }
  // Repeated because a dependence on thread timing need not show in a single run.
  for (int round = 0; round < 3; ++round) {
    const planResult got = plan(l, planSettings{.verify = true}, m, m);
    EXPECT_EQ(pathsOf(got.changed), damaged);
    for (const auto& [h, src] : got.sources) {
      // Holds in both directions. File 10 is damaged and has 1370 bytes of "k", so its chunks are
      // "kkkk" and a final "kk". The intact file 36 also holds "kkkk" and must supply it despite
      // coming later; "kk" exists only in file 10 and must come from there.
      EXPECT_EQ(damagedPaths.contains(src.path), !intactChunks.contains(h.Text())) << src.path;
    }
  }
}

// A release that renames a file by letter case alone: where names ignore case, the old name
// and the new one are one file and must not be deleted after the new one is installed.
TEST(Plan, RenameByLetterCase) {
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  const Manifest old = makeManifest("1", {{"Data/A.pak", "aaaa"}, {"b", "bbbb"}});
  // The contents are the same, but installed files are looked up by exact spelling, so both new
  // names count as not installed.
  const Manifest next = makeManifest("2", {{"data/a.pak", "aaaa"}, {"B", "bbbb"}});
  WriteFile(platform::Join({l.game, "Data/A.pak"}), "aaaa");
  WriteFile(platform::Join({l.game, "b"}), "bbbb");

  // In sorted order, as capitals come before small letters in a byte comparison.
  const std::vector<std::string> both = {"Data/A.pak", "b"};
  auto removedOf = [&](planSettings s) {
    std::vector<std::string> r = pathsOf(plan(l, s, old, next).removed);
    std::sort(r.begin(), r.end());
    return r;
  };
  EXPECT_EQ(removedOf(planSettings{.ignoreCase = false}), both);
  EXPECT_TRUE(removedOf(planSettings{.ignoreCase = true}).empty());
  // Unset: the disk decides.
  const bool blind = ignoresCase(l.root, "game");
  EXPECT_EQ(removedOf(planSettings{}), blind ? std::vector<std::string>{} : both);
  // Both are still built under their new names.
  EXPECT_EQ(pathsOf(plan(l, planSettings{.ignoreCase = true}, old, next).changed),
            (std::vector<std::string>{"data/a.pak", "B"}));
}

// The names differ only in the case of non-ASCII letters, so the match depends on folding whole
// UTF-8 characters. Folding ASCII alone would leave the old name on the removed list.
TEST(Plan, RenameByLetterCaseBeyondAscii) {
  testenv::TempDir tmp;
  const Layout l = MakeLayout(tmp.path());
  const Manifest old = makeManifest("1", {{"\xC3\x89t\xC3\xA9/\xD0\x96.pak", "aaaa"}});  // Été/Ж
  const Manifest next = makeManifest("2", {{"\xC3\xA9t\xC3\xA9/\xD0\xB6.pak", "aaaa"}});  // été/ж
  WriteFile(platform::Join({l.game, old.Files[0].Path}), "aaaa");
  EXPECT_TRUE(plan(l, planSettings{.ignoreCase = true}, old, next).removed.empty());
  EXPECT_EQ(plan(l, planSettings{.ignoreCase = false}, old, next).removed.size(), 1u);
  // Another name altogether is removed even where case is ignored.
  const Manifest other = makeManifest("2", {{"\xC3\xA9t\xC3\xA9/\xD0\xB7.pak", "aaaa"}});
  EXPECT_EQ(plan(l, planSettings{.ignoreCase = true}, old, other).removed.size(), 1u);
}

TEST(Plan, IgnoresCaseProbeAgreesWithTheDisk) {
  testenv::TempDir tmp;
  ASSERT_TRUE(platform::MakeDirs(platform::Join({tmp.path(), "game"})));
  // Only "game" has been created, so finding "GAME" proves that the disk ignores case, without
  // going through the function under test.
  const bool truth = static_cast<bool>(platform::Lstat(platform::Join({tmp.path(), "GAME"})));
  EXPECT_EQ(ignoresCase(tmp.path(), "game"), truth);
  EXPECT_FALSE(ignoresCase(tmp.path(), "missing"));
  EXPECT_FALSE(ignoresCase(tmp.path(), "123"));  // no letter to change
  // A second folder can be made only where names are case-sensitive; elsewhere "GAME" is the
  // folder that already exists.
  if (!truth) {
    // Two entries that differ only in case are two files.
    ASSERT_TRUE(platform::MakeDirs(platform::Join({tmp.path(), "GAME"})));
    // Both spellings are now found on disk, as they would be where case is ignored. The folder
    // listing settles it, because it holds an entry spelled exactly "GAME".
    EXPECT_FALSE(ignoresCase(tmp.path(), "game"));
  }
}

TEST(HashOK, Table) {
  testenv::TempDir tmp;
  const std::string small = platform::Join({tmp.path(), "small"});
  const std::string big = platform::Join({tmp.path(), "big"});
  const std::string empty = platform::Join({tmp.path(), "empty"});
  WriteFile(small, "hello");
  std::string bigContent;
  // More than 3 MiB takes several reads through the 1 MiB buffer and ends in a partial one. The
  // running numbers keep the blocks different, so a skipped or repeated block would change the
  // hash.
  for (int i = 0; bigContent.size() < 3 * (1 << 20) + 17; ++i) bigContent += fmt::format("{},", i);
  WriteFile(big, bigContent);
  WriteFile(empty, "");
  std::string upper = base::Sha256Hex("hello");
  // The expected hash must match as lower-case text: the same digits in capitals count as a
  // different hash.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct hashCase {
    std::string path;
    std::string want;
    bool ok;
  };
  // The wrong hashes are chosen to catch particular slips. The hash of big's first 1 MiB would
  // match if reading stopped after one buffer. The missing path and the folder are paired with the
  // hash of empty content, which would match if a failed open or read were taken for an empty
  // file.
  const hashCase cases[] = {
      {small, base::Sha256Hex("hello"), true},
      {small, base::Sha256Hex("hellO"), false},
      {small, upper, false},
      {small, base::Sha256Hex("hello").substr(0, 63), false},
      {small, "", false},
      {big, base::Sha256Hex(bigContent), true},
      {big, base::Sha256Hex(bigContent.substr(0, 1 << 20)), false},
      {empty, base::Sha256Hex(""), true},
      {platform::Join({tmp.path(), "missing"}), base::Sha256Hex(""), false},
      {tmp.path(), base::Sha256Hex(""), false},  // a folder cannot be read
  };
  for (const hashCase& c : cases) {
    // The text becomes a Hash in this call, so the shortened and empty rows also show that
    // malformed text yields a plain false.
    EXPECT_EQ(hashOK(c.path, c.want), c.ok) << c.path << " " << c.want;
  }
}

}  // namespace
}  // namespace patch
