/*
 * Turns a game folder into a published version in a store on disk and moves a channel's pointer to
 * it. Release makes the checks that need no hashing, scans the files into chunks, settles which
 * manifest bytes stand for the version, confirms that the store holds what they name, signs them
 * and ends in WritePointer. Promote joins that path late, for a version whose manifest is already
 * in the store. Both work on the manifest's exact bytes: the pointer carries their digest, so
 * bytes read back are passed on as they are and not encoded again. Runs share no state but the
 * store's files.
 */
#include "publish/release.h"

#include <algorithm>
#include <limits>

#include "patch/layout.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/delegate.h"
#include "publish/documents.h"
#include "publish/inspect.h"
#include "publish/objects.h"
#include "publish/walk.h"

namespace publish {
namespace {

using base::Errorf;
using base::Q;
using base::W;

// The manifest bytes already published for version, or none.
base::Result<std::optional<std::string>> readManifest(std::string_view store,
                                                      std::string_view version) {
  // There are three outcomes, so callers test twice: first the Result for a failed read, then the
  // optional for a version nobody has published. Only "not found" becomes none; taking another
  // error for none would let Release write over a manifest it could not read.
  const std::string key = patch::ManifestKey(version);
  auto bytes = platform::ReadFile(StorePath(store, key), patch::kMaxManifestBytes);
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return std::unexpected(Errorf("reading {}: {}", key, W(bytes.error())));
  }
  // A manifest of exactly kMaxManifestBytes still passes; one byte more fails.
  if (static_cast<int64_t>(bytes->size()) > patch::kMaxManifestBytes) {
    return base::Fail("{} is larger than {} bytes", key, patch::kMaxManifestBytes);
  }
  return std::move(*bytes);
}

// The manifest's rules with every name known but nothing hashed yet, so that a bad name or a
// missing launch file stops the release before any work.
base::Status checkNames(const ReleaseOptions& o, const std::vector<SourceFile>& sources,
                        const std::vector<std::string>& dirs) {
  // A throwaway manifest: the digest is a placeholder and sizes and chunks are left out, so
  // Validate judges names, folders and the launch file. Release validates again once the scan has
  // filled in the real values.
  patch::Manifest m;
  m.Format = patch::kManifestFormat;
  m.Version = o.version;
  m.Launch = o.launch;
  m.Dirs = dirs;
  for (const SourceFile& s : sources) {
    m.Files.push_back({.Path = patch::PathText(s.path),
                       .SHA256 = patch::Hash(base::Sha256Bytes{}),
                       .Self = s.self});
  }
  return m.Validate();
}

// A launcher that follows a pointer to m must find every chunk: as the compressed object the
// manifest offers, or else as the raw one.
base::Status checkComplete(std::string_view store, const patch::Manifest& m) {
  // Stops at the first gap. Lengths are compared as well as names, so an object of the wrong size
  // counts as missing too; contents are not hashed again here.
  for (const patch::File& f : m.Files) {
    for (const patch::Patch& p : f.Patches) {
      if (!HasObject(store, p.H.Text(), p.N)) {
        return base::Fail("version {} is incomplete: patch {} of file {} is missing", m.Version,
                          patch::ObjectKey(p.H.Text()), Q(f.Path));
      }
    }
    for (const patch::Chunk& c : f.Chunks) {
      const bool compressed = c.Compressed();
      const std::string hash = c.H.Text();
      // The manifest decides which form must exist. For a chunk with N 1024 and Z 300, a
      // compressed object of 299 bytes fails even if the raw one is stored, because the manifest
      // sends launchers to the compressed one.
      if (compressed ? CompressedSize(store, hash) != c.Z : !HasObject(store, hash, c.N)) {
        return base::Fail("version {} is incomplete: {} of file {} is missing", m.Version,
                          compressed ? patch::ZObjectKey(hash) : patch::ObjectKey(hash), Q(f.Path));
      }
    }
  }
  return {};
}

// Makes the patches of m from the versions o names (or the channel's last releases), into sum.
base::Status addPatches(const ReleaseOptions& o, const std::vector<SourceFile>& sources,
                        patch::Manifest& m, ReleaseSummary& sum) {
  // deltaFrom has three states: unset takes the channel's history, a filled list takes those
  // versions, and an empty list falls through both loops and returns before AddPatches.
  if (o.deltaFrom) {
    for (const std::string& v : *o.deltaFrom) {
      if (!platform::Lstat(StorePath(o.store, patch::ManifestKey(v)))) {
        return base::Fail("version {} is not published, so no patch can be made from it", v);
      }
    }
    sum.patchBases = *o.deltaFrom;
  } else {
    auto bases = PatchBases(o.store, o.channel, o.version);
    if (!bases) return std::unexpected(bases.error());
    sum.patchBases = std::move(*bases);
  }
  // Kept in the order of patchBases, which is also the order costs is filled in below.
  std::vector<patch::Manifest> bases;
  for (const std::string& v : sum.patchBases) {
    auto old = ReadRelease(o.store, v);
    if (!old) return std::unexpected(Errorf("version {}: {}", v, W(old.error())));
    bases.push_back(std::move(*old));
  }
  // -delta-from none: no patches at all. A first release still gets its patches from nothing.
  if (o.deltaFrom && o.deltaFrom->empty()) return {};
  // Patches are added to m itself, so whatever was encoded or validated from m before this call is
  // out of date; Release does both again afterwards.
  auto stats = AddPatches(o.store, bases, sources, m, PatchOptions{o.threads, o.deltaLevel});
  if (!stats) return std::unexpected(stats.error());
  sum.patched = true;
  sum.patches = *stats;
  // Must follow AddPatches, so that each cost is worked out on the manifest with its patches in
  // it.
  for (const patch::Manifest& b : bases) sum.costs.emplace_back(b.Version, DiffReleases(b, m));
  return {};
}

}  // namespace

