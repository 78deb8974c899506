#include "patch/resolve.h"

#include <chrono>
#include <string_view>

#include "base/crypto.h"
#include "patch/channels.h"
#include "patch/store.h"
#include "patch/trust.h"
#include "patch/updater.h"

namespace patch {
namespace {

using base::Q;
using base::W;

// Proves the channel pointer the publisher's and current: its signature file (when there is one,
// or when one is required), the channel it was signed for, its expiry and its sequence against
// the highest one accepted before. Records a higher sequence. Without a public key nothing can
// be checked, so only a channel never seen signed passes.
base::Status checkPointer(updater& u, trustState& trust, const base::Context& ctx,
                          const deadline& by, size_t at, std::string_view bytes, const Pointer& p,
                          bool& checked) {
  const std::string& channel = u.o.Channel;
  checked = false;
  if (u.o.PubKey.empty()) {
    // Whatever the settings say now (a configuration file that lost its key, say): a channel
    // once signed never takes an unsigned release.
    if (sequenceOf(loadChannels(u.layout).records, channel) > 0) {
      return base::Fail(
          "channel {} has been signed before, but the launcher has no public key; refusing it",
          channel);
    }
    return {};
  }

  loadedChannels state = loadChannels(u.layout);
  if (state.damaged) {
    u.log(fmt::format("{} is damaged ({}); the sequence numbers it kept are forgotten",
                      channelsPath(u.layout), *state.damaged));
  }
  // From the base that served the pointer: a pointer and its signature are published together.
  auto sig = u.f.getSmall(ctx, ChannelSigKey(channel), kMaxSignatureBytes, by, at);
  if (!sig) {
    // 401, 403 and 404 say the store has no signature here; anything else is a failed download.
    if (!base::HasKind(sig.error(), base::ErrorKind::kNotFound)) {
      return std::unexpected(std::move(sig.error()));
    }
    if (u.o.RequireSignedChannels) {
      return base::Fail("channel {} is not signed and signed channels are required; refusing it",
                        channel);
    }
    if (sequenceOf(state.records, channel) > 0) {
      return base::Fail("channel {} is no longer signed; refusing it", channel);
    }
    return {};  // a store from before signed channels
  }
  auto signer = verifySignature(
      u, trust, ctx, by, at, bytes, *sig, fmt::format("channel {}", channel),
      fmt::format("the signature of channel {} is not valid; refusing it", channel));
  if (!signer) return std::unexpected(std::move(signer.error()));
  // The walk of the trust files may have reset the channel's record.
  if (trust.walked) state = loadChannels(u.layout);
  const int64_t highest = sequenceOf(state.records, channel);
  if (p.Channel != channel) {
    return base::Fail("channel {}: the pointer was signed for channel {}; refusing it", channel,
                      Q(p.Channel));
  }
  if (p.Sequence < 1) {
    return base::Fail("channel {}: the signed pointer has no sequence number; refusing it",
                      channel);
  }
  const auto expires = ParseUTC(p.Expires);
  if (!expires) {
    return base::Fail("channel {}: the signed pointer has no valid expiry time ({}); refusing it",
                      channel, Q(p.Expires));
  }
  // A clock that is off by hours must not block updates; one that is off by more than a day
  // only makes the launcher start the installed version.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now > *expires + kClockTolerance) {
    return base::Fail("the signature of channel {} has expired ({}); the store is stale or frozen",
                      channel, p.Expires);
  }
  if (p.Sequence < highest) {
    return base::Fail("the release channel went back from {} to {}; refusing it", highest,
                      p.Sequence);
  }
  if (p.Sequence > highest) {
    if (auto s = recordSequence(u.layout, state.records, channel, p.Sequence, *signer);
        !s) {
      return base::Fail("recording the sequence of channel {}: {}", channel, W(s.error()));
    }
  }
  checked = true;
  return {};
}

// The release as base at serves it: pointer, signatures and manifest all from that base, so that
// a mirror caught halfway through copying a release fails as a whole instead of mixing two.
base::Result<fetchedManifest> resolveAt(updater& u, trustState& trust, const base::Context& ctx,
                                        const deadline& by, size_t at,
                                        const InstalledRelease* installed) {
  const std::string& channel = u.o.Channel;
  trust.walked = false;  // another base's trust files count for nothing here
  auto pointerBytes = u.f.getSmall(ctx, ChannelKey(channel), kMaxPointerBytes, by, at);
  if (!pointerBytes) return std::unexpected(std::move(pointerBytes.error()));
  auto p = DecodePointer(*pointerBytes);
  if (!p) return base::Fail("channel {}: {}", channel, W(p.error()));
  bool signedPointer = false;
  if (auto s = checkPointer(u, trust, ctx, by, at, *pointerBytes, *p, signedPointer); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The version becomes store keys and a folder name: tested before any key is built from it, as
  // "../x" would reach outside the store's base path and a line feed would forge a log line.
  if (Status st = CheckStoreName("version", p->Version); !st) {
    return base::Fail("channel {}: {}", channel, W(st.error()));
  }
  if (p->Manifest != ManifestKey(p->Version) || !isHex64(p->SHA256)) {
    return base::Fail("channel {} points at a bad manifest", channel);
  }

  // Most starts find the release they installed: the pointer alone proves it, for one small
  // request instead of the whole manifest again.
  if (installed != nullptr && installed->manifest.Version == p->Version &&
      Hex(installed->bytes) == p->SHA256) {
    return fetchedManifest{installed->manifest, installed->bytes};
  }

  auto bytes = u.f.getSmall(ctx, p->Manifest, kMaxManifestBytes, by, at);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Nothing else is fetched or parsed before the bytes are known to be the pointer's.
  if (Hex(*bytes) != p->SHA256) {
    return base::Fail(
        "the manifest does not match its channel (a partial or stale copy); try again shortly");
  }

  if (!u.o.PubKey.empty()) {
    auto sig = u.f.getSmall(ctx, SigKey(p->Version), kMaxSignatureBytes, by, at);
    if (!sig) return std::unexpected(std::move(sig.error()));
    auto signer = verifySignature(u, trust, ctx, by, at, *bytes, *sig,
                                  fmt::format("the manifest of version {}", p->Version),
                                  "the manifest signature is not valid; refusing this release");
    if (!signer) return std::unexpected(std::move(signer.error()));
  }

  auto m = ParseManifest(*bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->Version != p->Version) return base::Fail("manifest version does not match its channel");
  return fetchedManifest{std::move(*m), std::move(*bytes)};
}

}  // namespace

base::Result<fetchedManifest> fetchManifest(updater& u, const base::Context& ctx, deadline by,
                                            const InstalledRelease* installed) {
  // A key of another length could never verify anything; say so instead of refusing every
  // release as badly signed.
  if (!u.o.PubKey.empty() && u.o.PubKey.size() != base::kEd25519PublicKeySize) {
    return base::Fail("the public key has {} bytes; an Ed25519 public key has {}",
                      u.o.PubKey.size(), base::kEd25519PublicKeySize);
  }
  if (u.o.RequireSignedChannels && u.o.PubKey.empty()) {
    return base::Fail("signed channels are required, but the launcher has no public key");
  }

  // The channel becomes a store key: checked before any address is built from it.
  if (Status st = CheckStoreName("channel", u.o.Channel); !st) return std::unexpected(st.error());

  u.report(Phase::kCheck);
  trustState trust;
  if (!u.o.PubKey.empty()) trust = loadTrust(u);
  // The first base that answers with a release that proves itself gives it; one that fails in
  // any way (no answer, a failed download, data that does not prove itself) is skipped for the
  // rest of the run. The last base left fails the run with its own error.
  for (;;) {
    const size_t at = u.f.bases.current();
    auto got = resolveAt(u, trust, ctx, by, at, installed);
    if (got || ctx.Cancelled() || std::chrono::steady_clock::now() >= by.at ||
        !u.f.bases.fail(at, got.error())) {
      return got;
    }
  }
}

}  // namespace patch
