/*
 * Walks a published store from its channel pointers down to its objects and gathers what is wrong
 * as lines of text in one report. Each channel leads to its pointer, the pointer to a manifest,
 * and the manifest to hashes that are collected in one shared map. Once all the channels are done,
 * the objects in that map are read and hashed in parallel, so an object that several versions
 * share is checked once. The trust files are read before the first channel, because the signature
 * checks depend on them. Damage in the store becomes a problem in the report; an Error comes back
 * only for an invalid channel option or an unreadable channel folder.
 */
#include "publish/check.h"

#include <chrono>
#include <map>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/parallel.h"
#include "patch/manifest.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/delegate.h"
#include "publish/documents.h"
#include "publish/objects.h"

namespace publish {
namespace {

using base::Errorf;
using base::Q;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A chunk object to look at, and the first file that names it (for the message).
struct objectUse {
  // Raw length in bytes, as the first manifest entry gives it; later entries with the same hash
  // are compared with it.
  int64_t n = 0;
  int64_t z = 0;  // the first compressed length a manifest offers (Chunk::Compressed), or 0
  std::string file;
  std::string version;
};

// Reads a store key as a launcher would download it: whole, with a size limit.
base::Result<std::string> readKey(std::string_view store, std::string_view key, int64_t limit) {
  auto bytes = platform::ReadFile(StorePath(store, key), limit);
  if (!bytes) {
    // Absence gets a short message naming the store key; other read errors are passed on
    // unchanged.
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) {
      return base::Fail("{} is missing", key);
    }
    return std::unexpected(bytes.error());
  }
  // The length is compared here as well, so an oversized file ends as a problem with the limit in
  // its text.
  if (static_cast<int64_t>(bytes->size()) > limit) {
    return base::Fail("{} is larger than {} bytes", key, limit);
  }
  return bytes;
}

// Serves one run: Run moves the report out at its end, and the map of objects is filled but not
// cleared.
class checker {
 public:
  explicit checker(const CheckOptions& o) : o_(o) {}

  base::Result<CheckReport> Run() {
    std::vector<std::string> channels;
    if (!o_.channel.empty()) {
      // A bad name given in the options is the caller's mistake and ends the run with an Error. A
      // bad name found in the store's folder is reported by channel() as a problem instead.
      if (base::Status st = patch::CheckStoreName("channel", o_.channel); !st) {
        return std::unexpected(st.error());
      }
      channels.push_back(o_.channel);
    } else {
      auto entries = platform::ListDir(StorePath(o_.store, "channels"));
      if (!entries) return std::unexpected(Errorf("store: {}", base::W(entries.error())));
      for (const platform::DirEntry& e : *entries) {
        constexpr std::string_view kExt = ".json";
        // The strict comparison skips a file named just ".json", which would give an empty channel
        // name. "stable.json" has 11 characters, less 5 for the extension, which leaves "stable".
        if (e.name.size() > kExt.size() && e.name.ends_with(kExt)) {
          channels.push_back(e.name.substr(0, e.name.size() - kExt.size()));
        }
      }
      if (channels.empty()) report_.problems.push_back("the store has no channel pointers");
    }
    // The trust files, from the launcher's root key when one is given.
    trust_ = ReadStoreTrust(o_.store, o_.publicKey);
    for (std::string& p : trust_.problems) problem(std::move(p));
    for (const std::string& ch : channels) channel(ch);
    // Must follow the last channel: only then does the map hold each hash and any compressed
    // length that a later manifest added.
    objects();
    return std::move(report_);
  }

 private:
  void problem(std::string text) { report_.problems.push_back(std::move(text)); }

