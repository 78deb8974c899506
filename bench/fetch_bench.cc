// Downloads chunk objects on several worker threads and reports the throughput.
// bench/fetch_bench.sh runs it next to curl against one loopback nginx.
//
// Usage: fetch_bench BASE_URL LIST DIR [WORKERS] [MODE]
//   LIST holds one chunk per line: its 64-digit hash and its size in bytes.
//   MODE "chunk" (default): fetcher::getChunk with DIR as the parts folder, as the staged build
//   does (part file, read back, SHA-256 check). MODE "get": the bare HttpClient, each body written
//   to DIR/{hash}, the same work as curl -o, to tell the transport apart from the checks.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "http/http_client.h"
#include "patch/fetcher.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace {

struct chunk {
  std::string hash;
  int64_t size = 0;
};

// One plain GET of the chunk's object into dir/{hash}, counted into f.objBytes.
base::Status getToFile(http::HttpClient& client, patch::fetcher& f, const chunk& c,
                       const std::string& dir) {
  auto file = platform::Open(platform::Join({dir, c.hash}), platform::OpenMode::kReadWriteTrunc);
  if (!file) return std::unexpected(file.error());
  http::HttpHandler h;
  h.onResponse = [](const http::HttpResponse& r) -> base::Status {
    if (r.status != 200) return base::Fail("{}", r.statusText);
    return {};
  };
  h.onBody = [&](std::string_view piece) {
    f.objBytes.fetch_add(static_cast<int64_t>(piece.size()), std::memory_order_relaxed);
    return file->Write(piece);
  };
  const std::string url = f.url(patch::ObjectKey(c.hash));
  if (base::Status st = client.Get(http::HttpRequest{url, 0, false, base::Context()}, h); !st) {
    return st;
  }
  return file->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: fetch_bench BASE_URL LIST DIR [WORKERS] [chunk|get]\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string parts = argv[3];
  if (base::Status st = platform::MakeDirs(parts); !st) {
    fmt::print(stderr, "fetch_bench: {}\n", st.error().message);
    return 2;
  }
  const int workers = argc > 4 ? std::stoi(argv[4]) : 4;
  const std::string mode = argc > 5 ? argv[5] : "chunk";

  std::vector<chunk> chunks;
  std::ifstream list(argv[2]);
  for (chunk c; list >> c.hash >> c.size;) chunks.push_back(c);
  if (chunks.empty()) {
    fmt::print(stderr, "fetch_bench: no chunks in {}\n", argv[2]);
    return 2;
  }

  auto client = http::NewHttpClient();
  patch::fetcher f(base, client.get(), 2, std::chrono::milliseconds(100), std::chrono::seconds(30));
  const base::Context ctx;
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};

  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
          const chunk& c = chunks[i];
          if (mode == "get") {
            if (base::Status st = getToFile(*client, f, c, parts); !st) {
              fmt::print(stderr, "fetch_bench: {}\n", st.error().message);
              failures.fetch_add(1);
            }
            continue;
          }
          int64_t handed = 0;
          base::Status got = f.getChunk(ctx, parts, c.hash, c.size,
                                        [&](std::string_view piece, int64_t) -> base::Status {
                                          handed += static_cast<int64_t>(piece.size());
                                          return {};
                                        });
          if (!got || handed != c.size) {
            fmt::print(stderr, "fetch_bench: {}\n", got ? "short chunk" : got.error().message);
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double mib = static_cast<double>(f.objBytes.load()) / (1024.0 * 1024.0);
  fmt::print("fetch_bench {}: {} chunks, {:.1f} MiB, {} workers, {:.3f} s, {:.1f} MiB/s\n", mode,
             chunks.size(), mib, workers, seconds, mib / seconds);
  return failures.load() == 0 ? 0 : 1;
}
