/*
 * Reads a store's folders into a listing and works out what moving between two releases costs.
 * ListStore reads the channels first, because each version is then matched with the channels that
 * point at it and sorted partly by their sequence numbers. It loads manifests through ReadRelease
 * and keeps a failure as text in the entry, so one bad file does not hide the rest. DiffReleases
 * touches no files: it works on two manifests already in memory.
 */
#include "publish/inspect.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "patch/delta_apply.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/objects.h"

namespace publish {
namespace {

using base::Errorf;
using base::W;

constexpr std::string_view kJson = ".json";

// The names below folder that end in suffix, without it; none when the folder does not exist.
base::Result<std::vector<std::string>> namesEndingIn(const std::string& folder,
                                                     std::string_view suffix) {
  std::vector<std::string> names;
  auto entries = platform::ListDir(folder);
  if (!entries) {
    // A missing folder gives an empty list, so a store without channels or manifests yet can still
    // be listed.
    if (base::HasKind(entries.error(), base::ErrorKind::kNotFound)) return names;
    return std::unexpected(entries.error());
  }
  for (const platform::DirEntry& e : *entries) {
    // The size test drops a file named just ".json", which would give an empty name. Signatures
    // such as "1.0.json.sig" do not end in the suffix and stay out.
    if (e.type == platform::FileType::kRegular && e.name.size() > suffix.size() &&
        e.name.ends_with(suffix)) {
      names.push_back(e.name.substr(0, e.name.size() - suffix.size()));
    }
  }
  return names;
}

bool exists(std::string_view store, std::string_view key) {
  // Lstat looks at the entry itself, so a link counts even when its target is gone; any failure
  // counts as absent.
  return platform::Lstat(StorePath(store, key)).has_value();
}

// Version order by name: runs of digits by their numbers ("1.9" before "1.10"), the rest by
// bytes; text equal that way ("01" and "1") by its bytes.
bool versionLess(std::string_view a, std::string_view b) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!isDigit(a[i]) || !isDigit(b[j])) {
      // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i, ++j;
      continue;
    }
    size_t ei = i, ej = j;
    while (ei < a.size() && isDigit(a[ei])) ++ei;
    while (ej < b.size() && isDigit(b[ej])) ++ej;
    std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
    while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
    while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
    // With leading zeros gone, the longer run is the larger number, and runs of equal length
    // compare as text. Nothing is converted to an integer, so long runs cannot overflow. For "1.9"
    // and "1.10" the last runs have lengths 1 and 2, which puts "1.9" first.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
    i = ei, j = ej;
  }
  // One text has run out here, and the one with less left comes first: "1.0" before "1.0-rc". "01"
  // and "1" both have nothing left, and the byte comparison keeps them distinct, as a strict order
  // for sorting needs.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

}  // namespace

base::Result<patch::Manifest> ReadRelease(std::string_view store, std::string_view version) {
  const std::string key = patch::ManifestKey(version);
  auto bytes = platform::ReadFile(StorePath(store, key), patch::kMaxManifestBytes);
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) {
      return base::Fail("version {} is not published (no {})", version, key);
    }
    return std::unexpected(Errorf("reading {}: {}", key, W(bytes.error())));
  }
  if (static_cast<int64_t>(bytes->size()) > patch::kMaxManifestBytes) {
    return base::Fail("{} is larger than {} bytes", key, patch::kMaxManifestBytes);
  }
  auto m = patch::ParseManifest(*bytes);
  if (!m) return std::unexpected(Errorf("{}: {}", key, W(m.error())));
  // The file name and the declared version must agree, so a manifest copied to another version's
  // name is refused.
  if (m->Version != version) return base::Fail("{} declares version {}", key, base::Q(m->Version));
  return std::move(*m);
}

base::Result<StoreListing> ListStore(std::string_view store) {
  StoreListing out;
  auto channels = namesEndingIn(StorePath(store, "channels"), kJson);
  if (!channels) return std::unexpected(channels.error());
  for (const std::string& name : *channels) {
    ChannelInfo c{name};
    c.signedNow = exists(store, patch::ChannelSigKey(name));
    auto bytes =
        platform::ReadFile(StorePath(store, patch::ChannelKey(name)), patch::kMaxPointerBytes);
    // A failed read and a failed decode both end up as the error of p, so the branch below handles
    // them alike.
    auto p = bytes ? patch::DecodePointer(*bytes) : std::unexpected(bytes.error());
    if (p) {
      c.version = p->Version;
      c.sequence = p->Sequence;
    } else {
      c.problem = p.error().message;
    }
    out.channels.push_back(std::move(c));
  }

  auto versions = namesEndingIn(StorePath(store, "manifests"), kJson);
  if (!versions) return std::unexpected(versions.error());
  std::unordered_map<std::string, int64_t> order;  // version -> the highest sequence pointing at it
  for (const std::string& version : *versions) {
    VersionInfo v{version};
    v.signedNow = exists(store, patch::SigKey(version));
    if (auto m = ReadRelease(store, version)) {
      v.files = static_cast<int64_t>(m->Files.size());
      for (const patch::File& f : m->Files) v.bytes += f.Size;
      v.created = m->Created;
    } else {
      v.problem = m.error().message;
    }
    // This also covers manifests that could not be read: they get their file's time and so a place
    // in the order. If that fails too, the text stays empty and sorts first.
    if (v.created.empty()) {
      if (auto info = platform::Lstat(StorePath(store, patch::ManifestKey(version)))) {
        v.created = patch::FormatUTC(std::chrono::floor<std::chrono::seconds>(info->modified));
      }
    }
    int64_t sequence = 0;
    for (const ChannelInfo& c : out.channels) {
      // Channels with a problem have no usable version and are skipped. A version no channel
      // points at keeps sequence 0.
      if (c.problem.empty() && c.version == version) {
        v.channels.push_back(c.name);
        sequence = std::max(sequence, c.sequence);
      }
    }
    order.emplace(version, sequence);
    out.versions.push_back(std::move(v));
  }
  // The publisher writes "created" as YYYY-MM-DDTHH:MM:SSZ, which sorts as text, but only to the
  // second: a script publishes several versions within one.
  std::sort(out.versions.begin(), out.versions.end(),
            [&](const VersionInfo& a, const VersionInfo& b) {
              if (a.created != b.created) return a.created < b.created;
              // Every listed version was put into order by the loop above, so at() finds both.
              const int64_t sa = order.at(a.version), sb = order.at(b.version);
              if (sa != sb) return sa < sb;
              return versionLess(a.version, b.version);
            });
  return out;
}

