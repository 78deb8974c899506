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

std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

base::Result<Pointer> DecodePointer(std::string_view bytes) {
  return base::json::Decode<Pointer>(bytes);
}

}  // namespace patch