// Every refusal comes before the first write, and the old pointer is read early because both the
// next sequence number and the version for the history come from it. The writes then go history,
// signature, pointer; a failure in one of them leaves the channel's pointer unmoved.
base::Result<PointerSummary> WritePointer(std::string_view store, std::string_view channel,
                                          std::string_view version, std::string_view sha256,
                                          const PointerOptions& o) {
  const std::string key = patch::ChannelKey(channel);
  const std::string sigKey = patch::ChannelSigKey(channel);
  if (o.expiryDays < 1 || o.expiryDays > kMaxExpiryDays) {
    return base::Fail("an expiry of {} days is not from 1 to {}", o.expiryDays, kMaxExpiryDays);
  }
  // Stays 0 when the channel has no pointer yet, which gives its first one sequence 1.
  int64_t previous = 0;
  std::string previousVersion;
  auto old = platform::ReadFile(StorePath(store, key), patch::kMaxPointerBytes);
  if (old) {
    auto p = patch::DecodePointer(*old);
    if (!p) {
      // Starting again from 1 here could hand out a sequence number lower than one already
      // published, so an undecodable pointer is an error and not a new channel.
      return base::Fail("the channel's sequence number is unknown: {}: {}", key, W(p.error()));
    }
    // A negative number counts as 0, so the next pointer gets 1.
    previous = std::max<int64_t>(p->Sequence, 0);
    previousVersion = p->Version;
  } else if (!base::HasKind(old.error(), base::ErrorKind::kNotFound)) {
    return std::unexpected(Errorf("reading {}: {}", key, W(old.error())));
  }
  // Checked before the addition below, since overflowing a signed integer is undefined behaviour.
  if (previous == std::numeric_limits<int64_t>::max()) {
    return base::Fail("channel {} has reached the largest sequence number ({})", channel, previous);
  }
  // The signature file's presence alone marks a channel as signed; its content is not looked at.
  if (o.privateKey.empty() && platform::Lstat(StorePath(store, sigKey))) {
    return base::Fail(
        "channel {} is signed ({}); give -key to sign its new pointer, since launchers that have "
        "seen it signed refuse an unsigned one",
        channel, sigKey);
  }

  // The channel's history names the releases its next ones are patched from.
  if (!previousVersion.empty() && previousVersion != version) {
    // Records the version being left, not the one arriving: going from 1.0 to 2.0 adds 1.0, and
    // pointing at 2.0 again adds nothing. It happens before the pointer moves, while the old
    // version is still the one published.
    if (base::Status st = RecordHistory(store, channel, previousVersion); !st) {
      return std::unexpected(st.error());
    }
  }
  const auto now =
      o.now ? *o.now : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PointerSummary sum;
  sum.sha256 = std::string(sha256);
  sum.sequence = previous + 1;
  // Days are added to the time of writing: 2026-01-02T03:04:05Z with 30 days gives
  // 2026-02-01T03:04:05Z.
  sum.expires = patch::FormatUTC(now + std::chrono::days(o.expiryDays));
  const std::string bytes = patch::EncodePointer(
      patch::Pointer{std::string(version), patch::ManifestKey(version), sum.sha256,
                     std::string(channel), sum.sequence, sum.expires});
  // The signature covers the very string written below; encoding the pointer a second time for
  // either use would risk a mismatch.
  if (!o.privateKey.empty()) {
    auto sig = SignFor(store, o.privateKey, bytes);
    if (!sig) return std::unexpected(sig.error());
    if (base::Status st = WriteKey(store, sigKey, *sig); !st) return std::unexpected(st.error());
    sum.signedNow = true;
  }
  if (base::Status st = WriteKey(store, key, bytes); !st) return std::unexpected(st.error());
  return sum;
}

