/*
 * Checks manifest validation, the name rules, the JSON reading and writing, and the reading of the
 * installed release, mostly by comparing exact error texts. The small builders at the top make a
 * manifest that passes Validate, and a table row then changes it in place and names the first rule
 * that must complain. The parsing tests build JSON text from fragments instead, so that null,
 * unknown or wrongly typed members can be written down. Rows with two broken rules pin the order
 * of the tests, which callers see as the choice of message. The last groups cover ownership of
 * parsed paths and chunk lists, random damage to the bytes, and the states of an install root on
 * disk.
 */
#include "patch/manifest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <random>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

// Sizes and chunk lengths are plain numbers that Validate adds up without seeing content, so a row
// can reach the end of the 64-bit range with no data behind it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds an ordinary file whose whole content is one chunk, so the chunk's digest equals the
// file's and its length equals the size. "hello" gives size 5 and one chunk of 5. Self and Exec
// keep their default of false; a caller that wants the self file sets the mark itself.
File file(std::string path, std::string_view content) {
  File f{
      .Path = PathText(path), .Size = static_cast<int64_t>(content.size()), .SHA256 = Hex(content)};
  // A chunk must be at least 1 byte long, so empty content gets no chunk at all: the sum over an
  // empty list is 0, which matches size 0. Pushing a chunk of length 0 here would make each empty
  // file a "bad chunk".
  if (!content.empty()) f.Chunks.push_back({Hex(content), static_cast<int64_t>(content.size())});
  return f;
}

// A valid manifest: the launch file, an empty file and the self file.
Manifest valid() {
  // The tables address the files by position: Files[0] is the launch file with one 5-byte chunk,
  // Files[1] an empty ordinary file inside a folder, Files[2] the self file. A new file belongs at
  // the end, or the rows change the wrong one.
  Manifest m;
  m.Format = 1;
  m.Version = "1.0";
  m.Launch = "Game.exe";
  m.Files.push_back(file("Game.exe", "hello"));
  m.Files.push_back(file("data/a.pak", ""));
  File self = file("RoDizudizi.exe", "abc");
  // Set before the push_back, which stores a copy. Forgetting the mark would not be noticed by
  // Validate, since an ordinary file may have this path too; the rows about the self file would
  // then test the wrong rule.
  self.Self = true;
  m.Files.push_back(self);
  return m;
}

// Folds success and failure into one text, so that a table needs a single column for what it
// expects. "ok" is unambiguous because no validation message consists of that word.
std::string validateMessage(const Manifest& m) {
  Status st = m.Validate();
  return st ? "ok" : st.error().message;
}

