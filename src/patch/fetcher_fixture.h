// What the download client's tests share: chunks of random bytes, a sink that gathers a chunk,
// and a fixture with a scripted store server and a parts folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "patch/fetcher.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "testing/files.h"
#include "testing/store_server.h"
#include "testing/temp_dir.h"

namespace patch::fetchtest {

using namespace std::chrono_literals;
using base::Context;
using base::Status;
using testenv::Fault;
using testenv::StoreServer;

struct chunkFile {
  std::string data;
  std::string hash;
  std::string key;
};

inline chunkFile makeChunk(size_t n, unsigned seed = 1) {
  chunkFile c;
  c.data = testenv::RandomBytes(n, seed);
  c.hash = base::Sha256Hex(c.data);
  c.key = ObjectKey(c.hash);
  return c;
}

inline std::vector<std::string> ranges(const std::vector<testenv::Request>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.range);
  return out;
}

inline std::optional<std::string> readPart(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

// getChunk with a sink that gathers the chunk's bytes, each piece at its place, and checks that
// a chunk held in memory comes as one piece and a larger one in pieces of at most kChunkPiece.
inline base::Result<std::string> getChunkBytes(fetcher& f, const Context& ctx,
                                               std::string_view partsDir, const Chunk& c) {
  std::string out;
  Status st = f.getChunk(ctx, partsDir, c, [&](std::string_view piece, int64_t at) {
    if (c.N <= kChunkInMemory) {
      EXPECT_EQ(static_cast<int64_t>(piece.size()), c.N);
    } else {
      EXPECT_LE(static_cast<int64_t>(piece.size()), kChunkPiece);
    }
    if (out.size() < static_cast<size_t>(at) + piece.size()) out.resize(at + piece.size());
    out.replace(static_cast<size_t>(at), piece.size(), piece);
    return Status{};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

inline base::Result<std::string> getChunkBytes(fetcher& f, const Context& ctx,
                                               std::string_view partsDir, std::string_view hash,
                                               int64_t n) {
  return getChunkBytes(f, ctx, partsDir, Chunk{std::string(hash), n});
}

class FetcherTest : public ::testing::Test {
 protected:
  // Declared first, destroyed last: the client's idle connections close before the server stops.
  StoreServer server;
  testenv::TempDir tmp;
  std::shared_ptr<http::HttpClient> client = http::NewHttpClient();

  std::unique_ptr<fetcher> make(int retries = 3, std::chrono::nanoseconds backoff = 1ms,
                                std::chrono::nanoseconds stall = 10s) {
    return std::make_unique<fetcher>(server.URL(), client.get(), retries, backoff, stall);
  }
  std::string parts() const { return platform::Join({tmp.path(), "state", "parts"}); }
  std::string partOf(const chunkFile& c) const {
    return platform::Join({parts(), c.hash + ".part"});
  }
};

}  // namespace patch::fetchtest
