// The chunk path of the download client (getChunk).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/fetcher.h"
#include "patch/fetcher_fixture.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace patch {
namespace {

using namespace fetchtest;
using testenv::WriteFile;

// One getChunk against a scripted server, starting from a given part file.
// A chunk size that is streamed through the part file.
constexpr size_t kStreamed = static_cast<size_t>(kChunkInMemory) + 12345;

// The defaults describe an 800-byte chunk with no part file, a server that behaves, and up to
// three retries. An entry of wantRanges stands for one request: "" is a request without a Range
// header, and an empty list means the chunk comes from the part file without any request. With
// retries = 0 the call gets a single attempt, so a case can look at what exactly one failed
// attempt leaves behind.
struct chunkCase {
  std::string name;
  size_t n = 800;
  int64_t prefix = -1;     // part file holding this many correct bytes first; -1: none
  // Written after prefix, so it replaces that file when both are set. It is meant for wrong or
  // overlong content, which prefix cannot express.
  std::string partBefore;  // or exactly these bytes (when not empty)
  // Used up one per request, in order; requests after the last fault are answered normally. A
  // single fault with retries left therefore tests recovery, and outlasting the retries takes
  // retries + 1 of them, such as three 503 answers for retries = 2.
  std::vector<Fault> faults;
  int retries = 3;
  std::chrono::nanoseconds stall = 10s;
  std::vector<std::string> wantRanges;  // the Range header of every request
  std::string wantErr;                  // "" for success; {h} stands for the 12 hex digits
  std::optional<int64_t> wantPart;      // after a failure: the part file's correct prefix length
};

// Runs getChunk once per case and compares the requests, the bytes or the error message, and what
// is left of the part file. The three belong together: a short transfer must keep its bytes for a
// resume, a damaged one must delete them, and a success leaves no file.
TEST_F(FetcherTest, ChunkDownloads) {
  // Some expectations follow from the order of checks in objectAttempt. A 416 is not returned as
  // an error but falls through to the length check, hence "ended after 1000 of 5000". Surplus
  // bytes are cut off at size + 1, hence 801 of 800 although ten extra were sent. A whole but
  // damaged part is judged before anything is requested, so that attempt sends nothing and the
  // next one asks from the start. The steady body takes 800 / 32 = 25 steps of 20 ms, about 500
  // ms, which outlasts the 300 ms stall without a silent gap that long.
  const chunkCase cases[] = {
      {.name = "fresh", .wantRanges = {""}},
      {.name = "cut after 300 with a length announced",
       .faults = {Fault{.cutAfter = 300}},
       .wantRanges = {"", "bytes=300-"}},
      {.name = "clean end after 300",
       .faults = {Fault{.endAfter = 300}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = "download chunk {h}: chunk {h}: connection ended after 300 of 800 bytes",
       .wantPart = 300},
      {.name = "clean end after 300, then resumed",
       .faults = {Fault{.endAfter = 300}},
       .wantRanges = {"", "bytes=300-"}},
      {.name = "resume 1000 of 5000", .n = 5000, .prefix = 1000, .wantRanges = {"bytes=1000-"}},
      {.name = "larger than one piece, resumed",
       .n = 2 * kChunkPiece + 12345,
       .prefix = kChunkPiece + 1,
       .wantRanges = {fmt::format("bytes={}-", kChunkPiece + 1)}},
      {.name = "resume answered 200: rewritten",
       .n = 5000,
       .prefix = 1000,
       .faults = {Fault{.ignoreRange = true}},
       .retries = 0,
       .wantRanges = {"bytes=1000-"}},
      {.name = "resume answered 200 over a wrong prefix: rewritten",
       .n = 5000,
       .partBefore = std::string(1000, 'w'),
       .faults = {Fault{.ignoreRange = true}},
       .retries = 0,
       .wantRanges = {"bytes=1000-"}},
      {.name = "wrong Content-Range: nothing written",
       .n = 5000,
       .prefix = 1000,
       .faults = {Fault{.contentRange = "bytes 0-4999/5000"}},
       .retries = 0,
       .wantRanges = {"bytes=1000-"},
       .wantErr = "download chunk {h}: server answered a different range (\"bytes 0-4999/5000\")",
       .wantPart = 1000},
      {.name = "missing Content-Range",
       .n = 5000,
       .prefix = 1000,
       .faults = {Fault{.contentRange = " "}},
       .retries = 0,
       .wantRanges = {"bytes=1000-"},
       .wantErr = "download chunk {h}: server answered a different range (\"\")",
       .wantPart = 1000},
      {.name = "wrong Content-Range, then asked again",
       .n = 5000,
       .prefix = 1000,
       .faults = {Fault{.contentRange = "bytes 0-4999/5000"}},
       .wantRanges = {"bytes=1000-", "bytes=1000-"}},
      {.name = "416 on resume",
       .n = 5000,
       .prefix = 1000,
       .faults = {Fault{.status = 416}},
       .retries = 0,
       .wantRanges = {"bytes=1000-"},
       .wantErr = "download chunk {h}: chunk {h}: connection ended after 1000 of 5000 bytes",
       .wantPart = 1000},
      {.name = "too many bytes",
       .faults = {Fault{.extra = "0123456789"}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = "download chunk {h}: chunk {h} arrived damaged (801 of 800 bytes)"},
      {.name = "too many bytes, then fetched again",
       .faults = {Fault{.extra = "0123456789"}},
       .wantRanges = {"", ""}},
      {.name = "corrupted",
       .faults = {Fault{.corrupt = true}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = "download chunk {h}: chunk {h} arrived damaged (SHA-256 does not match)"},
      {.name = "corrupted, then fetched again",
       .faults = {Fault{.corrupt = true}},
       .wantRanges = {"", ""}},
      {.name = "complete part from an earlier run", .prefix = 800, .wantRanges = {}},
      {.name = "complete but damaged part",
       .partBefore = std::string(800, 'd'),
       .wantRanges = {""}},
      {.name = "complete but damaged part, no retries",
       .partBefore = std::string(800, 'd'),
       .retries = 0,
       .wantRanges = {},
       .wantErr = "download chunk {h}: chunk {h} arrived damaged (SHA-256 does not match)"},
      {.name = "part longer than the chunk",
       .partBefore = std::string(900, 'l'),
       .retries = 0,
       .wantRanges = {""}},
      {.name = "404 is final",
       .faults = {Fault{.status = 404}},
       .wantRanges = {""},
       .wantErr = "download chunk {h}: {key}: 404 Not Found"},
      {.name = "503 always",
       .faults = std::vector<Fault>(3, Fault{.status = 503}),
       .retries = 2,
       .wantRanges = {"", "", ""},
       .wantErr = "download chunk {h}: {key}: 503 Service Unavailable"},
      {.name = "head, then silence longer than the stall",
       .faults = {Fault{.silence = 20s}},
       .stall = 200ms,
       .wantRanges = {"", ""}},
      {.name = "no answer within the stall",
       .faults = {Fault{.holdHead = true}},
       .stall = 200ms,
       .wantRanges = {"", ""}},
      {.name = "slow but steady body longer than the stall",
       .faults = {Fault{.pace = 20ms, .paceBytes = 32}},
       .retries = 0,
       .stall = 300ms,
       .wantRanges = {""}},
      // Larger than kChunkInMemory: streamed through the part file.
      {.name = "streamed", .n = kStreamed, .wantRanges = {""}},
      {.name = "streamed, resumed from an earlier part",
       .n = kStreamed,
       .prefix = kChunkPiece + 1,
       .wantRanges = {fmt::format("bytes={}-", kChunkPiece + 1)}},
      {.name = "streamed, cut after 300, then resumed",
       .n = kStreamed,
       .faults = {Fault{.cutAfter = 300}},
       .wantRanges = {"", "bytes=300-"}},
      {.name = "streamed, clean end after 300",
       .n = kStreamed,
       .faults = {Fault{.endAfter = 300}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = fmt::format(
           "download chunk {{h}}: chunk {{h}}: connection ended after 300 of {} bytes", kStreamed),
       .wantPart = 300},
      {.name = "streamed, corrupted",
       .n = kStreamed,
       .faults = {Fault{.corrupt = true}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = "download chunk {h}: chunk {h} arrived damaged (SHA-256 does not match)"},
      {.name = "streamed, too many bytes, then fetched again",
       .n = kStreamed,
       .faults = {Fault{.extra = "0123456789"}},
       .wantRanges = {"", ""}},
      {.name = "streamed, complete part from an earlier run",
       .n = kStreamed,
       .prefix = kStreamed,
       .wantRanges = {}},
  };
  for (const chunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The size doubles as the seed, so cases of one size can meet the same key and part file. That
    // is why requests, script and part file are reset before each case.
    const chunkFile chunk = makeChunk(c.n, static_cast<unsigned>(c.n));
    server.ClearRequests();
    server.Put(chunk.key, chunk.data);
    server.Script(chunk.key, c.faults);
    // The part file has to be planted before the call, and the folder may not exist yet: getChunk
    // would make it, but too late for this.
    ASSERT_TRUE(platform::MakeDirs(parts()).has_value());
    (void)platform::Remove(partOf(chunk));
    if (c.prefix >= 0) WriteFile(partOf(chunk), chunk.data.substr(0, c.prefix));
    if (!c.partBefore.empty()) WriteFile(partOf(chunk), c.partBefore);

    // A new fetcher per case is needed, because partsIndex lists the folder once, at the first
    // call. A fetcher kept from the case before would not know of the part file just planted and
    // would fetch from the start.
    auto f = make(c.retries, 1ms, c.stall);
    // Set up after the planted part file is written, so that just the writes of the call itself
    // count.
    testenv::WriteCounter writes(".part");
    auto got = getChunkBytes(*f, Context(), parts(), chunk.hash, static_cast<int64_t>(c.n));
    if (static_cast<int64_t>(c.n) <= kChunkInMemory) {
      // A chunk held in memory reaches the disk only when the call ends with more of it than
      // the part file held.
      const bool grew = c.wantPart && *c.wantPart > std::max<int64_t>(c.prefix, 0);
      // For "clean end after 300" the part file grows from 0 to 300 bytes, so a write is expected.
      // For "wrong Content-Range" it holds 1000 bytes before and after, so there must be none, and
      // a success or a damaged object must not touch the disk either.
      EXPECT_EQ(writes.Count() > 0, grew) << writes.Count() << " writes into the part file";
    }
    const auto reqs = server.RequestsFor(chunk.key);
    EXPECT_EQ(ranges(reqs), c.wantRanges);
    // Equal counts mean that no other object was asked for, for instance a compressed copy of a
    // chunk that records none.
    EXPECT_EQ(reqs.size(), server.Requests().size());
    for (const auto& r : reqs) EXPECT_EQ(r.cacheControl, "");

    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, chunk.data);
      EXPECT_FALSE(readPart(partOf(chunk)).has_value()) << "the part file is deleted";
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The placeholder {h} can occur twice, once from the wrapper that retry adds and once from
    // objectAttempt's own message, so it is replaced until none is left. The loop ends because the
    // hex digits put in cannot form a new placeholder.
    std::string want = c.wantErr;
    for (size_t at; (at = want.find("{h}")) != std::string::npos;) {
      want.replace(at, 3, chunk.hash.substr(0, 12));
    }
    if (size_t at = want.find("{key}"); at != std::string::npos) want.replace(at, 5, chunk.key);
    EXPECT_EQ(got.error().message, want);
    // Without wantPart the file must be gone: either its bytes were judged damaged and forgotten,
    // or nothing had arrived, as with the 404.
    if (c.wantPart) {
      EXPECT_EQ(readPart(partOf(chunk)), chunk.data.substr(0, *c.wantPart));
    } else {
      EXPECT_FALSE(readPart(partOf(chunk)).has_value()) << "a damaged part is deleted";
    }
  }
  // Lets go of answers that a fault such as holdHead still holds back at the server.
  server.Release();
}

// Text-like bytes that compress to about a tenth, the same for a seed.
std::string compressible(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) out += fmt::format("entry{} = {}\n", gen() % 100, gen() % 1000);
  // The loop stops at the first line that reaches or passes n, so the last line is cut to give
  // exactly n bytes. Expected messages such as "19999 of 20000" depend on the exact size.
  out.resize(n);
  return out;
}

// Compresses at level 3. The length of the result is what the tests record as the third field of
// Chunk, the number of bytes getChunk expects to receive.
std::string zstd(std::string_view bytes) { return *base::Compress(bytes, 3); }

// getChunk of a chunk with a compressed object, against a scripted server.
TEST_F(FetcherTest, CompressedChunks) {
  const size_t n = 20000;
  const std::string data = compressible(n, 5);
  const std::string hash = base::Sha256Hex(data);
  const std::string z = zstd(data);
  const auto zn = static_cast<int64_t>(z.size());
  // The table below relies on a clear gap between the two sizes. A recorded length that is not
  // below n makes getChunk skip the compressed object, so even zn + 10 has to stay under 20000 for
  // its case to test anything.
  ASSERT_LT(zn, static_cast<int64_t>(n / 2));
  const std::string zkey = ZObjectKey(hash);
  const std::string rawKey = ObjectKey(hash);
  const std::string zpart = platform::Join({parts(), hash + ".zst.part"});
  const std::string rawPart = platform::Join({parts(), hash + ".part"});
  // Inverting the first byte spoils the start of the zstd frame but keeps the length, so the
  // object passes the length check and fails only when it is decompressed.
  std::string flipped = z;
  flipped[0] = static_cast<char>(~flipped[0]);
  const std::string other = zstd(compressible(n, 6));  // n bytes of another digest
  // A valid frame of 19999 bytes: the decompressor finds nothing wrong with it, and the comparison
  // of its output with n has to catch it.
  const std::string shorter = zstd(data.substr(0, n - 1));
  const std::string longer = zstd(data + "more");  // expands past the chunk
  // A frame that asks for a 1 MiB window.
  const std::string zeros = zstd(std::string(1 << 20, '\0'));

  // One compressed object as the server holds it, the length recorded for it, and the outcome. The
  // object and the recorded length are separate fields so that they can disagree. A fallback to
  // the raw object shows in wantKeys as a second entry with the other key.
  struct zcase {
    std::string name;
    std::string object;         // the compressed object the server holds
    // By default the length is that of the object in this case, not of z, so a wrong object such
    // as other or shorter passes the length check and is judged by its content.
    int64_t recorded = -1;      // the manifest's compressed length; -1: the object's
    std::string partBefore;     // the compressed part file before the call
    std::vector<Fault> faults;  // for the compressed object
    bool rawMissing = false;    // the store holds no raw object
    bool zMissing = false;      // the store holds no compressed object
    int retries = 0;
    std::vector<std::string> wantKeys;    // every request, "key range"
    // Given without the leading "download chunk {h}: ", which the check at the end adds for every
    // failing case.
    std::string wantErr;                  // {h}: 12 hex digits, {z}: the object's length
    std::optional<std::string> wantPart;  // the compressed part file after a failure
  };
  const std::string h12 = hash.substr(0, 12);
  // Surplus shows as one byte too many, whichever side is wrong: ten extra bytes give z+1 of z,
  // while a recorded length of z-1 gives z of z-1. A recorded length of z+10 looks like a
  // connection that ended early, so the whole object stays as a part file. A 404 for the
  // compressed object leads to the raw one within the same call, even with no retries, and if that
  // is missing too, the error names the raw key.
  const std::vector<zcase> cases = {
      {.name = "whole", .object = z, .rawMissing = true, .wantKeys = {zkey + " "}},
      {.name = "resumed by byte",
       .object = z,
       .partBefore = z.substr(0, 100),
       .rawMissing = true,
       .wantKeys = {zkey + " bytes=100-"}},
      {.name = "complete part from an earlier run", .object = z, .partBefore = z, .wantKeys = {}},
      {.name = "cut short",
       .object = z,
       .faults = {Fault{.endAfter = 50}},
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h}: connection ended after 50 of {z} bytes",
       .wantPart = z.substr(0, 50)},
      {.name = "cut short, then resumed",
       .object = z,
       .faults = {Fault{.endAfter = 50}},
       .retries = 1,
       .wantKeys = {zkey + " ", zkey + " bytes=50-"}},
      {.name = "garbage",
       .object = flipped,
       .wantKeys = {zkey + " "},
       .wantErr =
           "chunk {h} arrived damaged (compressed object: not valid zstd data (Unknown frame "
           "descriptor))"},
      {.name = "damaged in transit, then fetched again",
       .object = z,
       .faults = {Fault{.corrupt = true}},
       .retries = 1,
       .wantKeys = {zkey + " ", zkey + " "}},
      {.name = "damaged part from an earlier run",
       .object = z,
       .partBefore = flipped,
       .retries = 1,
       .wantKeys = {zkey + " "}},
      {.name = "decompresses to other bytes",
       .object = other,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged (SHA-256 does not match)"},
      {.name = "decompresses to too few bytes",
       .object = shorter,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged (decompressed to 19999 of 20000 bytes)"},
      {.name = "expands past the chunk",
       .object = longer,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged (compressed object: expands past 20000 bytes)"},
      {.name = "a window larger than the chunk needs",
       .object = zeros,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged (compressed object: not valid zstd data (Frame "
                  "requires too much memory for decoding))"},
      {.name = "server sends more than recorded",
       .object = z,
       .faults = {Fault{.extra = "0123456789"}},
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged ({z+1} of {z} bytes)"},
      {.name = "recorded shorter than the object: input stops there",
       .object = z,
       .recorded = zn - 1,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h} arrived damaged ({z} of {z-1} bytes)"},
      {.name = "recorded longer than the object",
       .object = z,
       .recorded = zn + 10,
       .wantKeys = {zkey + " "},
       .wantErr = "chunk {h}: connection ended after {z} of {recorded} bytes",
       .wantPart = z},
      {.name = "no compressed object: the raw one instead",
       .object = z,
       .zMissing = true,
       .wantKeys = {zkey + " ", rawKey + " "}},
      {.name = "neither object",
       .object = z,
       .rawMissing = true,
       .zMissing = true,
       .wantKeys = {zkey + " ", rawKey + " "},
       .wantErr = "{raw}: 404 Not Found"},
      {.name = "a compressed copy no smaller than the chunk is not fetched",
       .object = z,
       .recorded = static_cast<int64_t>(n),
       .wantKeys = {rawKey + " "}},
  };
  // Replaces the placeholders with this run's values, as the compressed length is not known
  // beforehand. The closing brace belongs to the search text, so {z} does not match inside {z+1},
  // and the order of the pairs does not matter.
  const auto fill = [&](std::string text, int64_t recorded) {
    const std::pair<std::string, std::string> subs[] = {{"{h}", h12},
                                                        {"{z}", std::to_string(zn)},
                                                        {"{z+1}", std::to_string(zn + 1)},
                                                        {"{z-1}", std::to_string(zn - 1)},
                                                        {"{recorded}", std::to_string(recorded)},
                                                        {"{raw}", rawKey}};
    for (const auto& [from, to] : subs) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  for (const zcase& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    // The cases share both keys, so objects left from the case before must go first. Otherwise the
    // missing objects that rawMissing and zMissing ask for would still be served.
    server.Remove(zkey);
    server.Remove(rawKey);
    if (!c.zMissing) server.Put(zkey, c.object);
    if (!c.rawMissing) server.Put(rawKey, data);
    server.Script(zkey, c.faults);
    ASSERT_TRUE(platform::MakeDirs(parts()).has_value());
    (void)platform::Remove(zpart);
    (void)platform::Remove(rawPart);
    if (!c.partBefore.empty()) WriteFile(zpart, c.partBefore);
    const int64_t recorded = c.recorded >= 0 ? c.recorded : static_cast<int64_t>(c.object.size());

    // A fresh fetcher lists the parts folder again and so finds the part file planted for this
    // case.
    auto f = make(c.retries, 1ms);
    const int64_t before = f->objBytes.load();
    testenv::WriteCounter writes(".part");
    auto got =
        getChunkBytes(*f, Context(), parts(), Chunk{hash, static_cast<int64_t>(n), recorded});
    // The object is held in memory: it reaches the disk only when the call ends with more of it
    // than the part file held.
    const bool grew = c.wantPart && c.wantPart->size() > c.partBefore.size();
    // In "cut short" 50 bytes have arrived and the file held none, so a write is due. Damaged
    // objects and successes set no wantPart and must end without a write.
    EXPECT_EQ(writes.Count() > 0, grew) << writes.Count() << " writes into a part file";
    std::vector<std::string> keys;
    // Taken from all requests of the server rather than from one key, so the order of the two
    // objects is checked as well: compressed first, raw after it.
    for (const auto& r : server.Requests()) keys.push_back(r.key + " " + r.range);
    EXPECT_EQ(keys, c.wantKeys);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, data);
      // Both names are checked, because a call that falls back to the raw object works with two
      // part files, one after the other.
      EXPECT_FALSE(readPart(zpart).has_value()) << "the part file is deleted";
      EXPECT_FALSE(readPart(rawPart).has_value());
      // Only the compressed bytes cross the wire when the compressed object is there.
      if (!c.zMissing && c.wantKeys.size() == 1 && c.wantKeys[0] == zkey + " ") {
        EXPECT_EQ(f->objBytes.load() - before, zn);
      }
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, fill("download chunk {h}: " + c.wantErr, recorded));
    // Both sides may be empty, so this one comparison covers a file with exact content as well as
    // a file that must not exist.
    EXPECT_EQ(readPart(zpart), c.wantPart) << "a damaged part is deleted, a short one kept";
  }
  server.Release();
}

// A sink that cannot take the bytes ends the call with its own error; the checked chunk stays in
// the part file, so the next call hands it over without a request.
TEST_F(FetcherTest, SinkErrorKeepsTheCheckedPart) {
  // The two sizes take different ways to the sink. A held chunk is handed over by handOver in one
  // piece, so the first call of the sink is the one to fail. A streamed one is read back from its
  // part file piece by piece and fails at the second, when the sink has already taken some bytes.
  const struct {
    const char* name;
    size_t n;
    int wantPieces;  // handed over before the failing one, that one included
  } cases[] = {{"held in memory", kChunkInMemory / 2 + 1, 1},
               {"streamed", static_cast<size_t>(kChunkInMemory) + kChunkPiece / 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    const chunkFile chunk = makeChunk(c.n, static_cast<unsigned>(c.n));
    server.Put(chunk.key, chunk.data);
    auto f = make();
    int pieces = 0;
    Status st = f->getChunk(Context(), parts(), chunk.hash, static_cast<int64_t>(c.n),
                            [&](std::string_view, int64_t) -> Status {
                              if (++pieces == c.wantPieces) return base::Fail("disk full");
                              return {};
                            });
    ASSERT_FALSE(st.has_value());
    // Without the "download chunk" prefix, since the checked bytes are handed over after
    // fetchObject has returned. This also keeps retry from answering a sink error with another
    // download.
    EXPECT_EQ(st.error().message, "disk full");
    EXPECT_EQ(pieces, c.wantPieces);
    EXPECT_EQ(readPart(partOf(chunk)), chunk.data);

    // Uses the same fetcher, whose listing of the folder may be older than the part file. The file
    // is found because takeTurn noted the hash when the failed call left it behind. The one
    // request counted below is that of the first call.
    auto again = getChunkBytes(*f, Context(), parts(), chunk.hash, static_cast<int64_t>(c.n));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, chunk.data);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_FALSE(readPart(partOf(chunk)).has_value());
  }
}

// Bytes that compress to more than kChunkInMemory and expand to more again: a compressed object
// that streams through its part file.
std::string partlyRandom() {
  // With M for kChunkInMemory: the 1.5 M random bytes hardly shrink and the M zeros nearly vanish.
  // The object is then about 1.5 M, too large to hold, while the chunk has 2.5 M, so the object is
  // still the smaller of the two and gets fetched.
  return testenv::RandomBytes(static_cast<size_t>(kChunkInMemory) * 3 / 2, 11) +
         std::string(static_cast<size_t>(kChunkInMemory), '\0');
}

// A call cancelled in the middle of a body leaves exactly the bytes that arrived in the part file,
// raw or compressed, held in memory or streamed, and the next call (of another run) asks only
// for the rest.
TEST_F(FetcherTest, CancelledTransferResumesAtTheByte) {
  // The four cases are the combinations of raw or compressed and held or streamed. They matter
  // separately because a held object has to be written out when the call is cancelled, while a
  // streamed one is already in its file.
  const struct {
    const char* name;
    std::string data;
    bool compressed;
  } cases[] = {{"raw, held in memory", testenv::RandomBytes(100000, 1), false},
               {"raw, streamed", testenv::RandomBytes(kStreamed, 2), false},
               {"compressed, held in memory", compressible(800000, 3), true},
               {"compressed, streamed", partlyRandom(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    const std::string hash = base::Sha256Hex(c.data);
    const std::string object = c.compressed ? zstd(c.data) : c.data;
    const Chunk chunk{hash, static_cast<int64_t>(c.data.size()),
                      c.compressed ? static_cast<int64_t>(object.size()) : 0};
    // Guards the table: if the data did not compress, getChunk would fetch the raw object and the
    // case would test the wrong path.
    ASSERT_EQ(chunk.Compressed(), c.compressed);
    const std::string key = c.compressed ? ZObjectKey(hash) : ObjectKey(hash);
    const std::string part =
        platform::Join({parts(), hash + (c.compressed ? ".zst.part" : ".part")});
    server.Put(key, object);
    // At 1000 bytes per 20 ms the smallest raw object, 100000 bytes, takes about two seconds. A
    // cancellation soon after 5000 bytes therefore falls well inside the body.
    server.Script(key, {Fault{.pace = 20ms, .paceBytes = 1000}});
    // The stall of an hour rules out a timeout, so the cancellation is what ends the call, and it
    // must do so although three retries are left.
    auto f = make(3, 1ms, 1h);
    Context ctx;
    std::jthread canceller([&] {
      while (f->objBytes.load() < 5000) std::this_thread::sleep_for(1ms);
      ctx.Cancel();
    });
    auto got = getChunkBytes(*f, ctx, parts(), chunk);
    // Joined before the assertions, so the thread is done with f and ctx whatever they find.
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::kErrCancelled)) << got.error().message;
    // Read after the call has returned, when the count no longer moves. The cancellation takes
    // effect at some byte past 5000, so the expected prefix and the Range header below are
    // computed from this count instead of a fixed number.
    const int64_t arrived = f->objBytes.load();
    ASSERT_GE(arrived, 5000);
    ASSERT_LT(arrived, static_cast<int64_t>(object.size()));
    EXPECT_EQ(readPart(part), object.substr(0, static_cast<size_t>(arrived)));

    server.ClearRequests();
    server.Script(key, {});
    // A second fetcher stands for a later run: it knows nothing of the cancelled call and has to
    // find the part file by listing the folder. The paced script is cleared first, so the rest
    // arrives at full speed.
    auto next = make();
    auto again = getChunkBytes(*next, Context(), parts(), chunk);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, c.data);
    std::vector<std::string> keys;
    for (const auto& r : server.Requests()) keys.push_back(r.key + " " + r.range);
    EXPECT_EQ(keys, std::vector<std::string>{fmt::format("{} bytes={}-", key, arrived)});
    // Together with the count of the cancelled call this gives exactly the object's size: no byte
    // was transferred twice or skipped.
    EXPECT_EQ(next->objBytes.load(), static_cast<int64_t>(object.size()) - arrived);
    EXPECT_FALSE(readPart(part).has_value());
  }
}

// One fetcher for many chunks, as in a run: a part file that was in the folder at its first call
// is resumed at its byte, and so is one that a call of the same fetcher left; a chunk that had
// none is fetched whole without looking for one, so a part file that something else puts there
// later is not resumed.
TEST_F(FetcherTest, PartFilesOfSomeChunksAndNotOthers) {
  // A chunk and what happens to its part file before or between calls. The fields before and later
  // differ in when the file appears relative to the folder's one listing, and that alone decides
  // whether it is resumed.
  struct partCase {
    const char* name;
    std::string data;
    bool compressed = false;
    std::optional<size_t> before;  // a part file of this many object bytes before the first call
    size_t later = 0;              // a part file of this many object bytes put there after it
    int64_t cutAfter = 0;          // the first request ends after this many bytes, the call fails
    std::vector<std::string> wantRanges;
  };
  std::vector<partCase> cases;
  cases.push_back({.name = "none", .data = testenv::RandomBytes(5000, 21), .wantRanges = {""}});
  cases.push_back({.name = "a prefix from an earlier run",
                   .data = testenv::RandomBytes(5000, 22),
                   .before = 1000,
                   .wantRanges = {"bytes=1000-"}});
  cases.push_back(
      {.name = "none again", .data = testenv::RandomBytes(6000, 23), .wantRanges = {""}});
  cases.push_back({.name = "whole from an earlier run",
                   .data = testenv::RandomBytes(5000, 24),
                   .before = 5000,
                   .wantRanges = {}});
  cases.push_back({.name = "a prefix of a compressed object from an earlier run",
                   .data = compressible(20000, 25),
                   .compressed = true,
                   .before = 100,
                   .wantRanges = {"bytes=100-"}});
  cases.push_back({.name = "a streamed prefix from an earlier run",
                   .data = testenv::RandomBytes(kStreamed, 26),
                   .before = static_cast<size_t>(kChunkPiece) + 1,
                   .wantRanges = {fmt::format("bytes={}-", kChunkPiece + 1)}});
  // The two ranges belong to two calls. The first ends after 300 bytes, and the second can resume
  // at 300 because takeTurn noted the part file in the index, which had been filled before that
  // file existed.
  cases.push_back({.name = "left by a call of this fetcher",
                   .data = testenv::RandomBytes(5000, 27),
                   .cutAfter = 300,
                   .wantRanges = {"", "bytes=300-"}});
  // This case must not come first: its file is written right before its own call, and it counts as
  // late only because the calls before it have already made the fetcher list the folder.
  cases.push_back({.name = "put there after the first call",
                   .data = testenv::RandomBytes(5000, 28),
                   .later = 1000,
                   .wantRanges = {""}});
  cases.push_back({.name = "streamed, put there after the first call",
                   .data = testenv::RandomBytes(kStreamed, 29),
                   .later = 1000,
                   .wantRanges = {""}});

  struct prepared {
    Chunk chunk;
    std::string object, key, part;
  };
  std::vector<prepared> ready;
  // Everything marked before is written in this loop, ahead of the first getChunk. Were it done
  // case by case in the next loop, the listing would miss the later files.
  for (const partCase& c : cases) {
    prepared p;
    const std::string hash = base::Sha256Hex(c.data);
    p.object = c.compressed ? zstd(c.data) : c.data;
    p.chunk = Chunk{hash, static_cast<int64_t>(c.data.size()),
                    c.compressed ? static_cast<int64_t>(p.object.size()) : 0};
    p.key = c.compressed ? ZObjectKey(hash) : ObjectKey(hash);
    p.part = platform::Join({parts(), hash + (c.compressed ? ".zst.part" : ".part")});
    server.Put(p.key, p.object);
    if (c.cutAfter > 0) server.Script(p.key, {Fault{.endAfter = c.cutAfter}});
    if (c.before) WriteFile(p.part, p.object.substr(0, *c.before));
    ready.push_back(std::move(p));
  }
  // One fetcher serves all cases, since the memory of its index is what is tested. With no
  // retries, the cut case has to fail its first call, so that the resume comes from a second call
  // and not from another attempt.
  auto f = make(0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const partCase& c = cases[i];
    const prepared& p = ready[i];
    SCOPED_TRACE(c.name);
    // The late bytes are all 'x' and not the chunk's. Resuming from them would show twice, as a
    // Range header and as a SHA-256 mismatch.
    if (c.later > 0) WriteFile(p.part, std::string(c.later, 'x'));
    auto got = getChunkBytes(*f, Context(), parts(), p.chunk);
    if (c.cutAfter > 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(readPart(p.part), p.object.substr(0, static_cast<size_t>(c.cutAfter)));
      got = getChunkBytes(*f, Context(), parts(), p.chunk);
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.data);
    EXPECT_EQ(ranges(server.RequestsFor(p.key)), c.wantRanges);
    // A late file is unknown to the fetcher, and a chunk held in memory has no reason to touch it,
    // so its removal is not expected.
    if (c.later == 0) {
      EXPECT_FALSE(readPart(p.part).has_value()) << "the part file is deleted";
    }
  }
}

// getStreamed hands a large object's bytes over as they arrive, unchecked: what an earlier run
// left first, then each piece, from offset 0 again whenever they start over. The call succeeds
// once the whole is checked; a sink error stops the transfer and ends the call unwrapped.
TEST_F(FetcherTest, StreamedObjectsReachTheSinkAsTheyArrive) {
  // wantStarts tells a continued transfer from one begun again. After a cut at 300000 the next
  // piece follows at 300000, so offset 0 is seen once. When a resume is answered with the whole
  // object, the sink first gets the 1000 bytes of the part file and then everything from 0, which
  // makes two starts. A damaged object also makes two, because its bytes reached the sink before
  // the check.
  const struct {
    const char* name;
    int64_t prefix = -1;  // correct bytes in the part file first; -1: none
    std::vector<Fault> faults;
    int retries = 3;
    int64_t refuseAt = -1;  // the sink fails once it has this many bytes; -1: never
    std::vector<std::string> wantRanges;
    int wantStarts = 1;     // how often the sink saw offset 0
    std::string wantErr;    // "" for success
    int64_t wantSeen = -1;  // after a failure: the bytes the sink had seen
  } cases[] = {
      {.name = "in one transfer", .wantRanges = {""}},
      {.name = "cut and resumed",
       .faults = {Fault{.cutAfter = 300000}},
       .wantRanges = {"", "bytes=300000-"}},
      {.name = "resumed from an earlier part",
       .prefix = kChunkPiece + 1,
       .wantRanges = {fmt::format("bytes={}-", kChunkPiece + 1)}},
      {.name = "resume answered with the whole object",
       .prefix = 1000,
       .faults = {Fault{.ignoreRange = true}},
       .wantRanges = {"bytes=1000-"},
       .wantStarts = 2},
      {.name = "damaged, then fetched again",
       .faults = {Fault{.corrupt = true}},
       .wantRanges = {"", ""},
       .wantStarts = 2},
      {.name = "ended early, no retries",
       .faults = {Fault{.endAfter = 300000}},
       .retries = 0,
       .wantRanges = {""},
       .wantErr = "connection ended after 300000",
       .wantSeen = 300000},
      {.name = "the sink refuses",
       .refuseAt = 500000,
       .wantRanges = {""},
       .wantErr = "refused",
       .wantSeen = 500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const chunkFile chunk = makeChunk(kStreamed, 8);
    server.ClearRequests();
    server.Put(chunk.key, chunk.data);
    server.Script(chunk.key, c.faults);
    ASSERT_TRUE(platform::MakeDirs(parts()).has_value());
    (void)platform::Remove(partOf(chunk));
    if (c.prefix >= 0) WriteFile(partOf(chunk), chunk.data.substr(0, c.prefix));

    std::string seen;
    int starts = 0;
    Status got = make(c.retries)->getStreamed(
        Context(), parts(), Chunk{chunk.hash, static_cast<int64_t>(kStreamed)},
        [&](std::string_view piece, int64_t at) -> Status {
          // Offset 0 means that what came before no longer counts. A sink for getStreamed has to
          // drop or overwrite it, as this one does.
          if (at == 0) {
            ++starts;
            seen.clear();
          }
          // Pieces must join without a gap or an overlap, also across a resumed request and where
          // the part file's bytes meet the first ones from the server.
          EXPECT_EQ(at, static_cast<int64_t>(seen.size()));
          seen.append(piece);
          if (c.refuseAt >= 0 && static_cast<int64_t>(seen.size()) >= c.refuseAt) {
            // A piece need not end exactly at refuseAt. Cutting the surplus makes the count
            // comparable with wantSeen, 500000 here, however the body was split.
            seen.resize(static_cast<size_t>(c.refuseAt));
            return base::Fail("refused");
          }
          return {};
        });
    EXPECT_EQ(ranges(server.RequestsFor(chunk.key)), c.wantRanges);
    EXPECT_EQ(starts, c.wantStarts);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(seen, chunk.data);
      EXPECT_FALSE(readPart(partOf(chunk)).has_value()) << "the part file is deleted";
      continue;
    }
    ASSERT_FALSE(got);
    // A substring is enough for transfer errors, whose message carries the chunk's hash and size.
    // The sink's own error is compared in full below, because it must come back without any
    // wrapping.
    EXPECT_NE(got.error().message.find(c.wantErr), std::string::npos) << got.error().message;
    if (c.refuseAt >= 0) {
      EXPECT_EQ(got.error().message, "refused");
    }
    EXPECT_EQ(static_cast<int64_t>(seen.size()), c.wantSeen);
    EXPECT_EQ(seen, chunk.data.substr(0, seen.size()));
  }
}

// A streamed chunk whose part file cannot be written fails with the file system's error after
// every attempt; one held in memory is not written at all.
TEST_F(FetcherTest, DiskFullUnderAStreamedChunk) {
  // 5000 bytes are held in memory and never reach the failing write, so that call succeeds.
  // kStreamed is just over the limit, so its bytes go through the part file and meet the error.
  for (const size_t n : {size_t{5000}, kStreamed}) {
    SCOPED_TRACE(n);
    server.ClearRequests();
    const chunkFile chunk = makeChunk(n, 3);
    server.Put(chunk.key, chunk.data);
    // Fails writes to this one part file and leaves other operations alone, so making and listing
    // the folder still work and the error arises in the middle of the transfer.
    platform::SetFaultHook([&](std::string_view op, std::string_view path) {
      return op == "write" && path == partOf(chunk) ? platform::SysCode::kNoSpace
                                                    : platform::SysCode::kNone;
    });
    auto got = getChunkBytes(*make(1), Context(), parts(), chunk.hash, static_cast<int64_t>(n));
    // Taken out before the assertions: a failing ASSERT leaves the test at once, and the hook
    // holds references to local variables that would then be gone.
    platform::SetFaultHook(nullptr);
    if (n <= static_cast<size_t>(kChunkInMemory)) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, chunk.data);
      EXPECT_EQ(server.Requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The system's own text follows (it differs between systems); the cause keeps its code.
    const std::string& message = got.error().message;
    EXPECT_TRUE(message.starts_with(
        fmt::format("download chunk {}: write {}: ", chunk.hash.substr(0, 12), partOf(chunk))))
        << message;
    // The outer errors just add text and carry no system code. The walk down the chain stops at
    // the first error that has one, or at null if the code was lost on the way.
    const base::Error* cause = &got.error();
    while (cause != nullptr && cause->sys == base::SysCode::kNone) cause = cause->Cause();
    ASSERT_NE(cause, nullptr) << message;
    EXPECT_EQ(cause->sys, base::SysCode::kNoSpace);
    // One retry makes two attempts, each with a request of its own, because the failed write left
    // nothing to resume from.
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

// The same for a compressed chunk: the sink's error ends the call unwrapped and without another
// request; the compressed part file stays and the next call decompresses it without a request.
// A chunk held in memory reaches the sink checked and whole, a larger one in pieces.
TEST_F(FetcherTest, SinkErrorOfACompressedChunkKeepsThePart) {
  // The size of the object and that of the chunk are decided separately. The first chunk is
  // exactly kChunkInMemory, the largest that is still decompressed into memory. The second has an
  // object small enough to hold but goes to the sink while it is decompressed. In the third the
  // object streams through its part file as well. Two pieces before the failure show that the sink
  // was fed during decompression.
  const struct {
    const char* name;
    std::string data;
    int wantPieces;  // handed over before the failing one, that one included
  } cases[] = {{"held in memory", compressible(static_cast<size_t>(kChunkInMemory), 9), 1},
               {"a small object of a large chunk", compressible(3 * kChunkPiece, 9), 2},
               {"streamed", partlyRandom(), 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.ClearRequests();
    const std::string z = zstd(k.data);
    const Chunk c{base::Sha256Hex(k.data), static_cast<int64_t>(k.data.size()),
                  static_cast<int64_t>(z.size())};
    server.Put(ZObjectKey(c.H), z);
    auto f = make();
    int pieces = 0;
    int64_t next = 0;  // where the next piece starts: pieces come in order
    Status st =
        f->getChunk(Context(), parts(), c, [&](std::string_view piece, int64_t at) -> Status {
          // This bounds the held chunk too, which comes as one piece of kChunkInMemory bytes, so
          // that limit must not exceed kChunkPiece.
          EXPECT_LE(static_cast<int64_t>(piece.size()), kChunkPiece);
          if (c.N <= kChunkInMemory) {
            EXPECT_EQ(static_cast<int64_t>(piece.size()), c.N);
          }
          EXPECT_EQ(at, next);
          next += static_cast<int64_t>(piece.size());
          if (++pieces == k.wantPieces) return base::Fail("disk full");
          return {};
        });
    ASSERT_FALSE(st.has_value());
    // For the larger chunks the sink fails inside the check, within retry. The error is marked
    // fatal there to stop further attempts and is kept aside in sinkErr, which is how it gets out
    // without the download prefix.
    EXPECT_EQ(st.error().message, "disk full");
    EXPECT_EQ(pieces, k.wantPieces);
    const std::string zpart = platform::Join({parts(), c.H.Text() + ".zst.part"});
    // The file holds the compressed bytes, not the output: the next call decompresses from the
    // beginning, so a sink that had taken some pieces gets them again.
    EXPECT_EQ(readPart(zpart), z);

    auto again = getChunkBytes(*f, Context(), parts(), c);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, k.data);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_FALSE(readPart(zpart).has_value());
  }
}

// A folder that cannot be made is reported by partsIndex::mayHave before fetchObject is reached.
// The error therefore lacks the download prefix, is not retried, and no request goes out.
TEST_F(FetcherTest, PartsFolderThatCannotBeMade) {
  const chunkFile chunk = makeChunk(100);
  server.Put(chunk.key, chunk.data);
  // A regular file where the path needs a folder makes MakeDirs fail for "file/parts".
  WriteFile(platform::Join({tmp.path(), "file"}), "x");
  auto f = make();
  auto got =
      getChunkBytes(*f, Context(), platform::Join({tmp.path(), "file", "parts"}), chunk.hash, 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().message.starts_with("download")) << got.error().message;
  EXPECT_TRUE(server.Requests().empty());
}

// The server holds its answer back and the stall is an hour, so the call can end only through the
// context. Five retries are allowed, yet the server must see one request: fetchObject and retry
// have to treat a cancelled run as final.
TEST_F(FetcherTest, CancellationDuringATransferStopsRetrying) {
  const chunkFile chunk = makeChunk(1000);
  server.Put(chunk.key, chunk.data);
  server.Script(chunk.key, {Fault{.hold = true}});
  auto f = make(5, 1ms, 1h);
  Context ctx;
  // Waits until the request has reached the server, so the cancellation hits a transfer under way
  // and not a call that has yet to start.
  std::jthread canceller([&] {
    ASSERT_TRUE(server.WaitForRequests(1, 60s));
    ctx.Cancel();
  });
  auto got = getChunkBytes(*f, ctx, parts(), chunk.hash, 1000);
  server.Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, fmt::format("download chunk {}: GET {}: operation cancelled",
                                             chunk.hash.substr(0, 12), f->url(chunk.key)));
  EXPECT_TRUE(base::Is(got.error(), base::kErrCancelled));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The first call is held in its transfer until the second is known to wait for the same hash.
// handOver then sees a waiter and keeps the checked bytes in the part file, from which the second
// call serves itself. Hence one request and 100000 bytes counted for two results.
TEST_F(FetcherTest, SameChunkAtOnceIsDownloadedOnce) {
  const chunkFile chunk = makeChunk(100000);
  server.Put(chunk.key, chunk.data);
  server.Script(chunk.key, {Fault{.hold = true}});
  auto f = make();

  base::Result<std::string> first, second;
  std::jthread a([&] { first = getChunkBytes(*f, Context(), parts(), chunk.hash, 100000); });
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  // Started after the first request has arrived, so the first call surely holds the turn. The loop
  // below waits until this call is counted as a waiter; were the server released sooner, the first
  // call could finish, leave no part file, and the second would download the chunk again.
  std::jthread b([&] { second = getChunkBytes(*f, Context(), parts(), chunk.hash, 100000); });
  while (f->chunkWaiters(chunk.hash) < 1) std::this_thread::sleep_for(1ms);
  server.Release();
  a.join();
  b.join();

  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*first, chunk.data);
  EXPECT_EQ(*second, chunk.data);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(f->objBytes.load(), 100000);
  // The entry of a hash is erased when its last turn ends, and a hash without an entry counts as
  // zero waiters.
  EXPECT_EQ(f->chunkWaiters(chunk.hash), 0);
  EXPECT_FALSE(readPart(partOf(chunk)).has_value()) << "the last call deletes the part file";
}

// A cancelled call must still pass its turn on, or the waiter would hang. As it received nothing,
// it leaves no part file, and the second call has to send a request of its own, which makes two.
TEST_F(FetcherTest, WaiterTakesOverWhenTheFirstCallerGivesUp) {
  const chunkFile chunk = makeChunk(3000);
  server.Put(chunk.key, chunk.data);
  server.Script(chunk.key, {Fault{.hold = true}});
  auto f = make(3, 1ms, 1h);

  Context firstCtx;
  base::Result<std::string> first, second;
  std::jthread a([&] { first = getChunkBytes(*f, firstCtx, parts(), chunk.hash, 3000); });
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  std::jthread b([&] { second = getChunkBytes(*f, Context(), parts(), chunk.hash, 3000); });
  while (f->chunkWaiters(chunk.hash) < 1) std::this_thread::sleep_for(1ms);
  // The server is not released before both calls are done. The first request therefore cannot
  // succeed by chance, and the second gets a normal answer because the script held a single fault.
  firstCtx.Cancel();
  a.join();
  b.join();
  server.Release();

  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), base::kErrCancelled));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, chunk.data);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A mixed load on one fetcher: 24 chunks of 20000 to 43000 bytes, each asked for twice by four
// threads, with eight transfers cut at 5000 bytes. It checks that turns, index and pooled buffers
// do not mix up chunks and that no part file is left over.
TEST_F(FetcherTest, ManyWorkersManyChunks) {
  std::vector<chunkFile> chunks;
  for (unsigned i = 0; i < 24; ++i) {
    chunks.push_back(makeChunk(20000 + i * 1000, i + 100));
    server.Put(chunks.back().key, chunks.back().data);
    // Every third chunk breaks off once and is resumed.
    if (i % 3 == 0) server.Script(chunks.back().key, {Fault{.cutAfter = 5000}});
  }
  auto f = make();
  std::atomic<size_t> next{0};
  std::atomic<int> good{0};
  {
    // The threads are joined when this block ends, so the counts and the folder are read after the
    // last call has finished.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        // Each chunk is asked for twice, so some requests for the same hash overlap.
        for (size_t i; (i = next.fetch_add(1)) < chunks.size() * 2;) {
          // Neighbouring numbers name the same chunk: 0 and 1 give chunk 0, 2 and 3 give chunk 1.
          // As fetch_add hands out each number once, the two requests for a chunk tend to run on
          // different threads at nearly the same time.
          const chunkFile& c = chunks[i / 2];
          auto got =
              getChunkBytes(*f, Context(), parts(), c.hash, static_cast<int64_t>(c.data.size()));
          if (got && *got == c.data) good.fetch_add(1);
        }
      });
    }
  }
  // 24 chunks asked for twice make 48 calls, and a call counts only if its bytes match the chunk.
  EXPECT_EQ(good.load(), 48);
  auto left = platform::ListDir(parts());
  ASSERT_TRUE(left.has_value());
  // Whichever call came last for a hash must have deleted the part file, including those kept for
  // a waiter and those written for a resume.
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace patch
