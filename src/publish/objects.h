// Writing into a release store on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace publish {

// Where a store key ("manifests/1.0.json") lies below the store folder.
std::string StorePath(std::string_view store, std::string_view key);

// Whether the chunk object named hash is in the store with the given length.
bool HasObject(std::string_view store, std::string_view hash, int64_t size);

// The length of the compressed object of the chunk named hash (patch::ZObjectKey), or 0 when the
// store has none.
int64_t CompressedSize(std::string_view store, std::string_view hash);

// Whether a compressed copy of bytes is worth storing: it saves at least a tenth. Less would cost
// launchers a decompression for little, and the store the space of both copies.
constexpr bool WorthCompressing(int64_t raw, int64_t compressed) {
  return compressed > 0 && compressed * 10 <= raw * 9;
}

// Writes a store file (a manifest, a pointer, a signature, a trust file) with patch::atomicWrite,
// making its folder; the error names the key.
[[nodiscard]] base::Status WriteKey(std::string_view store, std::string_view key,
                                    std::string_view bytes);

// Writes one chunk object under its hash with patch::atomicWrite (a temporary file flushed and
// renamed, then the folder flushed), so that a reader finds the whole chunk or nothing. Any number
// of threads may call it, also for the same hash.
[[nodiscard]] base::Status PutObject(std::string_view store, std::string_view hash,
                                     std::string_view bytes);
// The same for the compressed object of the chunk named hash: bytes is its zstd frame.
[[nodiscard]] base::Status PutCompressed(std::string_view store, std::string_view hash,
                                         std::string_view bytes);

}  // namespace publish