// Runs from cheap checks to costly work: names and key, the folder walk, the scan, the manifest,
// then signature and pointer. A dry run leaves after the scan. Running it again with the same
// content is allowed and resumes where a failed run stopped, since stored chunks and a matching
// manifest are reused.
base::Result<ReleaseSummary> Release(const ReleaseOptions& o) {
  // The version and the channel become parts of store keys, so both are checked before any path is
  // built from them.
  if (base::Status st = CheckVersion(o.version); !st) return std::unexpected(st.error());
  if (base::Status st = patch::CheckStoreName("channel", o.channel); !st)
    return std::unexpected(st.error());
  auto chunker = MakeChunker(o.sizes);
  if (!chunker) return std::unexpected(chunker.error());
  // Before any work: launchers would refuse what a key the store does not delegate signs.
  if (!o.privateKey.empty()) {
    if (base::Status st = CheckReleaseKey(o.store, o.privateKey); !st) {
      return std::unexpected(st.error());
    }
  }

  // The next release would ship the store as game files.
  if (Inside(o.store, o.from)) {
    return base::Fail("store {} lies inside the game folder {}; give a store outside it",
                      Q(o.store), Q(o.from));
  }
  std::vector<std::string> dirs;
  auto sources = WalkGame(o.from, &dirs);
  if (!sources) return std::unexpected(sources.error());
  // Added after the walk, because this file may lie anywhere on disk. Its path in the manifest is
  // fixed, and the flag tells it apart from a game file of the same name.
  if (!o.self.empty()) {
    auto info = platform::Stat(o.self);
    if (!info) return std::unexpected(Errorf("self file: {}", W(info.error())));
    if (info->type != platform::FileType::kRegular) {
      return base::Fail("self file {} is not a regular file", Q(o.self));
    }
    sources->push_back({std::string(patch::kSelfPath), o.self, true});
  }
  if (base::Status st = checkNames(o, *sources, dirs); !st) return std::unexpected(st.error());
  // Placed after checkNames so that a refused release leaves no store folder behind.
  if (!o.dryRun) {
    if (base::Status st = platform::MakeDirs(o.store); !st) return std::unexpected(st.error());
  }

  // The byte total is only for progress: a file whose Stat fails still counts as a file but adds
  // no bytes, and the scan reports the real error.
  if (o.started) {
    int64_t bytes = 0;
    for (const SourceFile& f : *sources) {
      if (auto info = platform::Stat(f.disk)) bytes += info->size;
    }
    o.started(static_cast<int64_t>(sources->size()), bytes);
  }
  // The braces fill ScanOptions by position, so a change to the order of its fields changes what
  // these values mean. !o.dryRun is the only one that tells Scan about a dry run.
  ScanOptions scan{o.store, *chunker, o.threads, 0, o.fileDone, !o.dryRun, o.chunkHashed};
  scan.compressLevel = o.compressLevel;
  scan.keepRaw = o.keepRaw;
  auto scanned = Scan(*sources, scan);
  if (!scanned) return std::unexpected(scanned.error());

  patch::Manifest m;
  m.Format = patch::kManifestFormat;
  m.Version = o.version;
  m.Commit = o.commit;
  m.Created = o.created;
  m.Launch = o.launch;
  m.Files = std::move(scanned->files);
  m.Dirs = std::move(dirs);
  // The launcher's own rules, on the very record that is written.
  if (base::Status st = m.Validate(); !st) return std::unexpected(st.error());

  ReleaseSummary sum;
  sum.stats = scanned->stats;
  sum.manifestKey = patch::ManifestKey(o.version);
  std::string bytes = ManifestBytes(m);
  // Nothing here fails: if the pointer or the release it names cannot be read, previous stays an
  // empty manifest and the cost is that of a patch from nothing. The digest is of a manifest
  // without patches, so a real run that adds some arrives at another one.
  if (o.dryRun) {
    patch::Manifest previous;
    auto p = platform::ReadFile(StorePath(o.store, patch::ChannelKey(o.channel)),
                                patch::kMaxPointerBytes);
    auto pointer = p ? patch::DecodePointer(*p) : std::unexpected(p.error());
    if (pointer) {
      if (auto old = ReadRelease(o.store, pointer->Version)) {
        sum.previous = pointer->Version;
        previous = std::move(*old);
      }
    }
    sum.patch = DiffReleases(previous, m);
    sum.sha256 = patch::Hex(bytes);
    return sum;
  }

  auto existing = readManifest(o.store, o.version);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    auto old = patch::ParseManifest(**existing);
    // A stored manifest that does not parse is refused like one with other content, so it is not
    // overwritten either.
    if (!old || !SameContent(*old, m)) {
      return base::Fail(
          "version {} is already published with other content ({}); publish a new version",
          o.version, sum.manifestKey);
    }
    // Its compressed lengths are those it was published with; launchers read those.
    m = std::move(*old);
    // The published bytes stay: their digest and signature may already be in use.
    bytes = std::move(**existing);
    sum.existed = true;
  } else {
    // m gains its patches here, hence the second validation and encoding. The manifest is written
    // only once the patches it names have been made.
    if (base::Status st = addPatches(o, *sources, m, sum); !st) return std::unexpected(st.error());
    if (base::Status st = m.Validate(); !st) return std::unexpected(st.error());
    bytes = ManifestBytes(m);
    if (base::Status st = WriteKey(o.store, sum.manifestKey, bytes); !st) {
      return std::unexpected(st.error());
    }
  }
  sum.sha256 = patch::Hex(bytes);
  // A fresh install is priced as a patch from an empty manifest.
  sum.installBytes = DiffReleases(patch::Manifest{}, m).installBytes;
  // An object this run found stored and did not write may have been deleted since by a prune
  // (run by hand with no grace period): the channel never moves to an incomplete release.
  if (base::Status st = checkComplete(o.store, m); !st) return std::unexpected(st.error());

  // Also runs for a version that already existed, so publishing it again with a key adds a
  // signature to a manifest first published without one.
  if (!o.privateKey.empty()) {
    auto sig = SignFor(o.store, o.privateKey, bytes);
    if (!sig) return std::unexpected(sig.error());
    if (base::Status st = WriteKey(o.store, patch::SigKey(o.version), *sig); !st) {
      return std::unexpected(st.error());
    }
    sum.signedNow = true;
  }
  // If this fails, the manifest is already in place; the same release can be run again, or the
  // version promoted.
  auto pointer = WritePointer(o.store, o.channel, o.version, sum.sha256,
                              PointerOptions{o.privateKey, o.expiryDays, o.now});
  if (!pointer) return std::unexpected(pointer.error());
  sum.pointer = std::move(*pointer);
  return sum;
}