// Each row breaks the valid manifest in one way, or in two ways where the order of the rules is
// the point. For example, format 3 with an empty version must report the format, and a path "/x"
// with size -1 must report the path.
TEST(ValidateTest, Rules) {
  struct Case {
    std::string name;
    // Works in place on a manifest made for this row alone. Some of these functions capture the
    // digests below by reference, so those locals have to be declared before the table and live as
    // long as it does.
    std::function<void(Manifest&)> change;
    std::string want;
  };
  // Right length and made of hexadecimal digits, so only the lower-case rule can refuse it.
  // Assigned to a Hash it becomes a digest that is not valid, and Validate then reports it at the
  // file or at the chunk that holds it.
  const std::string upper(64, 'A');
  // Any valid digest serves, as Validate cannot compare it with content. The overflow rows use it
  // with huge lengths: kMax + kMax + 2 is 2^64, which wraps to 0 in 64 bits and would equal the
  // row's size of 0, so testing only the final sum would accept it. kMax - 1 plus 1 reaches kMax
  // exactly and is allowed.
  const std::string digest = Hex("x");
  // Grouped in the order in which Validate applies its rules. The case rows pair letters whose
  // simple lower-case forms meet: the Kelvin sign lowers to "k", and U+023A, two bytes long,
  // lowers to U+2C65, which takes three, so a lowered path can be longer than the original. Sharp
  // s against "ss" must stay distinct, because simple mapping turns one character into one
  // character.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, "ok"},
      // 1. format
      {"no format", [](Manifest& m) { m.Format = 0; },
       "manifest format 0 is not supported (this launcher reads 1)"},
      {"format 2", [](Manifest& m) { m.Format = 2; },
       "manifest format 2 is not supported (this launcher reads 1)"},
      {"format -1", [](Manifest& m) { m.Format = -1; },
       "manifest format -1 is not supported (this launcher reads 1)"},
      {"format before version", [](Manifest& m) { m.Format = 3, m.Version = ""; },
       "manifest format 3 is not supported (this launcher reads 1)"},
      // 2. version
      {"empty version", [](Manifest& m) { m.Version = ""; }, "manifest has no usable version"},
      {"version 1/2", [](Manifest& m) { m.Version = "1/2"; }, "manifest has no usable version"},
      {"version c:1", [](Manifest& m) { m.Version = "c:1"; }, "manifest has no usable version"},
      {"version 1..2", [](Manifest& m) { m.Version = "1..2"; }, "manifest has no usable version"},
      {"version ..", [](Manifest& m) { m.Version = ".."; }, "manifest has no usable version"},
      {"version backslash", [](Manifest& m) { m.Version = "1\\2"; },
       "manifest has no usable version"},
      {"version 1.2", [](Manifest& m) { m.Version = "1.2"; }, "ok"},
      {"version dot", [](Manifest& m) { m.Version = "."; }, "ok"},
      {"version aux", [](Manifest& m) { m.Version = "aux"; }, "manifest has no usable version"},
      {"version with a line feed", [](Manifest& m) { m.Version = "1\n2"; },
       "manifest has no usable version"},
      {"version with a NUL", [](Manifest& m) { m.Version = std::string("1\0", 2); },
       "manifest has no usable version"},
      {"version before launch", [](Manifest& m) { m.Version = "", m.Launch = ""; },
       "manifest has no usable version"},
      // 3. launch path
      {"empty launch", [](Manifest& m) { m.Launch = ""; }, "launch path: empty or too long"},
      {"absolute launch", [](Manifest& m) { m.Launch = "/Game.exe"; }, "launch path: absolute"},
      {"launch before files",
       [](Manifest& m) { m.Launch = "a/"; m.Files[0].Size = -1; }, "launch path: bad segment"},
      // 4.1 paths
      {"self lower case", [](Manifest& m) { m.Files[2].Path = "rodizudizi.exe"; },
       R"(self file must be RoDizudizi.exe, not "rodizudizi.exe")"},
      {"self in a folder", [](Manifest& m) { m.Files[2].Path = "bin/RoDizudizi.exe"; },
       R"(self file must be RoDizudizi.exe, not "bin/RoDizudizi.exe")"},
      {"self empty", [](Manifest& m) { m.Files[2].Path = ""; },
       R"(self file must be RoDizudizi.exe, not "")"},
      {"bad file path", [](Manifest& m) { m.Files[1].Path = "a//b"; },
       R"(file "a//b": bad segment)"},
      {"file path with tab", [](Manifest& m) { m.Files[1].Path = "a\tb"; },
       R"(file "a\tb": forbidden character)"},
      {"path before size", [](Manifest& m) { m.Files[1].Path = "/x", m.Files[1].Size = -1; },
       R"(file "/x": absolute)"},
      {"device name in a folder", [](Manifest& m) { m.Files[1].Path = "data/nul.txt"; },
       R"(file "data/nul.txt": reserved device name)"},
      {"device name as a folder", [](Manifest& m) { m.Files[1].Path = "Com1/a.pak"; },
       R"(file "Com1/a.pak": reserved device name)"},
      {"launch is a device name", [](Manifest& m) { m.Launch = "aux.exe"; },
       "launch path: reserved device name"},
      {"path not UTF-8", [](Manifest& m) { m.Files[1].Path = "caf\xE9.txt"; },
       R"(file "caf\xe9.txt": not valid UTF-8)"},
      // 4.2 duplicates
      {"duplicate by case",
       [](Manifest& m) { m.Files[1].Path = "Data/A.pak"; m.Files.push_back(file("data/a.pak", "")); },
       R"(file "data/a.pak" appears twice (Windows paths ignore case))"},
      {"exact duplicate", [](Manifest& m) { m.Files.push_back(file("Game.exe", "x")); },
       R"(file "Game.exe" appears twice (Windows paths ignore case))"},
      {"duplicate Latin-1", [](Manifest& m) { m.Files.push_back(file("DATA/\xC3\x81.pak", "")); m.Files.push_back(file("data/\xC3\xA1.pak", "")); },
       "file \"data/\xC3\xA1.pak\" appears twice (Windows paths ignore case)"},
      {"duplicate Greek", [](Manifest& m) { m.Files.push_back(file("\xCE\x94", "")); m.Files.push_back(file("\xCE\xB4", "")); },
       "file \"\xCE\xB4\" appears twice (Windows paths ignore case)"},
      {"duplicate Cyrillic", [](Manifest& m) { m.Files.push_back(file("\xD0\x96", "")); m.Files.push_back(file("\xD0\xB6", "")); },
       "file \"\xD0\xB6\" appears twice (Windows paths ignore case)"},
      {"duplicate Kelvin sign", [](Manifest& m) { m.Files.push_back(file("\xE2\x84\xAA", "")); m.Files.push_back(file("k", "")); },
       R"(file "k" appears twice (Windows paths ignore case))"},
      {"duplicate growing when lowered", [](Manifest& m) { m.Files.push_back(file("\xC8\xBA", "")); m.Files.push_back(file("\xE2\xB1\xA5", "")); },
       "file \"\xE2\xB1\xA5\" appears twice (Windows paths ignore case)"},
      {"sharp s is not ss", [](Manifest& m) { m.Files.push_back(file("\xC3\x9F", "")); m.Files.push_back(file("ss", "")); },
       "ok"},
      {"dotless i differs", [](Manifest& m) { m.Files.push_back(file("\xC4\xB1", "")); m.Files.push_back(file("I", "")); },
       "ok"},
      {"self beside ordinary of the same path", [](Manifest& m) { m.Files.push_back(file("RoDizudizi.exe", "")); },
       "ok"},
      {"two self files", [](Manifest& m) { m.Files.push_back(m.Files[2]); },
       R"(file "RoDizudizi.exe" appears twice (Windows paths ignore case))"},
      {"duplicate before size", [](Manifest& m) { m.Files.push_back(file("GAME.EXE", "")); m.Files.back().Size = -1; },
       R"(file "GAME.EXE" appears twice (Windows paths ignore case))"},
      // 4.3 and 5: launch match is exact, ordinary files only
      {"launch differs in case", [](Manifest& m) { m.Launch = "game.exe"; },
       R"(launch file "game.exe" is not in the manifest)"},
      {"launch names the self file", [](Manifest& m) { m.Launch = "RoDizudizi.exe"; },
       R"(launch file "RoDizudizi.exe" is not in the manifest)"},
      {"launch in a folder", [](Manifest& m) { m.Launch = "data/a.pak"; }, "ok"},
      // 4.4 size and digest
      {"negative size", [](Manifest& m) { m.Files[1].Size = -1; },
       R"(file "data/a.pak": bad size or hash)"},
      {"upper-case digest", [&](Manifest& m) { m.Files[1].SHA256 = upper; },
       R"(file "data/a.pak": bad size or hash)"},
      {"short digest", [](Manifest& m) { m.Files[1].SHA256 = Hex("").substr(1); },
       R"(file "data/a.pak": bad size or hash)"},
      {"self bad digest", [](Manifest& m) { m.Files[2].SHA256 = ""; },
       R"(file "RoDizudizi.exe": bad size or hash)"},
      {"size before chunks", [](Manifest& m) { m.Files[0].Size = -5, m.Files[0].Chunks[0].N = 0; },
       R"(file "Game.exe": bad size or hash)"},
      // 4.5 chunks
      {"chunk n 0", [](Manifest& m) { m.Files[0].Chunks[0].N = 0; }, R"(file "Game.exe": bad chunk)"},
      {"chunk n -1", [](Manifest& m) { m.Files[0].Chunks[0].N = -1; }, R"(file "Game.exe": bad chunk)"},
      {"chunk upper-case hash", [&](Manifest& m) { m.Files[0].Chunks[0].H = upper; },
       R"(file "Game.exe": bad chunk)"},
      {"chunk hash too long", [](Manifest& m) { m.Files[0].Chunks[0].H = Hex("hello") + "0"; },
       R"(file "Game.exe": bad chunk)"},
      {"chunk overflow", [&](Manifest& m) { m.Files[1].Size = kMax; m.Files[1].Chunks = {{digest, kMax}, {digest, 1}}; },
       R"(file "data/a.pak": bad chunk)"},
      {"chunk overflow that would wrap to the size",
       [&](Manifest& m) { m.Files[1].Size = 0; m.Files[1].Chunks = {{digest, kMax}, {digest, kMax}, {digest, 2}}; },
       R"(file "data/a.pak": bad chunk)"},
      {"negative compressed length", [](Manifest& m) { m.Files[0].Chunks[0].Z = -1; },
       R"(file "Game.exe": bad chunk)"},
      // A compressed copy no smaller than the chunk is never fetched, but does no harm.
      {"compressed length above the chunk's", [](Manifest& m) { m.Files[0].Chunks[0].Z = 9; }, "ok"},
      {"chunks up to the largest size", [&](Manifest& m) { m.Files[1].Size = kMax; m.Files[1].Chunks = {{digest, kMax - 1}, {digest, 1}}; },
       "ok"},
      // 4.6 sum
      {"empty file with a chunk", [&](Manifest& m) { m.Files[1].Chunks = {{digest, 5}}; },
       R"(file "data/a.pak": chunks add up to 5, size is 0)"},
      {"chunks short of the size", [](Manifest& m) { m.Files[0].Size = 6; },
       R"(file "Game.exe": chunks add up to 5, size is 6)"},
      {"file without chunks", [](Manifest& m) { m.Files[0].Chunks.clear(); },
       R"(file "Game.exe": chunks add up to 0, size is 5)"},
      // 5. files and folders
      {"file beside a folder of another case",
       [](Manifest& m) { m.Files.push_back(file("Data", "x")); },
       R"(file "Data" has the name of the folder that holds file "data/a.pak" (Windows paths ignore case))"},
      {"file beside a folder of the same name",
       [](Manifest& m) { m.Files.push_back(file("bin/a/b", "x")); m.Files.push_back(file("BIN/A", "")); },
       R"(file "BIN/A" has the name of the folder that holds file "bin/a/b" (Windows paths ignore case))"},
      {"file named like a folder higher up",
       [](Manifest& m) { m.Files.push_back(file("x/y/z/w.pak", "")); m.Files.push_back(file("X/Y", "")); },
       R"(file "X/Y" has the name of the folder that holds file "x/y/z/w.pak" (Windows paths ignore case))"},
      {"file named like a folder of non-ASCII case",
       [](Manifest& m) { m.Files.push_back(file("\xC3\x89t\xC3\xA9/a", "")); m.Files.push_back(file("\xC3\xA9T\xC3\x89", "")); },
       "file \"\xC3\xA9T\xC3\x89\" has the name of the folder that holds file \"\xC3\x89t\xC3\xA9/a\" (Windows paths ignore case)"},
      {"folders that differ only in case", [](Manifest& m) { m.Files.push_back(file("DATA/b.pak", "")); }, "ok"},
      {"a name that only begins like a folder", [](Manifest& m) { m.Files.push_back(file("data.pak", "")); m.Files.push_back(file("dat", "")); }, "ok"},
      {"self file beside a folder of its name",
       [](Manifest& m) { m.Files.push_back(file("RoDizudizi.exe/x", "")); }, "ok"},
      {"folder clash before the launch rule",
       [](Manifest& m) { m.Launch = "nothere"; m.Files.push_back(file("DATA", "")); },
       R"(file "DATA" has the name of the folder that holds file "data/a.pak" (Windows paths ignore case))"},
      // 6. empty folders
      {"empty folders", [](Manifest& m) { m.Dirs = {"logs", "data/saves/slot1"}; }, "ok"},
      {"empty folder that also holds files", [](Manifest& m) { m.Dirs = {"Data"}; }, "ok"},
      {"empty folder with a bad path", [](Manifest& m) { m.Dirs = {"logs/"}; },
       R"(folder "logs/": bad segment)"},
      {"empty folder named like a device", [](Manifest& m) { m.Dirs = {"x/Aux"}; },
       R"(folder "x/Aux": reserved device name)"},
      {"empty folder listed twice", [](Manifest& m) { m.Dirs = {"Logs", "x", "logs"}; },
       R"(folder "logs" appears twice (Windows paths ignore case))"},
      {"empty folder named like a file", [](Manifest& m) { m.Dirs = {"game.EXE"}; },
       R"(folder "game.EXE" needs the name of file "Game.exe" (Windows paths ignore case))"},
      {"empty folder below a file", [](Manifest& m) { m.Dirs = {"DATA/A.pak/x"}; },
       R"(folder "DATA/A.pak/x" needs the name of file "data/a.pak" (Windows paths ignore case))"},
      {"empty folder named like the self file", [](Manifest& m) { m.Dirs = {"RoDizudizi.exe"}; },
       "ok"},
      {"folder rules after the file rules", [](Manifest& m) { m.Dirs = {"/x"}; m.Files[1].Size = -1; },
       R"(file "data/a.pak": bad size or hash)"},
      {"folder rules before the launch rule", [](Manifest& m) { m.Dirs = {"/x"}; m.Launch = "nothere"; },
       R"(folder "/x": absolute)"},
      // the file rules come before the launch rule
      {"bad file and missing launch", [](Manifest& m) { m.Launch = "nothere"; m.Files[1].Size = -1; },
       R"(file "data/a.pak": bad size or hash)"},
      {"no files", [](Manifest& m) { m.Files.clear(); }, R"(launch file "Game.exe" is not in the manifest)"},
  };
  // Every row starts from a fresh manifest, so a change cannot leak into the next row. EXPECT lets
  // the remaining rows run after a failure, and the row's name is printed because all failures
  // come from the same line.
  for (const Case& c : cases) {
    Manifest m = valid();
    c.change(m);
    EXPECT_EQ(validateMessage(m), c.want) << c.name;
  }
}

