#include "publish/objects.h"

#include "patch/layout.h"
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

int64_t CompressedSize(std::string_view store, std::string_view hash) {
  auto info = platform::Lstat(StorePath(store, patch::ZObjectKey(hash)));
  return info && info->type == platform::FileType::kRegular ? info->size : 0;
}

namespace {

base::Status put(std::string_view store, std::string_view key, std::string_view bytes) {
  const std::string path = StorePath(store, key);
  if (base::Status st = platform::MakeDirs(platform::Dir(path)); !st) return st;
  // atomicWrite's temporary file has a name of its own per write, so threads and processes that
  // write one hash at once each rename a whole object into place, all with the same bytes.
  return patch::atomicWrite(path, bytes);
}

}  // namespace

base::Status WriteKey(std::string_view store, std::string_view key, std::string_view bytes) {
  if (base::Status st = put(store, key, bytes); !st) {
    return std::unexpected(base::Errorf("writing {}: {}", key, base::W(st.error())));
  }
  return {};
}

base::Status PutObject(std::string_view store, std::string_view hash, std::string_view bytes) {
  return put(store, patch::ObjectKey(hash), bytes);
}

base::Status PutCompressed(std::string_view store, std::string_view hash, std::string_view bytes) {
  return put(store, patch::ZObjectKey(hash), bytes);
}

}  // namespace publish
