#include "patch/resolve.h"

#include <string_view>

#include "base/crypto.h"
#include "patch/store.h"
#include "patch/updater.h"

namespace patch {
namespace {

using base::W;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Pure Ed25519 over the manifest's exact bytes; the signature file holds it as hex digits.
bool signatureValid(std::string_view pubKey, std::string_view manifest, std::string_view sigFile) {
  auto sig = base::HexDecode(trimSpace(sigFile));
  if (!sig) return false;
  auto ok = base::Ed25519Verify(pubKey, manifest, *sig);
  return ok && *ok;
}

}  // namespace

base::Result<fetchedManifest> fetchManifest(updater& u, const base::Context& ctx, deadline by) {
  const std::string& channel = u.o.Channel;
  // A key of another length could never verify anything; say so instead of refusing every
  // release as badly signed.
  if (!u.o.PubKey.empty() && u.o.PubKey.size() != base::kEd25519PublicKeySize) {
    return base::Fail("the public key has {} bytes; an Ed25519 public key has {}",
                      u.o.PubKey.size(), base::kEd25519PublicKeySize);
  }

  u.report(Phase::kCheck);
  auto pointerBytes = u.f.getSmall(ctx, ChannelKey(channel), kMaxPointerBytes, by);
  if (!pointerBytes) return std::unexpected(std::move(pointerBytes.error()));
  auto p = DecodePointer(*pointerBytes);
  if (!p) return base::Fail("channel {}: {}", channel, W(p.error()));
  if (p->Manifest != ManifestKey(p->Version) || !isHex64(p->SHA256)) {
    return base::Fail("channel {} points at a bad manifest", channel);
  }

  auto bytes = u.f.getSmall(ctx, p->Manifest, kMaxManifestBytes, by);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Nothing else is fetched or parsed before the bytes are known to be the pointer's.
  if (Hex(*bytes) != p->SHA256) {
    return base::Fail(
        "the manifest does not match its channel (a partial or stale copy); try again shortly");
  }

  if (!u.o.PubKey.empty()) {
    auto sig = u.f.getSmall(ctx, SigKey(p->Version), kMaxSignatureBytes, by);
    if (!sig) return std::unexpected(std::move(sig.error()));
    if (!signatureValid(u.o.PubKey, *bytes, *sig)) {
      return base::Fail("the manifest signature is not valid; refusing this release");
    }
  }

  auto m = ParseManifest(*bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->Version != p->Version) return base::Fail("manifest version does not match its channel");
  return fetchedManifest{std::move(*m), std::move(*bytes)};
}

}  // namespace patch
