#include "patch/store.h"

#include <fmt/format.h>

namespace patch {

std::string ChannelKey(std::string_view channel) { return fmt::format("channels/{}.json", channel); }

std::string ManifestKey(std::string_view version) {
  return fmt::format("manifests/{}.json", version);
}

std::string SigKey(std::string_view version) { return fmt::format("manifests/{}.json.sig", version); }

std::string ObjectKey(std::string_view hash) {
  return fmt::format("objects/{}/{}", hash.substr(0, 2), hash);
}

}  // namespace patch
