#include "publish/patches.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/compress.h"
#include "base/first_error.h"
#include "base/parallel.h"
#include "patch/delta_apply.h"
#include "patch/layout.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/chunker.h"
#include "publish/delta.h"
#include "publish/objects.h"

namespace publish {
namespace {

using base::Errorf;
using base::Q;
using base::W;

// A file from this size on gets every thread to itself; smaller ones are patched several at
// once, one thread each (the differ's parts need 4 MiB each to pay off).
constexpr int64_t kLargeFile = 64 * kMiB;

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) out.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

base::Result<std::vector<std::string>> readHistory(std::string_view store,
                                                   std::string_view channel) {
  const std::string key = HistoryKey(channel);
  auto text = platform::ReadFile(StorePath(store, key), 64 * 1024);
  if (!text) {
    if (base::HasKind(text.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(Errorf("reading {}: {}", key, W(text.error())));
  }
  return lines(*text);
}

// The patches to make for file index of the new release: one from each of olds, from nothing
// where an entry is null. The new file is read and checked once for all of them.
struct job {
  size_t index;
  std::vector<const patch::File*> olds;
};

// The bytes a launcher downloads for f's chunks that the old file lacks (every chunk without
// one), each distinct chunk once, compressed where it is.
int64_t lackingBytes(const patch::File& f, const patch::File* old) {
  std::unordered_set<patch::Hash> have;
  if (old != nullptr) {
    for (const patch::Chunk& c : old->Chunks) have.insert(c.H);
  }
  int64_t lacking = 0;
  for (const patch::Chunk& c : f.Chunks) {
    if (have.insert(c.H).second) lacking += c.Fetched();
  }
  return lacking;
}

// Whether a patch from nothing may pay for f: a file of several chunks that compress. Its chunks
// are compressed one by one, each within its own bytes, where one stream over the whole file
// finds what repeats across them too.
bool mayPatchFromNothing(const patch::File& f) {
  return f.Chunks.size() > 1 && lackingBytes(f, nullptr) <= f.Size - f.Size / 10;
}

// Whether a patch of n bytes is worth listing in place of lacking bytes of chunks. One from
// nothing must save a sixteenth: it is fetched whole and applied alone, where chunks are
// fetched and written many at a time.
bool worthOffering(int64_t n, int64_t lacking, bool fromNothing) {
  const int64_t cost = patch::DeltaCost(n);
  return fromNothing ? cost < lacking - lacking / 16 : cost < lacking;
}

}  // namespace

std::string HistoryKey(std::string_view channel) {
  return "channels/" + std::string(channel) + ".history";
}

base::Status RecordHistory(std::string_view store, std::string_view channel,
                           std::string_view previous) {
  auto history = readHistory(store, channel);
  if (!history) return std::unexpected(history.error());
  if (!history->empty() && history->back() == previous) return {};
  history->emplace_back(previous);
  const size_t drop = history->size() > kHistoryLength ? history->size() - kHistoryLength : 0;
  std::string text;
  for (size_t i = drop; i < history->size(); ++i) text += (*history)[i] + "\n";
  const std::string key = HistoryKey(channel);
  const std::string path = StorePath(store, key);
  if (base::Status st = platform::MakeDirs(platform::Dir(path)); !st) return st;
  if (base::Status st = patch::atomicWrite(path, text); !st) {
    return std::unexpected(Errorf("writing {}: {}", key, W(st.error())));
  }
  return {};
}

base::Result<std::vector<std::string>> PatchBases(std::string_view store, std::string_view channel,
                                                  std::string_view newVersion, int count) {
  std::vector<std::string> out;
  // A pointer that cannot be read gives nothing to patch from; writing the channel's new pointer
  // says what is wrong with it.
  auto text =
      platform::ReadFile(StorePath(store, patch::ChannelKey(channel)), patch::kMaxPointerBytes);
  auto pointer = text ? patch::DecodePointer(*text) : std::unexpected(text.error());
  if (!pointer) return out;
  auto history = readHistory(store, channel);
  if (!history) return std::unexpected(history.error());
  std::vector<std::string> candidates{pointer->Version};
  candidates.insert(candidates.end(), history->rbegin(), history->rend());
  for (std::string& v : candidates) {
    if (static_cast<int>(out.size()) >= count) break;
    if (v == newVersion || std::find(out.begin(), out.end(), v) != out.end()) continue;
    if (!patch::UsableVersion(v) || !platform::Lstat(StorePath(store, patch::ManifestKey(v)))) {
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::string> ReadStoredFile(std::string_view store, const patch::File& f) {
  std::string out;
  out.reserve(static_cast<size_t>(f.Size));
  for (const patch::Chunk& c : f.Chunks) {
    const std::string hash = c.H.Text();
    const size_t at = out.size();
    if (auto raw = platform::ReadFile(StorePath(store, patch::ObjectKey(hash)), c.N);
        raw && static_cast<int64_t>(raw->size()) == c.N && patch::Hex(*raw) == hash) {
      out += *raw;
      continue;
    }
    const std::string key = patch::ZObjectKey(hash);
    auto z = c.Z > 0 ? platform::ReadFile(StorePath(store, key), c.Z)
                     : base::Result<std::string>(std::unexpected(base::Error{"no such object"}));
    base::Decompressor d(c.N);
    base::Status st = z ? d.Feed(*z,
                                 [&](std::string_view piece) {
                                   out += piece;
                                   return base::Status{};
                                 })
                        : base::Status(std::unexpected(z.error()));
    if (st) st = d.Finish();
    if (!st || patch::Hex(std::string_view(out).substr(at)) != hash) {
      return base::Fail("file {}: chunk {} is missing or damaged in the store", Q(f.Path), hash);
    }
  }
  if (patch::Sum(out) != f.SHA256) {
    return base::Fail("file {}: its chunks in the store do not make its digest", Q(f.Path));
  }
  return out;
}

base::Result<PatchStats> AddPatches(std::string_view store,
                                    const std::vector<patch::Manifest>& bases,
                                    const std::vector<SourceFile>& sources, patch::Manifest& m,
                                    const PatchOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  PatchStats stats;
  // Per base, its files by path; the self file only ever patches the self file.
  const auto pathKey = [](const patch::File& f) {
    return f.Self ? std::string_view("\0self", 5) : std::string_view(f.Path);
  };
  std::vector<std::unordered_map<std::string_view, const patch::File*>> byPath(bases.size());
  for (size_t b = 0; b < bases.size(); ++b) {
    for (const patch::File& f : bases[b].Files) byPath[b].emplace(pathKey(f), &f);
  }
  // Patches from nothing that bases list already, by the file they make: the same bytes give the
  // same patch, so it is listed again rather than made again, while the store holds it.
  std::unordered_map<patch::Hash, patch::Patch> fromNothing;
  for (const patch::Manifest& b : bases) {
    for (const patch::File& f : b.Files) {
      for (const patch::Patch& p : f.Patches) {
        if (patch::FromNothing(p)) fromNothing.try_emplace(f.SHA256, p);
      }
    }
  }
  std::vector<job> jobs;
  std::vector<std::pair<size_t, patch::Patch>> relisted;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const patch::File& f = m.Files[i];
    if (f.Size == 0) continue;
    job jb{i, {}};
    if (mayPatchFromNothing(f)) {
      auto it = fromNothing.find(f.SHA256);
      if (it != fromNothing.end() && HasObject(store, it->second.H.Text(), it->second.N)) {
        relisted.emplace_back(i, it->second);
      } else {
        jb.olds.push_back(nullptr);
      }
    }
    for (const auto& files : byPath) {
      auto it = files.find(pathKey(f));
      if (it == files.end()) continue;
      const patch::File* old = it->second;
      if (old->SHA256 == f.SHA256 || old->Size == 0 || old->Size > kMaxDeltaOld ||
          std::any_of(jb.olds.begin(), jb.olds.end(), [&](const patch::File* seen) {
            return seen != nullptr && seen->SHA256 == old->SHA256;
          })) {
        continue;
      }
      jb.olds.push_back(old);
    }
    if (!jb.olds.empty()) jobs.push_back(std::move(jb));
  }

  // Per job, the patches worth listing, in the order of its olds.
  std::vector<std::vector<patch::Patch>> made(jobs.size());
  std::mutex mu;  // guards stats, made and the writes to the store
  base::FirstError firstError;
  const auto patchFrom = [&](size_t j, const patch::File* from, std::string_view neu, int threads) {
    const patch::File& f = m.Files[jobs[j].index];
    const auto fail = [&](base::Error e) { firstError.Set(std::move(e)); };
    auto old = from != nullptr ? ReadStoredFile(store, *from) : std::string();
    if (!old) return fail(old.error());
    auto delta = MakeDelta(*old, neu, DeltaOptions{o.level, threads});
    if (!delta) return fail(Errorf("patch for file {}: {}", Q(f.Path), W(delta.error())));
    old = {};
    // What a launcher downloads without the patch: the compressed chunks the old file lacks.
    const int64_t lacking = lackingBytes(f, from);
    const auto n = static_cast<int64_t>(delta->size());
    std::lock_guard g(mu);
    ++stats.made;
    if (!worthOffering(n, lacking, from == nullptr)) return;
    const patch::Patch p{from != nullptr ? from->SHA256 : patch::Sum(""), patch::Sum(*delta), n};
    made[j].push_back(p);
    ++stats.offered;
    stats.bytes += n;
    if (!o.write) return;
    const std::string hash = p.H.Text();
    if (HasObject(store, hash, n)) return;
    // Written under the lock: few patches, and the count stays exact.
    if (base::Status st = PutObject(store, hash, *delta); !st) {
      firstError.Set(Errorf("writing {}: {}", patch::ObjectKey(hash), W(st.error())));
      return;
    }
    ++stats.written;
  };
  const auto run = [&](size_t j, int threads) {
    if (firstError.Failed()) return;
    const patch::File& f = m.Files[jobs[j].index];
    auto neu = platform::ReadFile(sources[jobs[j].index].disk);
    if (!neu) {
      firstError.Set(neu.error());
      return;
    }
    if (patch::Sum(*neu) != f.SHA256) {
      firstError.Set(Errorf("file {} changed while it was published", Q(f.Path)));
      return;
    }
    for (const patch::File* from : jobs[j].olds) {
      if (firstError.Failed()) return;
      patchFrom(j, from, *neu, threads);
    }
  };
  std::vector<size_t> large, small;
  for (size_t j = 0; j < jobs.size(); ++j) {
    int64_t size = m.Files[jobs[j].index].Size;
    for (const patch::File* from : jobs[j].olds) {
      if (from != nullptr) size = std::max(size, from->Size);
    }
    (size >= kLargeFile ? large : small).push_back(j);
  }
  for (size_t j : large) run(j, o.threads);
  base::ParallelFor(small.size(), o.threads, [&](size_t k) { run(small[k], 1); });
  if (std::optional<base::Error> e = firstError.Take()) return std::unexpected(std::move(*e));

  for (const auto& [i, p] : relisted) {
    m.Files[i].Patches.push_back(p);
    ++stats.offered;
    stats.bytes += p.N;
  }
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (const patch::Patch& p : made[j]) m.Files[jobs[j].index].Patches.push_back(p);
  }
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

}  // namespace publish
