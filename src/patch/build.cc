#include "patch/build.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "patch/layout.h"
#include "patch/progress_log.h"
#include "patch/updater.h"

namespace patch {
namespace {

struct job {
  fileState* st = nullptr;
  int64_t idx = 0;
};

// An unbuffered queue: send returns only once a worker has taken the job, so at most one chunk
// per worker is in memory.
class jobQueue {
 public:
  void send(job j) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    slot_ = j;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_; });
  }

  std::optional<job> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    const job j = *slot_;
    slot_.reset();
    cv_.notify_all();
    return j;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<job> slot_;
  bool closed_ = false;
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

// Opens a file state's staged copy, once; a failed open is remembered and never tried again.
Result<const platform::File*> open(updater& u, fileState& st) {
  std::lock_guard lock(st.mu);
  if (st.didOpen) {
    if (st.openErr) return std::unexpected(*st.openErr);
    return &*st.fh;
  }
  st.didOpen = true;
  const auto fail = [&](Error e) -> Result<const platform::File*> {
    st.openErr = e;
    return std::unexpected(std::move(e));
  };
  if (auto s = platform::MakeDirs(platform::Dir(st.stagedAt)); !s) return fail(s.error());
  auto info = platform::Stat(st.stagedAt);
  if (!info || info->size != st.f->Size) clearProgress(u, destRel(*st.f));
  auto fh = platform::Open(st.stagedAt, platform::OpenMode::kReadWrite, st.perm);
  if (!fh) return fail(fh.error());
  if (auto s = fh->SetLength(st.f->Size); !s) return fail(s.error());
  st.fh = std::move(*fh);
  return &*st.fh;
}

Status doChunk(updater& u, const base::Context& buildCtx, std::string_view stage, fileState& st,
               int64_t i, const std::unordered_map<std::string, source>& sources) {
  auto fh = open(u, st);
  if (!fh) return std::unexpected(fh.error());
  const Chunk& c = st.f->Chunks[static_cast<size_t>(i)];
  const std::string rel = destRel(*st.f);
  if (!isDone(u, rel, i)) {
    std::optional<std::string> bytes;
    if (auto src = sources.find(c.H); src != sources.end()) {
      bytes = readLocal(src->second.path, src->second.off, c.H, c.N);
      if (bytes) u.reused.fetch_add(c.N, std::memory_order_relaxed);
    }
    if (!bytes) {
      auto got = u.f.getChunk(buildCtx, partsDir(u.layout), c.H, c.N);
      if (!got) return std::unexpected(got.error());
      bytes = std::move(*got);
    }
    const int64_t at = st.offs[static_cast<size_t>(i)];
    if (auto s = (*fh)->WriteAt(*bytes, at); !s) return s;
    // The disk writes while the workers go on hashing, so the file's final flush is short.
    (*fh)->StartFlush(at, c.N);
    markDone(u, stage, rel, i);
  }
  u.done.fetch_add(c.N, std::memory_order_relaxed);
  u.report(Phase::kDownload);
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
      continue;
    }
    for (size_t i = 0; i < f.Chunks.size(); ++i) jobs.push_back({&st, static_cast<int64_t>(i)});
  }

  firstError failed(buildCtx);
  {
    jobQueue queue;
    std::vector<std::jthread> workers;
    for (int w = 0; w < u.o.Workers; ++w) {
      workers.emplace_back([&] {
        while (std::optional<job> j = queue.take()) {
          if (buildCtx.Cancelled()) continue;
          if (Status s = doChunk(u, buildCtx, stage, *j->st, j->idx, sources); !s) {
            failed.set(std::move(s.error()));
          }
        }
      });
    }
    for (const job& j : jobs) {
      if (buildCtx.Cancelled()) break;
      queue.send(j);
    }
    queue.close();
  }  // the workers are joined here

  for (fileState& st : states) {
    if (Status s = st.finish(); !s && !failed.get()) failed.get() = std::move(s.error());
  }
  if (failed.get()) return std::unexpected(std::move(*failed.get()));
  return ctx.Err();
}

std::optional<std::string> readLocal(std::string_view path, int64_t off, std::string_view hash,
                                     int64_t n) {
  auto f = platform::Open(path, platform::OpenMode::kRead);
  if (!f) return std::nullopt;
  std::string bytes(static_cast<size_t>(n), '\0');
  auto got = f->ReadAt(bytes, off);
  if (!got || *got != bytes.size()) return std::nullopt;
  if (Hex(bytes) != hash) return std::nullopt;
  return bytes;
}

}  // namespace patch
