// Files that are not what they seem: FIFOs, devices, hard links and folders swapped for links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// What sits at the path before the open. kDevice and kLink are both symbolic links and differ only
// in what they point to. The traces print the number, so 0 is the FIFO and 3 the link to the
// outside file.
enum class planted { kFifo, kHardLink, kDevice, kLink };

// The outside file must exist before a hard link to it can be made. The filesystem calls used here
// throw on failure, while a failed ASSERT leaves only this function and the caller goes on.
void plant(planted what, const std::string& at, const std::string& outside) {
  switch (what) {
    case planted::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case planted::kHardLink:
      fs::create_hard_link(outside, at);
      break;
    case planted::kDevice:
      // A link reaches a device without the privilege that making a device node takes.
      fs::create_symlink("/dev/zero", at);
      break;
    case planted::kLink:
      fs::create_symlink(outside, at);
      break;
  }
}

std::string mode(OpenMode m) {
  switch (m) {
    case OpenMode::kRead:
      return "read";
    case OpenMode::kAppend:
      return "append";
    case OpenMode::kReadWrite:
      return "read-write";
    case OpenMode::kReadWriteTrunc:
      return "truncate";
    case OpenMode::kCreateExclusive:
      return "exclusive";
  }
  return "?";
}

// Open refuses, never blocks, and leaves the file outside as it was.
TEST(FileLinuxTest, OpenRefusesWhatIsNotARegularFileOfOneLink) {
  struct refusal {
    planted what;
    OpenMode mode;
    std::string message;  // after "open PATH: "; empty when the open succeeds
  };
  const std::string notRegular = "not a regular file";
  const std::string links = "has 2 links, a file written in place must have one";
  const std::string loop = "Too many levels of symbolic links";
  // Reading through a second hard link is allowed because it changes nothing, while any write
  // would show under both names. Exclusive creation fails on whatever holds the name, FIFOs
  // included. The device is reached through a link: the read gets as far as the device, the
  // truncating open stops at the link itself with the text of ELOOP.
  const refusal cases[] = {
      {planted::kFifo, OpenMode::kRead, notRegular},
      {planted::kFifo, OpenMode::kAppend, notRegular},
      {planted::kFifo, OpenMode::kReadWrite, notRegular},
      {planted::kFifo, OpenMode::kReadWriteTrunc, notRegular},
      {planted::kFifo, OpenMode::kCreateExclusive, "File exists"},
      {planted::kHardLink, OpenMode::kRead, ""},
      {planted::kHardLink, OpenMode::kAppend, links},
      {planted::kHardLink, OpenMode::kReadWrite, links},
      {planted::kHardLink, OpenMode::kReadWriteTrunc, links},
      {planted::kDevice, OpenMode::kRead, notRegular},
      {planted::kDevice, OpenMode::kReadWriteTrunc, loop},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(fmt::format("planted {} opened {}", static_cast<int>(c.what), mode(c.mode)));
    // A fresh folder per case keeps the name free for the next plant and starts the outside file
    // at one link, so a hard link makes exactly the 2 in the message.
    testenv::TempDir dir;
    const std::string outside = Join({dir.path(), "outside"});
    testenv::WriteFile(outside, "precious");
    const std::string at = Join({dir.path(), "state.json"});
    plant(c.what, at, outside);
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so
    // losing that protection would hang the test at this call.
    auto f = Open(at, c.mode);
    if (c.message.empty()) {
      EXPECT_TRUE(f) << f.error().message;
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, fmt::format("open {}: {}", at, c.message));
    }
    // Checked after successful opens too. A truncating open that went through the hard link would
    // leave this file empty.
    EXPECT_EQ(testenv::ReadFile(outside), "precious");
  }
  testenv::TempDir dir;
  const std::string fifo = Join({dir.path(), "installed.json"});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The whole-file read must refuse a FIFO as well, with the same "open" message.
  auto read = ReadFile(fifo, 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "open " + fifo + ": not a regular file");
}

