// Releases made in tests: a manifest with fixed-size chunks, its chunk objects, and a way to
// publish them on a StoreServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "patch/manifest.h"
#include "testing/store_server.h"

namespace testenv {

struct GameFile {
  std::string path;
  std::string bytes;
  bool self = false;
};

struct Release {
  patch::Manifest manifest;
  std::string manifestBytes;
  std::map<std::string, std::string> objects;  // store key -> chunk bytes
};

// Cuts every file into chunks of chunkSize bytes (the last one shorter).
Release MakeRelease(std::string version, std::string launch, const std::vector<GameFile>& files,
                    int64_t chunkSize = 4);

// Lists a patch under the file at path of r that makes it from a file holding from; the patch's
// bytes are served among r's objects under listed (by default their own hash). Encodes the
// manifest again.
void AddPatch(Release& r, std::string_view path, std::string_view from, const std::string& patch,
              std::string listed = "");

// The channel pointer's JSON for a release.
std::string PointerOf(const Release& r);

// A signed channel pointer: the pointer file's bytes and its signature file's.
struct SignedPointer {
  std::string pointer;
  std::string signature;
};

// The pointer of r with the members of a signed pointer (channel, sequence, expires), signed
// with privateKey.
SignedPointer SignPointer(const Release& r, std::string_view channel, int64_t sequence,
                          std::chrono::sys_seconds expires, std::string_view privateKey);

// Serves p at channel's pointer and signature keys.
void PutPointer(StoreServer& server, std::string_view channel, const SignedPointer& p);

// Serves the release's objects and manifest, its signature when privateKey is given, and the
// channel pointer naming it.
void Publish(StoreServer& server, const Release& r, std::string_view channel = "stable",
             std::string_view privateKey = "");

// Files below a folder: path relative to it, with "/" -> bytes.
using Tree = std::map<std::string, std::string>;

// Every file below dir; none when dir is missing.
Tree ReadTree(const std::string& dir);

// Writes each file of tree below dir, making folders as needed.
void WriteTree(const std::string& dir, const Tree& tree);

}  // namespace testenv
