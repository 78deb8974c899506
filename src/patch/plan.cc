#include "patch/plan.h"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_set>

#include "base/crypto.h"
#include "base/parallel.h"
#include "base/unicode.h"
#include "patch/delta_apply.h"
#include "patch/updater.h"
#include "platform/platform.h"

namespace patch {
namespace {

// The largest read of a hashed file: enough to keep the hash busy, small enough to hold one per
// hashing thread.
constexpr int64_t kHashBuffer = 1 << 20;

// An installed entry and what planning learned of it.
struct installedFile {
  const File* f = nullptr;  // null for an entry that a later one of the same rel replaced
  std::string rel;
  std::string path;     // dest
  bool sized = false;   // a regular file of the entry's size, intact or not
  bool intact = false;  // step 2
  bool inNext = false;  // the new release has this rel (step 4)
};

}  // namespace

bool hashOK(std::string_view path, const Hash& want) {
  // Only a regular file can hold the content; opening a pipe would wait for a writer forever, and
  // a link's content is not the file's own.
  auto info = platform::Lstat(path);
  if (!info || info->type != platform::FileType::kRegular) return false;
  auto file = platform::Open(path, platform::OpenMode::kRead);
  if (!file) return false;
  // A small file needs no large buffer; a large one is streamed through kHashBuffer.
  const int64_t size = file->Size().value_or(kHashBuffer);
  const auto bufSize = static_cast<size_t>(std::clamp<int64_t>(size, 4096, kHashBuffer));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  base::Sha256 h;
  for (;;) {
    auto n = file->Read(std::span(buf.get(), bufSize));
    if (!n) return false;
    if (*n == 0) break;
    h.Update(std::string_view(buf.get(), *n));
  }
  return Hash(h.Finish()) == want;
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

  // 1. Installed-file table, in manifest order; a rel given twice keeps its later entry. The
  // keys view the rels in files, which never reallocates after the reserve.
  std::vector<installedFile> files;
  std::unordered_map<std::string_view, size_t> table;
  if (installed) {
    files.reserve(installed->Files.size());
    table.reserve(installed->Files.size());
    for (const File& f : installed->Files) {
      files.push_back(installedFile{.f = &f, .rel = destRel(f)});
      auto [it, fresh] = table.try_emplace(files.back().rel, files.size() - 1);
      if (!fresh) {
        files[it->second].f = nullptr;
        it->second = files.size() - 1;
      }
    }
  }

  // 2. Intact set: the size, and the content when asked to verify. Spread over the cores with
  // the forming of the paths, each result in its own slot, so the outcome is that of a
  // sequential run. Files share their folders: each folder is looked up once.
  realDirs folders;
  base::ParallelFor(files.size(), base::HardwareThreads(), [&](size_t i) {
    installedFile& inst = files[i];
    if (inst.f == nullptr) return;
    inst.path = dest(l, *inst.f);
    // A folder or device of the right size does not hold the file, nor does a link, or a file
    // reached through a linked folder: their content lies outside the install root, and the
    // commit replaces the link rather than writing through it.
    auto info = lookBelow(l.root, inst.path, &folders);
    if (!info || info->type != platform::FileType::kRegular || info->size != inst.f->Size) return;
    inst.sized = true;
    inst.intact = !s.verify || hashOK(inst.path, inst.f->SHA256);
  });

  // 3. Changed list, in the new manifest's order; 4. the new-release set, as marks in the table.
  for (const File& f : next.Files) {
    installedFile* o = nullptr;
    if (auto it = table.find(destRel(f)); it != table.end()) {
      o = &files[it->second];
      o->inNext = true;
    }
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
  }

  // 5. Removed list.
  std::unordered_set<std::string> nextFolded;  // built when first needed
  bool folded = false;
  std::optional<bool> caseBlind = s.ignoreCase;
  for (const installedFile& inst : files) {
    if (inst.f == nullptr || inst.f->Self || inst.inNext) continue;
    // A file reached only through a linked folder is not below the root; moving it into the
    // backup would take it from outside.
    if (!lookBelow(l.root, inst.path, &folders)) continue;
    if (caseBlind.value_or(true)) {
      if (!folded) {
        for (const File& f : next.Files) nextFolded.insert(base::ToLowerSimple(destRel(f)));
        folded = true;
      }
      if (nextFolded.contains(base::ToLowerSimple(inst.rel))) {
        // The new release has this file under another letter case. Where the file system
        // ignores case the commit replaces it under the new name, so it is not deleted.
        if (!caseBlind) caseBlind = ignoresCase(l.root, kGameDir);
        if (*caseBlind) continue;
      }
    }
    out.removed.push_back(*inst.f);
  }

  // 6. Chunk-source map: the first occurrence of a hash wins, in intact files first. A file of the
  // right size whose content failed its hash check still offers its chunks after those: the
  // build checks every chunk it copies, so the chunks that are still right repair the file
  // without a download.
  size_t chunks = 0;
  for (const installedFile& inst : files) {
    if (inst.f != nullptr && inst.sized) chunks += inst.f->Chunks.size();
  }
  out.sources.reserve(chunks);
  for (const bool intact : {true, false}) {
    for (const installedFile& inst : files) {
      if (inst.f == nullptr || !inst.sized || inst.intact != intact) continue;
      int64_t off = 0;
      for (const Chunk& c : inst.f->Chunks) {
        out.sources.try_emplace(c.H, inst.path, off);
        off += c.N;
      }
    }
  }

  // 7. Patches: the smallest a file lists whose old file is installed intact, or that makes it
  // from nothing, when it costs less than the chunks that would otherwise be downloaded.
  std::unordered_map<Hash, const std::string*> intactBySum;
  for (const installedFile& inst : files) {
    if (inst.f != nullptr && inst.intact) intactBySum.try_emplace(inst.f->SHA256, &inst.path);
  }
  const std::string nothing;  // where a patch from nothing reads from
  for (const File& f : out.changed) {
    if (f.Patches.empty()) continue;
    int64_t lacking = 0;
    std::unordered_set<Hash> counted;
    for (const Chunk& c : f.Chunks) {
      if (out.sources.contains(c.H) || !counted.insert(c.H).second) continue;
      lacking += c.Fetched();
    }
    const Patch* best = nullptr;
    const std::string* bestFrom = nullptr;
    for (const Patch& p : f.Patches) {
      if (best != nullptr && best->N <= p.N) continue;
      const std::string* from = &nothing;
      if (!FromNothing(p)) {
        auto it = intactBySum.find(p.From);
        if (it == intactBySum.end()) continue;
        from = it->second;
      }
      best = &p;
      bestFrom = from;
    }
    if (best != nullptr && DeltaCost(best->N) < lacking) {
      out.patches.try_emplace(destRel(f), patchSource{*best, *bestFrom});
    }
  }
  return out;
}

planResult plan(const updater& u, const std::optional<Manifest>& installed, const Manifest& next) {
  return plan(u.layout, planSettings{.verify = u.o.Verify}, installed, next);
}

}  // namespace patch
