// ParseManifest on arbitrary bytes: no crash, no undefined behaviour, and a manifest that passes
// encodes to JSON that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "patch/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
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
