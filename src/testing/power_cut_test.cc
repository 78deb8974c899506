/*
 * Checks what survives a simulated power cut. Each case is a set of folder changes with two
 * expected listings, one for a cut that loses everything unflushed and one for a cut that loses
 * only file data. The test builds a fresh root for each run, arms the recorder, makes the changes,
 * cuts, and compares what is left.
 */
#include "testing/power_cut.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace testenv {
namespace {

using platform::CanSyncFileSystem;
using platform::Dir;
using platform::DirEntry;
using platform::FileType;
using platform::Join;
using platform::ListDir;
using platform::MakeDirs;
using platform::Open;
using platform::OpenMode;
using platform::ReadFile;
using platform::Remove;
using platform::RemoveAll;
using platform::RemoveDir;
using platform::Rename;
using platform::SyncDir;
using platform::SyncFileSystem;

// Every entry below dir with its bytes ("/" for a folder).
std::vector<std::string> listing(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  const std::string at = rel.empty() ? dir : Join({dir, rel});
  for (const DirEntry& e : ListDir(at).value_or(std::vector<DirEntry>{})) {
    // Names stay relative to the first folder at every depth, since dir is passed on unchanged and
    // only rel grows.
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == FileType::kDirectory) {
      out.push_back(child + "/");
      for (std::string& below : listing(dir, child)) out.push_back(std::move(below));
    } else {
      // An empty file shows as "made.txt=", while "?" stands for one that could not be read.
      out.push_back(child + "=" + ReadFile(Join({dir, child})).value_or("?"));
    }
  }
  return out;
}