// The outer message names the file or the launch path, while Cause() gives the path rule's own
// message without that frame. Both places where Validate wraps a path error are covered.
TEST(ValidateTest, PathErrorIsWrapped) {
  Manifest m = valid();
  // The path is relative and short enough, so the length and absolute tests pass and the ":" is
  // what gets refused.
  m.Files[1].Path = "c:x";
  Status st = m.Validate();
  ASSERT_FALSE(st);
  // ASSERT rather than EXPECT, as the next line dereferences the cause.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->message, "forbidden character");
  // Starts again from a valid manifest, so that the launch path is the one broken rule and the
  // result does not depend on which of the two is tested first.
  m = valid();
  m.Launch = "";
  st = m.Validate();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->message, "empty or too long");
}

// Runs the duplicate and folder tests over a list of realistic length, where a comparison of each
// path with each other would show up as a slow test.
TEST(ValidateTest, ManyFiles) {
  Manifest m = valid();
  // The remainder spreads the files over Dir0 to Dir6, and each number occurs in one folder only:
  // file 8 is in Dir1, since 8 % 7 is 1.
  for (int i = 0; i < 20000; ++i) m.Files.push_back(file(fmt::format("Dir{}/File{}.pak", i % 7, i), ""));
  EXPECT_EQ(validateMessage(m), "ok");
  // The whole path is compared, so the same file name in another folder is no duplicate. The
  // folder's different spelling, "dir1" beside "Dir1", is no clash either.
  m.Files.push_back(file("dir1/file19999.pak", ""));  // Dir0/File19999.pak is in the list
  EXPECT_EQ(validateMessage(m), "ok");
  // 19998 % 7 is 6, so this is Dir6/File19998.pak in other letters. The expected message quotes
  // the later entry, in its own spelling.
  m.Files.push_back(file("DIR6/FILE19998.PAK", ""));
  EXPECT_EQ(validateMessage(m), R"(file "DIR6/FILE19998.PAK" appears twice (Windows paths ignore case))");
}

// Fixes the order of the tests for a whole path: its length, then a leading "/", then the segments
// from left to right, each tested completely before the next one. So "a./b:c" fails on the dot of
// its first segment, and "a:b/c." on the colon of its first.
TEST(ValidPathTest, Table) {
  struct Case {
    // An owning string with a length, since one row holds a NUL byte, which a plain character
    // pointer would take as the end.
    std::string path;
    std::string want;
  };
  // The limit counts bytes, not characters: 199 + 1 + 200 is 400 and passes, 200 two-byte letters
  // are also 400, and one "x" in front makes 401. Within a segment the forbidden characters come
  // before the encoding and the encoding before the last character: "a\xC3:" is a "forbidden
  // character", while "a\xC3." is "not valid UTF-8".
  const Case cases[] = {
      {"a", "ok"},
      {"game/bin/Game.exe", "ok"},
      {"", "empty or too long"},
      {std::string(400, 'a'), "ok"},
      {std::string(401, 'a'), "empty or too long"},
      {std::string(199, 'a') + "/" + std::string(200, 'b'), "ok"},
      {[] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }(), "ok"},
      {[] { std::string s = "x"; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }(), "empty or too long"},
      {"/a", "absolute"},
      {"/", "absolute"},
      {"/a:b", "absolute"},
      {"a/", "bad segment"},
      {"a//b", "bad segment"},
      {"./a", "bad segment"},
      {"a/../b", "bad segment"},
      {".", "bad segment"},
      {"..", "bad segment"},
      {"a/.", "bad segment"},
      {"a\\b", "forbidden character"},
      {"c:x", "forbidden character"},
      {"a*b", "forbidden character"},
      {"a?b", "forbidden character"},
      {"a<b", "forbidden character"},
      {"a>b", "forbidden character"},
      {"a|b", "forbidden character"},
      {"a\"b", "forbidden character"},
      {std::string("a\0b", 3), "forbidden character"},
      {"a\tb", "forbidden character"},
      {"a/b\x1F", "forbidden character"},
      {"a\x7F" "b", "ok"},
      {"a\xFF" "b", "not valid UTF-8"},
      {"a\xC2\x80" "b", "ok"},
      {"a./b", "segment ends in space or dot"},
      {"a ", "segment ends in space or dot"},
      {"...", "segment ends in space or dot"},
      {"a/b.", "segment ends in space or dot"},
      {" a/.b", "ok"},
      {"\xC3\xA9/\xC3\xBC", "ok"},
      {"a./b:c", "segment ends in space or dot"},
      {"a:b/c.", "forbidden character"},
      {"a/./b:", "bad segment"},
      {"CON", "reserved device name"},
      {"data/nul.txt", "reserved device name"},
      {"a/CON.", "segment ends in space or dot"},
      {"a\xC3/b:", "not valid UTF-8"},
      {"a\xC3:", "forbidden character"},
      {"a\xC3./b", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Status st = ValidPath(c.path);
    // The path goes through base::Quote in the failure text because several rows hold control
    // bytes or broken UTF-8.
    EXPECT_EQ(st ? "ok" : st.error().message, c.want) << base::Quote(c.path);
  }
}

