#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "faultXXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)RemoveAll(path); }
};

// Removes the hook when a test ends, whatever its outcome.
struct hookGuard {
  explicit hookGuard(FaultHook h) { SetFaultHook(std::move(h)); }
  ~hookGuard() { SetFaultHook(nullptr); }
  hookGuard(const hookGuard&) = delete;
  hookGuard& operator=(const hookGuard&) = delete;
};

void put(const std::string& path, std::string_view data) {
  auto f = Open(path, OpenMode::kReadWriteTrunc);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
}

// Each operation fails with the chosen errno and the system's message, and leaves the disk as it
// was.
TEST(FaultHookTest, EachOperationFailsWithTheInjectedErrnoAndTouchesNothing) {
  TempDir dir;
  const std::string a = Join({dir.path, "a"});
  const std::string b = Join({dir.path, "b"});
  const std::string sub = Join({dir.path, "sub"});
  struct Case {
    std::string op;
    int errnum;
    std::function<Status()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"write", ENOSPC,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kAppend);
         if (!f) return std::unexpected(f.error());
         return f->Write("more");
       },
       "write " + a + ": No space left on device"},
      {"write", EIO,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         return f->WriteAt("XY", 1);
       },
       "write " + a + ": Input/output error"},
      {"sync", EIO,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kRead);
         if (!f) return std::unexpected(f.error());
         return f->Sync();
       },
       "sync " + a + ": Input/output error"},
      {"truncate", ENOSPC,
       [&]() -> Status {
         auto f = Open(a, OpenMode::kReadWrite);
         if (!f) return std::unexpected(f.error());
         return f->SetLength(1000);
       },
       "truncate " + a + ": No space left on device"},
      {"open", EACCES,
       [&]() -> Status {
         auto f = Open(b, OpenMode::kCreateExclusive);
         if (!f) return std::unexpected(f.error());
         return {};
       },
       "open " + b + ": Permission denied"},
      {"rename", EBUSY, [&] { return Rename(a, b); },
       "rename " + a + " " + b + ": Device or resource busy"},
      {"remove", EBUSY, [&] { return Remove(a); }, "remove " + a + ": Device or resource busy"},
      {"remove", EIO, [&] { return RemoveAll(a); }, "remove " + a + ": Input/output error"},
      {"mkdir", ENOSPC, [&] { return MakeDirs(sub); },
       "mkdir " + sub + ": No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    put(a, "abc");
    std::vector<std::string> seen;
    std::mutex mu;
    const hookGuard guard([&](std::string_view op, std::string_view path) {
      std::lock_guard lock(mu);
      seen.push_back(std::string(op) + " " + std::string(path));
      return op == c.op ? c.errnum : 0;
    });
    Status got = c.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().sysErrno, c.errnum);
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
    const hookGuard guard([&](std::string_view, std::string_view) {
      calls.fetch_add(1);
      return EIO;
    });
    EXPECT_EQ(ReadFile(a).value(), "abc");
    EXPECT_TRUE(Stat(a));
    EXPECT_TRUE(ListDir(dir.path));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(Rename(a, a + "2"));
    EXPECT_EQ(calls.load(), 1);
  }
  ASSERT_TRUE(Rename(a, a + "2"));
  EXPECT_EQ(ReadFile(a + "2").value(), "abc");
  EXPECT_EQ(calls.load(), 1) << "the removed hook is not called";
}

// The hook is called from many threads at once, and each call sees its own path.
TEST(FaultHookTest, ManyThreads) {
  TempDir dir;
  std::atomic<int> failed{0};
  const hookGuard guard([&](std::string_view op, std::string_view path) {
    return op == "write" && path.ends_with("-odd") ? ENOSPC : 0;
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string p = Join({dir.path, std::to_string(t) + (t % 2 ? "-odd" : "-even")});
      for (int i = 0; i < 50; ++i) {
        auto f = Open(p, OpenMode::kAppend);
        if (!f || !f->Write("x")) failed.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failed.load(), 4 * 50);
  EXPECT_EQ(ReadFile(Join({dir.path, "0-even"})).value(), std::string(50, 'x'));
  EXPECT_EQ(ReadFile(Join({dir.path, "1-odd"})).value(), "");
}

// Every entry below dir with its bytes ("/" for a folder).
std::vector<std::string> listing(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  const std::string at = rel.empty() ? dir : Join({dir, rel});
  for (const DirEntry& e : ListDir(at).value_or(std::vector<DirEntry>{})) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == FileType::kDirectory) {
      out.push_back(child + "/");
      for (std::string& below : listing(dir, child)) out.push_back(std::move(below));
    } else {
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
  const std::vector<cutCase> cases = {
      {"unflushed data and a new file",
       [](const std::string& r) {
         put(Join({r, "old.txt"}), "new");
         put(Join({r, "made.txt"}), "made");
       },
       {"keep/", "keep/k.txt=k", "old.txt=old"},
       {"keep/", "keep/k.txt=k", "made.txt=", "old.txt=old"}},
      {"flushed data, unflushed folder",
       [](const std::string& r) {
         auto f = Open(Join({r, "made.txt"}), OpenMode::kReadWriteTrunc);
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
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(Rename(Join({r, "old.txt"}), Join({r, "c", "moved.txt"})));
         ASSERT_TRUE(SyncDir(r));
         ASSERT_TRUE(RemoveDir(Join({r, "a", "b"})));
       },
       {"a/", "c/", "keep/", "keep/k.txt=k", "old.txt=new"},
       {"a/", "c/", "c/moved.txt=new", "keep/"}},
      {"a deleted folder's contents stay deleted once the deletion is flushed",
       [](const std::string& r) {
         ASSERT_TRUE(RemoveAll(Join({r, "keep"})));
         ASSERT_TRUE(SyncDir(r));
       },
       {"old.txt=old"},
       {"old.txt=old"}},
  };
  for (const cutCase& c : cases) {
    for (const bool dataOnly : {false, true}) {
      SCOPED_TRACE(c.name + (dataOnly ? ", data only" : ""));
      TempDir dir;
      const std::string root = Join({dir.path, "root"});
      ASSERT_TRUE(MakeDirs(Join({root, "keep"})));
      put(Join({root, "old.txt"}), "old");
      put(Join({root, "keep", "k.txt"}), "k");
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
