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

// Writes one chunk object under its hash with patch::atomicWrite (a temporary file flushed and
// renamed, then the folder flushed), so that a reader finds the whole chunk or nothing. Any number
// of threads may call it, also for the same hash.
[[nodiscard]] base::Status PutObject(std::string_view store, std::string_view hash,
                                     std::string_view bytes);

}  // namespace publish
