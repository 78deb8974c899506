#include "patch/store.h"

#include <fmt/format.h>

#include "base/json.h"

namespace patch {

template <typename V>
void JsonFields(V& v, Pointer& p) {
  v("version", p.Version);
  v("manifest", p.Manifest);
  v("sha256", p.SHA256);
}

std::string ChannelKey(std::string_view channel) { return fmt::format("channels/{}.json", channel); }

std::string ManifestKey(std::string_view version) {
  return fmt::format("manifests/{}.json", version);
}

std::string SigKey(std::string_view version) { return fmt::format("manifests/{}.json.sig", version); }

std::string ObjectKey(std::string_view hash) {
  return fmt::format("objects/{}/{}", hash.substr(0, 2), hash);
}

std::string EncodePointer(std::string_view version, std::string_view sha256) {
  Pointer p{std::string(version), ManifestKey(version), std::string(sha256)};
  return base::json::Encode(p) + "\n";
}

base::Result<Pointer> DecodePointer(std::string_view bytes) {
  return base::json::Decode<Pointer>(bytes);
}

}  // namespace patch