  // Follows one pointer to its manifest and records the objects it names. Steps that later ones
  // build on return at their first problem; signature, expiry and file name problems are noted and
  // the walk goes on, so one run shows more of what is wrong.
  void channel(const std::string& name) {
    report_.channels++;
    // Launchers refuse such a channel before they ask for it.
    if (base::Status st = patch::CheckStoreName("channel", name); !st) {
      return problem(st.error().message);
    }
    const std::string key = patch::ChannelKey(name);
    auto bytes = readKey(o_.store, key, patch::kMaxPointerBytes);
    if (!bytes) return problem(fmt::format("channel {}: {}", name, bytes.error()));
    auto ptr = patch::DecodePointer(*bytes);
    if (!ptr) return problem(fmt::format("channel {}: {}", name, ptr.error()));
    // The version becomes part of the manifest and signature keys below, so its form is checked
    // before any key is built from it.
    if (base::Status st = patch::CheckStoreName("version", ptr->Version); !st) {
      return problem(fmt::format("channel {}: {}", name, st.error()));
    }
    pointerSigned(name, *bytes, *ptr);
    // The manifest key must be exactly the one derived from the version, so a pointer cannot send
    // the read to some other place in the store.
    if (ptr->Manifest != patch::ManifestKey(ptr->Version) || !patch::isHex64(ptr->SHA256)) {
      return problem(fmt::format("channel {} points at a bad manifest", name));
    }
    auto manifest = readKey(o_.store, ptr->Manifest, patch::kMaxManifestBytes);
    if (!manifest) return problem(fmt::format("channel {}: {}", name, manifest.error()));
    // Counts manifests that could be read, before their hash is compared; two channels on the same
    // version count it twice.
    report_.manifests++;
    // Hashes the bytes as stored, before parsing, since the pointer's SHA-256 covers the exact
    // file and not its meaning.
    const std::string digest = patch::Hex(*manifest);
    if (digest != ptr->SHA256) {
      return problem(fmt::format("channel {}: {} has SHA-256 {}, the pointer names {}", name,
                                 ptr->Manifest, digest, ptr->SHA256));
    }
    if (!o_.publicKey.empty()) signature(name, ptr->Version, *manifest);
    auto m = patch::ParseManifest(*manifest);
    if (!m) return problem(fmt::format("channel {}: {}: {}", name, ptr->Manifest, m.error()));
    // A matching hash proves only that these are the bytes the pointer meant; the version written
    // inside them can still differ.
    if (m->Version != ptr->Version) {
      return problem(fmt::format("channel {}: {} declares version {}, the pointer names {}", name,
                                 ptr->Manifest, Q(m->Version), Q(ptr->Version)));
    }
    for (const patch::File& f : m->Files) {
      // A launcher reads each byte that is not UTF-8 as U+FFFD, and the publisher used to write
      // such names that way: players get a name that is not the game's.
      if (std::string_view(f.Path).find(kReplacement) != std::string_view::npos) {
        problem(fmt::format(
            "channel {}: {}: file {}: the name holds U+FFFD, which stands for bytes that were not "
            "valid UTF-8",
            name, ptr->Manifest, Q(f.Path)));
      }
      // A patch object is checked as a raw chunk object is: its length and its hash.
      for (const patch::Patch& p : f.Patches) {
        // An existing entry is left as it is, so messages keep naming the first file seen. Patches
        // and chunks share the map because both are looked up by hash alone.
        auto [it, fresh] =
            objects_.try_emplace(p.H.Text(), objectUse{p.N, 0, std::string(f.Path), m->Version});
        if (!fresh && it->second.n != p.N) {
          problem(fmt::format(
              "patch {} has {} bytes in file {} of version {} but {} in file {} of version {}", p.H,
              p.N, Q(f.Path), m->Version, it->second.n, Q(it->second.file), it->second.version));
        }
      }
      for (const patch::Chunk& c : f.Chunks) {
        const int64_t z = c.Compressed() ? c.Z : 0;
        auto [it, fresh] =
            objects_.try_emplace(c.H.Text(), objectUse{c.N, z, std::string(f.Path), m->Version});
        if (!fresh && it->second.n != c.N) {
          problem(
              fmt::format("chunk {} has {} bytes in file {} of version {} but {} in file {} "
                          "of version {}",
                          c.H, c.N, Q(f.Path), m->Version, it->second.n, Q(it->second.file),
                          it->second.version));
        } else if (!fresh && z != 0 && it->second.z != 0 && it->second.z != z) {
          problem(fmt::format(
              "chunk {} has {} compressed bytes in file {} of version {} but {} in "
              "file {} of version {}",
              c.H, z, Q(f.Path), m->Version, it->second.z, Q(it->second.file), it->second.version));
        } else if (!fresh && it->second.z == 0) {
          // An entry that began without a compressed length takes the first one offered. With
          // lengths 0, 500 and 480 for one chunk, the second use sets 500 and the third is
          // reported as differing from it.
          it->second.z = z;
        }
      }
    }
  }

