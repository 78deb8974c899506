#include "patch/build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/first_error.h"
#include "base/parallel.h"
#include "base/scope_guard.h"
#include "patch/delta_apply.h"
#include "patch/file_closers.h"
#include "patch/layout.h"
#include "patch/progress_log.h"
#include "patch/updater.h"

namespace patch {
namespace {

struct job {
  fileState* st = nullptr;
  size_t idx = 0;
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
  base::Mutex mu;  // no other lock is taken while it is held
  std::condition_variable_any cv;
  std::unordered_map<Hash, entry> m GUARDED_BY(mu);  // never erased from: entries stay in place
};

// The piece in which a digest reads a chunk back: small, since every task keeps one.
constexpr int64_t kReadPiece = 256 << 10;

// Staged files from this size on, when of several chunks, are opened sparse: below it the zeros
// NTFS would write into the gaps cost less than marking the file and clearing the mark.
constexpr int64_t kSparseFrom = 4 << 20;

// A task's buffer for pieces read back for a digest.
struct scratch {
  std::vector<char> read;
};

// One build pass: what its steps use of the run, what they share, and the steps. Made by
// buildAll, shared by its workers; the references outlive it.
class buildPass {
 public:
  buildPass(updater& u, const base::Context& ctx, std::string_view stage,
            const std::unordered_map<Hash, source>& sources)
      : ctx_(ctx),
        stage_(stage),
        sources_(sources),
        state_(u.layout.state),
        parts_(partsDir(u.layout)),
        fetch_(u.f),
        prog_(u.prog),
        reused_(u.reused),
        done_(u.done),
        readBack_(u.readBack),
        report_([&u] { u.report(Phase::kDownload); }),
        copies_(u.o.Workers) {}

  chunkPlaces& places() { return places_; }

  // Opens a file state's staged copy, once; a failed open is remembered and never tried again.
  Result<const platform::File*> open(fileState& st) const;

  // Brings chunk i of st into its staged file, unless the progress log has it already, and
  // counts and reports it. True when that completed the file: no other job touches it, and the
  // caller closes it.
  Result<bool> doChunk(fileState& st, size_t i, scratch& buf);

  // Makes st's staged file from its patch; on success marks its chunks done and counts and
  // reports the file. Any failure deletes the patch's part file.
  Status doPatch(fileState& st);

 private:
  // Writes chunk i into the staged file fh at its offset: copied from an installed file or from
  // where this build already wrote it, or else downloaded. Then flushes it in the background and
  // adds it to the file's digest; true when that completed the file. At most Workers copies run
  // at once (copies_); the downloads are paced by the fetcher's window instead.
  Result<bool> fill(fileState& st, const platform::File& fh, size_t i, scratch& buf);
  // Copies chunk i from from into fh; none when from does not hold it, else as fill.
  Result<std::optional<bool>> copyFrom(fileState& st, const platform::File& fh, size_t i,
                                       const source& from, scratch& buf);
  // Records chunk i as written and adds to the file's digest every chunk that now follows the
  // digested ones without a gap, unless another job is doing that already (it finds this chunk
  // too). held: chunk i's checked bytes when they are in memory. True when this call completed
  // the digest: every chunk is written and hashed, and no other job touches the file any more.
  bool addToDigest(fileState& st, const platform::File& fh, size_t i, std::string_view held,
                   std::vector<char>& readBuf);
  // Chunk i has just been written: its flush starts, and it goes to the digest as addToDigest.
  bool written(fileState& st, const platform::File& fh, size_t i, std::string_view held,
               std::vector<char>& readBuf);
  // Reads the bytes of chunk i back from the staged file into sum, through buf.
  bool sumFromFile(const fileState& st, const platform::File& fh, size_t i, base::Sha256& sum,
                   std::vector<char>& buf);

