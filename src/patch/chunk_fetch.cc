// How getChunk goes about its contract (fetcher.h).
//
// Memory per call: kChunkInMemory + 1 bytes for a chunk held, kChunkPiece for a larger one, and
// for a compressed chunk held the decompressed bytes twice more (the decompressor's buffer and
// the checked copy). The buffers of chunks held are kept for later calls (bufferPool): at most
// one (two for a compressed chunk) per call that ran at once.
//
// The first call for a partsDir makes the folder and lists it (partsIndex); a part file that
// anything else puts there afterwards is not seen, and the chunk is fetched from its start. A
// call that finishes while another waits for its turn leaves the checked chunk in the part file
// to it. A part file left by one base is resumed from another: the object is the same everywhere.
//
// A chunk with a compressed object (Chunk::Compressed) is fetched as that object instead, held
// or streamed in the same way; both resume by byte. Once whole, it is decompressed in bounded
// memory, reading at most the recorded compressed length and writing at most n bytes. A chunk
// held is decompressed into memory and checked before sink sees it; a larger one goes straight
// into sink while the output is hashed, so sink may receive bytes of a damaged object before the
// call fails or tries again (which writes the same places again). A compressed object that is
// longer or shorter than recorded, does not decompress, or decompresses to other bytes counts as
// damaged, like a raw one. When the store does not have it (401, 403, 404), the raw object is
// fetched instead.
//
// getStreamed takes the same turns and the raw path with one difference: a streamed object's
// bytes go to sink as objectBytes takes them (feedAsItArrives), and nothing is handed over once
// the object is checked.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/compress.h"
#include "base/crypto.h"
#include "patch/fetcher.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace patch {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

// The damage of an object of the right length whose bytes are not the chunk's.
constexpr std::string_view kHashMismatch = "SHA-256 does not match";

}  // namespace

std::optional<chunkTurns::turn> chunkTurns::take(const Context& ctx, std::string_view hash) {
  base::MutexLock lock(mu_);
  const auto it = turns_.try_emplace(std::string(hash)).first;
  state& t = it->second;
  ++t.waiters;
  const bool mine = done_.wait(lock, ctx.Token(), [&] { return !t.busy; });
  --t.waiters;
  // Not our turn: the busy call removes the entry when it ends.
  if (!mine) return std::nullopt;
  t.busy = true;
  return turn(this, it);
}

void chunkTurns::turn::pass(const std::function<void()>& unlessAwaited) {
  chunkTurns* turns = std::exchange(turns_, nullptr);
  if (turns == nullptr) return;
  base::MutexLock lock(turns->mu_);
  state& t = it_->second;
  if (t.waiters == 0 && unlessAwaited) unlessAwaited();
  t.busy = false;
  if (t.waiters == 0) turns->turns_.erase(it_);
  turns->done_.notify_all();
}

int chunkTurns::waiters(std::string_view hash) const {
  base::MutexLock lock(mu_);
  auto it = turns_.find(hash);
  return it == turns_.end() ? 0 : it->second.waiters;
}

Result<bool> partsIndex::mayHave(std::string_view partsDir, std::string_view hash) {
  base::MutexLock lock(mu_);
  auto it = folders_.find(partsDir);
  if (it == folders_.end()) {
    // The calls that come meanwhile wait for the listing; a folder that cannot be made is
    // tried again by the next call.
    if (Status s = platform::MakeDirs(partsDir); !s) return std::unexpected(std::move(s.error()));
    it = folders_.try_emplace(std::string(partsDir)).first;
    if (auto names = platform::ListDir(partsDir)) {
      it->second.listed = true;
      for (const platform::DirEntry& e : *names) {
        std::string_view name = e.name;
        if (!name.ends_with(".part")) continue;
        name.remove_suffix(std::string_view(".part").size());
        if (name.ends_with(".zst")) name.remove_suffix(std::string_view(".zst").size());
        it->second.hashes.emplace(name);
      }
    }
  }
  return !it->second.listed || it->second.hashes.contains(hash);
}

void partsIndex::note(std::string_view partsDir, std::string_view hash) {
  base::MutexLock lock(mu_);
  auto it = folders_.find(partsDir);
  if (it != folders_.end()) it->second.hashes.emplace(hash);
}

Status fetcher::getChunk(const Context& ctx, std::string_view partsDir, const Chunk& c,
                         const chunkSink& sink) {
  return takeTurn(ctx, partsDir, c, sink, false);
}

Status fetcher::getStreamed(const Context& ctx, std::string_view partsDir, const Chunk& c,
                            const chunkSink& sink) {
  return takeTurn(ctx, partsDir, Chunk{.H = c.H, .N = c.N}, sink, true);
}

