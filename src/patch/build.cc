#include "patch/build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <span>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/parallel.h"
#include "patch/layout.h"
#include "patch/progress_log.h"
#include "patch/updater.h"

namespace patch {
namespace {

struct job {
  fileState* st = nullptr;
  size_t idx = 0;
};

// Holds the first error of a build and cancels the build when it is set.
class firstError {
 public:
  explicit firstError(base::Context ctx) : ctx_(std::move(ctx)) {}

  void set(Error e) {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(e);
    ctx_.Cancel();
  }
  // Only after every worker has ended.
  std::optional<Error>& get() { return err_; }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::optional<Error> err_;
};

// Where this build has written each chunk it needed and found it right: a staged file and the
// chunk's offset in it. A job that needs the chunk again copies it from there (checking it like
// any local copy) instead of downloading it once more; while a hash is being downloaded, the
// other jobs that need it wait for that download.
struct chunkPlaces {
  struct entry {
    bool fetching = false;
    std::optional<source> at;
    // A failed download ends the build, so the jobs waiting for it end with its error too
    // instead of asking the store once more.
    std::optional<Error> failed;
  };
  std::mutex mu;  // guards m and its entries; no other lock is taken while it is held
  std::condition_variable_any cv;
  std::unordered_map<Digest, entry> m;  // never erased from, so entries stay in place
};

// Opens a file state's staged copy, once; a failed open is remembered and never tried again.
Result<const platform::File*> open(updater& u, fileState& st) {
  std::lock_guard lock(st.mu);
  if (st.didOpen) {
    if (st.openErr) return std::unexpected(*st.openErr);
    // Only a job of the file can ask, and the file is finished after its last job.
    if (!st.fh) return base::Fail("{} was already closed", st.stagedAt);
    return &*st.fh;
  }
  st.didOpen = true;
  const auto fail = [&](Error e) -> Result<const platform::File*> {
    st.openErr = e;
    return std::unexpected(std::move(e));
  };
  if (auto s = makeDirsBelow(u.layout.state, platform::Dir(st.stagedAt)); !s) {
    return fail(s.error());
  }
  auto info = platform::Lstat(st.stagedAt);
  // A link in place of the staged file is dropped, never written through.
  if (info && info->type == platform::FileType::kSymlink) (void)platform::Remove(st.stagedAt);
  if (!info || info->type != platform::FileType::kRegular || info->size != st.f->Size) {
    clearProgress(u, destRel(*st.f));
  }
  auto fh = platform::Open(st.stagedAt, platform::OpenMode::kReadWrite, st.perm);
  if (!fh) return fail(fh.error());
  if (auto s = fh->SetLength(st.f->Size); !s) return fail(s.error());
  st.fh = std::move(*fh);
  return &*st.fh;
}

// The piece in which a digest reads a chunk back: small, since every task keeps one.
constexpr int64_t kReadPiece = 256 << 10;

// A task's buffer for pieces read back for a digest.
struct scratch {
  std::vector<char> read;
};

// Reads the bytes of chunk i back from the staged file into sum, through buf.
bool sumFromFile(updater& u, fileState& st, size_t i, std::vector<char>& buf) {
  const int64_t n = st.f->Chunks[i].N;
  const int64_t at = st.offs[i];
  if (buf.size() < static_cast<size_t>(std::min(n, kReadPiece))) {
    buf.resize(static_cast<size_t>(std::min(n, kReadPiece)));
  }
  for (int64_t done = 0; done < n;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(n - done, kReadPiece));
    auto got = st.fh->ReadAt(std::span(buf.data(), want), at + done);
    if (!got || *got != want) return false;
    st.sum.Update(std::string_view(buf.data(), want));
    done += static_cast<int64_t>(want);
  }
  u.readBack.fetch_add(n, std::memory_order_relaxed);
  return true;
}

// Records chunk i as written and adds to the file's digest every chunk that now follows the
// digested ones without a gap, unless another job is doing that already (it finds this chunk
// too). held: chunk i's checked bytes when they are in memory. True when this call completed
// the digest: every chunk is written and hashed, and no other job touches the file any more.
bool addToDigest(updater& u, fileState& st, size_t i, std::string_view held,
                 std::vector<char>& readBuf) {
  std::unique_lock lock(st.sumMu);
  st.written[i] = 1;
  if (st.summing) return false;
  st.summing = true;
  const ChunkList& chunks = st.f->Chunks;
  // A file of one chunk has the chunk's hash as its digest: bytes checked against that hash need
  // no second pass.
  bool known = false;
  while (st.summed < chunks.size() && st.written[st.summed]) {
    const size_t k = st.summed;
    lock.unlock();
    if (k == i && !held.empty()) {
      if (chunks.size() == 1) {
        known = true;
      } else {
        st.sum.Update(held);
      }
    } else if (!st.unreadable) {
      st.unreadable = !sumFromFile(u, st, k, readBuf);
    }
    lock.lock();
    ++st.summed;
  }
  st.summing = false;
  if (st.summed < chunks.size()) return false;
  if (known) {
    st.digestOK = chunks.front().H == st.f->SHA256;
  } else if (!st.unreadable) {
    st.digestOK = Digest(st.sum.Finish()) == st.f->SHA256;
  }
  return true;
}

// Writes chunk c (index i) into the staged file at its offset: copied from an installed file or
// from where this build already wrote it, or else downloaded. Then flushes it in the background
// and adds it to the file's digest; true when that completed the file. At most Workers copies
// run at once (copies); the downloads are paced by the fetcher's window instead.
Result<bool> fill(updater& u, const base::Context& buildCtx, chunkPlaces& places,
                  base::Semaphore& copies, const std::unordered_map<Digest, source>& sources,
                  fileState& st, const platform::File& fh, size_t i, scratch& buf) {
  const Chunk& c = st.f->Chunks[i];
  const int64_t at = st.offs[i];
  // The disk writes while the workers go on, so the file's final flush is short.
  const auto written = [&](std::string_view held) {
    fh.StartFlush(at, c.N);
    return addToDigest(u, st, i, held, buf.read);
  };
  const auto copyFrom = [&](const source& from) -> Result<std::optional<bool>> {
    copies.acquire();
    struct releaseOnExit {
      base::Semaphore& s;
      ~releaseOnExit() { s.release(); }
    } release{copies};
    std::vector<char> bytes;  // at most Workers copies hold one at once
    Result<bool> copied = copyLocal(from.path, from.off, c.H, c.N, fh, at, bytes);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (!*copied) return std::nullopt;
    u.reused.fetch_add(c.N, std::memory_order_relaxed);
    const bool held = c.N <= kChunkInMemory;
    return written(held ? std::string_view(bytes.data(), static_cast<size_t>(c.N)) : "");
  };
  if (auto src = sources.find(c.H); src != sources.end()) {
    auto copied = copyFrom(src->second);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (*copied) return **copied;
  }

  std::unique_lock lock(places.mu);
  chunkPlaces::entry& e = places.m[c.H];
  for (;;) {
    if (e.at) {
      const source from = *e.at;
      lock.unlock();
      auto copied = copyFrom(from);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (*copied) return **copied;
      lock.lock();
      // That copy no longer holds the chunk: forget it, unless another job has put a new one.
      if (e.at && e.at->path == from.path && e.at->off == from.off) e.at.reset();
      continue;
    }
    if (e.failed) return std::unexpected(*e.failed);
    if (!e.fetching) break;
    if (!places.cv.wait(lock, buildCtx.Token(), [&] { return !e.fetching; })) {
      return std::unexpected(base::kErrCancelled);
    }
  }
  e.fetching = true;
  lock.unlock();
  // A chunk held in memory comes checked, as one piece, which the digest takes while it is
  // there.
  std::optional<bool> complete;
  Status got = u.f.getChunk(
      buildCtx, partsDir(u.layout), c, [&](std::string_view piece, int64_t off) -> Status {
        if (Status s = fh.WriteAt(piece, at + off); !s) return s;
        if (c.N <= kChunkInMemory && off == 0 && static_cast<int64_t>(piece.size()) == c.N) {
          complete = written(piece);
        }
        return {};
      });
  lock.lock();
  e.fetching = false;
  if (got) {
    e.at = source{st.stagedAt, at};
  } else {
    e.failed = got.error();
  }
  places.cv.notify_all();
  lock.unlock();
  if (!got) return std::unexpected(std::move(got.error()));
  if (!complete) complete = written("");
  return *complete;
}

Status doChunk(updater& u, const base::Context& buildCtx, std::string_view stage,
               chunkPlaces& places, base::Semaphore& copies, fileState& st, size_t i,
               const std::unordered_map<Digest, source>& sources, scratch& buf) {
  auto fh = open(u, st);
  if (!fh) return std::unexpected(fh.error());
  const Chunk& c = st.f->Chunks[i];
  const std::string rel = destRel(*st.f);
  bool complete = false;
  if (isDone(u, rel, static_cast<int64_t>(i))) {
    // Written by an earlier run: its bytes are read back for the digest.
    complete = addToDigest(u, st, i, "", buf.read);
  } else {
    Result<bool> filled = fill(u, buildCtx, places, copies, sources, st, **fh, i, buf);
    if (!filled) return std::unexpected(std::move(filled.error()));
    complete = *filled;
    markDone(u, stage, rel, static_cast<int64_t>(i));
  }
  u.done.fetch_add(c.N, std::memory_order_relaxed);
  u.report(Phase::kDownload);
  // The file's digest is whole: a release of many files never holds many descriptors.
  if (complete) return st.finish();
  return {};
}

}  // namespace