// The name rule of launcher and publisher, segment by segment.
TEST(ValidNameTest, Table) {
  // These rows are single names, so no splitting at "/" takes place and no length or absolute test
  // comes first.
  struct Case {
    std::string name;
    std::string want;
  };
  // The part before the first dot decides about device names: "nul.tar.gz" is refused and "a.con"
  // is not. After COM or LPT exactly one digit must follow, so "COM10", "LPT" and "COMA" pass, but
  // the superscript digits of "COM\xC2\xB9" and "lpt\xC2\xB3.txt" count as digits. A trailing dot
  // is reported before the device name, which is why "CON." gives the other error.
  const Case cases[] = {
      {"CON", "reserved device name"},
      {"con", "reserved device name"},
      {"Nul.txt", "reserved device name"},
      {"nul.tar.gz", "reserved device name"},
      {"AUX", "reserved device name"},
      {"prn.log", "reserved device name"},
      {"COM1", "reserved device name"},
      {"com9.dat", "reserved device name"},
      {"COM0", "reserved device name"},
      {"LPT1", "reserved device name"},
      {"lpt5.x", "reserved device name"},
      {"COM\xC2\xB9", "reserved device name"},
      {"lpt\xC2\xB3.txt", "reserved device name"},
      {"CON .txt", "reserved device name"},
      {"conin$", "reserved device name"},
      {"CONOUT$", "reserved device name"},
      {"name.", "segment ends in space or dot"},
      {"name ", "segment ends in space or dot"},
      {"CON.", "segment ends in space or dot"},
      {"", "bad segment"},
      {".", "bad segment"},
      {"..", "bad segment"},
      {"a:b", "forbidden character"},
      {"a\nb", "forbidden character"},
      {"caf\xE9.txt", "not valid UTF-8"},
      {"\xC0\xAF", "not valid UTF-8"},          // an overlong "/"
      {"\xED\xA0\x80", "not valid UTF-8"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", "not valid UTF-8"},  // above U+10FFFF
      {"ab\xE2\x82", "not valid UTF-8"},         // cut short
      {"caf\xC3\xA9.txt", "ok"},
      {"CONSOLE", "ok"},
      {"icon.png", "ok"},
      {"COM10", "ok"},
      {"LPT", "ok"},
      {"COMA", "ok"},
      {"nul_", "ok"},
      {"a.con", "ok"},
      {".gitignore", "ok"},
      {"Zo\xC3\xAB \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.pak", "ok"},
  };
  for (const Case& c : cases) {
    // An empty name is a "bad segment" here, whereas ValidPath reports an empty path as "empty or
    // too long" before it looks at any segment.
    Status st = ValidName(c.name);
    EXPECT_EQ(st ? "ok" : st.error().message, c.want) << base::Quote(c.name);
  }
}

// Store names follow rules of their own, so a row here may differ from the path tables: "." and
// "1.0 beta#2?" are accepted, while the byte 0x7F, which a file name may hold, counts as a control
// character.
TEST(CheckStoreNameTest, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The outer parentheses delimit the raw string and the inner pair belongs to the message. The
  // rows append this text to a prefix that ends in a space, so changing the wording in one place
  // changes it for all of them.
  const std::string structure = R"((it must not be empty or hold "/", "\", ":" or ".."))";
  // The refused value is shown quoted and escaped, so a line feed in a version cannot start a new
  // line in a log: the expected text holds a backslash and an "n". In the raw strings of this
  // table a doubled backslash therefore really is two characters of the message.
  const Case cases[] = {
      {"", R"(version "" is not usable )" + structure},
      {"../../../outside", R"(version "../../../outside" is not usable )" + structure},
      {"1/2", R"(version "1/2" is not usable )" + structure},
      {"1\\2", R"(version "1\\2" is not usable )" + structure},
      {"c:1", R"(version "c:1" is not usable )" + structure},
      {"1..2", R"(version "1..2" is not usable )" + structure},
      {"1.0\nforged log line", R"(version "1.0\nforged log line" is not usable (it holds a control character))"},
      {std::string("1.0\0x", 5), R"(version "1.0\x00x" is not usable (it holds a control character))"},
      {"1\x7F", R"(version "1\x7f" is not usable (it holds a control character))"},
      {"1\t2", R"(version "1\t2" is not usable (it holds a control character))"},
      {"v\xE9", R"(version "v\xe9" is not usable (it is not valid UTF-8))"},
      {"aux", R"(version "aux" is not usable (it is a reserved device name))"},
      {"CON", R"(version "CON" is not usable (it is a reserved device name))"},
      {"nul.1", R"(version "nul.1" is not usable (it is a reserved device name))"},
      {"1.0", "ok"},
      {"2026.10.22.151928", "ok"},
      {"1.0 beta#2?", "ok"},
      {"v\xC3\xA9", "ok"},
      {".", "ok"},
      {"console", "ok"},
  };
  for (const Case& c : cases) {
    Status st = CheckStoreName("version", c.name);
    EXPECT_EQ(st ? "ok" : st.error().message, c.want) << base::Quote(c.name);
    // Uses the same rows to tie the yes-or-no form to the detailed one, so a name cannot be usable
    // by one and refused by the other.
    EXPECT_EQ(UsableVersion(c.name), st.has_value()) << base::Quote(c.name);
  }
  // The first argument only changes the word at the start of the message; the rule for a channel
  // is the one for a version.
  Status channel = CheckStoreName("channel", "../../../outside2");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message, R"(channel "../../../outside2" is not usable )" + structure);
}

// The digests are written out here because the other tests mostly call Hex on both sides of a
// comparison and would not notice if it computed something else consistently.
TEST(HexTest, DigestsAndForms) {
  EXPECT_EQ(Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isHex64(Hex("abc")));
  // One digit too few and one too many, then the right length with a wrong alphabet: upper case,
  // and "g", the first letter after the hexadecimal ones. The text of 64 "f" shows that the upper
  // end of the range is included.
  EXPECT_FALSE(isHex64(std::string(63, 'a')));
  EXPECT_FALSE(isHex64(std::string(65, 'a')));
  EXPECT_FALSE(isHex64(std::string(64, 'A')));
  EXPECT_FALSE(isHex64(std::string(63, '0') + "g"));
  EXPECT_TRUE(isHex64(std::string(64, 'f')));
  EXPECT_FALSE(isHex64(""));
}

// For the entries of size 0 in the JSON texts below. An empty file still needs a valid digest;
// leaving it out would fail as "bad size or hash".
const std::string kEmptyDigest = Hex("");

// Puts the file objects into an otherwise complete manifest. The extra members go in front of
// "files" and must bring their own trailing comma, as in "\"commit\":\"abc\",", so that leaving
// them out yields valid JSON too. The doubled braces come out of fmt as single ones.
std::string manifestJSON(std::string_view files, std::string_view extra = "") {
  return fmt::format(R"({{"format":1,"version":"2026.10.22.151928","launch":"Game.exe",{}"files":[{}]}})",
                     extra, files);
}

