#include "publish/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/first_error.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/objects.h"

namespace publish {
namespace {

// A buffer of file bytes shared by the chunk jobs that hash pieces of it.
struct segment {
  std::unique_ptr<uint8_t[]> data;
  size_t len = 0;
};

struct chunkJob {
  std::shared_ptr<const segment> seg;
  size_t offset = 0;
  size_t len = 0;
  patch::Chunk* slot = nullptr;  // stable: an element of a std::deque that only grows
  size_t file = 0;
};

// What is known of one file while it is worked on.
struct fileState {
  patch::File entry;                // path, size, digest; chunks go to `chunks` meanwhile
  std::deque<patch::Chunk> chunks;  // appended by the file's reader, hashes set by chunk jobs
  std::atomic<int64_t> pending{1};  // the reader plus each unfinished chunk job
  std::atomic<int64_t> newChunks{0};
};

// One Scan. Workers read files (one file per worker at a time, in order) and hash chunks; chunk
// jobs go first, so a file's buffers are released before the next file is started. A reader that
// waits for a free buffer hashes chunks meanwhile, which keeps one thread enough.
class scanner {
 public:
  scanner(const std::vector<SourceFile>& sources, const ScanOptions& options)
      : sources_(sources),
        options_(options),
        // Room for the largest chunk several times over, so that the bytes carried from one
        // buffer to the next stay a small share of it.
        segmentSize_(static_cast<size_t>(
            options.segmentBytes > 0 ? options.segmentBytes
                                     : std::max<int64_t>(4 * options.chunker.sizes.max, 4 * kMiB))),
        budget_(options.threads + 1),
        files_(sources.size()) {}

