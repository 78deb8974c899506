// Keys of the release store: where channel pointers, manifests, signatures and chunks lie.
#pragma once

#include <string>
#include <string_view>

namespace patch {

// "channels/" + channel + ".json": the channel pointer.
std::string ChannelKey(std::string_view channel);
// "manifests/" + version + ".json": a version's manifest.
std::string ManifestKey(std::string_view version);
// "manifests/" + version + ".json.sig": its detached signature.
std::string SigKey(std::string_view version);
// "objects/" + hash[0:2] + "/" + hash: one chunk, named by its SHA-256.
std::string ObjectKey(std::string_view hash);

}  // namespace patch