  // The pointer's own signature and the members that make it safe to sign: the channel it was
  // made for, its sequence and its expiry. An unsigned pointer without these members is a store
  // from before signed channels, fine unless a public key says the store should be signed.
  void pointerSigned(const std::string& name, const std::string& bytes, const patch::Pointer& p) {
    const std::string sigKey = patch::ChannelSigKey(name);
    const bool hasSig = platform::Lstat(StorePath(o_.store, sigKey)).has_value();
    if (!o_.publicKey.empty()) {
      if (!hasSig) {
        problem(fmt::format("channel {}: {} is missing (the pointer is not signed)", name, sigKey));
      } else {
        // The signature is checked against the pointer's bytes as read, not against the decoded
        // members.
        auto text = readKey(o_.store, sigKey, patch::kMaxSignatureBytes);
        if (!text) {
          problem(fmt::format("channel {}: {}", name, text.error()));
        } else if (std::string why = ReleaseSignatureProblem(trust_, bytes, *text, sigKey,
                                                             patch::ChannelKey(name));
                   !why.empty()) {
          problem(fmt::format("channel {}: {}", name, why));
        }
      }
    }
    // One sign of signing is enough to require all three members: an unsigned pointer with
    // sequence 5 but no expiry is still reported for the expiry.
    if (!hasSig && p.Channel.empty() && p.Sequence == 0 && p.Expires.empty()) return;
    // Catches a pointer file copied from one channel to another, whose signature alone would not
    // show the move.
    if (p.Channel != name) {
      problem(fmt::format("channel {}: the pointer names channel {}", name, Q(p.Channel)));
    }
    if (p.Sequence < 1) {
      problem(fmt::format("channel {}: the pointer has no sequence number", name));
    }
    const auto expires = patch::ParseUTC(p.Expires);
    if (!expires) {
      problem(
          fmt::format("channel {}: the pointer's expiry time {} is not valid", name, Q(p.Expires)));
    } else if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) >
               *expires) {  // in seconds: nanoseconds since 1970 end in 2262
      problem(
          fmt::format("channel {}: the pointer's signature expired at {}; promote its version "
                      "again to renew it",
                      name, p.Expires));
    }
  }

  // Called only when a public key was given. A failure is noted without stopping channel(), so the
  // manifest's objects are still checked.
  void signature(const std::string& name, const std::string& version, const std::string& manifest) {
    const std::string key = patch::SigKey(version);
    auto text = readKey(o_.store, key, patch::kMaxSignatureBytes);
    if (!text) return problem(fmt::format("channel {}: {}", name, text.error()));
    if (std::string p =
            ReleaseSignatureProblem(trust_, manifest, *text, key, patch::ManifestKey(version));
        !p.empty()) {
      problem(fmt::format("channel {}: {}", name, p));
    }
  }

  // Reads and hashes every object once, on several threads.
  void objects() {
    // Gives the map's entries an index for the parallel loop. The pointers stay valid because map
    // entries do not move and nothing is added from here on.
    std::vector<std::pair<const std::string*, const objectUse*>> list;
    list.reserve(objects_.size());
    for (const auto& [h, use] : objects_) list.emplace_back(&h, &use);
    report_.objects = static_cast<int64_t>(list.size());
    // One slot per object: each call writes only its own, so the threads need no lock and report_
    // is touched only after the loop. Reading the slots in order also keeps the problems sorted by
    // hash, whichever thread finished first.
    std::vector<std::string> found(list.size());
    base::ParallelFor(list.size(), o_.threads,
                      [&](size_t i) { found[i] = object(*list[i].first, *list[i].second); });
    for (std::string& p : found) {
      if (!p.empty()) problem(std::move(p));
    }
  }

  // The problems with one chunk's objects, or empty text. A chunk whose compressed object a
  // manifest offers needs that object whole; its raw object is checked when present (a store
  // published without raw copies lacks it). Any other chunk needs its raw object.
  std::string object(const std::string& hash, const objectUse& use) const {
    const std::string where = fmt::format("(file {} of version {})", Q(use.file), use.version);
    std::string found;
    // Both objects are looked at even when the first is bad; their messages are joined with "; "
    // into one problem.
    if (use.z != 0) found = compressedObject(hash, use, where);
    const std::string key = patch::ObjectKey(hash);
    auto info = platform::Lstat(StorePath(o_.store, key));
    std::string raw;
    if (!info) {
      if (!base::HasKind(info.error(), base::ErrorKind::kNotFound)) {
        raw = fmt::format("{}: {}", key, info.error());
      } else if (use.z == 0) {
        // Only a chunk with no compressed length needs its raw object, so with one the absence
        // passes silently.
        raw = fmt::format("{} is missing {}", key, where);
      }
    } else if (info->type != platform::FileType::kRegular) {
      raw = fmt::format("{} is not a regular file {}", key, where);
    } else if (info->size != use.n) {
      // Comparing the length first spares reading and hashing a file that is already known to be
      // wrong.
      raw = fmt::format("{} has {} bytes, the manifest says {} {}", key, info->size, use.n, where);
    } else if (auto bytes = platform::ReadFile(StorePath(o_.store, key), use.n); !bytes) {
      raw = fmt::format("{}: {}", key, bytes.error());
    } else if (const std::string got = patch::Hex(*bytes);
               static_cast<int64_t>(bytes->size()) != use.n || got != hash) {
      raw = fmt::format("{} is corrupt: its bytes hash to {} {}", key, got, where);
    }
    if (found.empty()) return raw;
    if (!raw.empty()) found += "; " + raw;
    return found;
  }

  // Both forms of a chunk are named by the hash of the raw bytes, so the stored file cannot be
  // hashed directly. With z 300 and n 1000, the file must have 300 bytes and decompress to 1000
  // whose hash is the key's.
  std::string compressedObject(const std::string& hash, const objectUse& use,
                               const std::string& where) const {
    const std::string key = patch::ZObjectKey(hash);
    auto info = platform::Lstat(StorePath(o_.store, key));
    if (!info) {
      if (base::HasKind(info.error(), base::ErrorKind::kNotFound)) {
        return fmt::format("{} is missing {}", key, where);
      }
      return fmt::format("{}: {}", key, info.error());
    }
    if (info->type != platform::FileType::kRegular) {
      return fmt::format("{} is not a regular file {}", key, where);
    }
    if (info->size != use.z) {
      return fmt::format("{} has {} bytes, the manifest says {} {}", key, info->size, use.z, where);
    }
    auto bytes = platform::ReadFile(StorePath(o_.store, key), use.z);
    if (!bytes) return fmt::format("{}: {}", key, bytes.error());
    base::Decompressor d(use.n);
    base::Sha256 sum;
    // Hashes each piece as it is produced, so the decompressed chunk is not gathered in memory;
    // the empty Status tells the decompressor to go on.
    base::Status st = d.Feed(*bytes, [&](std::string_view piece) {
      sum.Update(piece);
      return base::Status{};
    });
    // Finish runs only after a good Feed, so the message keeps the first failure.
    if (st) st = d.Finish();
    if (!st) return fmt::format("{} is corrupt: {} {}", key, st.error().message, where);
    const std::string got = sum.FinishHex();
    if (d.Produced() != use.n || got != hash) {
      return fmt::format("{} is corrupt: it decompresses to {} bytes that hash to {} {}", key,
                         d.Produced(), got, where);
    }
    return {};
  }

  // A reference, not a copy: the caller's options must outlive the checker.
  const CheckOptions& o_;
  CheckReport report_;
  StoreTrust trust_;
  std::map<std::string, objectUse> objects_;  // sorted, so problems come in a stable order
};

}  // namespace

base::Result<CheckReport> Check(const CheckOptions& options) { return checker(options).Run(); }

}  // namespace publish