  base::Result<ScanResult> Run() {
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < options_.threads; ++i) workers.emplace_back([this] { work(); });
    }
    if (std::optional<base::Error> e = err_.Take()) return std::unexpected(std::move(*e));
    ScanResult result;
    result.files.reserve(files_.size());
    for (fileState& f : files_) {
      f.entry.Chunks.assign(std::make_move_iterator(f.chunks.begin()),
                            std::make_move_iterator(f.chunks.end()));
      // Known only once every job of a hash is done: the first one stored it.
      for (patch::Chunk& c : f.entry.Chunks) c.Z = claimed_[c.H.Text()];
      result.stats.files++;
      result.stats.bytes += f.entry.Size;
      result.stats.chunks += static_cast<int64_t>(f.entry.Chunks.size());
      result.files.push_back(std::move(f.entry));
    }
    result.stats.newChunks = newChunks_.load();
    result.stats.newBytes = newBytes_.load();
    result.stats.reusedChunks = result.stats.chunks - result.stats.newChunks;
    result.stats.compressedChunks = compressedChunks_.load();
    result.stats.compressedBytes = compressedBytes_.load();
    return result;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        runQueued(lock);
        continue;
      }
      if (nextFile_ < files_.size() && !failed_.load()) {
        const size_t i = nextFile_++;
        ++reading_;
        lock.unlock();
        readFile(i);
        lock.lock();
        --reading_;
        cv_.notify_all();
        continue;
      }
      // Nothing queued and no reader left that could queue more.
      if (reading_ == 0) return;
      cv_.wait(lock);
    }
  }

  // Runs the first queued job without holding the lock; the job's buffer reference goes before
  // the lock is taken again, since giving a buffer back takes it too.
  void runQueued(std::unique_lock<std::mutex>& lock) {
    {
      chunkJob job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      hashChunk(job);
    }
    lock.lock();
  }

  std::shared_ptr<segment> acquire() {
    std::unique_lock lock(mu_);
    while (segments_ >= budget_) {
      if (!jobs_.empty()) {
        runQueued(lock);
      } else {
        cv_.wait(lock);
      }
    }
    ++segments_;
    std::unique_ptr<uint8_t[]> data;
    if (!free_.empty()) {
      data = std::move(free_.back());
      free_.pop_back();
    }
    lock.unlock();
    if (!data) data = std::make_unique_for_overwrite<uint8_t[]>(segmentSize_);
    return std::shared_ptr<segment>(new segment{std::move(data), 0}, [this](segment* s) {
      {
        std::lock_guard g(mu_);
        free_.push_back(std::move(s->data));
        --segments_;
      }
      cv_.notify_all();
      delete s;
    });
  }

  void fail(base::Error err) {
    err_.Set(std::move(err));
    failed_.store(true);
  }

  void readFile(size_t index) {
    const SourceFile& src = sources_[index];
    fileState& state = files_[index];
    state.entry.Path = src.path;
    state.entry.Self = src.self;
    auto f = platform::Open(src.disk, platform::OpenMode::kRead);
    if (!f) {
      fail(base::Errorf("file {}: {}", base::Q(src.path), base::W(f.error())));
      return finish(index);
    }
    // Compared with the file after its last byte is read: a file written meanwhile would be
    // published as neither its old content nor its new.
    auto before = platform::Stat(src.disk);
    if (!before) {
      fail(base::Errorf("file {}: {}", base::Q(src.path), base::W(before.error())));
      return finish(index);
    }
    // A program of the game folder stays one on the players' disks (on Linux; Windows has no
    // such bit to read, nor to set).
    state.entry.Exec = before->executable && !src.self;
    const size_t max = static_cast<size_t>(options_.chunker.sizes.max);
    base::Sha256 whole;
    std::vector<uint8_t> carry;
    bool eof = false;
    std::vector<chunkJob> batch;
    bool single = true;  // until more than the first read or more than one chunk is seen
    while (!eof && !failed_.load()) {
      std::shared_ptr<segment> seg = acquire();
      uint8_t* data = seg->data.get();
      if (!carry.empty()) std::memcpy(data, carry.data(), carry.size());
      size_t have = carry.size();
      while (have < segmentSize_) {
        auto n = f->Read(std::span(reinterpret_cast<char*>(data) + have, segmentSize_ - have));
        if (!n) {
          fail(base::Errorf("file {}: {}", base::Q(src.path), base::W(n.error())));
          return finish(index);
        }
        if (*n == 0) {
          eof = true;
          break;
        }
        have += *n;
      }
      seg->len = have;
      const size_t fresh = carry.size();
      state.entry.Size += static_cast<int64_t>(have - fresh);
      size_t pos = 0;
      // Short of the file's end, a cut needs the largest chunk's worth of bytes in view.
      while (pos < have && (eof || have - pos >= max)) {
        const size_t len =
            NextCut(options_.chunker, std::span<const uint8_t>(data + pos, have - pos));
        patch::Chunk& slot = state.chunks.emplace_back();
        slot.N = static_cast<int64_t>(len);
        state.pending.fetch_add(1);
        batch.push_back(chunkJob{seg, pos, len, &slot, index});
        pos += len;
      }
      // A file that is one chunk has that chunk's digest, so it is hashed once (see finish).
      single = single && eof && state.chunks.size() == 1;
      if (!single) whole.Update(std::span<const uint8_t>(data + fresh, have - fresh));
      carry.assign(data + pos, data + have);
      if (!batch.empty()) {
        {
          std::lock_guard g(mu_);
          for (chunkJob& job : batch) jobs_.push_back(std::move(job));
        }
        batch.clear();
        cv_.notify_all();
      }
    }
    if (eof && !failed_.load()) {
      if (base::Status st = unchanged(src, *before, state.entry.Size); !st) fail(st.error());
    }
    // The file's digest is of the very bytes that were cut into chunks, read once.
    if (!single) state.entry.SHA256 = patch::Hash(whole.Finish());
    finish(index);
  }

  // The file as it was before it was read, and as many bytes as were read.
  static base::Status unchanged(const SourceFile& src, const platform::FileInfo& before,
                                int64_t read) {
    auto after = platform::Stat(src.disk);
    if (!after) return base::Fail("file {}: {}", base::Q(src.path), base::W(after.error()));
    if (after->size != before.size || read != before.size) {
      return base::Fail(
          "file {} changed while it was read ({} bytes before, {} after, {} read); publish again "
          "once nothing writes to it",
          base::Q(src.path), before.size, after->size, read);
    }
    if (after->modified != before.modified) {
      return base::Fail(
          "file {} changed while it was read (it was modified meanwhile); publish again once "
          "nothing writes to it",
          base::Q(src.path));
    }
    return {};
  }

  void hashChunk(chunkJob& job) {
    if (!failed_.load()) {
      const std::string_view bytes(reinterpret_cast<const char*>(job.seg->data.get()) + job.offset,
                                   job.len);
      job.slot->H = patch::Sum(bytes);
      if (options_.chunkHashed) options_.chunkHashed(static_cast<int64_t>(job.len));
      if (auto stored = store(job.slot->H.Text(), bytes); !stored) {
        fail(
            base::Errorf("file {}: {}", base::Q(sources_[job.file].path), base::W(stored.error())));
      } else if (*stored) {
        newChunks_.fetch_add(1);
        newBytes_.fetch_add(static_cast<int64_t>(job.len));
        files_[job.file].newChunks.fetch_add(1);
      }
    }
    job.seg.reset();
    finish(job.file);
  }

  // Stores a chunk unless this run or an earlier one did: its raw object, its compressed one, or
  // both. True when the store held neither before this call (when not writing: would not).
  base::Result<bool> store(const std::string& hash, std::string_view bytes) {
    {
      std::lock_guard g(claimMu_);
      if (!claimed_.try_emplace(hash, 0).second) return false;
    }
    const std::string& dir = options_.store;
    const auto n = static_cast<int64_t>(bytes.size());
    const bool rawStored = HasObject(dir, hash, n);
    int64_t z = 0;
    bool zStored = false;
    if (options_.compressLevel > 0) {
      z = CompressedSize(dir, hash);
      zStored = z > 0;
      if (zStored) {
        touch(patch::ZObjectKey(hash));
      } else {
        // An incompressible chunk published before is compressed again here, as nothing records
        // that it was tried: at the fast levels zstd passes such data at a high rate, at the
        // slowest a thousand times slower, so a fast level decides first.
        const int probe = std::min(options_.compressLevel, base::kProbeCompressLevel);
        auto packed = base::Compress(bytes, probe);
        if (!packed) return std::unexpected(packed.error());
        if (probe != options_.compressLevel &&
            WorthCompressing(n, static_cast<int64_t>(packed->size()))) {
          packed = base::Compress(bytes, options_.compressLevel);
          if (!packed) return std::unexpected(packed.error());
        }
        if (WorthCompressing(n, static_cast<int64_t>(packed->size()))) {
          z = static_cast<int64_t>(packed->size());
          if (options_.write) {
            if (base::Status st = PutCompressed(dir, hash, *packed); !st) {
              return std::unexpected(st.error());
            }
          }
          compressedChunks_.fetch_add(1);
          compressedBytes_.fetch_add(z);
        }
      }
      std::lock_guard g(claimMu_);
      claimed_[hash] = z;
    }
    if (rawStored) {
      touch(patch::ObjectKey(hash));
    } else if ((options_.keepRaw || z == 0) && options_.write) {
      if (base::Status st = PutObject(dir, hash, bytes); !st) return std::unexpected(st.error());
    }
    return !rawStored && !zStored;
  }

  // A prune deletes unused objects only once they are older than its grace period: a fresh time
  // keeps a stored object while the manifest that uses it again is being written. Best effort: a
  // store whose objects belong to another user still publishes.
  void touch(const std::string& key) {
    if (!options_.write) return;
    const auto now = platform::Clock::now();
    (void)platform::SetTimes(StorePath(options_.store, key), now, now);
  }

  void finish(size_t index) {
    fileState& state = files_[index];
    if (state.pending.fetch_sub(1) != 1) return;
    if (!state.entry.SHA256.valid && state.chunks.size() == 1) {
      state.entry.SHA256 = state.chunks.front().H;
    }
    if (failed_.load() || !options_.fileDone) return;
    std::lock_guard g(reportMu_);
    patch::File done = state.entry;
    done.Chunks.assign(state.chunks.begin(), state.chunks.end());
    options_.fileDone(done, state.newChunks.load());
  }

  const std::vector<SourceFile>& sources_;
  const ScanOptions& options_;
  const size_t segmentSize_;
  const int budget_;  // buffers in use at most: one per reader plus one being hashed
  std::deque<fileState> files_;

  std::mutex mu_;  // guards the members below up to cv_
  std::deque<chunkJob> jobs_;
  size_t nextFile_ = 0;
  int reading_ = 0;
  int segments_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  std::condition_variable cv_;

  std::atomic<bool> failed_{false};
  base::FirstError err_;

  std::mutex claimMu_;  // guards claimed_
  // Every hash seen, with the length of its compressed object (0: none, or not known yet).
  std::unordered_map<std::string, int64_t> claimed_;
  std::atomic<int64_t> newChunks_{0};
  std::atomic<int64_t> newBytes_{0};
  std::atomic<int64_t> compressedChunks_{0};
  std::atomic<int64_t> compressedBytes_{0};

  std::mutex reportMu_;  // serialises fileDone
};

}  // namespace

base::Result<ScanResult> Scan(const std::vector<SourceFile>& sources, const ScanOptions& options) {
  if (options.threads < 1) return base::Fail("thread count {} is below 1", options.threads);
  if (options.segmentBytes != 0 && options.segmentBytes <= options.chunker.sizes.max) {
    return base::Fail("read size {} is not above the largest chunk", options.segmentBytes);
  }
  scanner s(sources, options);
  return s.Run();
}

}  // namespace publish
