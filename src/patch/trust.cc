/*
 * Decides whether a signature comes from a key the launcher trusts, and keeps that trust moving
 * forward. loadTrust gives the recorded state or a fresh one; verifySignature takes it, has walker
 * bring it up to date from the store when needed, and matches key ids against the current root and
 * the delegated keys. The walker reads root statements first, because the delegation must be
 * signed by the root they end at, and saves what it verified even when it stops with an error. The
 * state is passed by reference, so later calls see the keys an earlier one learnt.
 */
#include "patch/trust.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/json.h"
#include "base/key_id.h"
#include "patch/channels.h"
#include "patch/resolve.h"
#include "patch/signature.h"
#include "patch/store.h"
#include "patch/trust_files.h"
#include "patch/updater.h"
#include "platform/platform.h"

namespace patch {

// One template names the members for both reading and writing. With no delegation and nothing
// revoked, just roots and rootVersion are written.
template <typename V>
void JsonFields(V& v, trustRecord& r) {
  v("roots", r.Roots);
  v("rootVersion", r.RootVersion);
  v("delegation", r.Delegation, base::json::kOmitEmpty);
  v("keys", r.Keys, base::json::kOmitEmpty);
  v("expires", r.Expires, base::json::kOmitEmpty);
  v("revoked", r.Revoked, base::json::kOmitEmpty);
}

namespace {

using base::W;

// Far larger than any real record; a bigger file is damage.
constexpr int64_t kTrustStateLimit = 1 << 20;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Why a record read from disk cannot be used, or empty text.
std::string damage(const trustRecord& r) {
  if (r.Roots.empty()) return "no root key";
  for (const std::string& k : r.Roots) {
    if (RawKey(k).empty())
      return fmt::format("root key {} is not 64 hexadecimal digits", base::Q(k));
  }
  for (const std::string& k : r.Keys) {
    if (RawKey(k).empty()) return fmt::format("key {} is not 64 hexadecimal digits", base::Q(k));
  }
  if (r.RootVersion < 0 || r.Delegation < 0) return "a version below 0";
  return {};
}

// Keeps the newest limit entries.
void bound(std::vector<std::string>& list, size_t limit) {
  // Entries are added at the end, so the front holds the oldest: with 65 roots and a limit of 64
  // the first one goes.
  if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(limit));
}

// One walk of the store's trust files, from base at, on top of t.
class walker {
 public:
  walker(updater& u, trustState& t, const base::Context& ctx, const deadline& by, size_t at)
      : u_(u), t_(t), r_(t.rec), ctx_(ctx), by_(by), at_(at) {}

  // What is verified is recorded even when a later file fails: the walk never has to redo it.
  base::Status Run() {
    base::Status st = roots();
    if (st) st = delegation();
    if (base::Status saved = record(); !saved && st) st = std::move(saved);
    return st;
  }

 private:
  base::Result<std::string> fetch(std::string_view key, int64_t limit) {
    return u_.f.getSmall(ctx_, key, limit, by_, at_);
  }

  // Erasing first keeps an id from standing twice and moves it to the end, where bound drops it
  // last. revokedNow_ holds this walk's ids alone, for record to find the channels to reset.
  void revoke(const std::string& id) {
    std::erase(r_.Revoked, id);
    r_.Revoked.push_back(id);
    bound(r_.Revoked, kMaxRevokedKept);
    revokedNow_.push_back(id);
  }

