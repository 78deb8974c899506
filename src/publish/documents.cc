/*
 * Produces the manifest and signature texts of a store, and holds the checks made on manifests and
 * version names. SignManifest signs exactly the bytes it is given, so it needs the result of
 * ManifestBytes unchanged, line feed included.
 */
#include "publish/documents.h"

#include <algorithm>

#include "base/crypto.h"

namespace publish {

std::string ManifestBytes(const patch::Manifest& m) { return patch::EncodeManifest(m) + "\n"; }

base::Result<std::string> SignManifest(std::string_view privateKey, std::string_view bytes) {
  auto sig = base::Ed25519Sign(privateKey, bytes);
  if (!sig) return sig;
  return base::HexEncode(*sig) + "\n";
}

bool SameContent(const patch::Manifest& a, const patch::Manifest& b) {
  // The equal file counts checked here keep b.Files[i] in range below; files are compared by
  // position, so the same files in another order count as different.
  if (a.Launch != b.Launch || a.Files.size() != b.Files.size() || a.Dirs != b.Dirs) return false;
  for (size_t i = 0; i < a.Files.size(); ++i) {
    const patch::File& x = a.Files[i];
    const patch::File& y = b.Files[i];
    if (x.Path != y.Path || x.Size != y.Size || x.SHA256 != y.SHA256 || x.Self != y.Self ||
        x.Exec != y.Exec || x.Chunks.size() != y.Chunks.size()) {
      return false;
    }
    for (size_t k = 0; k < x.Chunks.size(); ++k) {
      if (x.Chunks[k].H != y.Chunks[k].H || x.Chunks[k].N != y.Chunks[k].N) return false;
    }
  }
  return true;
}

base::Status CheckVersion(std::string_view version) {
  if (base::Status st = patch::CheckStoreName("version", version); !st) return st;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  };
  // An empty version passes all_of, so only CheckStoreName above can refuse one. "1.0 beta" fails
  // here for its space, and so does any byte outside ASCII.
  if (!std::all_of(version.begin(), version.end(), plain)) {
    return base::Fail(
        "version {} is not usable (only letters, digits, \".\", \"_\", \"+\" and \"-\" are "
        "allowed)",
        base::Q(version));
  }
  return {};
}

}  // namespace publish
