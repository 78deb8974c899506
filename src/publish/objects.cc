#include "publish/objects.h"

#include <atomic>

#include "patch/store.h"
#include "platform/platform.h"

namespace publish {

std::string StorePath(std::string_view store, std::string_view key) {
  return platform::Join({store, platform::FromSlash(key)});
}

bool HasObject(std::string_view store, std::string_view hash, int64_t size) {
  auto info = platform::Lstat(StorePath(store, patch::ObjectKey(hash)));
  return info && info->type == platform::FileType::kRegular && info->size == size;
}

base::Status PutObject(std::string_view store, std::string_view hash, std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  const std::string path = StorePath(store, patch::ObjectKey(hash));
  if (base::Status st = platform::MakeDirs(platform::Dir(path)); !st) return st;
  // Unique among the threads and processes writing at once; an object is renamed into place
  // whole, so two writers of one hash both leave the same bytes.
  const std::string tmp =
      fmt::format("{}.tmp-{}-{}", path, platform::ProcessId(), counter.fetch_add(1));
  auto write = [&]() -> base::Status {
    auto f = platform::Open(tmp, platform::OpenMode::kCreateExclusive, 0644);
    if (!f) return std::unexpected(f.error());
    if (base::Status st = f->Write(bytes); !st) return st;
    if (base::Status st = f->Sync(); !st) return st;
    if (base::Status st = f->Close(); !st) return st;
    return platform::Rename(tmp, path);
  };
  base::Status st = write();
  if (!st) (void)platform::Remove(tmp);
  return st;
}

}  // namespace publish
