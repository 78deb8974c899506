/*
 * Builds a release in memory and puts it on a test server. MakeRelease cuts files into chunks
 * stored under their hashes and encodes the manifest; AddPatch may then extend it. The pointer
 * functions hash the encoded manifest, so they must run after the last change to it. ReadTree and
 * WriteTree move whole folders to and from maps for comparison.
 */
#include "testing/store_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto.h"
#include "patch/layout.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace testenv {

Release MakeRelease(std::string version, std::string launch, const std::vector<GameFile>& files,
                    int64_t chunkSize) {
  Release r;
  r.manifest.Format = 1;
  r.manifest.Version = std::move(version);
  r.manifest.Launch = std::move(launch);
  for (const GameFile& g : files) {
    patch::File f;
    f.Path = g.path;
    f.Self = g.self;
    f.Size = static_cast<int64_t>(g.bytes.size());
    f.SHA256 = patch::Hex(g.bytes);
    // Ten bytes with a chunkSize of 4 give chunks of 4, 4 and 2; an empty file gets none. A
    // chunkSize of 0 would never advance off.
    for (size_t off = 0; off < g.bytes.size(); off += static_cast<size_t>(chunkSize)) {
      const std::string piece = g.bytes.substr(off, static_cast<size_t>(chunkSize));
      const std::string h = patch::Hex(piece);
      f.Chunks.push_back({h, static_cast<int64_t>(piece.size())});
      // Equal pieces have the same key, so they share one object however often the manifest lists
      // them.
      r.objects[patch::ObjectKey(h)] = piece;
    }
    r.manifest.Files.push_back(std::move(f));
  }
  r.manifestBytes = patch::EncodeManifest(r.manifest);
  return r;
}

void AddPatch(Release& r, std::string_view path, std::string_view from, const std::string& patch,
              std::string listed) {
  // A caller's own value lets a test list a hash that the patch's bytes do not have.
  if (listed.empty()) listed = patch::Hex(patch);
  auto f = std::find_if(r.manifest.Files.begin(), r.manifest.Files.end(),
                        [&](const patch::File& file) { return file.Path == path; });
  // A failed ASSERT returns here, before the release is changed.
  ASSERT_NE(f, r.manifest.Files.end()) << path;
  f->Patches.push_back(
      patch::Patch{.From = patch::Hex(from), .H = listed, .N = static_cast<int64_t>(patch.size())});
  r.objects[patch::ObjectKey(listed)] = patch;
  // The new bytes have a new hash, so a pointer or signature made earlier no longer fits this
  // release.
  r.manifestBytes = patch::EncodeManifest(r.manifest);
}

std::string PointerOf(const Release& r) {
  return patch::EncodePointer(r.manifest.Version, patch::Hex(r.manifestBytes));
}

SignedPointer SignPointer(const Release& r, std::string_view channel, int64_t sequence,
                          std::chrono::sys_seconds expires, std::string_view privateKey) {
  SignedPointer out;
  out.pointer = patch::EncodePointer(patch::Pointer{
      r.manifest.Version, patch::ManifestKey(r.manifest.Version), patch::Hex(r.manifestBytes),
      std::string(channel), sequence, patch::FormatUTC(expires)});
  // The signature covers the pointer's exact bytes and is stored as a line of hex.
  out.signature = base::HexEncode(base::Ed25519Sign(privateKey, out.pointer).value()) + "\n";
  return out;
}

void PutPointer(StoreServer& server, std::string_view channel, const SignedPointer& p) {
  server.Put(patch::ChannelKey(channel), p.pointer);
  server.Put(patch::ChannelSigKey(channel), p.signature);
}

void Publish(StoreServer& server, const Release& r, std::string_view channel,
             std::string_view privateKey) {
  // Objects and manifest go first and the pointer last, so a client that sees the new pointer
  // finds what it names.
  for (const auto& [key, bytes] : r.objects) server.Put(key, bytes);
  server.Put(patch::ManifestKey(r.manifest.Version), r.manifestBytes);
  if (!privateKey.empty()) {
    const std::string sig = base::Ed25519Sign(privateKey, r.manifestBytes).value();
    server.Put(patch::SigKey(r.manifest.Version), base::HexEncode(sig) + "\n");
  }
  server.Put(patch::ChannelKey(channel), PointerOf(r));
}

Tree ReadTree(const std::string& dir) {
  namespace fs = std::filesystem;
  Tree tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // generic_string writes "/" on every platform, which keeps the keys comparable with a Tree
    // written by hand.
    tree[fs::relative(e.path(), dir).generic_string()] =
        platform::ReadFile(e.path().string()).value();
  }
  return tree;
}

void WriteTree(const std::string& dir, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    const std::string path = platform::Join({dir, rel});
    // A failed ASSERT ends the loop, leaving the files already written in place.
    ASSERT_TRUE(platform::MakeDirs(platform::Dir(path)));
    ASSERT_TRUE(patch::atomicWrite(path, bytes));
  }
}

}  // namespace testenv