  // Follows the chain of root statements until the store has no next one. For a launcher built
  // with the third root, K3, and no record yet: statement 2 (K1 to K2) is passed over, statement 3
  // (K2 to K3) names its key and sets RootVersion to 3, and from statement 4 on each must start
  // from the current root.
  base::Status roots() {
    // Statement 1 is never asked for: a RootVersion of 0 or 1 starts at 2, and one of 5 starts at
    // 6.
    int64_t n = std::max<int64_t>(r_.RootVersion, 1) + 1;
    for (int steps = 0;; ++steps, ++n) {
      const std::string key = RootStatementKey(n);
      auto bytes = fetch(key, kMaxTrustFileBytes);
      if (!bytes) {
        // 401, 403 and 404 end the chain; anything else is a failed download.
        if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return {};
        return std::unexpected(std::move(bytes.error()));
      }
      // Checked after the fetch, so a store with exactly 16 new statements passes; it takes a
      // seventeenth that exists to fail the walk.
      if (steps == kMaxRootSteps) {
        return base::Fail(
            "the store has more than {} new root statements for one start; {} were read, the "
            "rest wait for the next start",
            kMaxRootSteps, kMaxRootSteps);
      }
      auto sigText = fetch(RootStatementSigKey(n), kMaxSignatureBytes);
      if (!sigText) return std::unexpected(std::move(sigText.error()));
      auto s = DecodeRootStatement(*bytes, n);
      if (!s) {
        return base::Fail("the root statement {} is not usable ({}); refusing it", key,
                          W(s.error()));
      }
      auto sig = ParseSignatureFile(*sigText);
      const std::string current = base::HexEncode(t_.root);
      const std::string next = RawKey(s->Key);
      const auto signedBy = [&](std::string_view k) { return sig && SignedBy(*sig, k, *bytes); };
      // The old root's signature approves its successor, and the new key's shows that its holder
      // has the private half.
      if (s->Previous == current) {
        if (!signedBy(t_.root)) {
          return base::Fail("the root statement {} is not signed by the root key {}; refusing it",
                            key, base::KeyId(t_.root));
        }
        if (!signedBy(next)) {
          return base::Fail("the root statement {} is not signed by its new key {}; refusing it",
                            key, base::KeyId(next));
        }
        // revoke needs the old key, so it comes before t_.root is replaced. Pushing the new key
        // last keeps Roots.back() the current root, which loadTrust relies on.
        revoke(base::KeyId(t_.root));
        rootReplaced_ = true;
        r_.Roots.push_back(s->Key);
        bound(r_.Roots, kMaxRootsKept);
        t_.root = next;
        u_.log(
            fmt::format("the store's root key is now {} (root version {})", base::KeyId(next), n));
      } else if (s->Key == current && r_.RootVersion == 0) {
        // The launcher was built with a later root: this statement says which version it is.
        if (!signedBy(t_.root)) {
          return base::Fail("the root statement {} is not signed by its new key {}; refusing it",
                            key, base::KeyId(t_.root));
        }
      } else if (r_.RootVersion == 0) {
        continue;  // history from before the launcher's own root key: nothing to trust in it
      } else {
        return base::Fail("the root statement {} does not follow from the root key {}; refusing it",
                          key, base::KeyId(t_.root));
      }
      r_.RootVersion = n;
      changed_ = true;
    }
  }