// The launch file that manifestJSON names, so a manifest with just this entry validates. {0} is
// used twice because the single chunk is the whole file and shares its digest.
std::string gameFile() {
  return fmt::format(R"({{"path":"Game.exe","size":5,"sha256":"{0}","chunks":[{{"h":"{0}","n":5}}]}})",
                     Hex("hello"));
}

TEST(ParseManifestTest, Valid) {
  // Besides the known members it holds an unknown one with a nested value, which must be skipped
  // without an error, and a null chunk list, which must read as an empty one.
  const std::string json = manifestJSON(
      gameFile() + fmt::format(R"(,{{"path":"RoDizudizi.exe","size":0,"sha256":"{}","chunks":null,"self":true}})",
                               kEmptyDigest),
      R"("commit":"abc","created":"now","extra":{"x":[1,2]},)");
  Result<Manifest> m = ParseManifest(json);
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Version, "2026.10.22.151928");
  EXPECT_EQ(m->Commit, "abc");
  EXPECT_EQ(m->Created, "now");
  EXPECT_EQ(m->Launch, "Game.exe");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "Game.exe");
  EXPECT_EQ(m->Files[0].Size, 5);
  // The text on the right converts to a Hash, and the bytes are compared. Text that is not 64
  // lowercase digits would convert to a digest that is not valid and equal any other such digest,
  // so comparisons should use a real one, as Hex gives.
  EXPECT_EQ(m->Files[0].SHA256, Hex("hello"));
  ASSERT_EQ(m->Files[0].Chunks.size(), 1u);
  EXPECT_EQ(m->Files[0].Chunks[0].H, Hex("hello"));
  EXPECT_EQ(m->Files[0].Chunks[0].N, 5);
  EXPECT_FALSE(m->Files[0].Self);
  EXPECT_TRUE(m->Files[1].Self);
  EXPECT_TRUE(m->Files[1].Chunks.empty());
}

// The executable mark and the empty folders, through both JSON readers (an escape forces the
// tree), and left out of the encoding when unset, so that older manifests keep their bytes.
TEST(ParseManifestTest, ExecutableFilesAndEmptyFolders) {
  // This entry writes the mark as "x", the next one as "X", and the third leaves it out, so a
  // spelling that was not matched would show up as false on the second file.
  const std::string game = fmt::format(
      R"({{"path":"Game.exe","size":5,"sha256":"{0}","chunks":[{{"h":"{0}","n":5}}],"x":true}})",
      Hex("hello"));
  const std::string helper = fmt::format(
      R"({{"path":"bin/helper","size":0,"sha256":"{}","chunks":null,"X":true}})", kEmptyDigest);
  const std::string data =
      fmt::format(R"({{"path":"data","size":0,"sha256":"{}","chunks":null}})", kEmptyDigest);
  // Both spellings must fill the same list, and the encoding below must write the lower-case name
  // whichever one was read.
  for (const std::string& extra : {std::string(R"("dirs":["logs","saves/a"],)"),
                                   std::string(R"("DIRS":["logs","saves/a"],)")}) {
    Result<Manifest> m = ParseManifest(manifestJSON(game + "," + helper + "," + data, extra));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE(m->Files[0].Exec);
    EXPECT_TRUE(m->Files[1].Exec);
    EXPECT_FALSE(m->Files[2].Exec);
    EXPECT_EQ(m->Dirs, (std::vector<std::string>{"logs", "saves/a"}));
    const std::string encoded = EncodeManifest(*m);
    // The closing brace directly after the mark shows that nothing else was written for this file:
    // no "self", no "patches", and no "z" inside the chunk.
    EXPECT_NE(encoded.find(R"("chunks":[{"h":")" + Hex("hello") + R"(","n":5}],"x":true})"),
              std::string::npos)
        << encoded;
    // Only the third file can match this text, since the second has its mark between the null and
    // the brace. It would not match if an unset mark were written as false.
    EXPECT_NE(encoded.find(R"(,"chunks":null})"), std::string::npos) << encoded;
    // The folders are the last member of the record, so they have to close the text.
    EXPECT_TRUE(encoded.ends_with(R"(],"dirs":["logs","saves/a"]})")) << encoded;
  }
  Result<Manifest> plain = ParseManifest(manifestJSON(gameFile()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(EncodeManifest(*plain).find("\"x\""), std::string::npos);
  EXPECT_EQ(EncodeManifest(*plain).find("dirs"), std::string::npos);

  // A value of the wrong type stops the decoding, so the message begins with "manifest: " and
  // names the member. The bad path after it decodes well and is refused by Validate, whose message
  // comes back without that prefix.
  Result<Manifest> bad = ParseManifest(manifestJSON(gameFile(), R"("dirs":"logs",)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(manifest: member "dirs": expected an array, not a string)");
  bad = ParseManifest(manifestJSON(gameFile(), R"("dirs":["../up"],)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(folder "../up": bad segment)");
}

// Mixes upper and lower case at each level: the manifest, the file and the chunk. A name that
// failed to match would leave its member at the default, and the manifest would not validate.
TEST(ParseManifestTest, MemberNamesIgnoreCase) {
  const std::string json = fmt::format(
      R"({{"Format":1,"VERSION":"1","Launch":"Game.exe","FILES":[{{"PATH":"Game.exe","Size":5,"Sha256":"{0}","Chunks":[{{"H":"{0}","N":5}}]}}]}})",
      Hex("hello"));
  Result<Manifest> m = ParseManifest(json);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Files[0].SHA256, Hex("hello"));
  EXPECT_EQ(m->Files[0].Chunks[0].N, 5);
}

// The compressed length is read by both JSON readers alike: the one-pass reader for plain
// documents, the tree for the rest (here forced by an escape in a string).
TEST(ParseManifestTest, CompressedLength) {
  // The text has "H" where the digest belongs. A missing member and a null both read as 0, meaning
  // that no compressed object is offered, and when a member occurs twice the last one counts, so 2
  // followed by 1 reads as 1.
  const struct {
    std::string chunk;
    int64_t z;
  } cases[] = {
      {R"({"h":"H","n":5,"z":3})", 3},
      {R"({"h":"H","n":5,"Z":4})", 4},
      {R"({"h":"H","n":5})", 0},
      {R"({"h":"H","n":5,"z":null})", 0},
      {R"({"z":2,"h":"H","n":5,"z":1})", 1},
  };
  for (const auto& c : cases) {
    std::string chunk = c.chunk;
    // The search includes the quotes and respects case, so it finds the value and not the member
    // name "h". The 3 replaced characters are the letter and its two quotes.
    chunk.replace(chunk.find("\"H\""), 3, "\"" + Hex("hello") + "\"");
    const std::string file = fmt::format(
        R"({{"path":"Game.exe","size":5,"sha256":"{}","chunks":[{}]}})", Hex("hello"), chunk);
    // The same file in a plain document and in one with an escape. The raw string keeps the
    // backslash, so the escape reaches the JSON text and is decoded by the parser, not by the
    // compiler.
    for (const std::string& json :
         {manifestJSON(file), manifestJSON(file, R"("commit":"\u0041",)")}) {
      Result<Manifest> m = ParseManifest(json);
      ASSERT_TRUE(m) << json << ": " << m.error().message;
      EXPECT_EQ(m->Files[0].Chunks[0].Z, c.z) << json;
      // The raw chunk is 5 bytes long, so lengths 3, 4 and 1 select the compressed object and 0
      // does not.
      EXPECT_EQ(m->Files[0].Chunks[0].Compressed(), c.z > 0 && c.z < 5) << json;
    }
  }
  // A number in quotes is refused, not converted. The error gives the full way to the member, with
  // the positions in both lists.
  Result<Manifest> m = ParseManifest(manifestJSON(fmt::format(
      R"({{"path":"Game.exe","size":5,"sha256":"{0}","chunks":[{{"h":"{0}","n":5,"z":"3"}}]}})",
      Hex("hello"))));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message,
            R"(manifest: member "files[0].chunks[0].z": expected an integer, not a string)");
}

// Patches are read by both JSON readers alike, and validated after the file's chunks.
TEST(ParseManifestTest, Patches) {
  // Three different digests, so that a mix-up of "from" and "h" would be noticed. Validate looks
  // at their form only; no patch object with these digests has to exist.
  const std::string h = Hex("hello"), from = Hex("old"), p = Hex("patch");
  // The argument is inserted directly behind the chunk list, so it must start with a comma or be
  // empty. It is not checked, which lets a row write a malformed list.
  const auto file = [&](std::string_view patches) {
    return fmt::format(
        R"({{"path":"Game.exe","size":5,"sha256":"{0}","chunks":[{{"h":"{0}","n":5}}]{1}}})", h,
        patches);
  };
  // Missing, null and empty lists all read as no patches. A patch without "h" keeps a digest that
  // is not valid and is refused like one with 63 digits or with upper-case letters, whereas an
  // object for the list or a text for "n" already fails in decoding, which the prefix of the
  // message shows.
  const struct {
    std::string patches;
    std::string error;  // empty: it parses, with the patches below
    std::vector<Patch> want;
  } cases[] = {
      {"", "", {}},
      {R"(,"patches":null)", "", {}},
      {R"(,"patches":[])", "", {}},
      {fmt::format(R"(,"patches":[{{"from":"{}","h":"{}","n":7}}])", from, p), "", {{from, p, 7}}},
      {fmt::format(
           R"(,"Patches":[{{"FROM":"{}","H":"{}","N":7,"other":1}},{{"from":"{}","h":"{}","n":1}}])",
           from, p, p, from),
       "",
       {{from, p, 7}, {p, from, 1}}},
      {fmt::format(R"(,"patches":[{{"from":"{}","h":"{}","n":0}}])", from, p),
       "file \"Game.exe\": bad patch",
       {}},
      {fmt::format(R"(,"patches":[{{"from":"{}","n":3}}])", from),
       "file \"Game.exe\": bad patch",
       {}},
      {fmt::format(R"(,"patches":[{{"from":"{}","h":"{}","n":3}}])", from.substr(1), p),
       "file \"Game.exe\": bad patch",
       {}},
      {fmt::format(R"(,"patches":[{{"from":"{}","h":"{}","n":3}}])", from, std::string(64, 'A')),
       "file \"Game.exe\": bad patch",
       {}},
      {R"(,"patches":{})",
       R"(manifest: member "files[0].patches": expected an array, not an object)",
       {}},
      {R"(,"patches":[{"n":"3"}])",
       R"(manifest: member "files[0].patches[0].n": expected an integer, not a string)",
       {}},
  };
  for (const auto& c : cases) {
    for (const std::string& json :
         {manifestJSON(file(c.patches)), manifestJSON(file(c.patches), R"("commit":"\u0041",)")}) {
      Result<Manifest> m = ParseManifest(json);
      if (!c.error.empty()) {
        ASSERT_FALSE(m) << json;
        EXPECT_EQ(m.error().message, c.error) << json;
        // A failing row has no patches to compare, and reading the result would be an access to a
        // value that is not there.
        continue;
      }
      ASSERT_TRUE(m) << json << ": " << m.error().message;
      const PatchList& got = m->Files[0].Patches;
      // Must hold before the loop, which uses the same index for both lists.
      ASSERT_EQ(got.size(), c.want.size()) << json;
      // Patch defines no comparison, so its members are compared one by one. Going by index also
      // checks that the list keeps the order of the JSON text.
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].From, c.want[i].From) << json;
        EXPECT_EQ(got[i].H, c.want[i].H) << json;
        EXPECT_EQ(got[i].N, c.want[i].N) << json;
      }
    }
  }
  // A bad chunk is reported before a bad patch.
  Result<Manifest> m = ParseManifest(manifestJSON(fmt::format(
      R"({{"path":"Game.exe","size":5,"sha256":"{0}","chunks":[{{"h":"{0}","n":4}}],"patches":[{{"n":0}}]}})",
      h)));
  ASSERT_FALSE(m);
  // The chunk is well formed, but 4 bytes do not make up a file of 5, and that is reported
  // although the patch has no digests and a length of 0. The patches are thus tested after the
  // chunks' sum, not merely after each single chunk.
  EXPECT_EQ(m.error().message, R"(file "Game.exe": chunks add up to 4, size is 5)");
}

