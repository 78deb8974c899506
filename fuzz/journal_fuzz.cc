// decodeJournal on arbitrary bytes: no crash, no undefined behaviour, and a journal that decodes
// encodes to JSON that decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "patch/commit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto j = patch::decodeJournal(bytes);
  if (!j) {
    FUZZ_CHECK(!j.error().Message().empty());
    return 0;
  }
  const std::string once = patch::encodeJournal(*j);
  auto again = patch::decodeJournal(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(patch::encodeJournal(*again) == once);
  return 0;
}