Status fileState::finish() {
  std::lock_guard lock(mu);
  if (!fh) return {};
  Status synced = platform::CanSyncFileSystem() ? Status{} : fh->Sync();
  Status closed = fh->Close();
  fh.reset();
  if (!synced) return synced;
  return closed;
}

Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                std::string_view launch, std::string_view stage,
                const std::unordered_map<Digest, source>& sources,
                const std::vector<File>& changed) {
  u.done.store(0);
  const base::Context buildCtx = ctx.Child();
  struct cancelOnExit {
    const base::Context& c;
    ~cancelOnExit() { c.Cancel(); }
  } cancel{buildCtx};

  std::deque<fileState> states;  // a deque keeps every state at its address
  chunkPlaces places;
  std::vector<job> jobs;
  for (const File& f : changed) {
    fileState& st = states.emplace_back();
    st.f = &f;
    st.stagedAt = staged(u.layout, version, f);
    const bool executable = f.Self || base::EndsWithFoldASCII(f.Path, ".exe") || f.Path == launch;
    st.perm = executable ? 0755 : 0644;
    int64_t off = 0;
    st.offs.reserve(f.Chunks.size());
    for (const Chunk& c : f.Chunks) {
      st.offs.push_back(off);
      off += c.N;
    }
    if (f.Size == 0) {
      if (auto fh = open(u, st); !fh) return std::unexpected(fh.error());
      // Nothing to write, so closed at once.
      if (Status s = st.finish(); !s) return s;
      continue;
    }
    st.written.assign(f.Chunks.size(), 0);
    const std::string rel = destRel(f);
    for (size_t i = 0; i < f.Chunks.size(); ++i) {
      jobs.push_back({&st, i});
      // A chunk already written in an earlier run is a local copy for the others like it.
      if (isDone(u, rel, static_cast<int64_t>(i))) {
        chunkPlaces::entry& e = places.m[f.Chunks[i].H];
        if (!e.at) e.at = source{st.stagedAt, st.offs[i]};
      }
    }
  }

  // Largest files first: a file's digest is one hash stream, which the chunks of a large file
  // started last would leave to run alone at the end.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const job& a, const job& b) { return a.st->f->Size > b.st->f->Size; });

  firstError failed(buildCtx);
  base::Semaphore copies(u.o.Workers);
  {
    // Jobs are taken in list order, one at a time per task, so at most as many chunks as tasks
    // are in work at once; none is taken once the build is cancelled.
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    // Enough tasks to keep the download window full at a distance, where each request waits a
    // round trip (but no more than there are jobs); each holds at most one chunk.
    const auto tasks = std::min(std::max<size_t>(u.o.Workers, u.o.Downloads), jobs.size());
    for (size_t w = 0; w < tasks; ++w) {
      workers.emplace_back([&] {
        scratch buf;
        for (size_t k; !buildCtx.Cancelled() && (k = next.fetch_add(1)) < jobs.size();) {
          const job& j = jobs[k];
          if (Status s = doChunk(u, buildCtx, stage, places, copies, *j.st, j.idx, sources, buf);
              !s) {
            failed.set(std::move(s.error()));
          }
        }
      });
    }
  }  // the workers are joined here

  u.built.clear();
  for (fileState& st : states) {
    if (Status s = st.finish(); !s && !failed.get()) failed.get() = std::move(s.error());
    if (st.f->Size == 0) {
      u.built[destRel(*st.f)] = st.f->SHA256 == Sum("");
    } else if (st.digestOK) {
      u.built[destRel(*st.f)] = *st.digestOK;
    }
  }
  if (failed.get()) return std::unexpected(std::move(*failed.get()));
  if (Status s = ctx.Err(); !s) return s;
  // One flush of everything the build wrote, before anything counts as built: a flush per file
  // costs far more on some file systems (on ext4 without a journal, installs flushing each file
  // grew slower with every file created and deleted on the disk before them).
  if (platform::CanSyncFileSystem() && !states.empty()) return platform::SyncFileSystem(stage);
  return {};
}

