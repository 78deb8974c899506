// DecodePointer on arbitrary bytes: no crash and no undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "patch/manifest.h"
#include "patch/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto p = patch::DecodePointer(bytes);
  if (!p) {
    FUZZ_CHECK(!p.error().Message().empty());
    return 0;
  }
  // What the caller does next with a decoded pointer.
  if (patch::isHex64(p->SHA256)) FUZZ_CHECK(p->SHA256.size() == 64);
  (void)(p->Manifest == patch::ManifestKey(p->Version));
  (void)patch::ObjectKey(p->SHA256);
  return 0;
}
