/*
 * Reads, verifies and writes the signed files that say which keys may sign a store's releases.
 * Reading walks the numbered root statements from version 2 up to find the current root key, then
 * checks the delegation against that key and version, and gathers whatever fails as messages in
 * one StoreTrust. The commands that write go through that same reading first, refuse a store whose
 * trust does not verify, and put each signature in place before the file it signs. Signing and
 * checking a release use the same state to choose the signature form and the keys that count.
 */
#include "publish/delegate.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/key_id.h"
#include "patch/signature.h"
#include "patch/store.h"
#include "platform/platform.h"
#include "publish/documents.h"
#include "publish/objects.h"
#include "publish/release.h"

namespace publish {
namespace {

using base::KeyId;
using base::Q;
using patch::RawKey;

// A store file read as a launcher would download it; none when it is not there.
base::Result<std::optional<std::string>> readKey(std::string_view store, std::string_view key,
                                                 int64_t limit) {
  auto bytes = platform::ReadFile(StorePath(store, key), limit);
  if (!bytes) {
    // A missing file is an answer, not an error: it is how readRoots finds the end of the chain
    // and how readDelegation learns that there is no delegation. Other read failures must stay
    // errors, or an unreadable statement would pass for the end of the chain.
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return std::unexpected(base::Errorf("{}: {}", key, base::W(bytes.error())));
  }
  if (static_cast<int64_t>(bytes->size()) > limit) {
    return base::Fail("{} is larger than {} bytes", key, limit);
  }
  return std::optional(std::move(*bytes));
}

// Whether the signature file at sigKey holds a valid signature of bytes by publicKey.
bool signedBy(std::string_view store, std::string_view sigKey, std::string_view publicKey,
              std::string_view bytes) {
  // An unreadable, missing or malformed signature file counts the same as a wrong signature;
  // callers report them all with one message.
  auto text = readKey(store, sigKey, patch::kMaxSignatureBytes);
  if (!text || !*text) return false;
  auto sig = patch::ParseSignatureFile(**text);
  return sig && patch::SignedBy(*sig, publicKey, bytes);
}

// Cuts the clock to whole seconds, so that writing an expiry and testing one work in the same
// unit.
std::chrono::sys_seconds nowOr(std::optional<std::chrono::sys_seconds> now) {
  return now ? *now : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The key ids of hexadecimal public keys, for messages.
std::string idsOf(const std::vector<std::string>& keys) {
  std::vector<std::string> ids;
  for (const std::string& k : keys) ids.push_back(KeyId(RawKey(k)));
  return fmt::format("{}", fmt::join(ids, ", "));
}

// Walks the chain one version at a time and stops at the first statement that is missing. With
// statements 2 and 3 in the store it ends with rootVersion 3 and n at 4. The first statement that
// fails ends the walk with a problem; rootKey then still holds the anchor, while rootVersion
// already counts the statements that verified.
void readRoots(std::string_view store, std::string_view anchor, StoreTrust& t) {
  std::string current(anchor);
  bool passed = anchor.empty();
  int64_t n = 2;
  for (;; ++n) {
    const std::string key = patch::RootStatementKey(n);
    auto bytes = readKey(store, key, patch::kMaxTrustFileBytes);
    if (!bytes) return t.problems.push_back(bytes.error().message);
    if (!*bytes) break;
    auto s = patch::DecodeRootStatement(**bytes, n);
    if (!s) return t.problems.push_back(fmt::format("{}: {}", key, s.error()));
    // The chain starts at the first statement's previous key.
    if (n == 2) current = RawKey(s->Previous);
    // At version 2 this compares the field with its own decoded bytes, so the link to the key
    // before is really tested from version 3 on.
    if (s->Previous != base::HexEncode(current)) {
      return t.problems.push_back(
          fmt::format("{} hands over from key {}, but root version {} is key {}", key,
                      KeyId(RawKey(s->Previous)), n - 1, KeyId(current)));
    }
    const std::string next = RawKey(s->Key);
    // Both signatures are looked for in the one file: the old key's shows that it agreed to the
    // handover, the new key's that its private half is held by whoever takes over.
    for (const std::string& k : {current, next}) {
      if (!signedBy(store, patch::RootStatementSigKey(n), k, **bytes)) {
        return t.problems.push_back(fmt::format("{} has no valid signature by key {} in {}", key,
                                                KeyId(k), patch::RootStatementSigKey(n)));
      }
    }
    // Tested before current moves on, so an anchor anywhere in the chain will do. With keys A, B
    // and C in turn and anchor B, this matches while statement 3 is read. The last key has no
    // statement after it and is tested after the loop.
    if (current == anchor) passed = true;
    current = next;
    t.rootVersion = n;
  }
  if (current == anchor) passed = true;
  if (!passed) {
    t.problems.push_back(
        fmt::format("the root key {} is not among the store's root keys", KeyId(anchor)));
  }
  t.rootKey = current;
  // A statement past a missing one is never reached by a launcher.
  if (auto entries = platform::ListDir(StorePath(store, "keys/root"))) {
    // Here n is the first missing version. The name must be a number followed by exactly ".json",
    // so signature files and other names are passed over. With n at 4, "7.json" is reported and
    // "3.json" is not.
    for (const platform::DirEntry& e : *entries) {
      int64_t m = 0;
      const char* end = e.name.data() + e.name.size();
      auto [at, ec] = std::from_chars(e.name.data(), end, m);
      if (ec == std::errc() && std::string_view(at, end) == ".json" && m > n) {
        t.problems.push_back(fmt::format("{} lies past the missing {}", patch::RootStatementKey(m),
                                         patch::RootStatementKey(n)));
      }
    }
  }
}

// Needs the rootVersion and rootKey that readRoots leaves in t, so it must run after it. A store
// without a delegation is no problem.
void readDelegation(std::string_view store, StoreTrust& t) {
  const std::string key(patch::kDelegationKey);
  auto bytes = readKey(store, key, patch::kMaxTrustFileBytes);
  if (!bytes) return t.problems.push_back(bytes.error().message);
  if (!*bytes) return;
  auto d = patch::DecodeDelegation(**bytes);
  if (!d) return t.problems.push_back(fmt::format("{}: {}", key, d.error()));
  // Kept even when a check below fails, so t.delegation means something only together with
  // t.problems. CheckReleaseKey uses this to tell a key that is not listed from a listed key whose
  // delegation has expired.
  t.delegation = *d;
  // A delegation from another root version gets this message alone, since its signature would be
  // by another key anyway.
  if (d->Root != t.rootVersion) {
    t.problems.push_back(
        fmt::format("{} is signed under root version {}, but the store's root is "
                    "at version {}",
                    key, d->Root, t.rootVersion));
  } else if (!t.rootKey.empty() && !signedBy(store, patch::kDelegationSigKey, t.rootKey, **bytes)) {
    t.problems.push_back(fmt::format("{} has no valid signature by the root key {} in {}", key,
                                     KeyId(t.rootKey), patch::kDelegationSigKey));
  }
  const auto expires = patch::ParseUTC(d->Expires);
  // The delegation still holds in the very second it names and expires after it.
  if (expires && nowOr({}) > *expires) {
    // trustFor recognises this problem by its opening words, so the text here and the prefix there
    // must change together.
    t.problems.push_back(fmt::format(
        "the key delegation expired at {}; run delegate again to renew it", d->Expires));
  }
}

// The store's trust for a command that writes it: the chain must verify and pass through key.
base::Result<StoreTrust> trustFor(std::string_view store, std::string_view key) {
  // With key as the anchor, a store without keys/ comes back with no problems, root version 1 and
  // key as its root, which lets the first delegate or rotate-root start from any key.
  StoreTrust t = ReadStoreTrust(store, key);
  // An expired delegation is what delegate renews; anything else must be mended first.
  std::erase_if(t.problems,
                [](const std::string& p) { return p.starts_with("the key delegation expired"); });
  if (!t.problems.empty()) {
    return base::Fail("the store's trust files do not verify: {}", t.problems.front());
  }
  // A key that was rotated away still lies on the chain and raises no problem above; only this
  // comparison stops it from signing as root.
  if (t.rootKey != key) {
    return base::Fail("the key {} is not the store's current root key {} (root version {})",
                      KeyId(key), KeyId(t.rootKey), t.rootVersion);
  }
  return t;
}

// Writes d, signed by rootKey: the signature first, so that a launcher that reads the new
// delegation finds its signature there.
base::Status writeDelegation(std::string_view store, const patch::Delegation& d,
                             std::string_view rootKey) {
  // The bytes signed and the bytes written must be the same string, as readers verify the file's
  // exact contents.
  const std::string bytes = patch::EncodeDelegation(d);
  auto sig = patch::SignatureLine(rootKey, bytes);
  if (!sig) return std::unexpected(sig.error());
  if (base::Status st = WriteKey(store, patch::kDelegationSigKey, *sig); !st) return st;
  return WriteKey(store, patch::kDelegationKey, bytes);
}

}  // namespace

// The delegation is read only after a chain without problems, because it is judged by the root key
// and version the chain ends with.
StoreTrust ReadStoreTrust(std::string_view store, std::string_view anchor) {
  StoreTrust t;
  t.rootKey = std::string(anchor);
  t.present = platform::Lstat(StorePath(store, patch::kKeysDir)).has_value();
  if (!t.present) return t;
  readRoots(store, anchor, t);
  if (t.problems.empty()) readDelegation(store, t);
  return t;
}

// Checks the options and the root key before it writes, so a refused call leaves the store as it
// was. The key list replaces the previous one outright: renewing means passing all the keys that
// should stay.
base::Result<DelegateSummary> Delegate(const DelegateOptions& o) {
  if (o.expiryDays < 1 || o.expiryDays > kMaxExpiryDays) {
    return base::Fail("an expiry of {} days is not from 1 to {}", o.expiryDays, kMaxExpiryDays);
  }
  if (o.releaseKeys.empty() || o.releaseKeys.size() > patch::kMaxDelegatedKeys) {
    return base::Fail("a delegation names 1 to {} release keys, not {}", patch::kMaxDelegatedKeys,
                      o.releaseKeys.size());
  }
  auto root = base::Ed25519PublicKey(o.rootKey);
  if (!root) return std::unexpected(root.error());
  auto t = trustFor(o.store, *root);
  if (!t) return std::unexpected(t.error());

  DelegateSummary sum;
  patch::Delegation& d = sum.delegation;
  d.Type = "delegation";
  d.Format = patch::kTrustFormat;
  // Versions go up by one from the delegation on disk, even an expired one: after version 4 comes
  // 5, and a store's first is 1.
  d.Version = t->delegation ? t->delegation->Version + 1 : 1;
  d.Root = t->rootVersion;
  for (const std::string& k : o.releaseKeys) {
    const std::string hex = base::HexEncode(k);
    if (std::find(d.Keys.begin(), d.Keys.end(), hex) != d.Keys.end()) {
      return base::Fail("release key {} is given twice", KeyId(k));
    }
    d.Keys.push_back(hex);
  }
  d.Expires = patch::FormatUTC(nowOr(o.now) + std::chrono::days(o.expiryDays));
  // If the last delegation listed A and B and this one lists B and C, A is reported as revoked.
  // Nothing else records it; leaving a key out is the revocation.
  if (t->delegation) {
    for (const std::string& k : t->delegation->Keys) {
      if (std::find(d.Keys.begin(), d.Keys.end(), k) == d.Keys.end()) {
        sum.revoked.push_back(KeyId(RawKey(k)));
      }
    }
  }
  if (base::Status st = writeDelegation(o.store, d, o.rootKey); !st) {
    return std::unexpected(st.error());
  }
  return sum;
}

// Needs both private keys, since the statement counts only when signed by both. The statement goes
// out before the delegation that refers to its version.
base::Result<RotateSummary> RotateRoot(std::string_view store, std::string_view oldKey,
                                       std::string_view newKey) {
  auto oldPub = base::Ed25519PublicKey(oldKey);
  if (!oldPub) return std::unexpected(oldPub.error());
  auto newPub = base::Ed25519PublicKey(newKey);
  if (!newPub) return std::unexpected(newPub.error());
  if (*oldPub == *newPub) return base::Fail("the new root key is the current one");
  auto t = trustFor(store, *oldPub);
  if (!t) return std::unexpected(t.error());

  RotateSummary sum;
  patch::RootStatement& s = sum.statement;
  s.Type = "root";
  s.Format = patch::kTrustFormat;
  s.Version = t->rootVersion + 1;
  s.Previous = base::HexEncode(*oldPub);
  s.Key = base::HexEncode(*newPub);
  const std::string bytes = patch::EncodeRootStatement(s);
  auto byOld = patch::SignatureLine(oldKey, bytes);
  if (!byOld) return std::unexpected(byOld.error());
  auto byNew = patch::SignatureLine(newKey, bytes);
  if (!byNew) return std::unexpected(byNew.error());
  // Both signature lines go into one file because readRoots looks for both keys there.
  if (base::Status st = WriteKey(store, patch::RootStatementSigKey(s.Version), *byOld + *byNew);
      !st) {
    return std::unexpected(st.error());
  }
  if (base::Status st = WriteKey(store, patch::RootStatementKey(s.Version), bytes); !st) {
    return std::unexpected(st.error());
  }
  if (t->delegation) {
    // Root must follow the new version, or readDelegation would report a mismatch. With root going
    // from 1 to 2, delegation 3 becomes 4 under root 2. Keys and Expires are carried over, so
    // rotating does not extend a delegation, and an expired one stays expired.
    patch::Delegation d = *t->delegation;
    d.Version++;
    d.Root = s.Version;
    if (base::Status st = writeDelegation(store, d, newKey); !st) {
      return std::unexpected(st.error());
    }
    sum.delegation = d;
  }
  return sum;
}

base::Status CheckReleaseKey(std::string_view store, std::string_view privateKey) {
  auto pub = base::Ed25519PublicKey(privateKey);
  if (!pub) return std::unexpected(pub.error());
  // No anchor is given, so the chain is judged from its own first key.
  StoreTrust t = ReadStoreTrust(store, {});
  // The root key passes before problems are looked at, so an expired delegation does not keep it
  // from signing.
  if (!t.present || *pub == t.rootKey) return {};
  const std::string id = KeyId(*pub);
  if (!t.delegation) {
    return base::Fail(
        "key {} is not the store's root key {} and the store delegates no release keys; run "
        "delegate first",
        id, KeyId(t.rootKey));
  }
  const patch::Delegation& d = *t.delegation;
  if (std::find(d.Keys.begin(), d.Keys.end(), base::HexEncode(*pub)) == d.Keys.end()) {
    return base::Fail(
        "key {} is not one the store's key delegation (version {}) lists ({}); sign with a "
        "listed key, or run delegate",
        id, d.Version, idsOf(d.Keys));
  }
  // Comes after the listing test, so a key that is not listed is told so even when the delegation
  // has also expired.
  if (!t.problems.empty()) {
    return base::Fail("the store's trust files do not verify: {}", t.problems.front());
  }
  return {};
}

// Tests for the same folder as ReadStoreTrust does for present, so signer and checker agree on
// whether the store uses key ids.
base::Result<std::string> SignFor(std::string_view store, std::string_view privateKey,
                                  std::string_view bytes) {
  if (!platform::Lstat(StorePath(store, patch::kKeysDir))) return SignManifest(privateKey, bytes);
  return patch::SignatureLine(privateKey, bytes);
}

std::string ReleaseSignatureProblem(const StoreTrust& t, std::string_view bytes,
                                    std::string_view sigFile, std::string_view sigKey,
                                    std::string_view signedKey) {
  const std::string invalid =
      fmt::format("{} is not a valid signature of {} under the public key", sigKey, signedKey);
  auto sig = patch::ParseSignatureFile(sigFile);
  if (!sig) return invalid;
  // A bare signature carries no key id to look up, so only the root key is tried; without keys/
  // that is the anchor.
  if (!t.present || sig->Bare) return patch::SignedBy(*sig, t.rootKey, bytes) ? "" : invalid;
  std::vector<std::string> trusted{t.rootKey};
  if (t.delegation) {
    for (const std::string& k : t.delegation->Keys) trusted.push_back(RawKey(k));
  }
  // The first signature whose key id is trusted decides the result, and later ones are not tried
  // if it fails. An id that matches no trusted key is reported apart from a bad signature, as the
  // cure is a different key.
  for (const patch::KeyedSignature& s : sig->Signatures) {
    for (const std::string& k : trusted) {
      if (KeyId(k) == s.KeyId) return patch::SignedBy(*sig, k, bytes) ? "" : invalid;
    }
  }
  return fmt::format("{} is signed by key {}, which the store's key delegation does not list",
                     sigKey, sig->Signatures.front().KeyId);
}

std::string DelegateReport(const DelegateSummary& s) {
  const patch::Delegation& d = s.delegation;
  // The delegation holds its keys in hexadecimal, which idsOf turns into ids, while revoked
  // already holds ids.
  return fmt::format(
      "key delegation {} (root version {}): release keys {}; revoked {}; holds until {}\n",
      d.Version, d.Root, idsOf(d.Keys),
      s.revoked.empty() ? "none" : fmt::format("{}", fmt::join(s.revoked, ", ")), d.Expires);
}

std::string RotateReport(const RotateSummary& s) {
  std::string out =
      fmt::format("root version {}: root key {} replaces {}\n", s.statement.Version,
                  KeyId(RawKey(s.statement.Key)), KeyId(RawKey(s.statement.Previous)));
  if (s.delegation) {
    out += fmt::format(
        "key delegation {} (root version {}): release keys {}, signed by the new root\n",
        s.delegation->Version, s.delegation->Root, idsOf(s.delegation->Keys));
  }
  return out;
}

// The parts are views into list, so its text must outlive them. For "a,,b" the commas are found at
// 1 and 2, then the end at 4 stands in for one, which gives "a" and "b". An empty list gives no
// parts.
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace publish