  const base::Context& ctx_;  // the build's, cancelled at its first error
  const std::string_view stage_;
  const std::unordered_map<Hash, source>& sources_;
  const std::string& state_;  // the install root's state folder
  const std::string parts_;   // where the downloads keep their part files
  fetcher& fetch_;
  progressSet& prog_;
  std::atomic<int64_t>& reused_;
  std::atomic<int64_t>& done_;
  std::atomic<int64_t>& readBack_;
  const std::function<void()> report_;  // a kDownload report
  chunkPlaces places_;
  base::Semaphore copies_;
  // One patch is applied at a time: each holds a decompression window of up to
  // 2^kDeltaWindowLog bytes. Downloads of others go on meanwhile.
  base::Semaphore applying_{1};
  // The staging folders the pass's staged files lie in, each opened once for the whole pass.
  mutable platform::HeldFolders folders_;
  // The state folder, which the opens below start from, made once for the pass.
  mutable std::once_flag stateMade_;
  mutable Status stateStatus_;
};

Result<const platform::File*> buildPass::open(fileState& st) const {
  return st.file.open(st.stagedAt, [&]() -> Result<platform::File> {
    std::call_once(stateMade_, [this] { stateStatus_ = platform::MakeDirs(state_); });
    if (!stateStatus_) return std::unexpected(stateStatus_.error());
    // Opened from the state folder down, never through a link, and a link, a FIFO or a hard link
    // in the staged file's place is replaced, never written through: its chunks start again.
    auto fh = platform::OpenBelow(state_, st.stagedAt, platform::OpenMode::kReadWrite, st.perm,
                                  platform::Foreign::kReplace, folders_);
    if (!fh) return std::unexpected(std::move(fh.error()));
    if (auto size = fh->Size(); !size || *size != st.f->Size) {
      prog_.clearProgress(destRel(*st.f));
    }
    // Marked before it is extended: the length alone then allocates nothing either.
    if (st.sparse) fh->SetSparse(true);
    if (auto s = fh->SetLength(st.f->Size); !s) return std::unexpected(std::move(s.error()));
    return std::move(*fh);
  });
}

bool buildPass::sumFromFile(const fileState& st, const platform::File& fh, size_t i,
                            base::Sha256& sum, std::vector<char>& buf) {
  const int64_t n = st.f->Chunks[i].N;
  const int64_t at = st.offs[i];
  if (buf.size() < static_cast<size_t>(std::min(n, kReadPiece))) {
    buf.resize(static_cast<size_t>(std::min(n, kReadPiece)));
  }
  for (int64_t done = 0; done < n;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(n - done, kReadPiece));
    auto got = fh.ReadAt(std::span(buf.data(), want), at + done);
    if (!got || *got != want) return false;
    sum.Update(std::string_view(buf.data(), want));
    done += static_cast<int64_t>(want);
  }
  readBack_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

bool buildPass::addToDigest(fileState& st, const platform::File& fh, size_t i,
                            std::string_view held, std::vector<char>& readBuf) {
  std::optional<fileDigest::turn> turn = st.digest.written(i);
  if (!turn) return false;
  const ChunkList& chunks = st.f->Chunks;
  // A file of one chunk has the chunk's hash as its digest: bytes checked against that hash need
  // no second pass.
  bool known = false;
  while (std::optional<size_t> k = turn->next()) {
    if (*k == i && !held.empty()) {
      if (chunks.size() == 1) {
        known = true;
      } else {
        turn->sum().Update(held);
      }
    } else if (!turn->unreadable() && !sumFromFile(st, fh, *k, turn->sum(), readBuf)) {
      turn->setUnreadable();
    }
  }
  if (!turn->complete()) return false;
  if (known) {
    turn->settle(chunks.front().H == st.f->SHA256);
  } else if (!turn->unreadable()) {
    turn->settle(Hash(turn->sum().Finish()) == st.f->SHA256);
  }
  return true;
}

bool buildPass::written(fileState& st, const platform::File& fh, size_t i, std::string_view held,
                        std::vector<char>& readBuf) {
  // The disk writes while the workers go on, so the file's final flush is short.
  fh.StartFlush(st.offs[i], st.f->Chunks[i].N);
  return addToDigest(st, fh, i, held, readBuf);
}

Result<std::optional<bool>> buildPass::copyFrom(fileState& st, const platform::File& fh, size_t i,
                                                const source& from, scratch& buf) {
  const Chunk& c = st.f->Chunks[i];
  const int64_t at = st.offs[i];
  copies_.acquire();
  const base::ScopeGuard release([this] { copies_.release(); });
  std::vector<char> bytes;  // at most Workers copies hold one at once
  Result<bool> copied = copyLocal(from.path, from.off, c.H, c.N, fh, at, bytes);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (!*copied) return std::nullopt;
  reused_.fetch_add(c.N, std::memory_order_relaxed);
  const bool held = c.N <= kChunkInMemory;
  return written(st, fh, i, held ? std::string_view(bytes.data(), static_cast<size_t>(c.N)) : "",
                 buf.read);
}

Result<bool> buildPass::fill(fileState& st, const platform::File& fh, size_t i, scratch& buf) {
  const Chunk& c = st.f->Chunks[i];
  const int64_t at = st.offs[i];
  if (auto src = sources_.find(c.H); src != sources_.end()) {
    auto copied = copyFrom(st, fh, i, src->second, buf);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (*copied) return **copied;
  }

  base::MutexLock lock(places_.mu);
  chunkPlaces::entry& e = places_.m[c.H];
  for (;;) {
    if (e.at) {
      const source from = *e.at;
      lock.unlock();
      auto copied = copyFrom(st, fh, i, from, buf);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (*copied) return **copied;
      lock.lock();
      // That copy no longer holds the chunk: forget it, unless another job has put a new one.
      if (e.at && e.at->path == from.path && e.at->off == from.off) e.at.reset();
      continue;
    }
    if (e.failed) return std::unexpected(*e.failed);
    if (!e.fetching) break;
    if (!places_.cv.wait(lock, ctx_.Token(), [&] { return !e.fetching; })) {
      return std::unexpected(base::kErrCancelled);
    }
  }
  e.fetching = true;
  lock.unlock();
  // A chunk held in memory comes checked, as one piece, which the digest takes while it is
  // there.
  std::optional<bool> complete;
  Status got = fetch_.getChunk(ctx_, parts_, c, [&](std::string_view piece, int64_t off) -> Status {
    if (Status s = fh.WriteAt(piece, at + off); !s) return s;
    if (c.N <= kChunkInMemory && off == 0 && static_cast<int64_t>(piece.size()) == c.N) {
      complete = written(st, fh, i, piece, buf.read);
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
  places_.cv.notify_all();
  lock.unlock();
  if (!got) return std::unexpected(std::move(got.error()));
  if (!complete) complete = written(st, fh, i, "", buf.read);
  return *complete;
}

Result<bool> buildPass::doChunk(fileState& st, size_t i, scratch& buf) {
  auto fh = open(st);
  if (!fh) return std::unexpected(fh.error());
  const Chunk& c = st.f->Chunks[i];
  const std::string rel = destRel(*st.f);
  bool complete = false;
  if (prog_.isDone(rel, static_cast<int64_t>(i))) {
    // Written by an earlier run: its bytes are read back for the digest.
    complete = addToDigest(st, **fh, i, "", buf.read);
  } else {
    Result<bool> filled = fill(st, **fh, i, buf);
    if (!filled) return std::unexpected(std::move(filled.error()));
    complete = *filled;
    prog_.markDone(stage_, rel, static_cast<int64_t>(i));
  }
  done_.fetch_add(c.N, std::memory_order_relaxed);
  report_();
  return complete;
}

Status buildPass::doPatch(fileState& st) {
  const Patch& p = st.patch->p;
  const std::string part = platform::Join({parts_, fmt::format("{}.part", p.H)});
  bool ok = false;
  // A cancelled run keeps what arrived, for the next run to resume.
  const base::ScopeGuard dropPart([&] {
    if (!ok && !ctx_.Cancelled()) (void)platform::Remove(part);
  });
  auto fh = open(st);
  if (!fh) return std::unexpected(fh.error());
  // A patch from nothing reads no old file: any record that asks for old bytes is refused.
  platform::File old;
  int64_t oldSize = 0;
  if (!st.patch->from.empty()) {
    auto opened = platform::Open(st.patch->from, platform::OpenMode::kRead);
    if (!opened) return std::unexpected(opened.error());
    auto size = opened->Size();
    if (!size) return std::unexpected(size.error());
    old = std::move(*opened);
    oldSize = *size;
  }

  // When no other patch is being applied, this one is applied as it arrives, so that the work
  // hides behind the download; else it is fetched whole and applied once the applier is free.
  // Either way the fetcher hands its bytes over in order, from offset 0 again when they start
  // over, and the applier starts over with them.
  bool applying = applying_.try_acquire();
  const bool streamed = applying;
  std::optional<DeltaApplier> applier;
  const base::ScopeGuard release([&] {
    applier.reset();
    if (applying) applying_.release();
  });
  int64_t fed = 0;
  const auto apply = [&](std::string_view piece, int64_t at) -> Status {
    if (!applying) {
      applying_.acquire();
      applying = true;
    }
    if (at == 0) {
      applier.reset();
      fed = 0;
    }
    if (at != fed) return base::Fail("patch bytes came out of order");
    if (!applier) applier.emplace(old, oldSize, **fh, st.f->Size);
    fed += static_cast<int64_t>(piece.size());
    return applier->Feed(piece);
  };
  const Chunk object{.H = p.H, .N = p.N};
  Status got = streamed ? fetch_.getStreamed(ctx_, parts_, object, apply)
                        : fetch_.getChunk(ctx_, parts_, object, apply);
  if (got && !applier) got = base::Fail("the patch arrived empty");
  if (got) got = applier->Finish();
  if (!got) return got;
  // Hashed as it was written, as a downloaded chunk is hashed from memory.
  if (Hash(applier->Digest()) != st.f->SHA256) return base::Fail("the patch made other bytes");
  const int64_t size = st.f->Size;
  ok = true;
  const std::string rel = destRel(*st.f);
  for (size_t i = 0; i < st.f->Chunks.size(); ++i) {
    prog_.markDone(stage_, rel, static_cast<int64_t>(i));
  }
  done_.fetch_add(size, std::memory_order_relaxed);
  report_();
  return st.finish(true);
}

// Runs work(k) for k in [0, count) on at most tasks threads, in order of k, one at a time per
// thread; no k is taken once ctx is cancelled. The first error cancels ctx and is kept in failed.
void runJobs(size_t count, size_t tasks, const base::Context& ctx, base::FirstError& failed,
             const std::function<Status(size_t, scratch&)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (size_t w = 0; w < std::min(tasks, count); ++w) {
    workers.emplace_back([&] {
      scratch buf;
      for (size_t k; !ctx.Cancelled() && (k = next.fetch_add(1)) < count;) {
        if (Status s = work(k, buf); !s && failed.Set(std::move(s.error()))) ctx.Cancel();
      }
    });
  }
}

}  // namespace

Status buildAll(updater& u, const base::Context& ctx, std::string_view version,
                std::string_view launch, std::string_view stage,
                const std::unordered_map<Hash, source>& sources, const std::vector<File>& changed,
                const std::unordered_map<std::string, patchSource>& patches) {
  u.done.store(0);
  const base::Context buildCtx = ctx.Child();
  const base::ScopeGuard cancel([&buildCtx] { buildCtx.Cancel(); });

  std::deque<fileState> states;  // a deque keeps every state at its address
  buildPass pass(u, buildCtx, stage, sources);
  chunkPlaces& places = pass.places();
  std::vector<fileState*> viaPatch;
  for (const File& f : changed) {
    fileState& st = states.emplace_back();
    st.f = &f;
    st.stagedAt = staged(u.layout, version, f);
    const bool executable =
        f.Self || f.Exec || base::EndsWithFoldASCII(f.Path, ".exe") || f.Path == launch;
    st.perm = executable ? 0755 : 0644;
    st.sparse = f.Chunks.size() > 1 && f.Size >= kSparseFrom;
    int64_t off = 0;
    st.offs.reserve(f.Chunks.size());
    for (const Chunk& c : f.Chunks) {
      st.offs.push_back(off);
      off += c.N;
    }
    if (f.Size == 0) {
      if (auto fh = pass.open(st); !fh) return std::unexpected(fh.error());
      // Nothing to write, so closed at once.
      if (Status s = st.finish(true); !s) return s;
      continue;
    }
    st.digest.start(f.Chunks.size());
    const std::string rel = destRel(f);
    auto p = patches.find(rel);
    if (p == patches.end() || !u.patchTried.insert(rel).second) continue;
    // A file that an earlier run began from its chunks goes on from them: the patch would write
    // over chunks the progress log counts as done.
    bool begun = false;
    for (size_t i = 0; i < f.Chunks.size() && !begun; ++i) {
      begun = u.prog.isDone(rel, static_cast<int64_t>(i));
    }
    if (begun) continue;
    st.patch = &p->second;
    viaPatch.push_back(&st);
  }

  const auto tasks = std::max<size_t>(u.o.Workers, u.o.Downloads);
  base::FirstError failed;
  // Patches first: the files they make are local copies for the chunks of the others.
  runJobs(viaPatch.size(), tasks, buildCtx, failed, [&](size_t k, scratch&) -> Status {
    fileState& st = *viaPatch[k];
    Status s = pass.doPatch(st);
    if (s) {
      st.patched = true;
    } else if (!base::Is(s.error(), base::kErrCancelled) && !buildCtx.Cancelled()) {
      st.patchFailed = std::move(s.error());
      return {};
    }
    return s;
  });
  for (const fileState* st : viaPatch) {
    if (st->patchFailed) {
      u.log(fmt::format("the patch of {} failed ({}), building it from its chunks", st->f->Path,
                        *st->patchFailed));
    }
  }

  std::vector<job> jobs;
  if (!buildCtx.Cancelled()) {
    for (fileState& st : states) {
      if (st.f->Size == 0) continue;
      const File& f = *st.f;
      const std::string rel = destRel(f);
      for (size_t i = 0; i < f.Chunks.size(); ++i) {
        if (!st.patched) jobs.push_back({&st, i});
        // A chunk already written in an earlier run, or by a patch, is a local copy for the
        // others like it.
        if (st.patched || u.prog.isDone(rel, static_cast<int64_t>(i))) {
          base::MutexLock lock(places.mu);
          chunkPlaces::entry& e = places.m[f.Chunks[i].H];
          if (!e.at) e.at = source{st.stagedAt, st.offs[i]};
        }
      }
    }
  }

  // Largest files first: a file's digest is one hash stream, which the chunks of a large file
  // started last would leave to run alone at the end.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const job& a, const job& b) { return a.st->f->Size > b.st->f->Size; });

  {
    // Joined after the workers, once every file they finished is closed.
    fileClosers closers(kClosers, failed, buildCtx);
    // Jobs are taken in list order, so at most as many chunks as tasks are in work at once. Enough
    // tasks to keep the download window full at a distance, where each request waits a round
    // trip; each holds at most one chunk.
    runJobs(jobs.size(), tasks, buildCtx, failed, [&](size_t k, scratch& buf) -> Status {
      const job& j = jobs[k];
      Result<bool> complete = pass.doChunk(*j.st, j.idx, buf);
      if (!complete) return std::unexpected(std::move(complete.error()));
      // A release of many files never holds many handles: the closers keep up.
      if (*complete) closers.add(*j.st);
      return {};
    });
  }  // the closers are joined here

  u.built.clear();
  for (fileState& st : states) {
    // What is left open was not finished: its gaps stay gaps.
    if (Status s = st.finish(false); !s) failed.Set(std::move(s.error()));
    if (st.f->Size == 0) {
      u.built[destRel(*st.f)] = st.f->SHA256 == Sum("");
    } else if (st.patched) {
      u.built[destRel(*st.f)] = true;
    } else if (std::optional<bool> ok = st.digest.ok()) {
      u.built[destRel(*st.f)] = *ok;
    }
  }
  if (std::optional<Error> e = failed.Take()) return std::unexpected(std::move(*e));
  if (Status s = ctx.Err(); !s) return s;
  // One flush of everything the build wrote, before anything counts as built: a flush per file
  // costs far more on some file systems (on ext4 without a journal, installs flushing each file
  // grew slower with every file created and deleted on the disk before them).
  if (platform::CanSyncFileSystem() && !states.empty()) return platform::SyncFileSystem(stage);
  return {};
}

Result<bool> copyLocal(std::string_view path, int64_t off, const Hash& hash, int64_t n,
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
  return Hash(sum.Finish()) == hash;
}

}  // namespace patch
