/*
 * Prunes a release store in a mark-and-sweep pass. Prune first gathers the versions to keep from
 * four sources: channel pointers, named versions, the newest few and young manifests. It then
 * reads the kept manifests to collect the hashes they use, and only after that deletes, manifests
 * and signatures before objects. Deletions go through removeKey, which also adds up the bytes
 * freed, so a dry run takes the same path and reports the same kind of totals.
 */
#include "publish/prune.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "patch/manifest.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/inspect.h"
#include "publish/objects.h"

namespace publish {
namespace {

using base::Errorf;
using base::W;

// Deletes a file of the store unless this is a dry run; adds its size to freed.
base::Status removeKey(std::string_view store, std::string_view key, bool dryRun, int64_t& freed) {
  const std::string path = StorePath(store, key);
  auto info = platform::Lstat(path);
  if (!info) {
    // A file that is already absent counts as removed and frees nothing; an unsigned release, for
    // one, has no signature to delete.
    if (base::HasKind(info.error(), base::ErrorKind::kNotFound)) return {};
    return std::unexpected(info.error());
  }
  if (!dryRun) {
    if (base::Status st = platform::Remove(path); !st) {
      return std::unexpected(Errorf("deleting {}: {}", key, W(st.error())));
    }
  }
  freed += info->size;
  return {};
}

}  // namespace

base::Result<PruneSummary> Prune(const PruneOptions& o) {
  if (o.keepNewest < 0) return base::Fail("cannot keep {} versions", o.keepNewest);
  // Not rounded to the second: with no grace, a manifest written a moment ago is not young.
  const platform::Clock::time_point now = o.now ? *o.now : platform::Clock::now();
  // With a grace of 48 hours, a file modified 47 hours ago is later than this point and counts as
  // young.
  const auto youngSince = now - o.grace;

  auto listing = ListStore(o.store);
  if (!listing) return std::unexpected(listing.error());
  std::set<std::string, std::less<>> keep;
  for (const ChannelInfo& c : listing->channels) {
    if (!c.problem.empty()) {
      return base::Fail("channel {} cannot be read, so what it needs is unknown: {}", c.name,
                        c.problem);
    }
    keep.insert(c.version);
  }
  for (const std::string& v : o.keepVersions) {
    const bool published = std::any_of(listing->versions.begin(), listing->versions.end(),
                                       [&](const VersionInfo& i) { return i.version == v; });
    if (!published) return base::Fail("version {} is not published", v);
    keep.insert(v);
  }
  const size_t count = listing->versions.size();
  // The versions are listed oldest first, so the newest are at the tail. With 3 versions and
  // keepNewest 1 the loop starts at index 2; with keepNewest 5 the min makes it start at 0 instead
  // of wrapping below zero.
  for (size_t i = count - std::min<size_t>(count, static_cast<size_t>(o.keepNewest)); i < count;
       ++i) {
    keep.insert(listing->versions[i].version);
  }
  for (const VersionInfo& v : listing->versions) {
    auto info = platform::Lstat(StorePath(o.store, patch::ManifestKey(v.version)));
    if (info && info->modified > youngSince) keep.insert(v.version);
  }

  // Everything the kept versions use, read before anything is deleted.
  PruneSummary sum;
  std::unordered_set<std::string> used;
  for (const VersionInfo& v : listing->versions) {
    if (!keep.contains(v.version)) {
      sum.removed.push_back(v.version);
      continue;
    }
    sum.kept.push_back(v.version);
    // Only kept versions are read, so an unreadable manifest that is due for removal does not stop
    // the run.
    auto m = ReadRelease(o.store, v.version);
    if (!m) return std::unexpected(Errorf("kept version {}: {}", v.version, W(m.error())));
    for (const patch::File& f : m->Files) {
      for (const patch::Chunk& c : f.Chunks) used.insert(c.H.Text());
      for (const patch::Patch& p : f.Patches) used.insert(p.H.Text());
    }
  }

  // Manifests go first, so no launcher starts on a release whose objects are going.
  for (const std::string& v : sum.removed) {
    for (const std::string& key : {patch::ManifestKey(v), patch::SigKey(v)}) {
      if (base::Status st = removeKey(o.store, key, o.dryRun, sum.bytesFreed); !st) {
        return std::unexpected(st.error());
      }
    }
  }

  const std::string objects = StorePath(o.store, "objects");
  auto dirs = platform::ListDir(objects);
  // A store without an objects directory has nothing to sweep, so the loop below runs over an
  // empty list.
  if (!dirs && !base::HasKind(dirs.error(), base::ErrorKind::kNotFound)) {
    return std::unexpected(dirs.error());
  }
  for (const platform::DirEntry& d : dirs ? *dirs : std::vector<platform::DirEntry>{}) {
    if (d.type != platform::FileType::kDirectory) continue;
    auto files = platform::ListDir(platform::Join({objects, d.name}));
    if (!files) return std::unexpected(files.error());
    for (const platform::DirEntry& f : *files) {
      // Only objects, raw or compressed: a writer's temporary files and anything else are left
      // alone.
      constexpr std::string_view kZ = ".zst";
      // A compressed name has 68 characters, the 64 of the hash and 4 of the suffix; a name ending
      // in ".zst.tmp" has 72 and is skipped below.
      const bool compressed = f.name.size() == 64 + kZ.size() && f.name.ends_with(kZ);
      const std::string hash = f.name.substr(0, 64);
      if (f.type != platform::FileType::kRegular || !patch::isHex64(hash) ||
          (f.name.size() != 64 && !compressed) || hash.substr(0, 2) != d.name) {
        continue;
      }
      // The raw and compressed objects of a chunk share one hash, so they are kept together but
      // counted as two.
      if (used.contains(hash)) {
        ++sum.objectsKept;
        continue;
      }
      const std::string key = compressed ? patch::ZObjectKey(hash) : patch::ObjectKey(hash);
      // Read just before the deletion: a release that reuses this object touches it first.
      auto info = platform::Lstat(StorePath(o.store, key));
      // An object that has vanished since the directory was listed is passed over and not counted.
      if (!info) continue;
      if (info->modified > youngSince) {
        ++sum.youngObjects;
        continue;
      }
      if (base::Status st = removeKey(o.store, key, o.dryRun, sum.bytesFreed); !st) {
        return std::unexpected(st.error());
      }
      ++sum.objectsRemoved;
    }
  }
  return sum;
}

}  // namespace publish