Status fetcher::takeTurn(const Context& ctx, std::string_view partsDir, const Chunk& c,
                         const chunkSink& sink, bool live) {
  std::optional<chunkTurns::turn> mine = turns_.take(ctx, c.H.Text());
  if (!mine) return std::unexpected(base::kErrCancelled);

  bool partLeft = false;
  Status st = fetchChunk(ctx, partsDir, c, sink, live, partLeft);
  // Before the turn passes on: a call waiting for it must look for the part file.
  if (partLeft) parts_.note(partsDir, c.H.Text());

  // A call waiting for its turn finds the checked part file and needs no transfer of its own.
  mine->pass([&] {
    if (!st || !partLeft) return;
    (void)platform::Remove(platform::Join({partsDir, fmt::format("{}.part", c.H)}));
    if (c.Compressed()) {
      (void)platform::Remove(platform::Join({partsDir, fmt::format("{}.zst.part", c.H)}));
    }
  });
  return st;
}

int fetcher::chunkWaiters(std::string_view hash) const { return turns_.waiters(hash); }

Status fetcher::fetchChunk(const Context& ctx, std::string_view partsDir, const Chunk& c,
                           const chunkSink& sink, bool live, bool& partLeft) {
  const std::string hash = c.H.Text();
  Result<bool> mayHave = parts_.mayHave(partsDir, hash);
  if (!mayHave) return std::unexpected(std::move(mayHave.error()));
  const int64_t n = c.N;
  bufferPool::lease received(buffers_);
  // Hands a checked chunk held in memory to sink. A call waiting for the same chunk takes it from
  // the part file, and so does the next call when sink refuses it: neither asks the store again.
  const auto handOver = [&](objectBytes& got, std::string_view bytes) -> Status {
    if (chunkWaiters(hash) > 0) got.keep();
    Status handed = sink(bytes, 0);
    if (!handed) got.keep();
    return handed;
  };
  // Hands bytes that are not yet checked to sink: while a large object is decompressed, or as it
  // arrives. A sink error is not the object's and not worth another attempt: the call ends with
  // it, unwrapped.
  std::optional<base::Error> sinkErr;
  const chunkSink unchecked = [&](std::string_view piece, int64_t at) -> Status {
    Status s = sink(piece, at);
    if (s) return s;
    sinkErr = s.error();
    return std::unexpected(base::Fatal(std::move(s.error())));
  };

  if (c.Compressed()) {
    objectBytes got(platform::Join({partsDir, fmt::format("{}.zst.part", hash)}), c.Z, false,
                    *mayHave, *received);
    // A chunk held in memory is decompressed into plain and checked before sink sees it. A
    // larger one goes in one pass from the part file into the sink, hashed on the way, the output
    // capped at n bytes: the sink may so receive bytes of a damaged object; they count only once
    // the call succeeds, and a later attempt writes the same places again.
    const bool hold = n <= kChunkInMemory;
    bufferPool::lease decompressed(buffers_);
    std::string& plain = *decompressed;
    const judge decompress = [&](objectBytes& whole) -> Result<objectVerdict> {
      base::Sha256 sum;
      base::Decompressor d(n, static_cast<size_t>(kChunkPiece));
      plain.clear();
      if (hold) plain.reserve(static_cast<size_t>(n));
      Result<int64_t> read = whole.read(c.Z, [&](std::string_view piece, int64_t) {
        return d.Feed(piece, [&](std::string_view out) -> Status {
          sum.Update(out);
          if (hold) {
            plain.append(out);
            return {};
          }
          return unchecked(out, d.Produced() - static_cast<int64_t>(out.size()));
        });
      });
      Status out = read ? d.Finish() : Status(std::unexpected(std::move(read.error())));
      if (!out) {
        // A read error carries the system's code, a sink error is marked; the decompressor's
        // errors are the object's.
        if (sinkErr || out.error().sys != base::SysCode::kNone) {
          return std::unexpected(std::move(out.error()));
        }
        return objectVerdict::damaged(fmt::format("compressed object: {}", out.error().message));
      }
      if (d.Produced() != n) {
        return objectVerdict::damaged(
            fmt::format("decompressed to {} of {} bytes", d.Produced(), n));
      }
      if (sum.FinishHex() != hash) return objectVerdict::damaged(std::string(kHashMismatch));
      return objectVerdict::good();
    };
    Status st = fetchObject(ctx, got, ZObjectKey(hash), hash, decompress);
    if (st && hold) st = handOver(got, plain);
    if (sinkErr || !st) got.keep();
    partLeft = got.partExists();
    if (sinkErr) return std::unexpected(std::move(*sinkErr));
    if (st) return {};
    // A store that does not serve the compressed copy (401, 403, 404) may still hold the raw
    // object.
    if (!base::HasKind(st.error(), base::ErrorKind::kFatal) ||
        !base::HasKind(st.error(), base::ErrorKind::kNotFound)) {
      return st;
    }
    got.forget();
  }

  objectBytes got(platform::Join({partsDir, fmt::format("{}.part", hash)}), n, true, *mayHave,
                  *received);
  // Streamed live, sink sees the bytes as they come.
  live = live && !got.inMemory();
  if (live) got.feedAsItArrives(unchecked);
  // The bytes were hashed as they arrived: the check reads nothing back.
  Status st = fetchObject(ctx, got, ObjectKey(hash), hash,
                          [&](objectBytes& whole) -> Result<objectVerdict> {
                            if (whole.digest() == hash) return objectVerdict::good();
                            return objectVerdict::damaged(std::string(kHashMismatch));
                          });
  if (sinkErr) st = std::unexpected(std::move(*sinkErr));
  if (st && got.inMemory()) {
    st = handOver(got, got.held());
  } else if (st && !live) {
    Result<int64_t> handed = got.read(n, sink);
    if (!handed) st = std::unexpected(std::move(handed.error()));
  } else if (!st) {
    got.keep();
  }
  partLeft = got.partExists();
  return st;
}

