#include "patch/build.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <semaphore>
#include <span>

#include "base/crypto.h"
#include "base/parallel.h"
#include "patch/layout.h"
#include "patch/progress_log.h"
#include "patch/updater.h"

namespace patch {
namespace {

struct job {
  fileState* st = nullptr;
  int64_t idx = 0;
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

bool endsWithExe(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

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
  std::unordered_map<std::string, entry> m;  // never erased from, so entries stay in place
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

// Writes chunk c into fh at at: copied from an installed file or from where this build already
// wrote it, or else downloaded. At most Workers copies run at once (copies); the downloads are
// paced by the fetcher's window instead.
Status fill(updater& u, const base::Context& buildCtx, chunkPlaces& places,
            std::counting_semaphore<>& copies,
            const std::unordered_map<std::string, source>& sources, const fileState& st,
            const platform::File& fh, const Chunk& c, int64_t at) {
  const auto copyFrom = [&](const source& from) -> Result<bool> {
    copies.acquire();
    Result<bool> copied = copyLocal(from.path, from.off, c.H, c.N, fh, at);
    copies.release();
    if (copied && *copied) u.reused.fetch_add(c.N, std::memory_order_relaxed);
    return copied;
  };
  if (auto src = sources.find(c.H); src != sources.end()) {
    Result<bool> copied = copyFrom(src->second);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (*copied) return {};
  }

  std::unique_lock lock(places.mu);
  chunkPlaces::entry& e = places.m[c.H];
  for (;;) {
    if (e.at) {
      const source from = *e.at;
      lock.unlock();
      Result<bool> copied = copyFrom(from);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (*copied) return {};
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
  Status got = u.f.getChunk(
      buildCtx, partsDir(u.layout), c,
      [&](std::string_view piece, int64_t off) { return fh.WriteAt(piece, at + off); });
  lock.lock();
  e.fetching = false;
  if (got) {
    e.at = source{st.stagedAt, at};
  } else {
    e.failed = got.error();
  }
  places.cv.notify_all();
  return got;
}

Status doChunk(updater& u, const base::Context& buildCtx, std::string_view stage,
               chunkPlaces& places, std::counting_semaphore<>& copies, fileState& st, int64_t i,
               const std::unordered_map<std::string, source>& sources) {
  auto fh = open(u, st);
  if (!fh) return std::unexpected(fh.error());
  const Chunk& c = st.f->Chunks[static_cast<size_t>(i)];
  const std::string rel = destRel(*st.f);
  if (!isDone(u, rel, i)) {
    const int64_t at = st.offs[static_cast<size_t>(i)];
    if (Status s = fill(u, buildCtx, places, copies, sources, st, **fh, c, at); !s) return s;
    // The disk writes while the workers go on hashing, so the file's final flush is short.
    (*fh)->StartFlush(at, c.N);
    markDone(u, stage, rel, i);
  }
  u.done.fetch_add(c.N, std::memory_order_relaxed);
  u.report(Phase::kDownload);
  // The file's last chunk closes it: a release of many files never holds many descriptors.
  if (st.left.fetch_sub(1, std::memory_order_acq_rel) == 1) return st.finish();
  return {};
}

}  // namespace

Status fileState::finish() {
  std::lock_guard lock(mu);
  if (!fh) return {};
  Status synced = fh->Sync();
  Status closed = fh->Close();
  fh.reset();
  if (!synced) return synced;
  return closed;
}

Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                std::string_view launch, std::string_view stage,
                const std::unordered_map<std::string, source>& sources,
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
    const bool executable = f.Self || endsWithExe(f.Path) || f.Path == launch;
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
    st.left = static_cast<int64_t>(f.Chunks.size());
    const std::string rel = destRel(f);
    for (size_t i = 0; i < f.Chunks.size(); ++i) {
      jobs.push_back({&st, static_cast<int64_t>(i)});
      // A chunk already written in an earlier run is a local copy for the others like it.
      if (isDone(u, rel, static_cast<int64_t>(i))) {
        chunkPlaces::entry& e = places.m[f.Chunks[i].H];
        if (!e.at) e.at = source{st.stagedAt, st.offs[i]};
      }
    }
  }

  firstError failed(buildCtx);
  std::counting_semaphore<> copies(u.o.Workers);
  // Enough tasks to keep the download window full at a distance, where each request waits a
  // round trip (but no more than there are jobs). A task takes the next job only when done with
  // its last, so each holds at most one chunk; an idle task wakes no other.
  const auto tasks = std::min(std::max<size_t>(u.o.Workers, u.o.Downloads), jobs.size());
  base::ParallelFor(jobs.size(), static_cast<int>(tasks), [&](size_t k) {
    if (buildCtx.Cancelled()) return;
    const job& j = jobs[k];
    if (Status s = doChunk(u, buildCtx, stage, places, copies, *j.st, j.idx, sources); !s) {
      failed.set(std::move(s.error()));
    }
  });

  for (fileState& st : states) {
    if (Status s = st.finish(); !s && !failed.get()) failed.get() = std::move(s.error());
  }
  if (failed.get()) return std::unexpected(std::move(*failed.get()));
  return ctx.Err();
}

Result<bool> copyLocal(std::string_view path, int64_t off, std::string_view hash, int64_t n,
                       const platform::File& dest, int64_t at) {
  auto src = platform::Open(path, platform::OpenMode::kRead);
  if (!src) return false;
  const auto bufSize = static_cast<size_t>(std::clamp<int64_t>(n, 1, kChunkPiece));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  base::Sha256 sum;
  for (int64_t copied = 0; copied < n;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(n - copied, kChunkPiece));
    auto got = src->ReadAt(std::span(buf.get(), want), off + copied);
    if (!got || *got != want) return false;
    const std::string_view piece(buf.get(), want);
    sum.Update(piece);
    if (Status s = dest.WriteAt(piece, at + copied); !s) {
      return std::unexpected(std::move(s.error()));
    }
    copied += static_cast<int64_t>(want);
  }
  return sum.FinishHex() == hash;
}

}  // namespace patch
