// ParseManifest on arbitrary bytes: no crash, no undefined behaviour, a manifest that passes
// encodes to JSON that parses back to the same record, and both JSON readers agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/check.h"
#include "patch/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The one-pass reader, where it takes a document, reads it as the tree-based reader does.
  patch::Manifest direct;
  if (base::json::detail::DecodeDirect(bytes, direct)) {
    patch::Manifest tree;
    FUZZ_CHECK(base::json::detail::DecodeTree(bytes, tree).has_value());
    FUZZ_CHECK(patch::EncodeManifest(direct) == patch::EncodeManifest(tree));
  }
  auto m = patch::ParseManifest(bytes);
  if (!m) {
    FUZZ_CHECK(!m.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(m->Validate().has_value());
  const std::string once = patch::EncodeManifest(*m);
  auto again = patch::ParseManifest(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(patch::EncodeManifest(*again) == once);
  return 0;
}
