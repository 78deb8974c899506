// The patch applier on arbitrary patches: no crash, no undefined behaviour, no output past the
// new file's size, and success only with exactly that many bytes made.
//
// Input: one byte (the old file's length times two, plus 1 when the rest is a record stream
// that this target compresses itself, so that the records' reader gets inputs beyond zstd's
// checks), two bytes of the new file's size (little endian), the old file, then the patch or the
// record stream.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/compress.h"
#include "fuzz/check.h"
#include "patch/delta_apply.h"
#include "platform/platform.h"

namespace {

// The files of every run, in a folder of this process's own.
struct files {
  std::string dir;
  platform::File old, out;
  files() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/delta_fuzz." + std::to_string(getpid());
    FUZZ_CHECK(platform::MakeDirs(dir).has_value());
    old = std::move(platform::Open(dir + "/old", platform::OpenMode::kReadWriteTrunc).value());
    out = std::move(platform::Open(dir + "/out", platform::OpenMode::kReadWriteTrunc).value());
  }
  ~files() { (void)platform::RemoveAll(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static files f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 3) return 0;
  const auto head = static_cast<unsigned char>(in[0]);
  const int64_t newSize = static_cast<unsigned char>(in[1]) | static_cast<unsigned char>(in[2])
                                                                  << 8;
  in.remove_prefix(3);
  const size_t oldSize = std::min<size_t>(head >> 1, in.size());
  FUZZ_CHECK(f.old.SetLength(0).has_value());
  FUZZ_CHECK(f.old.WriteAt(in.substr(0, oldSize), 0).has_value());
  in.remove_prefix(oldSize);
  std::string patch;
  if (head & 1) {
    auto z = base::Compress(in, 1);
    FUZZ_CHECK(z.has_value());
    patch = std::string(patch::kDeltaMagic) + *z;
  } else {
    patch = std::string(in);
  }
  FUZZ_CHECK(f.out.SetLength(0).has_value());
  patch::DeltaApplier a(f.old, static_cast<int64_t>(oldSize), f.out, newSize);
  base::Status st;
  // In two pieces, so that a record split between pieces is read too.
  const size_t half = patch.size() / 2;
  st = a.Feed(std::string_view(patch).substr(0, half));
  if (st) st = a.Feed(std::string_view(patch).substr(half));
  if (st) st = a.Finish();
  FUZZ_CHECK(a.Made() <= newSize);
  const int64_t written = f.out.Size().value();
  FUZZ_CHECK(written <= newSize);
  if (st) {
    FUZZ_CHECK(a.Made() == newSize);
    FUZZ_CHECK(written == newSize);
  } else {
    FUZZ_CHECK(!st.error().message.empty());
  }
  return 0;
}
