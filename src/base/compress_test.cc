#include "base/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace base {
namespace {

// Text-like bytes that compress well, the same every run.
std::string sample(size_t n) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < n) out += "key" + std::to_string(rng() % 500) + " = value\n";
  out.resize(n);
  return out;
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(11);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Feeds in to a Decompressor of limit in pieces of at most step bytes, collecting the output;
// the first error of Feed or Finish, or the output.
struct decoded {
  std::string out;
  Status st;
};
decoded decode(std::string_view in, int64_t limit, size_t step) {
  Decompressor d(limit);
  decoded r;
  for (size_t at = 0; at < in.size() && r.st; at += step) {
    r.st = d.Feed(in.substr(at, step), [&](std::string_view piece) {
      r.out.append(piece);
      return Status{};
    });
  }
  if (r.st) r.st = d.Finish();
  EXPECT_EQ(d.Produced(), static_cast<int64_t>(r.out.size()));
  return r;
}

// A frame by hand: no content size in its header, a window of 2^windowLog bytes, and one raw
// block holding body.
std::string handFrame(int windowLog, std::string_view body) {
  std::string f("\x28\xB5\x2F\xFD", 4);
  f += '\0';                                      // no content size, not single-segment
  f += static_cast<char>((windowLog - 10) << 3);  // window descriptor
  const uint32_t header = 1 | (static_cast<uint32_t>(body.size()) << 3);  // last, raw
  f += static_cast<char>(header & 0xFF);
  f += static_cast<char>((header >> 8) & 0xFF);
  f += static_cast<char>((header >> 16) & 0xFF);
  f += body;
  return f;
}

TEST(CompressTest, RoundTripsInAnyPieces) {
  for (const size_t n : {size_t{1}, size_t{1000}, size_t{300000}}) {
    const std::string raw = sample(n);
    auto z = Compress(raw, kDefaultCompressLevel);
    ASSERT_TRUE(z) << z.error().message;
    if (n >= 1000) {
      EXPECT_LT(z->size(), raw.size() / 2);
    }
    for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}, z->size()}) {
      decoded r = decode(*z, static_cast<int64_t>(n), step);
      ASSERT_TRUE(r.st) << n << "/" << step << ": " << r.st.error().message;
      EXPECT_EQ(r.out, raw) << n << "/" << step;
    }
  }
}

TEST(CompressTest, IncompressibleBytesStillRoundTrip) {
  const std::string raw = randomBytes(200000);
  auto z = Compress(raw, 19);
  ASSERT_TRUE(z);
  EXPECT_GT(z->size(), raw.size() * 99 / 100);
  decoded r = decode(*z, static_cast<int64_t>(raw.size()), 65536);
  ASSERT_TRUE(r.st) << r.st.error().message;
  EXPECT_EQ(r.out, raw);
}

TEST(CompressTest, RefusesLevelsOutsideTheRange) {
  for (int level : {0, -1, 20}) {
    auto z = Compress("abc", level);
    ASSERT_FALSE(z) << level;
    EXPECT_EQ(z.error().message,
              fmt::format("compression level {} is not between 1 and 19", level));
  }
}