Status fetcher::fetchObject(const Context& ctx, objectBytes& got, std::string_view key,
                            std::string_view hash, const judge& check) {
  return retry(ctx, fmt::format("download chunk {}", hash.substr(0, 12)), [&]() -> Status {
    bool again = false;  // a whole transfer was already asked for damage of unknown origin
    for (;;) {
      const size_t at = bases.current();
      blame fault = blame::kBase;
      Status s = objectAttempt(ctx, got, key, hash, check, at, fault);
      // The last base left, this machine's own failures and a cancelled run take the attempt.
      if (s || ctx.Cancelled() || fault == blame::kLocal || bases.last(at)) return s;
      if (fault == blame::kBase && !bases.fail(at, s.error())) return s;
      // Unknown blame: the damaged bytes are gone and a whole transfer from this base will show
      // whose the damage is; once, in case the part file could not be deleted.
      if (fault == blame::kUnknown && std::exchange(again, true)) return s;
    }
  });
}

Status fetcher::objectAttempt(const Context& ctx, objectBytes& got, std::string_view key,
                              std::string_view hash, const judge& check, size_t at, blame& fault) {
  const std::string_view short12 = hash.substr(0, 12);
  if (Status s = got.load(); !s) {
    fault = blame::kLocal;
    return s;
  }
  const int64_t size = got.size();
  // Whether the bytes held come from earlier transfers, maybe from other bases.
  bool mixed = got.have() > 0;
  if (got.have() < size) {
    const int64_t have = got.have();
    bodyHandler h;
    h.start = [&](const http::HttpResponse& resp) -> Status {
      if (resp.status == 206) {
        const std::string range = resp.Header("Content-Range");
        if (!range.starts_with(fmt::format("bytes {}-", have))) {
          return base::Fail("server answered a different range ({})", base::Q(range));
        }
      } else {
        // A 200 carries the whole object, whatever offset was asked for.
        mixed = false;
      }
      Status s = got.begin(resp.status != 206);
      if (!s) fault = blame::kLocal;
      return s;
    };
    // At most size + 1 bytes of this response: one more than the whole object is enough to
    // tell that the server sends too much.
    h.write = [&](std::string_view piece) -> Status {
      Status s = got.add(piece);
      if (!s && !base::Is(s.error(), http::kErrStopBody)) fault = blame::kLocal;
      return s;
    };
    h.finish = [&](Status transferred) -> Status {
      Status closed = got.end();
      if (!transferred) return transferred;
      if (!closed) fault = blame::kLocal;
      return closed;
    };
    Status fetched = get(ctx, key, have, false, h, at);
    if (!fetched && !base::Is(fetched.error(), errRangeNotSatisfiable)) return fetched;
  }

  const int64_t length = got.have();
  if (length < size) {
    return base::Fail("chunk {}: connection ended after {} of {} bytes", short12, length, size);
  }
  Result<objectVerdict> verdict =
      objectVerdict::damaged(fmt::format("{} of {} bytes", length, size));
  if (length == size) {
    verdict = check(got);
    // A read error is the disk's, not the object's: the part file stays.
    if (!verdict) {
      fault = blame::kLocal;
      return std::unexpected(std::move(verdict.error()));
    }
    if (verdict->ok()) return {};
  }
  got.forget();
  if (mixed) fault = blame::kUnknown;
  return base::Fail("chunk {} arrived damaged ({})", short12, *verdict->damage);
}

}  // namespace patch
