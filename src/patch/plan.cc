#include "patch/plan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/crypto.h"
#include "base/unicode.h"
#include "platform/platform.h"

namespace patch {
namespace {

// Large enough to keep the hash busy, small enough to hold one per hashing worker.
constexpr size_t kHashBuffer = 1 << 20;

// An installed entry and what planning learned of its destination.
struct installedFile {
  const File* f = nullptr;
  std::string rel;
  std::string path;  // dest
  bool intact = false;
};

bool hashWith(std::string_view path, std::string_view want, std::span<char> buf) {
  auto file = platform::Open(path, platform::OpenMode::kRead);
  if (!file) return false;
  base::Sha256 h;
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return false;
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  return h.FinishHex() == want;
}

// Hashes the candidates on a few threads; each result lands in its own slot, so the outcome is
// the same as a sequential run whatever the scheduling.
void verifyAll(std::vector<installedFile>& files, const std::vector<size_t>& candidates) {
  if (candidates.empty()) return;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  const size_t n = std::min(workers, candidates.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto buf = std::make_unique<char[]>(kHashBuffer);
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < candidates.size();) {
      installedFile& inst = files[candidates[i]];
      inst.intact = hashWith(inst.path, inst.f->SHA256, std::span(buf.get(), kHashBuffer));
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (size_t i = 1; i < n; ++i) pool.emplace_back(work);
    work();
  }
}

}  // namespace

bool hashOK(std::string_view path, std::string_view want) {
  auto buf = std::make_unique<char[]>(kHashBuffer);
  return hashWith(path, want, std::span(buf.get(), kHashBuffer));
}

bool ignoresCase(std::string_view dir, std::string_view name) {
  std::string other(name);
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  if (other == name) return false;
  if (!platform::Lstat(platform::Join({dir, name}))) return false;
  if (!platform::Lstat(platform::Join({dir, other}))) return false;
  // Found under the other spelling: either the system ignores case, or both names exist.
  auto entries = platform::ListDir(dir);
  if (!entries) return false;
  return std::none_of(entries->begin(), entries->end(),
                      [&](const platform::DirEntry& e) { return e.name == other; });
}

planResult plan(const Layout& l, const planSettings& s, const std::optional<Manifest>& installed,
                const Manifest& next) {
  planResult out;

  // 1. Installed-file table, in manifest order; a rel given twice keeps its later entry.
  std::vector<installedFile> files;
  std::unordered_map<std::string, size_t> table;
  if (installed) {
    files.reserve(installed->Files.size());
    table.reserve(installed->Files.size());
    for (const File& f : installed->Files) {
      std::string rel = destRel(f);
      auto [it, fresh] = table.try_emplace(rel, files.size());
      if (!fresh) {
        files[it->second].f = nullptr;
        it->second = files.size();
      }
      files.push_back(installedFile{&f, std::move(rel), dest(l, f), false});
    }
  }

  // 2. Intact set: the size first, the content only when asked to verify.
  std::vector<size_t> toHash;
  for (size_t i = 0; i < files.size(); ++i) {
    installedFile& inst = files[i];
    if (inst.f == nullptr) continue;
    auto info = platform::Stat(inst.path);
    if (!info || info->size != inst.f->Size) continue;
    if (s.verify) {
      toHash.push_back(i);
    } else {
      inst.intact = true;
    }
  }
  verifyAll(files, toHash);

  // 3. Changed list, in the new manifest's order.
  std::unordered_set<std::string> nextRels;
  nextRels.reserve(next.Files.size());
  for (const File& f : next.Files) {
    std::string rel = destRel(f);
    const installedFile* o = nullptr;
    if (auto it = table.find(rel); it != table.end()) o = &files[it->second];
    const bool intact = o != nullptr && o->intact;
    bool changed;
    if (intact && o->f->SHA256 == f.SHA256 && o->f->Size == f.Size) {
      changed = false;
    } else if (!f.Self || intact) {
      changed = true;
    } else {
      // A launcher that already is the new release's needs no rebuild of itself.
      changed = !hashOK(dest(l, f), f.SHA256);
    }
    if (changed) out.changed.push_back(f);
    // 4. New-release set.
    nextRels.insert(std::move(rel));
  }

  // 5. Removed list.
  std::unordered_set<std::string> nextFolded;  // built when first needed
  bool folded = false;
  std::optional<bool> caseBlind = s.ignoreCase;
  for (const installedFile& inst : files) {
    if (inst.f == nullptr || inst.f->Self || nextRels.contains(inst.rel)) continue;
    if (!platform::Lstat(inst.path)) continue;
    if (caseBlind.value_or(true)) {
      if (!folded) {
        for (const std::string& rel : nextRels) nextFolded.insert(base::ToLowerSimple(rel));
        folded = true;
      }
      if (nextFolded.contains(base::ToLowerSimple(inst.rel))) {
        // The new release has this file under another letter case. Where the file system
        // ignores case the commit replaces it under the new name, so it is not deleted.
        if (!caseBlind) caseBlind = ignoresCase(l.root, "game");
        if (*caseBlind) continue;
      }
    }
    out.removed.push_back(*inst.f);
  }

  // 6. Chunk-source map: the first occurrence of a hash wins.
  for (const installedFile& inst : files) {
    if (inst.f == nullptr || !inst.intact) continue;
    int64_t off = 0;
    for (const Chunk& c : inst.f->Chunks) {
      out.sources.try_emplace(c.H, inst.path, off);
      off += c.N;
    }
  }
  return out;
}

}  // namespace patch