TEST(CompressTest, BadFramesFailWithoutPassingTheLimit) {
  const std::string raw = sample(50000);
  const std::string z = *Compress(raw, kDefaultCompressLevel);
  // 16 MiB of zeros in a frame of under 1 KiB: its window alone is refused at a limit of 1 MiB.
  const std::string bomb = *Compress(std::string(16 << 20, '\0'), kDefaultCompressLevel);
  ASSERT_LT(bomb.size(), 1024u);
  // 2 MiB of zeros under a limit one byte short: the window fits, the output stops at the limit.
  const std::string bomb2 = *Compress(std::string(2 << 20, '\0'), kDefaultCompressLevel);
  const struct {
    const char* name;
    std::string in;
    int64_t limit;
    std::string error;
  } cases[] = {
      {"one byte longer than the limit", z, 49999, "expands past 49999 bytes"},
      {"bomb", bomb, 1 << 20, "not valid zstd data (Frame requires too much memory for decoding)"},
      {"bomb within the window", bomb2, (2 << 20) - 1, "expands past 2097151 bytes"},
      // Where a cut frame fails depends on where it is cut (EveryTruncationFails).
      {"truncated", z.substr(0, z.size() - 1), 50000, ""},
      {"header only", z.substr(0, 6), 50000, "ends early, after 0 bytes"},
      {"garbage", randomBytes(5000), 50000, "not valid zstd data (Unknown frame descriptor)"},
      {"bytes after the frame", z + "x", 50000, "data after the end of the frame"},
      {"two frames", z + z, 100000, "data after the end of the frame"},
      {"a window larger than the output needs", handFrame(20, "hello"), 1000,
       "not valid zstd data (Frame requires too much memory for decoding)"},
      {"empty input", "", 50000, "ends early, after 0 bytes"},
  };
  for (const auto& c : cases) {
    for (const size_t step : {size_t{1}, size_t{1000}, c.in.size() + 1}) {
      decoded r = decode(c.in, c.limit, step);
      ASSERT_FALSE(r.st) << c.name << "/" << step;
      if (!c.error.empty()) {
        EXPECT_EQ(r.st.error().message, c.error) << c.name << "/" << step;
      }
      EXPECT_LE(static_cast<int64_t>(r.out.size()), c.limit) << c.name;
    }
  }
}

TEST(CompressTest, EveryTruncationFails) {
  const std::string raw = sample(20000);
  const std::string z = *Compress(raw, kDefaultCompressLevel);
  for (size_t len = 0; len < z.size(); ++len) {
    decoded r = decode(z.substr(0, len), 20000, 512);
    EXPECT_FALSE(r.st) << len;
    EXPECT_TRUE(raw.starts_with(r.out)) << len;
  }
}

TEST(CompressTest, AWindowThatFitsTheLimitIsAccepted) {
  decoded r = decode(handFrame(20, "hello"), 1 << 20, 100);
  ASSERT_TRUE(r.st) << r.st.error().message;
  EXPECT_EQ(r.out, "hello");
}

TEST(CompressTest, SinkErrorsComeBackUnchanged) {
  const std::string z = *Compress(sample(400000), kDefaultCompressLevel);
  Decompressor d(400000);
  int calls = 0;
  Status st = d.Feed(z, [&](std::string_view piece) -> Status {
    EXPECT_LE(piece.size(), 128u * 1024);
    if (++calls == 2) return Fail("disk full");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  EXPECT_EQ(calls, 2);
}

TEST(CompressTest, StreamsKeepTheirWindow) {
  // Two copies of 3 MiB of random bytes: only a window that spans both finds the second.
  const std::string half = randomBytes(3 << 20);
  const std::string raw = half + half;
  const struct {
    int windowLog, decoderLog;
    bool small;         // the second copy was found
    const char* error;  // of a decoder capped at decoderLog, or null
  } cases[] = {
      {20, 20, false, nullptr},
      {23, 23, true, nullptr},
      {23, 20, true, "not valid zstd data (Frame requires too much memory for decoding)"},
  };
  for (const auto& c : cases) {
    auto z = Compress(raw, StreamParams{.level = 3, .windowLog = c.windowLog, .workers = 2});
    ASSERT_TRUE(z) << z.error().message;
    EXPECT_EQ(z->size() < raw.size() * 6 / 10, c.small) << c.windowLog << ": " << z->size();
    Decompressor d(static_cast<int64_t>(raw.size()), 128 * 1024, c.decoderLog);
    std::string out;
    Status st = d.Feed(*z, [&](std::string_view piece) {
      out.append(piece);
      return Status{};
    });
    if (st) st = d.Finish();
    if (c.error != nullptr) {
      ASSERT_FALSE(st) << c.windowLog;
      EXPECT_EQ(st.error().message, c.error);
    } else {
      ASSERT_TRUE(st) << c.windowLog << ": " << st.error().message;
      EXPECT_EQ(out, raw) << c.windowLog;
    }
  }
  auto bad = Compress(raw, StreamParams{.level = 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "compression level 0 is not between 1 and 19");
}

}  // namespace
}  // namespace base