Result<bool> copyLocal(std::string_view path, int64_t off, const Digest& hash, int64_t n,
                       const platform::File& dest, int64_t at, std::vector<char>& buf) {
  auto src = platform::Open(path, platform::OpenMode::kRead);
  if (!src) return false;
  const bool whole = n <= kChunkInMemory;
  const auto bufSize = static_cast<size_t>(whole ? n : kChunkPiece);
  if (buf.size() < bufSize) buf.resize(bufSize);
  if (whole) {
    auto got = src->ReadAt(std::span(buf.data(), bufSize), off);
    const std::string_view bytes(buf.data(), bufSize);
    if (!got || *got != bufSize || Sum(bytes) != hash) return false;
    if (Status s = dest.WriteAt(bytes, at); !s) return std::unexpected(std::move(s.error()));
    return true;
  }
  base::Sha256 sum;
  for (int64_t copied = 0; copied < n;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(n - copied, kChunkPiece));
    auto got = src->ReadAt(std::span(buf.data(), want), off + copied);
    if (!got || *got != want) return false;
    const std::string_view piece(buf.data(), want);
    sum.Update(piece);
    if (Status s = dest.WriteAt(piece, at + copied); !s) {
      return std::unexpected(std::move(s.error()));
    }
    copied += static_cast<int64_t>(want);
  }
  return Digest(sum.Finish()) == hash;
}

}  // namespace patch
