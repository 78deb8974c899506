// What the system under the launcher costs, measured through the same layers the launcher uses,
// so that one build on Linux and one under wine can be compared operation by operation.
// bench/wine_bench.sh runs it on both next to the launchers.
//
// Usage:
//   system_bench hash MIB
//     SHA-256 (base::Sha256: OpenSSL on Linux, CNG on Windows) of MIB MiB in 256 KiB pieces,
//     the largest piece a download hands over.
//   system_bench files DIR LIST
//     The life of the files an install writes, one file at a time, for each line "SIZE PATH" of
//     LIST (PATH relative, with forward slashes): created in DIR/stage, written in 256 KiB
//     pieces, flushed, closed, opened again and read back; after all of them, renamed into
//     DIR/game and then deleted. A PATH under "parts/" is a download's part file instead: not
//     flushed, deleted once read back. Each operation's total time is reported on its own.
//   system_bench get BASE LIST WORKERS
//     GET of each path in LIST (one a line, relative to BASE) through the default HttpClient
//     (libcurl on Linux, WinHTTP on Windows), WORKERS at a time, bodies counted and dropped.
//
// Prints one line of name=value pairs (times in seconds).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "http/http_client.h"
#include "platform/platform.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kPiece = 256 * 1024;

double since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

int fail(std::string_view what) {
  fmt::print(stderr, "system_bench: {}\n", what);
  return 1;
}

int hash(int64_t mib) {
  std::string piece(kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + (i >> 9));
  const int64_t bytes = mib << 20;
  const auto t0 = Steady::now();
  base::Sha256 h;
  for (int64_t done = 0; done < bytes; done += kPiece) h.Update(piece);
  const std::string digest = h.FinishHex();
  const double s = since(t0);
  fmt::print("hash bytes={} seconds={:.3f} mb_per_s={:.1f} ns_per_byte={:.3f} digest={}\n", bytes,
             s, static_cast<double>(bytes) / s / 1e6, s * 1e9 / static_cast<double>(bytes),
             digest.substr(0, 8));
  return 0;
}

// Each operation's time summed over all files.
struct opTimes {
  double create = 0, write = 0, flush = 0, close = 0, reopen = 0, read = 0, rename = 0, remove = 0;
};

template <typename F>
auto timed(double& total, F&& f) {
  const auto t0 = Steady::now();
  auto r = f();
  total += since(t0);
  return r;
}

struct fileJob {
  int64_t size = 0;
  std::string rel;  // with forward slashes; "parts/..." for a chunk object's part file
  [[nodiscard]] bool part() const { return rel.starts_with("parts/"); }
};