  // Takes the store's delegation when it is newer than the one in force, names the current root
  // version and is signed by the current root. r_ is changed after the last of these checks, so a
  // refused file, like a missing one, leaves the recorded keys in place.
  base::Status delegation() {
    const std::string key(kDelegationKey);
    auto bytes = fetch(key, kMaxTrustFileBytes);
    if (!bytes) {
      if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return {};
      return std::unexpected(std::move(bytes.error()));
    }
    auto d = DecodeDelegation(*bytes);
    if (!d) {
      return base::Fail("the key delegation {} is not usable ({}); refusing it", key, W(d.error()));
    }
    // An older delegation served again changes nothing: the one in force stays.
    if (d->Version <= r_.Delegation) {
      // Nothing is taken from the file on this path, so its signature is not fetched; the same
      // version again passes without a log line.
      if (d->Version < r_.Delegation) {
        u_.log(
            fmt::format("the store serves key delegation {}, older than {}, which stays in force",
                        d->Version, r_.Delegation));
      }
      return {};
    }
    // After a change from root version 1 to 2, a new delegation must name 2. With no statement
    // seen, a RootVersion of 0 counts as 1.
    const int64_t rootVersion = std::max<int64_t>(r_.RootVersion, 1);
    if (d->Root < rootVersion) {
      return base::Fail(
          "the key delegation {} (version {}) is signed under root version {}, which root version "
          "{} replaced; refusing it",
          key, d->Version, d->Root, rootVersion);
    }
    if (d->Root > rootVersion) {
      return base::Fail(
          "the key delegation {} (version {}) names root version {}, but the store's root "
          "statements end at version {}; refusing it",
          key, d->Version, d->Root, rootVersion);
    }
    auto sigText = fetch(kDelegationSigKey, kMaxSignatureBytes);
    if (!sigText) return std::unexpected(std::move(sigText.error()));
    auto sig = ParseSignatureFile(*sigText);
    if (!sig || !SignedBy(*sig, t_.root, *bytes)) {
      return base::Fail(
          "the key delegation {} (version {}) is not signed by the root key {}; "
          "refusing it",
          key, d->Version, base::KeyId(t_.root));
    }
    // Must run before r_.Keys is replaced: going from keys A and B to B and C revokes A.
    for (const std::string& k : r_.Keys) {
      if (!contains(d->Keys, k)) revoke(base::KeyId(RawKey(k)));
    }
    // A key that a newer delegation lists again is trusted again, so it leaves Revoked.
    for (const std::string& k : d->Keys) std::erase(r_.Revoked, base::KeyId(RawKey(k)));
    r_.Delegation = d->Version;
    r_.Keys = d->Keys;
    r_.Expires = d->Expires;
    changed_ = true;
    std::vector<std::string> ids;
    for (const std::string& k : d->Keys) ids.push_back(base::KeyId(RawKey(k)));
    u_.log(fmt::format("the store's key delegation is now version {} (release keys {})", d->Version,
                       fmt::join(ids, ", ")));
    return {};
  }

  // Writes what changed, and resets each channel whose highest sequence a key revoked now
  // signed: a thief's inflated number must not lock out the publisher's next pointer.
  base::Status record() {
    if (!changed_) return {};
    if (auto s = platform::MakeDirs(u_.layout.state); !s) return s;
    if (auto s = atomicWrite(trustPath(u_.layout), base::json::Encode(r_)); !s) {
      return base::Fail("recording the store's keys: {}", W(s.error()));
    }
    if (revokedNow_.empty()) return {};
    // A record without a key id was signed by the root of a store from before key ids.
    if (rootReplaced_) revokedNow_.emplace_back();
    loadedChannels ch = loadChannels(u_.layout);
    const std::vector<channelRecord> records = ch.records.Channels;
    for (const channelRecord& c : records) {
      if (!contains(revokedNow_, c.Key)) continue;
      u_.log(
          fmt::format("channel {}: the highest sequence {} was signed by key {}, which is "
                      "revoked; it is forgotten",
                      c.Name, c.Sequence, c.Key.empty() ? "(the old root)" : c.Key));
      // 1 is the sequence of a channel's first pointer, so the next pointer is not held back by
      // the old number.
      if (auto s = recordSequence(u_.layout, ch.records, c.Name, 1); !s) {
        return base::Fail("recording the sequence of channel {}: {}", c.Name, W(s.error()));
      }
    }
    return {};
  }

  updater& u_;
  trustState& t_;
  trustRecord& r_;
  const base::Context& ctx_;
  const deadline& by_;
  size_t at_;
  bool changed_ = false;
  bool rootReplaced_ = false;
  std::vector<std::string> revokedNow_;
};

}  // namespace

std::string trustPath(const Layout& l) {
  return platform::Join({l.state, std::string(kTrustName)});
}