TEST(ParseManifestTest, Errors) {
  struct Case {
    std::string json;
    std::string want;
  };
  // A missing format reads as 0, and so does the document "null", which leaves the whole record at
  // its defaults; both then fail the format rule instead of the decoding. Integers must be written
  // as such: 1.0 and 1e0 are refused although their value is 1. Positions count bytes from 0, so
  // an "x" appended to a text of n bytes is reported at byte n.
  const Case cases[] = {
      {R"({"version":"1","launch":"a","files":[]})",
       "manifest format 0 is not supported (this launcher reads 1)"},
      {R"({"format":2})", "manifest format 2 is not supported (this launcher reads 1)"},
      {R"({"format":"1"})", R"(manifest: member "format": expected an integer, not a string)"},
      {R"({"format":1.0})", R"(manifest: member "format": number is not a 64-bit signed integer)"},
      {R"({"format":1e0})", R"(manifest: member "format": number is not a 64-bit signed integer)"},
      {manifestJSON(R"({"path":"Game.exe","size":1e2})"),
       R"(manifest: member "files[0].size": number is not a 64-bit signed integer)"},
      {manifestJSON(R"({"path":"Game.exe","size":99999999999999999999})"),
       R"(manifest: member "files[0].size": number is not a 64-bit signed integer)"},
      {manifestJSON(R"({"path":"Game.exe","chunks":[{"n":"5"}]})"),
       R"(manifest: member "files[0].chunks[0].n": expected an integer, not a string)"},
      {manifestJSON(R"({"path":"Game.exe","self":1})"),
       R"(manifest: member "files[0].self": expected a boolean, not a number)"},
      {manifestJSON(gameFile()) + "x",
       fmt::format("manifest: invalid JSON at byte {}: unexpected character 'x' after the top-level value",
                   manifestJSON(gameFile()).size())},
      {"<html>", "manifest: invalid JSON at byte 0: unexpected character '<' where a value should begin"},
      {"", "manifest: invalid JSON at byte 0: unexpected end of input"},
      {"[]", "manifest: expected an object, not an array"},
      {"null", "manifest format 0 is not supported (this launcher reads 1)"},
      {manifestJSON(gameFile() + "," + gameFile()),
       R"(file "Game.exe" appears twice (Windows paths ignore case))"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = ParseManifest(c.json);
    // Ends the whole test at the first document that is accepted, since there is no error to read
    // from it; the rows after it do not run then.
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().message, c.want) << c.json;
  }
}

