/*
 * Checks the two process-wide hooks around changes to the file system: a fault hook that can
 * refuse a change, and an observer that is told of it before and after. A change goes to the
 * observer's Before, then to the fault hook, then to the system unless a fault was chosen, and its
 * outcome goes to After. The earlier tests install the fault hook alone, through a hookGuard, to
 * look at errors, retries and threads. The last one lets both write into one list of notes, so
 * that their order can be compared as well. Files are prepared before either is installed, because
 * the preparation would otherwise be refused or noted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// The system's own text for the number an injected code stands for: exact on Linux; on Windows
// whatever FormatMessage says in the system's language (wine's texts differ from Windows'), but
// never the fallback "error N".
std::string text(SysCode code) {
#ifdef _WIN32
  // Builds an error for the number and keeps what follows the first ": ", the part that comes from
  // the system.
  const std::string m = SysError("", "", SysNumberOf(code)).message;
  const std::string t = m.substr(m.find(": ") + 2);
  // Expected and actual messages would both carry the same fallback, so without this check a
  // number unknown to the system would pass.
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
    default:
      return "?";
  }
#endif
}

// Removes the hook when a test ends, whatever its outcome.
struct hookGuard {
  // SetFaultHook keeps one hook at a time. A second guard inside the first would replace it and,
  // on leaving, clear the slot, so the outer scope would go on without a hook.
  explicit hookGuard(FaultHook h) { SetFaultHook(std::move(h)); }
  ~hookGuard() { SetFaultHook(nullptr); }
  hookGuard(const hookGuard&) = delete;
  hookGuard& operator=(const hookGuard&) = delete;
};

// Opening for writing and the write itself are both changes, so under a guard this helper is put
// to the hook like the calls being tested.
void put(const std::string& path, std::string_view data) {
  auto f = Open(path, OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
}

// Each operation fails with the chosen code, the system's number and message for it, and leaves
// the disk as it was.
TEST(FaultHookTest, EachOperationFailsWithTheInjectedCodeAndTouchesNothing) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a"});
  const std::string b = Join({dir.path(), "b"});
  const std::string sub = Join({dir.path(), "sub"});
  // want is the complete message, built from the operation, its path or paths and the system's
  // text, so a wrong path in an error is caught too.
  struct Case {
    std::string op;
    SysCode code;
    std::function<Status()> call;
    std::string want;
  };
  std::vector<Case> cases = {
      {"write", SysCode::kNoSpace,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kAppend);
         if (!f) return std::unexpected(f.error());
         return f->Write("more");
       },
       "write " + a + ": " + text(SysCode::kNoSpace)},
      {"write", SysCode::kIO,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         // Would turn "abc" into "aXY" if the bytes were written before the fault was asked for.
         return f->WriteAt("XY", 1);
       },
       "write " + a + ": " + text(SysCode::kIO)},
      {"sync", SysCode::kIO,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kRead);
         if (!f) return std::unexpected(f.error());
         return f->Sync();
       },
       "sync " + a + ": " + text(SysCode::kIO)},
      {"truncate", SysCode::kNoSpace,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         return f->SetLength(1000);
       },
       "truncate " + a + ": " + text(SysCode::kNoSpace)},
      {"open", SysCode::kAccessDenied,
       [&]() -> Status {
         // Exclusive creation needs b to be absent, and the check after each case that b does not
         // exist keeps it so.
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
  // Not all systems can flush a whole file system, so this case joins the table at run time.
  if (CanSyncFileSystem()) {
    cases.push_back({"syncfs", SysCode::kIO, [&] { return SyncFileSystem(dir.path()); },
                     "sync " + dir.path() + ": " + text(SysCode::kIO)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    put(a, "abc");
    std::vector<std::string> seen;
    std::mutex mu;
    // The lambda refers to c, seen and mu, which are declared before the guard or outlive it; the
    // guard is destroyed first and takes the hook away while they still exist.
    const hookGuard guard([&](std::string_view op, std::string_view path) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(op) + " " + std::string(path));
      return op == c.op ? c.code : SysCode::kNone;
    });
    Status got = c.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    // sys is the code shared by all systems and sysNumber the system's own; both must belong to
    // the injected fault.
    EXPECT_EQ(got.error().sys, c.code);
    EXPECT_EQ(got.error().sysNumber, SysNumberOf(c.code));
    EXPECT_EQ(ReadFile(a).value(), "abc");
    EXPECT_FALSE(Lstat(b)) << "nothing created at " << b;
    EXPECT_FALSE(Lstat(sub));
    // Shows that the hook was really consulted, so the failure did not come from elsewhere.
    EXPECT_FALSE(seen.empty());
  }
}

TEST(FaultHookTest, ReadsAreNeverAskedAndRemovingTheHookRestoresTheDisk) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a"});
  put(a, "abc");
  std::atomic<int> calls{0};
  {
    const hookGuard guard([&](std::string_view, std::string_view) {
      calls.fetch_add(1);
      return SysCode::kIO;
    });
    EXPECT_EQ(ReadFile(a).value(), "abc");
    EXPECT_TRUE(Stat(a));
    EXPECT_TRUE(ListDir(dir.path()));
    // Checked before the rename, so that a call caused by one of the reads cannot be mistaken for
    // the rename's.
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(Rename(a, a + "2"));
    EXPECT_EQ(calls.load(), 1);
  }
  // The refused rename left the file at its old name, so the very same call can succeed now.
  ASSERT_TRUE(Rename(a, a + "2"));
  EXPECT_EQ(ReadFile(a + "2").value(), "abc");
  EXPECT_EQ(calls.load(), 1) << "the removed hook is not called";
}

// A file that a scanner holds for a moment is moved or deleted once it is let go; one held for
// longer than kBusyRetry fails with the system's error naming it. Other failures are not retried.
TEST(BusyRetryTest, RenamesAndDeletesWaitForAHeldFileForABoundedTime) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a"});
  const std::string b = Join({dir.path(), "b"});
  const std::string sub = Join({dir.path(), "sub"});
  struct Case {
    std::string op, path;
    std::function<Status()> call;
    // Looks at the disk instead of the returned Status, so a call that reports success without
    // doing its work is caught.
    std::function<bool()> done;  // the call's effect is there
    std::string want;            // the error when the file stays held
  };
  const Case cases[] = {
      {"rename", a, [&] { return Rename(a, b); },
       [&] { return !Lstat(a) && ReadFile(b).value_or("") == "abc"; }, "rename " + a + " " + b},
      {"remove", a, [&] { return Remove(a); }, [&] { return !Lstat(a); }, "remove " + a},
      {"remove", sub, [&] { return RemoveDir(sub); }, [&] { return !Lstat(sub); }, "remove " + sub},
      {"remove", a, [&] { return RemoveAll(dir.path()); }, [&] { return !Lstat(dir.path()); },
       "remove " + a},
  };
  for (const Case& c : cases) {
    // Both codes can mean that another program has the file open, and both are expected to be
    // retried in the same way.
    for (const SysCode code : {SysCode::kSharingViolation, SysCode::kAccessDenied}) {
      for (const int heldFor : {3, -1}) {  // attempts refused; -1: always
        // Each wait to the end costs kBusyRetry: one per kind of call and code is enough.
        if (heldFor < 0 && &c != &cases[0] && code != SysCode::kSharingViolation) continue;
        // RemoveAll is run only with a file that is let go. In all, four rounds last for the whole
        // of kBusyRetry.
        if (heldFor < 0 && &c == &cases[3]) continue;
        SCOPED_TRACE(c.want + " " + std::to_string(heldFor));
        ASSERT_TRUE(MakeDirs(sub));
        put(a, "abc");
        (void)Remove(b);
        std::atomic<int> attempts{0};
        const hookGuard guard([&](std::string_view op, std::string_view path) {
          // Other operations and paths pass uncounted. RemoveAll also deletes sub and the folder
          // itself, and counting those would spoil the number expected below.
          if (op != c.op || path != c.path) return SysCode::kNone;
          const int n = attempts.fetch_add(1);
          return heldFor < 0 || n < heldFor ? code : SysCode::kNone;
        });
        const auto start = std::chrono::steady_clock::now();
        Status got = c.call();
        if (heldFor > 0) {
          EXPECT_TRUE(got) << got.error().message;
          // Three refusals and the attempt that succeeds make 4. More would mean that the call
          // went on after its success.
          EXPECT_EQ(attempts.load(), heldFor + 1);
          EXPECT_TRUE(c.done());
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().message, c.want + ": " + text(code));
          EXPECT_EQ(got.error().sys, code);
          // The count is left open because it depends on the pauses between attempts; it need only
          // exceed the three refusals that a shorter hold survives.
          EXPECT_GT(attempts.load(), 3);
          // The wait is bounded below by its own length; nothing is asserted about speed.
          EXPECT_GE(std::chrono::steady_clock::now() - start, kBusyRetry);
          EXPECT_FALSE(c.done());
        }
        ASSERT_TRUE(MakeDirs(dir.path()));
      }
    }
  }
}

// Leftovers are deleted as far as they can be at once: a held file stays, without a wait, and
// everything else goes.
TEST(BusyRetryTest, TryRemoveAllLeavesHeldFilesAtOnce) {
  testenv::TempDir dir;
  const std::string tree = Join({dir.path(), "backup"});
  const std::string held = Join({tree, "RoDizudizi.exe"});
  // Two levels of folders beside the held file, so the deletion has to work through a subtree and
  // still carry on after the refusal.
  ASSERT_TRUE(MakeDirs(Join({tree, "game", "data"})));
  put(held, "old launcher");
  put(Join({tree, "game", "data", "a.pak"}), "a");
  std::atomic<int> attempts{0};
  const hookGuard guard([&](std::string_view op, std::string_view path) {
    if (op != "remove" || path != held) return SysCode::kNone;
    attempts.fetch_add(1);
    // With this code a plain Remove would keep trying, so the single attempt below sets the two
    // calls apart.
    return SysCode::kAccessDenied;
  });
  TryRemoveAll(tree);
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(ReadFile(held).value_or(""), "old launcher");
  auto left = ListDir(tree);
  ASSERT_TRUE(left);
  // One entry left means that game went with everything in it. The size is asserted first because
  // front() needs an element.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, "RoDizudizi.exe");
}

// The hook is called from many threads at once, and each call sees its own path.
TEST(FaultHookTest, ManyThreads) {
  testenv::TempDir dir;
  std::atomic<int> failed{0};
  const hookGuard guard([&](std::string_view op, std::string_view path) {
    return op == "write" && path.ends_with("-odd") ? SysCode::kNoSpace : SysCode::kNone;
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // t gives each thread a file of its own: 0, 2, 4 and 6 end in "-even", the others in "-odd".
      const std::string p = Join({dir.path(), std::to_string(t) + (t % 2 ? "-odd" : "-even")});
      for (int i = 0; i < 50; ++i) {
        auto f = Open(p, OpenMode::kAppend);
        if (!f || !f->Write("x")) failed.fetch_add(1);
      }
    });
  }
  // Waits for all eight threads by destroying them. Reading failed or the files before this would
  // race with their work.
  threads.clear();
  EXPECT_EQ(failed.load(), 4 * 50);
  // Fifty separate openings of one byte each add up to 50 bytes, so none of them overwrote or lost
  // an earlier one.
  EXPECT_EQ(ReadFile(Join({dir.path(), "0-even"})).value(), std::string(50, 'x'));
  EXPECT_EQ(ReadFile(Join({dir.path(), "1-odd"})).value(), "");
}

// Notes, for the observer tests, each call of the observer and of the fault hook, with the paths
// below root.
class noteObserver final : public ChangeObserver {
 public:
  explicit noteObserver(std::string root) : root_(std::move(root)) {}

  bool Before(ChangeKind kind, std::string_view path, std::string_view to) override {
    note("before " + describe(kind, path, to));
    // Declining makes Change forget the observer, so After is not called. The note is taken first
    // and therefore exists even for a declined change.
    return !path.ends_with("-unwatched");
  }
  void After(ChangeKind kind, std::string_view path, std::string_view to, bool ok) override {
    note("after " + describe(kind, path, to) + (ok ? " made" : " not made"));
  }
  // Not installed itself: the test's lambda calls it with the operation to fail. It writes to the
  // same list as Before and After, and that is what makes the order between hook and observer
  // visible.
  SysCode hook(std::string_view op, std::string_view path, std::string_view fail) {
    note("hook " + std::string(op) + " " + rel(path));
    return op == fail ? SysCode::kIO : SysCode::kNone;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands the notes over and leaves an empty list in one step under the lock, so each case
    // starts with none.
    return std::exchange(notes_, {});
  }

 private:
  std::string rel(std::string_view path) const {
    if (path == root_) return ".";
    // The separator is part of the prefix, so a neighbour whose name merely begins like the root
    // is not taken for something inside it. On Linux, root /t and path /t/sub/deeper give
    // "sub/deeper".
    const std::string prefix = root_ + kSeparator;
    return std::string(path.starts_with(prefix) ? path.substr(prefix.size()) : path);
  }
  std::string describe(ChangeKind kind, std::string_view path, std::string_view to) const {
    // Indexed by the value of ChangeKind, so the names must stay in the order of its enumerators.
    // They are finer than the hook's names: deleting a folder is "rmdir" here but "remove" to the
    // hook.
    static constexpr const char* kNames[] = {"open",   "write", "truncate", "sync",    "rename",
                                             "remove", "rmdir", "mkdir",    "syncdir", "syncall"};
    std::string out = kNames[static_cast<int>(kind)] + (" " + rel(path));
    // Only changes with a second path, such as a rename, get a second name.
    if (!to.empty()) out += " " + rel(to);
    return out;
  }
  void note(std::string text) {
    // Changes may come from several threads, and the hook writes here as well, so the list is
    // touched only under the lock.
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(text));
  }

  const std::string root_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// The observer hears of every change before the fault hook is asked, and of its outcome after;
// reads are no changes, and a change whose Before declines has no After.
TEST(ChangeObserverTest, HearsEachChangeBeforeTheFaultHookAndItsOutcomeAfter) {
  testenv::TempDir dir;
  const std::string a = Join({dir.path(), "a"});
  const std::string b = Join({dir.path(), "b"});
  const std::string sub = Join({dir.path(), "sub"});
  // want holds the notes of the observer and the hook in one sequence, so a step too many, too few
  // or out of turn fails the comparison.
  struct Case {
    std::string name;
    std::string fail;  // the operation the fault hook fails
    std::function<void()> call;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"a file written, flushed and cut short",
       "",
       [&] {
         // Opening an existing file for writing already counts as a change. Each step then gives
         // three notes, before, hook and after, and Close gives none: five changes, fifteen notes.
         auto f = Open(a, OpenMode::kReadWrite);
         ASSERT_TRUE(f && f->Write("xyz") && f->WriteAt("Q", 1) && f->Sync() && f->SetLength(2) &&
                     f->Close());
       },
       {"before open a", "hook open a", "after open a made", "before write a", "hook write a",
        "after write a made", "before write a", "hook write a", "after write a made",
        "before sync a", "hook sync a", "after sync a made", "before truncate a", "hook truncate a",
        "after truncate a made"}},
      {"a file read",
       "",
       [&] {
         // Opening for reading, reading and closing are not announced, so the expected list is
         // empty.
         auto f = Open(a, OpenMode::kRead);
         char buf[4];
         ASSERT_TRUE(f && f->Read(buf) && f->Close());
         ASSERT_TRUE(ReadFile(a));
       },
       {}},
      {"a failed write",
       "write",
       [&] {
         auto f = Open(a, OpenMode::kAppend);
         ASSERT_TRUE(f);
         // The refused write still gets its After, with "not made", so an observer that holds
         // something from Before on can let it go.
         ASSERT_FALSE(f->Write("more"));
       },
       {"before open a", "hook open a", "after open a made", "before write a", "hook write a",
        "after write a not made"}},
      {"folders made, flushed and deleted",
       "",
       [&] {
         // One call makes two folders and gives a set of notes for each, the outer one first. The
         // test folder above them exists already and is not mentioned.
         ASSERT_TRUE(MakeDirs(Join({sub, "deeper"})));
         ASSERT_TRUE(SyncDir(dir.path()));
         // Here the two names part: the observer notes "rmdir" while the hook is asked about
         // "remove".
         ASSERT_TRUE(RemoveDir(Join({sub, "deeper"})));
       },
       {"before mkdir sub", "hook mkdir sub", "after mkdir sub made",
        std::string("before mkdir sub") + kSeparator + "deeper",
        std::string("hook mkdir sub") + kSeparator + "deeper",
        std::string("after mkdir sub") + kSeparator + "deeper made", "before syncdir .",
        "hook syncdir .", "after syncdir . made",
        std::string("before rmdir sub") + kSeparator + "deeper",
        std::string("hook remove sub") + kSeparator + "deeper",
        std::string("after rmdir sub") + kSeparator + "deeper made"}},
      {"a rename and a delete",
       "",
       [&] {
         // The observer is given both paths of a rename, the hook only the one that is moved.
         ASSERT_TRUE(Rename(a, b));
         ASSERT_TRUE(Remove(b));
       },
       {"before rename a b", "hook rename a", "after rename a b made", "before remove b",
        "hook remove b", "after remove b made"}},
      {"a failed rename",
       "rename",
       [&] { ASSERT_FALSE(Rename(a, b)); },
       {"before rename a b", "hook rename a", "after rename a b not made"}},
      {"a change the observer declines",
       "",
       [&] {
         // The folder is made all the same: declining ends the observer's interest but does not
         // stop the change, and the hook is still asked.
         ASSERT_TRUE(MakeDirs(Join({dir.path(), "x-unwatched"})));
       },
       {"before mkdir x-unwatched", "hook mkdir x-unwatched"}},
  };
  // SetChangeObserver stores the bare pointer, so this object must outlive its installation; it is
  // declared outside the loop and taken out after each call.
  noteObserver observer(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs while nothing is installed, so the preparation leaves no notes. It also undoes the
    // rename or deletion of the case before.
    put(a, "abc");
    (void)Remove(b);
    SetChangeObserver(&observer);
    const hookGuard guard([&](std::string_view op, std::string_view path) {
      return observer.hook(op, path, c.fail);
    });
    // A failed ASSERT inside the lambda returns from the lambda only, so the observer is still
    // removed on the next line.
    c.call();
    SetChangeObserver(nullptr);
    EXPECT_EQ(observer.take(), c.want);
  }
  // Removed, it hears nothing more.
  ASSERT_TRUE(Rename(a, b));
  // The loop took the notes of the last case, so anything found here could only come from the
  // rename just above.
  EXPECT_EQ(observer.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace platform