TEST(PowerCutTest, LosesWhatWasNotFlushed) {
  struct cutCase {
    std::string name;
    std::function<void(const std::string& root)> changes;  // after arming
    std::vector<std::string> lost;                         // after a cut losing everything
    std::vector<std::string> dataLost;                     // after a cut losing only data
  };
  // Before arming: old.txt = "old", keep/ with k.txt = "k".
  std::vector<cutCase> cases = {
      {"unflushed data and a new file",
       [](const std::string& r) {
         WriteFile(Join({r, "old.txt"}), "new");
         // The root is not flushed after this creation, so the full cut deletes the file; the data
         // cut keeps it, but empty.
         WriteFile(Join({r, "made.txt"}), "made");
       },
       {"keep/", "keep/k.txt=k", "old.txt=old"},
       {"keep/", "keep/k.txt=k", "made.txt=", "old.txt=old"}},
      {"flushed data, unflushed folder",
       [](const std::string& r) {
         auto f = Open(Join({r, "made.txt"}), OpenMode::kReadWriteTrunc);
         // Sync secures the bytes but not the folder entry, so the full cut still loses the file.
         ASSERT_TRUE(f && f->Write("made") && f->Sync() && f->Close());
       },
       {"keep/", "keep/k.txt=k", "old.txt=old"},
       {"keep/", "keep/k.txt=k", "made.txt=made", "old.txt=old"}},
      {"rename, remove and folders, flushed",
       [](const std::string& r) {
         auto f = Open(Join({r, "t.tmp"}), OpenMode::kCreateExclusive);
         ASSERT_TRUE(f && f->Write("new") && f->Sync() && f->Close());
         ASSERT_TRUE(Rename(Join({r, "t.tmp"}), Join({r, "old.txt"})));
         ASSERT_TRUE(MakeDirs(Join({r, "a", "b"})));
         ASSERT_TRUE(Remove(Join({r, "keep", "k.txt"})));
         // This flush covers the rename and the making of a; a/b and the removal of k.txt are
         // entries of other folders and need the two flushes below.
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(SyncDir(Join({r, "a"})));
         ASSERT_TRUE(SyncDir(Join({r, "keep"})));
       },
       {"a/", "a/b/", "keep/", "old.txt=new"},
       {"a/", "a/b/", "keep/", "old.txt=new"}},
      {"rename, remove and folders, not flushed",
       [](const std::string& r) {
         auto f = Open(Join({r, "t.tmp"}), OpenMode::kCreateExclusive);
         ASSERT_TRUE(f && f->Write("new") && f->Sync() && f->Close());
         ASSERT_TRUE(Rename(Join({r, "t.tmp"}), Join({r, "old.txt"})));
         ASSERT_TRUE(MakeDirs(Join({r, "a", "b"})));
         ASSERT_TRUE(Remove(Join({r, "keep", "k.txt"})));
         // Flushing one folder of a rename is not enough.
         ASSERT_TRUE(MakeDirs(Join({r, "c"})));
         // Makes the first rename, a and c permanent, but neither a/b nor the removal of k.txt.
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(Rename(Join({r, "old.txt"}), Join({r, "c", "moved.txt"})));
         // Flushes the folder the file left but not c, which it entered, so the second rename is
         // undone.
         ASSERT_TRUE(SyncDir(r));
         // Undoing runs latest first: the cut makes a/b again for this removal, then deletes it
         // for its unflushed creation, which leaves a/ alone.
         ASSERT_TRUE(RemoveDir(Join({r, "a", "b"})));
       },
       {"a/", "c/", "keep/", "keep/k.txt=k", "old.txt=new"},
       {"a/", "c/", "c/moved.txt=new", "keep/"}},
      {"a deleted folder's contents stay deleted once the deletion is flushed",
       [](const std::string& r) {
         // The removal of k.txt is never flushed in keep itself. It counts as final because keep's
         // own later removal is flushed through the root.
         ASSERT_TRUE(RemoveAll(Join({r, "keep"})));
         ASSERT_TRUE(SyncDir(r));
       },
       {"old.txt=old"},
       {"old.txt=old"}},
  };
  if (CanSyncFileSystem()) {
    cases.push_back({"a flush of the whole file system keeps what came before it only",
                     [](const std::string& r) {
                       WriteFile(Join({r, "old.txt"}), "new");
                       ASSERT_TRUE(MakeDirs(Join({r, "a"})));
                       WriteFile(Join({r, "made.txt"}), "made");
                       ASSERT_TRUE(SyncFileSystem(Dir(r)));  // asked for outside the root
                       // The flush above secured "made", so a cut goes back to that and not to an
                       // empty file.
                       WriteFile(Join({r, "made.txt"}), "later");
                       // Created after the flush: gone after the full cut, empty after the data
                       // cut.
                       WriteFile(Join({r, "late.txt"}), "late");
                     },
                     {"a/", "keep/", "keep/k.txt=k", "made.txt=made", "old.txt=new"},
                     {"a/", "keep/", "keep/k.txt=k", "late.txt=", "made.txt=made", "old.txt=new"}});
  }
  for (const cutCase& c : cases) {
    for (const bool dataOnly : {false, true}) {
      SCOPED_TRACE(c.name + (dataOnly ? ", data only" : ""));
      TempDir dir;
      const std::string root = Join({dir.path(), "root"});
      ASSERT_TRUE(MakeDirs(Join({root, "keep"})));
      WriteFile(Join({root, "old.txt"}), "old");
      WriteFile(Join({root, "keep", "k.txt"}), "k");
      // Armed only after the setup, so old.txt and k.txt count as flushed although nothing synced
      // them here.
      ArmPowerCut(root);
      // A failed ASSERT in changes ends only that function; the cut below still runs and disarms
      // the recorder.
      c.changes(root);
      // Changes outside the root are not recorded.
      WriteFile(Join({dir.path(), "outside.txt"}), "x");
      (void)CutPower(dataOnly ? PowerCut::kLoseUnflushedData : PowerCut::kLoseUnflushed);
      // The comparison is of ordered lists, so the expected entries must stand in the order
      // ListDir gives.
      EXPECT_EQ(listing(root), dataOnly ? c.dataLost : c.lost);
      EXPECT_EQ(ReadFile(Join({dir.path(), "outside.txt"})).value_or(""), "x");
      // Disarmed: later changes stay.
      WriteFile(Join({root, "after.txt"}), "a");
      EXPECT_EQ(ReadFile(Join({root, "after.txt"})).value_or(""), "a");
    }
  }
}

}  // namespace
}  // namespace testenv
