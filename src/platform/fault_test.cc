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

}  // namespace
}  // namespace platform
