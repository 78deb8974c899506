// What a build holds while it runs: descriptors and memory, which must not grow with the number
// of files or the size of a chunk. Linux only (left out of other systems' builds): the figures
// come from /proc, and the descriptor limit is lowered with setrlimit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/scope_guard.h"
#include "patch/build.h"
#include "patch/layout.h"
#include "patch/plan.h"
#include "patch/store.h"
#include "patch/update.h"
#include "patch/updater.h"
#include "platform/platform.h"
#include "testing/store_builder.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch {
namespace {

namespace fs = std::filesystem;
using testenv::GameFile;

// The number of descriptors the process holds on files below `folder` (Linux). Sockets are left
// out: how many connections the HTTP client and the test server keep open depends on timing.
int openFilesBelow(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.starts_with(folder + "/")) ++n;
  }
  return n;
}

// A staged file is closed as soon as its last chunk is written, so a release of thousands of
// files installs under an open-file limit far below its file count. Linux only: it counts the
// descriptors in /proc/self/fd.
TEST(BuildResources, OpenFilesDoNotFollowTheFileCount) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc/self/fd";
  constexpr int kFiles = 1000;
  std::vector<GameFile> files;
  for (int i = 0; i < kFiles; ++i) {
    // 50 distinct chunks: most files are copies of others' chunks, which keeps the test quick.
    files.push_back({fmt::format("d{}/f{:04}", i % 10, i), fmt::format("{:04}", i % 50)});
  }
  files.push_back({"bin/game.sh", "#!/bin/sh\n"});
  testenv::StoreServer server;
  testenv::Publish(server, testenv::MakeRelease("1", "bin/game.sh", files));
  testenv::TempDir root;

  const std::string below = fs::canonical(root.path()).string();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(128, old.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const base::ScopeGuard restore([old] { setrlimit(RLIMIT_NOFILE, &old); });

  std::atomic<int> peak{0};
  Options o;
  o.Root = root.path();
  o.BaseURL = server.URL();
  o.Downloads = 8;  // each task holds a staged file, a part file and a connection at most
  o.Progress = [&](const Progress&) {
    const int n = openFilesBelow(below);
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
  };
  auto got = Update(base::Context(), o);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->FilesChanged, kFiles + 1);
  EXPECT_EQ(platform::ReadFile(root.path() + "/game/d7/f0737"), "0037");
  // Each of the 8 tasks holds a staged file, a source and a part file at most, each closer one
  // finished staged file; the lock and the progress log come on top. Were staged files left
  // open, the count would near the file count, and the update would have run out of descriptors
  // under the limit of 128.
  EXPECT_GT(peak.load(), 0);
  EXPECT_LE(peak.load(), 3 * o.Downloads + static_cast<int>(kClosers) + 4)
      << "files open at once: " << peak.load();
}

constexpr size_t kPatternPiece = 64 << 10;

// The bytes of a test chunk, made on demand so that the test never holds the chunk itself: one
// block of kPatternPiece bytes over and over.
void pattern(std::span<char> buf, int64_t from) {
  static const std::vector<char> block = [] {
    std::vector<char> b(kPatternPiece);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + (i >> 9) * 13) & 0xff);
    return b;
  }();
  for (size_t done = 0; done < buf.size();) {
    const size_t at = static_cast<size_t>((from + static_cast<int64_t>(done)) % kPatternPiece);
    const size_t take = std::min(buf.size() - done, kPatternPiece - at);
    std::copy_n(block.data() + at, take, buf.data() + done);
    done += take;
  }
}

std::string patternHash(int64_t n) {
  std::vector<char> buf(kPatternPiece);
  base::Sha256 sum;
  for (int64_t at = 0; at < n; at += static_cast<int64_t>(buf.size())) {
    std::span<char> piece(buf.data(),
                          static_cast<size_t>(std::min<int64_t>(n - at, kPatternPiece)));
    pattern(piece, at);
    sum.Update(std::string_view(piece.data(), piece.size()));
  }
  return sum.FinishHex();
}