// Needs no game folder: the stored manifest is the only source. A key given here signs the new
// pointer, while the manifest's own signature file is left as it is.
base::Result<PointerSummary> Promote(std::string_view store, std::string_view channel,
                                     std::string_view version, const PointerOptions& pointer) {
  if (base::Status st = CheckVersion(version); !st) return std::unexpected(st.error());
  if (base::Status st = patch::CheckStoreName("channel", channel); !st) {
    return std::unexpected(st.error());
  }
  if (!pointer.privateKey.empty()) {
    if (base::Status st = CheckReleaseKey(store, pointer.privateKey); !st) {
      return std::unexpected(st.error());
    }
  }
  const std::string key = patch::ManifestKey(version);
  auto bytes = readManifest(store, version);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return base::Fail("version {} is not published (no {})", version, key);
  auto m = patch::ParseManifest(**bytes);
  if (!m) return std::unexpected(Errorf("{}: {}", key, W(m.error())));
  // The file's name and its content must agree, or the pointer would name one version and lead
  // launchers to another.
  if (m->Version != version) {
    return base::Fail("{} declares version {}", key, Q(m->Version));
  }
  if (base::Status st = checkComplete(store, *m); !st) return std::unexpected(st.error());
  return WritePointer(store, channel, version, patch::Hex(**bytes), pointer);
}

}  // namespace publish