int files(const std::string& dir, const std::string& listFile) {
  std::vector<fileJob> jobs;
  std::ifstream in(listFile);
  for (fileJob j; in >> j.size && std::getline(in >> std::ws, j.rel);) jobs.push_back(j);
  if (jobs.empty()) return fail(fmt::format("no files in {}", listFile));
  const std::string stage = platform::Join({dir, "stage"});
  const std::string game = platform::Join({dir, "game"});
  // The folders are made first and not counted.
  for (const fileJob& j : jobs) {
    for (const std::string& top : {stage, game}) {
      const std::string at = platform::Join({top, platform::FromSlash(j.rel)});
      if (auto st = platform::MakeDirs(platform::Dir(at)); !st) return fail(st.error().message);
    }
  }
  std::string piece(kPiece, 'x');
  std::string back(kPiece, '\0');
  opTimes t;
  int64_t bytes = 0;
  const auto t0 = Steady::now();
  // Written, flushed (a staged file) and read back, in list order; a part file is deleted once
  // read back, as a download's is.
  for (const fileJob& j : jobs) {
    const std::string path = platform::Join({stage, platform::FromSlash(j.rel)});
    auto f =
        timed(t.create, [&] { return platform::Open(path, platform::OpenMode::kReadWriteTrunc); });
    if (!f) return fail(f.error().message);
    for (int64_t left = j.size; left > 0; left -= static_cast<int64_t>(kPiece)) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
      if (auto st = timed(t.write, [&] { return f->Write(std::string_view(piece).substr(0, n)); });
          !st) {
        return fail(st.error().message);
      }
    }
    if (!j.part()) {
      if (auto st = timed(t.flush, [&] { return f->Sync(); }); !st) return fail(st.error().message);
    }
    if (auto st = timed(t.close, [&] { return f->Close(); }); !st) return fail(st.error().message);

    auto r = timed(t.reopen, [&] { return platform::Open(path, platform::OpenMode::kRead); });
    if (!r) return fail(r.error().message);
    for (;;) {
      auto n = timed(t.read, [&] { return r->Read(std::span(back)); });
      if (!n) return fail(n.error().message);
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    if (auto st = timed(t.close, [&] { return r->Close(); }); !st) return fail(st.error().message);
    if (j.part()) {
      if (auto st = timed(t.remove, [&] { return platform::Remove(path); }); !st) {
        return fail(st.error().message);
      }
    }
  }
  // The commit: each staged file renamed into the game's folders; then all deleted again.
  for (const fileJob& j : jobs) {
    if (j.part()) continue;
    const std::string rel = platform::FromSlash(j.rel);
    if (auto st = timed(
            t.rename,
            [&] {
              return platform::Rename(platform::Join({stage, rel}), platform::Join({game, rel}));
            });
        !st) {
      return fail(st.error().message);
    }
  }
  for (const fileJob& j : jobs) {
    if (j.part()) continue;
    const std::string path = platform::Join({game, platform::FromSlash(j.rel)});
    if (auto st = timed(t.remove, [&] { return platform::Remove(path); }); !st) {
      return fail(st.error().message);
    }
  }
  fmt::print(
      "files n={} bytes={} seconds={:.3f} create={:.3f} write={:.3f} flush={:.3f} close={:.3f} "
      "reopen={:.3f} read={:.3f} rename={:.3f} remove={:.3f}\n",
      jobs.size(), bytes, since(t0), t.create, t.write, t.flush, t.close, t.reopen, t.read,
      t.rename, t.remove);
  return 0;
}

int get(const std::string& base, const std::string& listFile, int workers) {
  std::vector<std::string> paths;
  std::ifstream in(listFile);
  for (std::string p; in >> p;) paths.push_back(p);
  if (paths.empty()) return fail(fmt::format("no paths in {}", listFile));
  auto client = http::NewHttpClient();
  std::atomic<size_t> next{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int> failures{0};
  const auto t0 = Steady::now();
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
          http::HttpHandler h;
          h.onResponse = [](const http::HttpResponse& r) -> base::Status {
            if (r.status != 200) return base::Fail("{}", r.statusText);
            return {};
          };
          h.onBody = [&](std::string_view piece) -> base::Status {
            bytes.fetch_add(static_cast<int64_t>(piece.size()), std::memory_order_relaxed);
            return {};
          };
          const http::HttpRequest req{base + "/" + paths[i], 0, false, base::Context()};
          if (base::Status st = client->Get(req, h); !st) {
            fmt::print(stderr, "system_bench: {}\n", st.error().message);
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  const double s = since(t0);
  fmt::print("get n={} bytes={} workers={} seconds={:.3f} mb_per_s={:.1f}\n", paths.size(),
             bytes.load(), workers, s, static_cast<double>(bytes.load()) / s / 1e6);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "hash" && args.size() == 2) return hash(std::stoll(args[1]));
  if (mode == "files" && args.size() == 3) return files(args[1], args[2]);
  if (mode == "get" && args.size() == 4) return get(args[1], args[2], std::stoi(args[3]));
  fmt::print(stderr, "usage: system_bench hash MIB | files DIR LIST | get BASE LIST WORKERS\n");
  return 2;
}