// Serves one chunk object of the pattern, from the offset asked for, in small pieces.
struct patternClient final : http::HttpClient {
  std::string key;
  int64_t n = 0;

  Status Get(const http::HttpRequest& req, http::HttpHandler& h) override {
    if (!req.url.ends_with("/" + key)) {
      return h.onResponse(http::HttpResponse{404, "404 Not Found", {}});
    }
    http::HttpResponse resp{200, "200 OK", {}};
    if (req.offset > 0) {
      resp = http::HttpResponse{
          206,
          "206 Partial Content",
          {{"Content-Range", fmt::format("bytes {}-{}/{}", req.offset, n - 1, n)}}};
    }
    if (Status s = h.onResponse(resp); !s) return s;
    std::vector<char> buf(kPatternPiece);
    for (int64_t at = req.offset; at < n; at += static_cast<int64_t>(kPatternPiece)) {
      std::span<char> piece(buf.data(),
                            static_cast<size_t>(std::min<int64_t>(n - at, kPatternPiece)));
      pattern(piece, at);
      Status st = h.onBody(std::string_view(piece.data(), piece.size()));
      if (!st) return base::Is(st.error(), http::kErrStopBody) ? Status{} : st;
    }
    return {};
  }
};

// Resets the process's peak resident size to its current one (Linux); false where that is not
// possible.
bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// A "VmRSS" or "VmHWM" line of /proc/self/status, in KiB.
int64_t residentKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// A chunk as large as a store may declare is downloaded, checked and copied in pieces: the
// build's memory does not grow with the chunk. Linux only: it reads the resident size from /proc.
TEST(BuildResources, MemoryDoesNotFollowTheChunkSize) {
  if (!resetPeakResident() || residentKiB("VmHWM") < 0) GTEST_SKIP() << "needs /proc/self";
  constexpr int64_t kChunk = int64_t{64} << 20;
  const std::string hash = patternHash(kChunk);
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "copied from an installed file" : "downloaded");
    testenv::TempDir tmp;
    Options o;
    o.Root = tmp.path();
    o.BaseURL = "http://store.invalid";
    auto client = std::make_shared<patternClient>();
    client->key = ObjectKey(hash);
    client->n = kChunk;
    o.Client = client;
    updater u(o);

    std::unordered_map<Hash, source> sources;
    if (local) {
      const std::string old = platform::Join({u.layout.game, "old.bin"});
      ASSERT_TRUE(platform::MakeDirs(u.layout.game));
      auto fh = platform::Open(old, platform::OpenMode::kReadWriteTrunc);
      ASSERT_TRUE(fh) << fh.error().message;
      std::vector<char> buf(kPatternPiece);
      for (int64_t at = 0; at < kChunk; at += static_cast<int64_t>(kPatternPiece)) {
        pattern(buf, at);
        ASSERT_TRUE(fh->Write(std::string_view(buf.data(), buf.size())));
      }
      ASSERT_TRUE(fh->Close());
      sources[hash] = source{old, 0};
    }
    File f;
    f.Path = "big.bin";
    f.Size = kChunk;
    f.SHA256 = hash;
    f.Chunks = {Chunk{hash, kChunk}};
    const std::vector<File> changed{f};

    ASSERT_TRUE(resetPeakResident());
    const int64_t before = residentKiB("VmRSS");
    Status st =
        buildAll(u, base::Context(), "2", "", versionStagingDir(u.layout, "2"), sources, changed);
    const int64_t grown = residentKiB("VmHWM") - before;
    ASSERT_TRUE(st) << st.error().message;
    // A few pieces of kChunkPiece bytes, with room for a sanitizer's shadow of them.
    EXPECT_LT(grown, 24 * 1024) << "KiB more resident at the peak, for a chunk of "
                                << (kChunk >> 10) << " KiB";
    EXPECT_EQ(u.reused.load(), local ? kChunk : 0);
    EXPECT_EQ(u.f.objBytes.load(), local ? 0 : kChunk);
    EXPECT_TRUE(hashOK(staged(u.layout, "2", f), hash));
  }
}

}  // namespace
}  // namespace patch