// Digests are held as bytes, so the text rule is applied while reading: every malformed text
// must still fail validation in its place, by both JSON readers (the one-pass reader for plain
// documents, the tree for the rest, here forced by an escape in a string).
TEST(ParseManifestTest, DigestText) {
  const std::string good = Hex("hello");
  // The sixteen digits four times over, so that each one is read in both halves of a byte or at
  // least converted and written back unchanged.
  const std::string every = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string json;  // the digest's JSON value
    std::string want;  // the digest it reads as; empty when it must fail
  };
  const Case cases[] = {
      {"valid", "\"" + good + "\"", good},
      {"every digit", "\"" + every + "\"", every},
      {"escaped digit", "\"" + good.substr(0, 63) + "\\u0034\"", good},
      {"upper case", "\"" + upper + "\"", ""},
      {"one upper-case letter", "\"" + good.substr(0, 63) + "F\"", ""},
      {"63 digits", "\"" + good.substr(1) + "\"", ""},
      {"65 digits", "\"" + good + "0\"", ""},
      {"not hex", "\"" + good.substr(0, 63) + "g\"", ""},
      {"a space", "\"" + good.substr(0, 63) + " \"", ""},
      {"empty", R"("")", ""},
      {"null", "null", ""},
      {"invalid UTF-8", "\"" + good.substr(0, 63) + "\xFF\"", ""},
  };
  for (const Case& c : cases) {
    for (const std::string_view extra : {"", R"("commit":"\u0041",)"}) {
      // The digest under test is the file's here and the chunk's in the next text, with a good one
      // in the other place. The message then tells which rule refused it: "bad size or hash" for
      // the file, "bad chunk" for the chunk.
      const std::string fileDigest = manifestJSON(
          fmt::format(R"({{"path":"Game.exe","size":5,"sha256":{},"chunks":[{{"h":"{}","n":5}}]}})",
                      c.json, good),
          extra);
      const std::string chunkDigest = manifestJSON(
          fmt::format(R"({{"path":"Game.exe","size":5,"sha256":"{}","chunks":[{{"h":{},"n":5}}]}})",
                      good, c.json),
          extra);
      Result<Manifest> m = ParseManifest(fileDigest);
      // Success gives the digest written back as text and failure gives the message, so one
      // comparison covers both kinds of row. An accepted digest that should have been refused
      // shows up as a digest where a message was expected.
      EXPECT_EQ(m ? m->Files[0].SHA256.Text() : m.error().message,
                c.want.empty() ? R"(file "Game.exe": bad size or hash)" : c.want)
          << c.name << ": " << fileDigest;
      m = ParseManifest(chunkDigest);
      EXPECT_EQ(m ? m->Files[0].Chunks[0].H.Text() : m.error().message,
                c.want.empty() ? R"(file "Game.exe": bad chunk)" : c.want)
          << c.name << ": " << chunkDigest;
    }
  }
  // A digest of another JSON type is a decoding error, as for any text member.
  Result<Manifest> m = ParseManifest(manifestJSON(R"({"path":"Game.exe","sha256":5})"));
  // The type is wrong before any rule applies: the entry also lacks its size and chunks, and the
  // error is still about the digest member.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message,
            R"(manifest: member "files[0].sha256": expected a string, not a number)");
  m = ParseManifest(manifestJSON(R"({"path":"Game.exe","chunks":[{"h":[]}]})"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message,
            R"(manifest: member "files[0].chunks[0].h": expected a string, not an array)");
}

TEST(DigestTest, TextAndBytes) {
  const Hash d(Hex("abc"));
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.Text(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each byte comes from two digits, high half first: "ba" at the start of the text is byte 0, and
  // "ad" at its end is byte 31.
  EXPECT_EQ(d.bytes[0], 0xba);
  EXPECT_EQ(d.bytes[31], 0xad);
  // The left side was read from text and the right side computed directly, so this shows that both
  // ways lead to the same record.
  EXPECT_EQ(d, Sum("abc"));
  EXPECT_EQ(fmt::format("{}", d), d.Text());
  EXPECT_NE(d, Sum("abd"));
  // Not valid: no text, and equal to every other digest that is not valid, whatever it was read
  // from.
  for (const std::string_view text :
       {"", "x", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}) {
    // The last of these texts is the digest of "abc" in upper case: the right value in a form that
    // is refused. Equality covers the bytes as well as the flag, so refused text must leave the
    // bytes at zero; bytes filled in halfway would make the comparison with Hash() fail.
    const Hash bad(text);
    EXPECT_FALSE(bad.valid) << text;
    EXPECT_EQ(bad.Text(), "") << text;
    EXPECT_EQ(bad, Hash()) << text;
  }
  // Both have the same 32 bytes, so the flag alone keeps them apart.
  EXPECT_NE(Hash(std::string(64, '0')), Hash()) << "the zero digest is a digest";
}

TEST(ParseManifestTest, DecodingErrorWrapsAndValidationErrorDoesNot) {
  Result<Manifest> m = ParseManifest(R"({"format":"1"})");
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().Cause(), nullptr);
  // The cause is the JSON error without the "manifest: " prefix that the outer message has.
  EXPECT_EQ(m.error().Cause()->message, R"(member "format": expected an integer, not a string)");
  m = ParseManifest(R"({"format":2})");
  ASSERT_FALSE(m);
  // The format rule has no inner error of its own, so a null cause shows that ParseManifest put no
  // layer around the validation error. A path error would have a cause even so, the one Validate
  // adds.
  EXPECT_EQ(m.error().Cause(), nullptr);
}

TEST(ParseManifestTest, InvalidUtf8InPathBecomesReplacementCharacter) {
  // The path holds a raw byte 0xFF and, through the doubled backslash, the JSON escape of a lone
  // surrogate. The entry also leaves out "chunks", which reads as an empty list and fits its size
  // of 0.
  const std::string json = fmt::format(
      "{{\"format\":1,\"version\":\"1\",\"launch\":\"Game.exe\",\"files\":[{},"
      "{{\"path\":\"d\xFF/\\ud800.pak\",\"size\":0,\"sha256\":\"{}\"}}]}}",
      gameFile(), kEmptyDigest);
  Result<Manifest> m = ParseManifest(json);
  ASSERT_TRUE(m) << m.error().message;
  // Each of the two becomes U+FFFD, the bytes EF BF BD. The replacement happens while decoding, so
  // Validate sees a path in valid UTF-8 and the "not valid UTF-8" rule does not apply. A digest
  // with such a byte is still refused, as the replacement is not a hexadecimal digit.
  EXPECT_EQ(m->Files[1].Path, "d\xEF\xBF\xBD/\xEF\xBF\xBD.pak");
}

TEST(ParseManifestTest, EncodeRoundTrip) {
  Manifest m = valid();
  m.Commit = "c<1>";
  std::string text = EncodeManifest(m);
  EXPECT_TRUE(text.starts_with(R"({"format":1,"version":"1.0","commit":"c\u003c1\u003e","launch")"))
      << text;
  EXPECT_NE(text.find(R"("path":"data/a.pak","size":0,"sha256":")" + kEmptyDigest + R"(","chunks":null})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(,"self":true})"), std::string::npos);
  EXPECT_EQ(text.find(R"("z")"), std::string::npos) << "left out when 0";
  EXPECT_EQ(text.find(R"("patches")"), std::string::npos) << "left out when empty";
  Result<Manifest> back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().message;
  // Manifest has no comparison of its own, so the second encoding is compared instead. Equal bytes
  // also show that nothing the writer puts out is lost or changed by the reader.
  EXPECT_EQ(EncodeManifest(*back), text);

  // Now sets the optional members that the first half expects to be left out, and repeats the
  // round trip with them present.
  m.Files[0].Chunks[0].Z = 4;
  m.Files[0].Patches.push_back({Hex("old"), Hex("patch"), 9});
  text = EncodeManifest(m);
  EXPECT_NE(text.find(R"(,"patches":[{"from":")" + Hex("old") + R"(","h":")" + Hex("patch") +
                      R"(","n":9}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("chunks":[{"h":")" + Hex("hello") + R"(","n":5,"z":4}])"),
            std::string::npos)
      << text;
  back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(EncodeManifest(*back), text);
}