// OpenBelow replaces what Open refuses when asked to, and never writes outside.
TEST(FileLinuxTest, OpenBelowReplacesOrRefusesForeignEntries) {
  struct entry {
    planted what;
    Foreign foreign;
    std::string message;  // empty: opened, as a new empty file
  };
  const entry cases[] = {
      {planted::kFifo, Foreign::kReplace, ""},
      {planted::kHardLink, Foreign::kReplace, ""},
      {planted::kLink, Foreign::kReplace, ""},
      {planted::kDevice, Foreign::kReplace, ""},
      {planted::kFifo, Foreign::kRefuse, "not a regular file"},
      {planted::kHardLink, Foreign::kRefuse, "has 2 links, a file written in place must have one"},
      {planted::kLink, Foreign::kRefuse, "Too many levels of symbolic links"},
  };
  for (const entry& c : cases) {
    SCOPED_TRACE(fmt::format("planted {} foreign {}", static_cast<int>(c.what),
                             static_cast<int>(c.foreign)));
    testenv::TempDir dir;
    const std::string outside = Join({dir.path(), "outside"});
    testenv::WriteFile(outside, "precious");
    // The root is a sibling of the outside file, so only a planted link or a shared inode leads
    // from one to the other.
    const std::string top = Join({dir.path(), "root"});
    const std::string at = Join({top, "state", "progress.log"});
    // Only the last component is foreign in this test; its parent folder has to exist before
    // anything can be planted in it.
    ASSERT_TRUE(MakeDirs(Dir(at)));
    plant(c.what, at, outside);
    auto f = OpenBelow(top, at, OpenMode::kAppend, 0644, c.foreign);
    if (c.message.empty()) {
      ASSERT_TRUE(f) << f.error().message;
      // Appending makes a leak visible: written through a planted link, the outside file would
      // read "preciousline\n".
      ASSERT_TRUE(f->Write("line\n"));
      ASSERT_TRUE(f->Close());
      EXPECT_EQ(testenv::ReadFile(at), "line\n");
      // A name still sharing the outside file's inode would count 2.
      EXPECT_EQ(fs::hard_link_count(at), 1u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, fmt::format("open {}: {}", at, c.message));
    }
    EXPECT_EQ(testenv::ReadFile(outside), "precious");
  }
}

TEST(FileLinuxTest, OpenBelowMakesFoldersAndPutsRealOnesInPlaceOfLinks) {
  testenv::TempDir dir;
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(MakeDirs(outside));
  const std::string top = Join({dir.path(), "root"});
  ASSERT_TRUE(MakeDirs(top));
  // state/staging is a link to a folder outside the root.
  ASSERT_TRUE(MakeDirs(Join({top, "state"})));
  fs::create_symlink(outside, Join({top, "state", "staging"}));
  // Three components lie below the link, and neither "2" nor "game" exists yet, so the open has to
  // deal with the link before it can make them.
  const std::string at = Join({top, "state", "staging", "2", "game", "a.pak"});

  // A read changes nothing on the way: it stops at the link and names that folder, not the whole
  // path.
  auto read = OpenBelow(top, at, OpenMode::kRead);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "open " + Join({top, "state", "staging"}) + ": Not a directory");

  auto f = OpenBelow(top, at, OpenMode::kReadWrite, 0755);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write("data"));
  ASSERT_TRUE(f->Close());
  // Lstat looks at the entry itself, so a link left in place would not pass for the folder it
  // points to.
  EXPECT_EQ(Lstat(Join({top, "state", "staging"}))->type, FileType::kDirectory);
  EXPECT_EQ(testenv::ReadFile(at), "data");
  // Folders made through the link would have left "2" in here.
  EXPECT_TRUE(fs::is_empty(outside));

  auto notBelow = OpenBelow(top, outside, OpenMode::kAppend);
  ASSERT_FALSE(notBelow);
  EXPECT_EQ(notBelow.error().message, "open " + outside + ": not below " + top);

  // A file where a folder belongs stays, and the open names it.
  testenv::WriteFile(Join({top, "state", "parts"}), "x");
  // Unlike a link, a regular file may hold data, so it is not swapped for a folder.
  auto blocked = OpenBelow(top, Join({top, "state", "parts", "h.part"}), OpenMode::kAppend);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "mkdir " + Join({top, "state", "parts"}) + ": Not a directory");
}

// A folder swapped for a link to the outside over and over while files are made below it: each
// file lands in the real folder or fails, never outside.
TEST(FileLinuxTest, AFolderSwappedForALinkNeverLeadsOutside) {
  testenv::TempDir dir;
  const std::string outside = Join({dir.path(), "outside"});
  ASSERT_TRUE(MakeDirs(outside));
  const std::string top = Join({dir.path(), "root"});
  const std::string game = Join({top, "staging", "game"});
  const std::string aside = Join({top, "staging", "aside"});
  ASSERT_TRUE(MakeDirs(game));
  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    while (!stop.load()) {
      // Either thread can change the folder between two steps, so each of these calls may fail.
      // The error_code overloads keep that from throwing, which would end the process from this
      // thread. Removing a link leaves its target alone.
      std::error_code ec;
      fs::rename(game, aside, ec);
      fs::create_symlink(outside, game, ec);
      fs::remove(game, ec);
      fs::rename(aside, game, ec);
    }
  });
  int opened = 0;
  for (int i = 0; i < 2000; ++i) {
    auto f = OpenBelow(top, Join({game, fmt::format("f{}", i)}), OpenMode::kReadWrite);
    // Losing the race is a permitted outcome, so failures are not reported one by one; the count
    // shows afterwards that some opens did succeed.
    if (f) ++opened;
  }
  // The loop watches this flag and not the jthread's own stop token, so it must be set before the
  // join or the join never returns.
  stop = true;
  swapper.join();
  EXPECT_GT(opened, 0);
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace platform