// Goes through the new release twice: first file by file for the lists and the raw chunk totals,
// then once more to choose between patch and chunks for each file, for an update and for a fresh
// install.
PatchCost DiffReleases(const patch::Manifest& from, const patch::Manifest& to) {
  // The self file lives apart from the game folder: it is matched only with the self file.
  const auto key = [](const patch::File& f) { return (f.Self ? "\1" : "") + std::string(f.Path); };
  // Holds pointers into from.Files, which stays unchanged for the whole call.
  std::unordered_map<std::string, const patch::File*> old;
  std::unordered_set<patch::Hash> oldChunks;
  for (const patch::File& f : from.Files) {
    old.emplace(key(f), &f);
    for (const patch::Chunk& c : f.Chunks) oldChunks.insert(c.H);
  }
  PatchCost cost;
  int64_t compressed = 0;
  bool offered = false;  // a chunk to download has a compressed object
  std::unordered_set<patch::Hash> fetched;
  std::unordered_set<std::string> seen;
  for (const patch::File& f : to.Files) {
    seen.insert(key(f));
    auto it = old.find(key(f));
    if (it == old.end()) {
      cost.added.emplace_back(f.Path);
    } else if (it->second->Size != f.Size || it->second->SHA256 != f.SHA256) {
      cost.changed.emplace_back(f.Path);
    } else {
      ++cost.unchanged;
    }
    for (const patch::Chunk& c : f.Chunks) {
      // The order matters: only hashes the old release lacks enter fetched, and the insert
      // succeeds once per hash, so a chunk shared by several files is counted once.
      if (!oldChunks.contains(c.H) && fetched.insert(c.H).second) {
        ++cost.newChunks;
        cost.downloadBytes += c.N;
        compressed += c.Fetched();
        offered |= c.Compressed();
      }
    }
  }
  for (const patch::File& f : from.Files) {
    if (!seen.contains(key(f))) cost.removed.emplace_back(f.Path);
  }
  // The sum mixes compressed sizes with raw ones where there is no compressed object; it is
  // reported only if at least one chunk to download has one.
  if (offered) cost.compressedDownloadBytes = compressed;

  std::unordered_set<patch::Hash> oldFiles;
  // Old files are looked up by digest and not by path, so a patch also applies when its old file
  // lay under another name.
  for (const patch::File& f : from.Files) oldFiles.insert(f.SHA256);
  // These two sets span all files, unlike the per-file sets below, so a chunk is charged to the
  // first file that downloads it.
  std::unordered_set<patch::Hash> installed, downloaded;
  for (const patch::File& f : to.Files) {
    const patch::Patch* best = nullptr;
    const patch::Patch* fresh = nullptr;  // the smallest from nothing
    for (const patch::Patch& p : f.Patches) {
      const bool nothing = patch::FromNothing(p);
      if ((nothing || oldFiles.contains(p.From)) && (best == nullptr || p.N < best->N)) best = &p;
      if (nothing && (fresh == nullptr || p.N < fresh->N)) fresh = &p;
    }
    // Both sums count a chunk once within this file. With chunks A, A, B of 10, 10 and 5 fetched
    // bytes and A in the old release, whole is 15 and lacking is 5. Chunks already charged to
    // earlier files still count here.
    int64_t lacking = 0, whole = 0;
    std::unordered_set<patch::Hash> counted, all;
    for (const patch::Chunk& c : f.Chunks) {
      if (all.insert(c.H).second) whole += c.Fetched();
      if (!oldChunks.contains(c.H) && counted.insert(c.H).second) lacking += c.Fetched();
    }
    // DeltaCost only decides the choice; the bytes added are the patch's own size.
    if (fresh != nullptr && patch::DeltaCost(fresh->N) < whole) {
      cost.installBytes += fresh->N;
    } else {
      for (const patch::Chunk& c : f.Chunks) {
        if (installed.insert(c.H).second) cost.installBytes += c.Fetched();
      }
    }
    if (best != nullptr && patch::DeltaCost(best->N) < lacking) {
      ++cost.patches;
      cost.patchBytes += best->N;
      // A patched file's chunks are not marked as downloaded, so a later file that needs one of
      // them still pays for it.
      continue;
    }
    for (const patch::Chunk& c : f.Chunks) {
      if (!oldChunks.contains(c.H) && downloaded.insert(c.H).second) {
        cost.playerBytes += c.Fetched();
      }
    }
  }
  // Until here playerBytes held chunk objects only.
  cost.playerBytes += cost.patchBytes;
  return cost;
}

}  // namespace publish
