// Makes and applies one binary patch, for bench/delta_bench.sh: the patch's size, the time each
// step took, and (measured around the process by the script) each step's peak memory.
//
//   delta_bench make OLD NEW PATCH [THREADS]   writes the patch; prints "<bytes> <seconds>"
//   delta_bench apply OLD PATCH OUT SIZE       applies it; prints "<seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "patch/delta_apply.h"
#include "platform/platform.h"
#include "publish/delta.h"

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int fail(const base::Error& e) {
  std::fprintf(stderr, "delta_bench: %s\n", e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  if (mode == "make" && (argc == 5 || argc == 6)) {
    auto old = platform::ReadFile(argv[2]);
    if (!old) return fail(old.error());
    auto neu = platform::ReadFile(argv[3]);
    if (!neu) return fail(neu.error());
    publish::DeltaOptions o;
    if (argc == 6) o.threads = std::atoi(argv[5]);
    auto patch = publish::MakeDelta(*old, *neu, o);
    if (!patch) return fail(patch.error());
    auto out = platform::Open(argv[4], platform::OpenMode::kReadWriteTrunc);
    if (!out) return fail(out.error());
    if (base::Status st = out->Write(*patch); !st) return fail(st.error());
    std::printf("%zu %.2f\n", patch->size(), since(start));
    return 0;
  }
  if (mode == "apply" && argc == 6) {
    auto out = platform::Open(argv[4], platform::OpenMode::kReadWriteTrunc);
    if (!out) return fail(out.error());
    if (base::Status st = patch::ApplyDelta(argv[2], argv[3], *out, std::atoll(argv[5])); !st) {
      return fail(st.error());
    }
    std::printf("%.2f\n", since(start));
    return 0;
  }
  std::fprintf(stderr,
               "usage: delta_bench make OLD NEW PATCH [THREADS] | apply OLD PATCH OUT SIZE\n");
  return 2;
}
