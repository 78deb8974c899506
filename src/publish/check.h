// Proving a store on disk the way a launcher reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace publish {

struct CheckOptions {
  std::string store;
  std::string channel;    // one channel, or empty for every channel pointer in the store
  std::string publicKey;  // 32 bytes; when set, every manifest must carry a valid signature
  int threads = 2;
};

struct CheckReport {
  std::vector<std::string> problems;  // one message each, in a stable order
  int channels = 0;
  int manifests = 0;
  int64_t objects = 0;  // distinct chunk objects looked at
};

// Follows each channel pointer: the pointer's form, the manifest's digest, the signature (with a
// public key), the manifest's rules, its version, and every chunk object's length and hash. A
// store that cannot be read at all is an error; anything wrong inside it is a problem.
[[nodiscard]] base::Result<CheckReport> Check(const CheckOptions& options);

}  // namespace publish