trustState loadTrust(updater& u) {
  trustState fresh;
  fresh.root = u.o.PubKey;
  fresh.rec.Roots = {base::HexEncode(u.o.PubKey)};
  const std::string path = trustPath(u.layout);
  auto bytes = platform::ReadFile(path, kTrustStateLimit);
  if (!bytes && base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return fresh;
  std::string problem;
  trustRecord r;
  if (!bytes) {
    problem = bytes.error().message;
  } else if (static_cast<int64_t>(bytes->size()) > kTrustStateLimit) {
    problem = fmt::format("larger than {} bytes", kTrustStateLimit);
  } else if (auto got = base::json::Decode<trustRecord>(*bytes); !got) {
    problem = got.error().message;
  } else {
    r = std::move(*got);
    problem = damage(r);
  }
  if (!problem.empty()) {
    u.log(fmt::format("{} is damaged ({}); the launcher starts again from its own root key", path,
                      problem));
    return fresh;
  }
  // The launcher's own key may stand anywhere in the list: one built with K1 accepts a record of
  // K1 and K2 and goes on from K2, while one built with K3 starts fresh.
  if (!contains(r.Roots, fresh.rec.Roots.front())) {
    u.log(fmt::format("{} follows another root key; the launcher starts again from its own", path));
    return fresh;
  }
  trustState t;
  t.root = RawKey(r.Roots.back());
  t.rec = std::move(r);
  return t;
}

base::Result<std::string> verifySignature(updater& u, trustState& t, const base::Context& ctx,
                                          const deadline& by, size_t at, std::string_view bytes,
                                          std::string_view sigFile, std::string_view what,
                                          std::string_view invalid) {
  auto sig = ParseSignatureFile(sigFile);
  if (!sig) return base::Fail("{}", invalid);
  // A store from before key ids signs with the root alone and has no trust files: a launcher
  // that has never seen any asks for none.
  const bool seen = t.rec.RootVersion > 0 || t.rec.Delegation > 0;
  // A bare file also brings on the walk once trust files were seen, so that a root replaced since
  // then no longer counts. walked is set before the walk starts, so a failed one is not repeated
  // with the same t.
  if (!t.walked && (!sig->Bare || seen)) {
    t.walked = true;
    if (auto s = walker(u, t, ctx, by, at).Run(); !s) return std::unexpected(std::move(s.error()));
  }
  if (sig->Bare) {
    if (!SignedBy(*sig, t.root, bytes)) return base::Fail("{}", invalid);
    return std::string();  // a root key, recorded as channels.h says
  }
  const std::string rootId = base::KeyId(t.root);
  // The first signature by a trusted key decides: unknown ids before it are skipped, but if it
  // fails to verify, later ones are not tried.
  for (const KeyedSignature& s : sig->Signatures) {
    std::string key;
    if (s.KeyId == rootId) key = t.root;
    for (const std::string& k : t.rec.Keys) {
      if (key.empty() && base::KeyId(RawKey(k)) == s.KeyId) key = RawKey(k);
    }
    if (key.empty()) continue;
    auto ok = base::Ed25519Verify(key, bytes, s.Signature);
    if (!ok || !*ok) return base::Fail("{}", invalid);
    // The expiry binds the delegated keys, not the root. A time that cannot be read counts as
    // passed.
    if (key != t.root) {
      // As for a pointer: a clock off by hours must not block updates.
      const auto expires = ParseUTC(t.rec.Expires);
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      if (!expires || now > *expires + kClockTolerance) {
        return base::Fail(
            "the store's key delegation (version {}) expired at {}; the store is stale or frozen",
            t.rec.Delegation, t.rec.Expires);
      }
    }
    return s.KeyId;
  }
  // With several unknown signers, the first one's id alone picks the message.
  const std::string& id = sig->Signatures.front().KeyId;
  if (contains(t.rec.Revoked, id)) {
    return base::Fail("{} is signed by key {}, which the publisher has revoked; refusing it", what,
                      id);
  }
  return base::Fail(
      "{} is signed by key {}, which the store's key delegation does not list; refusing it", what,
      id);
}

}  // namespace patch