// A parsed manifest's paths and chunk lists live as long as the files that hold them, wherever
// those go (the sanitizer build checks each access and that nothing leaks).
TEST(ParseManifestTest, FilesOutliveTheManifest) {
  Manifest base = valid();
  // These three follow the files of valid(), so they are Files[3] to Files[5], with contents of
  // "x", "xx" and "xxx" in the first chunk.
  for (int i = 0; i < 3; ++i) {
    base.Files.push_back(
        file(fmt::format("Content/Data/Pack{:02}/File{:04}.pak", i, i), std::string(i + 1, 'x')));
    base.Files.back().Chunks.push_back({Hex("y"), 1});
    // Keeps the size equal to the sum of the chunks after the extra one: the middle file has 2 + 1
    // = 3 bytes. Otherwise the text below would not parse.
    base.Files.back().Size += 1;
  }
  const std::string text = EncodeManifest(base);
  // Held in an optional so that the manifest can be destroyed at a chosen point while files taken
  // from it live on.
  std::optional<Manifest> parsed(ParseManifest(text).value());
  // Taken before the move below, which may empty the path and lists of Files[4]. That is why this
  // copy can still be expected to encode to the full text at the end.
  const Manifest copy = *parsed;
  File moved = std::move(parsed->Files[4]);
  File copied = parsed->Files[5];
  // From here on the files taken out are the remaining users of what they share with the parsed
  // manifest, apart from what the copy may hold. A path or list that merely pointed into the
  // manifest would now dangle.
  parsed.reset();
  // Changing the path and the list, not just reading them, makes them ask their allocators for
  // room after the manifest is gone.
  moved.Path += "/more";
  moved.Chunks.push_back({Hex("z"), 1});
  EXPECT_EQ(moved.Path, "Content/Data/Pack01/File0001.pak/more");
  ASSERT_EQ(moved.Chunks.size(), 3u);
  // Files[4] was made with i = 1, so its first chunk is "xx" and its second "y"; the third is the
  // one just added.
  EXPECT_EQ(moved.Chunks[0].H, Hex("xx"));
  EXPECT_EQ(moved.Chunks[1].H, Hex("y"));
  EXPECT_EQ(copied.Path, "Content/Data/Pack02/File0002.pak");
  EXPECT_EQ(copied.Chunks.size(), 2u);
  EXPECT_EQ(EncodeManifest(copy), text);
  EXPECT_TRUE(copy.Validate());
}

// Random damage to a manifest's bytes never crashes and never lets an invalid record through.
TEST(ParseManifestTest, DamagedBytesFailCleanlyOrValidate) {
  Manifest base = valid();
  for (int i = 0; i < 5; ++i) base.Files.push_back(file(fmt::format("d/f{}.bin", i), std::string(i + 1, 'x')));
  const std::string text = EncodeManifest(base);
  // The undamaged text must parse. Without this, a broken starting text would let every damaged
  // one end in the error branch and the test would prove nothing.
  ASSERT_TRUE(ParseManifest(text));
  // Either outcome is fine for damaged bytes, as some damage leaves a valid manifest, such as a
  // changed letter in a file name. What must hold is that an accepted record passes Validate
  // again, and that a refusal says why.
  const auto check = [](std::string_view bytes) {
    Result<Manifest> m = ParseManifest(bytes);
    if (m) {
      EXPECT_TRUE(m->Validate()) << bytes;
    } else {
      EXPECT_FALSE(m.error().message.empty());
    }
  };
  // Cuts the text at each length from 0 up to one byte short of the whole, so that the reader
  // meets the end of input at every possible place.
  for (size_t n = 0; n < text.size(); ++n) check(std::string_view(text).substr(0, n));
  // A fixed seed makes each run use the same sequence, so a failure can be repeated.
  std::mt19937 rng(20261022);
  for (int round = 0; round < 4000; ++round) {
    std::string damaged = text;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The remainder needs a text that is not empty. At most three edits with at most 8 bytes
      // erased each cannot use up this text.
      const size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = static_cast<char>(rng() % 256); break;
        // May ask for more bytes than are left; erase then stops at the end of the text.
        case 1: damaged.erase(at, 1 + rng() % 8); break;
        // Inserts one of 13 characters that mean something in JSON, which reaches deeper into the
        // parser than random bytes do. The 13 must match the length of the literal; a larger
        // number would also pick its terminating NUL.
        default: damaged.insert(at, 1, "{}[],:\"0-e.\\u"[rng() % 13]); break;
      }
    }
    check(damaged);
  }
  for (int round = 0; round < 2000; ++round) {
    // Pure noise of 0 to 199 bytes, which includes the empty input.
    std::string noise(rng() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(rng() % 256);
    check(noise);
  }
}

TEST(InstalledTest, States) {
  testenv::TempDir dir;
  const std::string root = dir.path();

  // No state folder, then a state folder without the file: nothing installed, no error.
  Result<std::optional<Manifest>> got = Installed(root);
  ASSERT_TRUE(got) << got.error().message;
  // Two layers are checked: the Result holds a value, so reading did not fail, and the optional
  // inside it is empty, so nothing is installed.
  EXPECT_FALSE(got->has_value());
  // Here the install root itself does not exist, which counts as nothing installed too.
  got = Installed(platform::Join({root, "missing", "deeper"}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  const std::string state = platform::Join({root, "state"});
  ASSERT_TRUE(platform::MakeDirs(state));
  got = Installed(root);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  const std::string path = platform::Join({state, "installed.json"});
  // Truncates the file each time, so that a shorter text leaves no rest of the one before it. The
  // ASSERT lines leave just this function when they fail; the test itself goes on.
  const auto write = [&](std::string_view bytes) {
    auto f = platform::Open(path, platform::OpenMode::kReadWriteTrunc);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(bytes));
    // Closed before Installed opens the file by its path, and checked, since a write can fail as
    // late as this.
    ASSERT_TRUE(f->Close());
  };

  write(EncodeManifest(valid()));
  got = Installed(root);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, "1.0");
  EXPECT_EQ((*got)->Files.size(), 3u);

  // Cut off inside the file list. A damaged installed.json must be an error and not "nothing
  // installed", or a caller could not tell the two apart.
  write(R"({"format":1,"version":"1.0","files":[)");
  got = Installed(root);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("manifest: ")) << got.error().message;

  // Well-formed JSON that breaks a rule, so the validation message comes through Installed
  // unchanged, without the "manifest: " prefix.
  write(R"({"format":7})");
  got = Installed(root);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "manifest format 7 is not supported (this launcher reads 1)");
}

TEST(InstalledTest, ReadFailureOtherThanMissingIsReturned) {
  testenv::TempDir dir;
  // installed.json is a folder: reading it fails, and that is not "not installed".
  ASSERT_TRUE(platform::MakeDirs(platform::Join({dir.path(), "state", "installed.json"})));
  Result<std::optional<Manifest>> got = Installed(dir.path());
  ASSERT_FALSE(got);
  // The reading failed before there was anything to parse, so the message must not look like a
  // decoding error. It names the file instead, which the next line checks.
  EXPECT_FALSE(got.error().message.starts_with("manifest: "));
  EXPECT_NE(got.error().message.find("installed.json"), std::string::npos) << got.error().message;
}

TEST(InstalledTest, StateIsAFile) {
  testenv::TempDir dir;
  // Makes "state" an ordinary file, so the path to installed.json leads through something that is
  // not a folder. This has to be treated like a missing folder, though a system may report it with
  // a different error.
  auto f = platform::Open(platform::Join({dir.path(), "state"}), platform::OpenMode::kCreateExclusive);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Close());
  Result<std::optional<Manifest>> got = Installed(dir.path());
  ASSERT_TRUE(got) << got.error().message;
  // No value and no error: a file in the place of the folder means that nothing is installed,
  // unlike the folder in the place of installed.json in the test before.
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace patch
