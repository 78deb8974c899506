/*
 * Drives the platform file calls through failures that a real disk seldom gives on demand: a
 * refused change, a path that stays busy, and a loss of power before a flush. The first two come
 * from one process-wide fault hook, which a hookGuard installs for a scope; the third comes from
 * ArmPowerCut and CutPower around a list of changes. In each test the ordinary calls do the work,
 * and the error and what is left on disk are then compared with what is expected. Setup that must
 * succeed runs before the guard is made, since its own writes would be put to the hook too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using TempDir = TestDir;

// The system's own text for the number an injected code stands for: exact on Linux; on Windows
// whatever FormatMessage says in the system's language (wine's texts differ from Windows'), but
// never the fallback "error N".
std::string text(SysCode code) {
#ifdef _WIN32
  // The message ends in the system's text after a colon and a space, so the text is what follows
  // the first ": "; the 2 steps over those two characters.
  const std::string m = SysError("", "", SysNumberOf(code)).message;
  const std::string t = m.substr(m.find(": ") + 2);
  // The expected messages are built from this text, so a fallback would match itself on both sides
  // and the comparison would prove nothing about the number.
  EXPECT_FALSE(t.starts_with("error ")) << t;
  return t;
#else
  switch (code) {
    case SysCode::kNoSpace:
      return "No space left on device";
    case SysCode::kIO:
      return "Input/output error";
    case SysCode::kAccessDenied:
      return "Permission denied";
    case SysCode::kSharingViolation:
      return "Device or resource busy";
    // Equals none of the texts above, so a case that uses a code not listed here fails its message
    // comparison instead of passing unnoticed.
    default:
      return "?";
  }
#endif
}

// Removes the hook when a test ends, whatever its outcome.
struct hookGuard {
  // The hook goes into a single slot for the whole process, replacing what was there. The
  // destructor empties the slot and does not bring an earlier hook back, so guards cannot be
  // nested.
  explicit hookGuard(FaultHook h) { SetFaultHook(std::move(h)); }
  ~hookGuard() { SetFaultHook(nullptr); }
  // A copy would remove the hook at its own end, while the first guard's scope still counts on it.
  hookGuard(const hookGuard&) = delete;
  hookGuard& operator=(const hookGuard&) = delete;
};

// Creates the file or replaces all of its bytes. It returns void because the ASSERT macros leave a
// function with a plain return; a failure here ends this helper only, and the calling test goes
// on.
void put(const std::string& path, std::string_view data) {
  auto f = Open(path, OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
}

// Each operation fails with the chosen code, the system's number and message for it, and leaves
// the disk as it was.
TEST(FaultHookTest, EachOperationFailsWithTheInjectedCodeAndTouchesNothing) {
  TempDir dir;
  const std::string a = Join({dir.path, "a"});
  const std::string b = Join({dir.path, "b"});
  const std::string sub = Join({dir.path, "sub"});
  // The op is the name the hook is asked with, which need not be the first word of the message in
  // want. The calls hold references to the test's locals, so the table must not outlive them.
  struct Case {
    std::string op;
    SysCode code;
    std::function<Status()> call;
    std::string want;
  };
  std::vector<Case> cases = {
      {"write", SysCode::kNoSpace,
       [&]() -> Status {
         // The hook is asked twice here: "open" does not match the case and is let through, then
         // "write" gets the code. Had the append gone through, the file would hold "abcmore".
         auto f = Open(a, OpenMode::kAppend);
         if (!f) return std::unexpected(f.error());
         return f->Write("more");
       },
       "write " + a + ": " + text(SysCode::kNoSpace)},
      {"write", SysCode::kIO,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         return f->WriteAt("XY", 1);
       },
       "write " + a + ": " + text(SysCode::kIO)},
      {"sync", SysCode::kIO,
       [&]() -> Status {
         // Opening for reading is no change, so the flush is the first thing the hook is asked
         // about in this case.
         auto f = Open(a, OpenMode::kRead);
         if (!f) return std::unexpected(f.error());
         return f->Sync();
       },
       "sync " + a + ": " + text(SysCode::kIO)},
      {"truncate", SysCode::kNoSpace,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         // Would lengthen the three bytes of "abc" to 1000, which the later comparison of the
         // contents would show.
         return f->SetLength(1000);
       },
       "truncate " + a + ": " + text(SysCode::kNoSpace)},
      {"open", SysCode::kAccessDenied,
       [&]() -> Status {
         auto f = Open(b, OpenMode::kCreateExclusive);
         if (!f) return std::unexpected(f.error());
         return {};
       },
       "open " + b + ": " + text(SysCode::kAccessDenied)},
      {"rename", SysCode::kIO, [&] { return Rename(a, b); },
       "rename " + a + " " + b + ": " + text(SysCode::kIO)},
      {"remove", SysCode::kIO, [&] { return Remove(a); },
       "remove " + a + ": " + text(SysCode::kIO)},
      {"remove", SysCode::kIO, [&] { return RemoveAll(a); },
       "remove " + a + ": " + text(SysCode::kIO)},
      {"mkdir", SysCode::kNoSpace, [&] { return MakeDirs(sub); },
       "mkdir " + sub + ": " + text(SysCode::kNoSpace)},
  };
  if (CanSyncFileSystem()) {
    // The hook hears "syncfs" while the error says "sync", which is why op and want differ here.
    // The case is added only where the system offers the call.
    cases.push_back({"syncfs", SysCode::kIO, [&] { return SyncFileSystem(dir.path); },
                     "sync " + dir.path + ": " + text(SysCode::kIO)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Has to come before the guard: in the "open" and "write" cases the hook would refuse this
    // call as well.
    put(a, "abc");
    std::vector<std::string> seen;
    std::mutex mu;
    const hookGuard guard([&](std::string_view op, std::string_view path) {
      std::lock_guard lock(mu);
      // Both views are only borrowed for the length of the call, so they are copied into strings
      // before they are kept.
      seen.push_back(std::string(op) + " " + std::string(path));
      return op == c.op ? c.code : SysCode::kNone;
    });
    Status got = c.call();
    // Stops the test if the call succeeded, because error() may not be read from a Status that
    // holds no error.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().sys, c.code);
    EXPECT_EQ(got.error().sysNumber, SysNumberOf(c.code));
    EXPECT_EQ(ReadFile(a).value(), "abc");
    EXPECT_FALSE(Lstat(b)) << "nothing created at " << b;
    EXPECT_FALSE(Lstat(sub));
    EXPECT_FALSE(seen.empty());
  }
}

TEST(FaultHookTest, ReadsAreNeverAskedAndRemovingTheHookRestoresTheDisk) {
  TempDir dir;
  const std::string a = Join({dir.path, "a"});
  put(a, "abc");
  std::atomic<int> calls{0};
  {
    // The guard lives in a block of its own, so that the rename after the block meets the disk
    // without a hook.
    const hookGuard guard([&](std::string_view, std::string_view) {
      calls.fetch_add(1);
      return SysCode::kIO;
    });
    EXPECT_EQ(ReadFile(a).value(), "abc");
    EXPECT_TRUE(Stat(a));
    EXPECT_TRUE(ListDir(dir.path));
    EXPECT_EQ(calls.load(), 0);
    // One change asks the hook once. The count of exactly 1 also shows that kIO is reported at
    // once and not tried again, unlike the codes for a busy file.
    EXPECT_FALSE(Rename(a, a + "2"));
    EXPECT_EQ(calls.load(), 1);
  }
  ASSERT_TRUE(Rename(a, a + "2"));
  EXPECT_EQ(ReadFile(a + "2").value(), "abc");
  EXPECT_EQ(calls.load(), 1) << "the removed hook is not called";
}

// A file that a scanner holds for a moment is moved or deleted once it is let go; one held for
// longer than kBusyRetry fails with the system's error naming it. Other failures are not retried.
TEST(BusyRetryTest, RenamesAndDeletesWaitForAHeldFileForABoundedTime) {
  TempDir dir;
  const std::string a = Join({dir.path, "a"});
  const std::string b = Join({dir.path, "b"});
  const std::string sub = Join({dir.path, "sub"});
  // The path is the one the hook refuses, which is not always the argument of the call: RemoveAll
  // is given the folder, but a file inside it is held.
  struct Case {
    std::string op, path;
    std::function<Status()> call;
    std::function<bool()> done;  // the call's effect is there
    std::string want;            // the error when the file stays held
  };
  // The loop below picks out cases[0] and cases[3] by address, so the order of the entries
  // matters.
  const Case cases[] = {
      {"rename", a, [&] { return Rename(a, b); },
       [&] { return !Lstat(a) && ReadFile(b).value_or("") == "abc"; }, "rename " + a + " " + b},
      {"remove", a, [&] { return Remove(a); }, [&] { return !Lstat(a); }, "remove " + a},
      {"remove", sub, [&] { return RemoveDir(sub); }, [&] { return !Lstat(sub); }, "remove " + sub},
      {"remove", a, [&] { return RemoveAll(dir.path); }, [&] { return !Lstat(dir.path); },
       "remove " + a},
  };
  for (const Case& c : cases) {
    for (const SysCode code : {SysCode::kSharingViolation, SysCode::kAccessDenied}) {
      for (const int heldFor : {3, -1}) {  // attempts refused; -1: always
        // Each wait to the end costs kBusyRetry: one per kind of call and code is enough.
        if (heldFor < 0 && &c != &cases[0] && code != SysCode::kSharingViolation) continue;
        // Leaves four waits of full length: two for the rename, one for each code, and one each
        // for Remove and RemoveDir.
        if (heldFor < 0 && &c == &cases[3]) continue;
        SCOPED_TRACE(c.want + " " + std::to_string(heldFor));
        // Restores what the previous round moved or deleted, the test folder included. The guard
        // comes after this, so the setup is neither refused nor counted.
        ASSERT_TRUE(MakeDirs(sub));
        put(a, "abc");
        (void)Remove(b);
        std::atomic<int> attempts{0};
        const hookGuard guard([&](std::string_view op, std::string_view path) {
          if (op != c.op || path != c.path) return SysCode::kNone;
          // fetch_add gives the count before this attempt. With heldFor 3 the attempts numbered 0,
          // 1 and 2 are refused and number 3 passes, which makes the four attempts expected below.
          const int n = attempts.fetch_add(1);
          return heldFor < 0 || n < heldFor ? code : SysCode::kNone;
        });
        const auto start = std::chrono::steady_clock::now();
        Status got = c.call();
        if (heldFor > 0) {
          EXPECT_TRUE(got) << got.error().message;
          EXPECT_EQ(attempts.load(), heldFor + 1);
          EXPECT_TRUE(c.done());
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().message, c.want + ": " + text(code));
          EXPECT_EQ(got.error().sys, code);
          EXPECT_GT(attempts.load(), 3);
          // The wait is bounded below by its own length; nothing is asserted about speed.
          EXPECT_GE(std::chrono::steady_clock::now() - start, kBusyRetry);
          EXPECT_FALSE(c.done());
        }
        // The RemoveAll case deletes the test folder itself, so it is made again for the next
        // round and for dir. The hook is still installed, but "mkdir" matches no case and passes.
        ASSERT_TRUE(MakeDirs(dir.path));
      }
    }
  }
}

// Leftovers are deleted as far as they can be at once: a held file stays, without a wait, and
// everything else goes.
TEST(BusyRetryTest, TryRemoveAllLeavesHeldFilesAtOnce) {
  TempDir dir;
  const std::string tree = Join({dir.path, "backup"});
  const std::string held = Join({tree, "RoDizudizi.exe"});
  ASSERT_TRUE(MakeDirs(Join({tree, "game", "data"})));
  put(held, "old launcher");
  put(Join({tree, "game", "data", "a.pak"}), "a");
  std::atomic<int> attempts{0};
  const hookGuard guard([&](std::string_view op, std::string_view path) {
    // Only the held file is refused. The folder above it stays because it is not empty, not
    // because the hook said so.
    if (op != "remove" || path != held) return SysCode::kNone;
    attempts.fetch_add(1);
    return SysCode::kAccessDenied;
  });
  TryRemoveAll(tree);
  // The code is one that Remove would retry until kBusyRetry has passed; a single attempt shows
  // that this call does not wait.
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(ReadFile(held).value_or(""), "old launcher");
  auto left = ListDir(tree);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, "RoDizudizi.exe");
}

// The hook is called from many threads at once, and each call sees its own path.
TEST(FaultHookTest, ManyThreads) {
  TempDir dir;
  std::atomic<int> failed{0};
  const hookGuard guard([&](std::string_view op, std::string_view path) {
    // Decides from its arguments alone and touches no shared state, so it needs no lock however
    // many threads call it.
    return op == "write" && path.ends_with("-odd") ? SysCode::kNoSpace : SysCode::kNone;
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      const std::string p = Join({dir.path, std::to_string(t) + (t % 2 ? "-odd" : "-even")});
      for (int i = 0; i < 50; ++i) {
        auto f = Open(p, OpenMode::kAppend);
        if (!f || !f->Write("x")) failed.fetch_add(1);
      }
    });
  }
  // Destroying a jthread joins it, so the count and the files are final from here on, and the hook
  // is still installed for the last write.
  threads.clear();
  // Threads 1, 3, 5 and 7 fail 50 writes each, 200 in all; a refusal that reached an even file, or
  // missed an odd one, would change the sum.
  EXPECT_EQ(failed.load(), 4 * 50);
  EXPECT_EQ(ReadFile(Join({dir.path, "0-even"})).value(), std::string(50, 'x'));
  // The file exists because its opening was let through, but not one byte arrived.
  EXPECT_EQ(ReadFile(Join({dir.path, "1-odd"})).value(), "");
}

// Every entry below dir with its bytes ("/" for a folder).
std::vector<std::string> listing(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  // rel is the way down from dir and is joined with "/" on all systems, so that the expected lists
  // need no variants; at is the folder really read.
  const std::string at = rel.empty() ? dir : Join({dir, rel});
  for (const DirEntry& e : ListDir(at).value_or(std::vector<DirEntry>{})) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == FileType::kDirectory) {
      out.push_back(child + "/");
      // The entries from below already carry their path from dir, so they are appended unchanged,
      // right after their folder.
      for (std::string& below : listing(dir, child)) out.push_back(std::move(below));
    } else {
      // An empty file gives "name=" and one that cannot be read gives "name=?", so a file that
      // lost its bytes is told from one that is unreadable.
      out.push_back(child + "=" + ReadFile(Join({dir, child})).value_or("?"));
    }
  }
  return out;
}

TEST(PowerCutTest, LosesWhatWasNotFlushed) {
  // Each case runs twice, once for each kind of cut, and has a list for each. The changes take the
  // root as an argument because each run gets a fresh folder.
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
         // Neither put flushes. The full cut brings back "old" and drops made.txt; the data cut
         // keeps the new name but none of its bytes, hence "made.txt=".
         put(Join({r, "old.txt"}), "new");
         put(Join({r, "made.txt"}), "made");
       },
       {"keep/", "keep/k.txt=k", "old.txt=old"},
       {"keep/", "keep/k.txt=k", "made.txt=", "old.txt=old"}},
      {"flushed data, unflushed folder",
       [](const std::string& r) {
         auto f = Open(Join({r, "made.txt"}), OpenMode::kReadWriteTrunc);
         // The flush of the file covers its bytes, not its name in the folder: the full cut still
         // loses the file, while the data cut keeps "made". The chain stops at the first step that
         // fails.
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
         // Each flush covers one folder's own entries: r holds the renamed file and a, a holds b,
         // and keep holds the deletion of k.txt. Without the one for keep, k.txt would come back.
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
         // Makes the new old.txt, a and c last. Neither a nor keep is flushed, so the full cut
         // still loses b and brings k.txt back.
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(Rename(Join({r, "old.txt"}), Join({r, "c", "moved.txt"})));
         // Flushes the folder the name leaves but not c, where it arrives. The full cut therefore
         // undoes the move: old.txt is back with "new" and c is empty.
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(RemoveDir(Join({r, "a", "b"})));
       },
       {"a/", "c/", "keep/", "keep/k.txt=k", "old.txt=new"},
       {"a/", "c/", "c/moved.txt=new", "keep/"}},
      {"a deleted folder's contents stay deleted once the deletion is flushed",
       [](const std::string& r) {
         ASSERT_TRUE(RemoveAll(Join({r, "keep"})));
         // Only the parent is flushed, never keep itself. Once keep's own entry is gone for good,
         // the deletion of k.txt inside it needs no flush of its own.
         ASSERT_TRUE(SyncDir(r));
       },
       {"old.txt=old"},
       {"old.txt=old"}},
  };
  if (CanSyncFileSystem()) {
    cases.push_back({"a flush of the whole file system keeps what came before it only",
                     [](const std::string& r) {
                       put(Join({r, "old.txt"}), "new");
                       ASSERT_TRUE(MakeDirs(Join({r, "a"})));
                       put(Join({r, "made.txt"}), "made");
                       ASSERT_TRUE(SyncFileSystem(Dir(r)));  // asked for outside the root
                       // Comes after the flush, so both cuts return to the flushed "made", and
                       // late.txt survives only the data cut, as an empty file.
                       put(Join({r, "made.txt"}), "later");
                       put(Join({r, "late.txt"}), "late");
                     },
                     {"a/", "keep/", "keep/k.txt=k", "made.txt=made", "old.txt=new"},
                     {"a/", "keep/", "keep/k.txt=k", "late.txt=", "made.txt=made", "old.txt=new"}});
  }
  for (const cutCase& c : cases) {
    for (const bool dataOnly : {false, true}) {
      SCOPED_TRACE(c.name + (dataOnly ? ", data only" : ""));
      TempDir dir;
      const std::string root = Join({dir.path, "root"});
      ASSERT_TRUE(MakeDirs(Join({root, "keep"})));
      put(Join({root, "old.txt"}), "old");
      put(Join({root, "keep", "k.txt"}), "k");
      // Arming takes the present state as what survives. The files above were not flushed either,
      // yet they come back after a cut because they were there before this call.
      ArmPowerCut(root);
      c.changes(root);
      // Changes outside the root are not recorded.
      put(Join({dir.path, "outside.txt"}), "x");
      (void)CutPower(dataOnly ? PowerCut::kLoseUnflushedData : PowerCut::kLoseUnflushed);
      EXPECT_EQ(listing(root), dataOnly ? c.dataLost : c.lost);
      EXPECT_EQ(ReadFile(Join({dir.path, "outside.txt"})).value_or(""), "x");
      // Disarmed: later changes stay.
      put(Join({root, "after.txt"}), "a");
      EXPECT_EQ(ReadFile(Join({root, "after.txt"})).value_or(""), "a");
    }
  }
}

}  // namespace
}  // namespace platform
