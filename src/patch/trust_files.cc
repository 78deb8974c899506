/*
 * Turns the two kinds of trust file, root statements and key delegations, into records and back,
 * and refuses those whose content breaks their rules. Decoding checks the type and format before
 * the other fields. Signatures are not looked at here, so the caller has to verify them over the
 * very bytes it passed in.
 */
#include "patch/trust_files.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "patch/manifest.h"
#include "patch/store.h"

namespace patch {

template <typename V>
void JsonFields(V& v, RootStatement& s) {
  v("type", s.Type);
  v("format", s.Format);
  v("version", s.Version);
  v("previous", s.Previous);
  v("key", s.Key);
}

template <typename V>
void JsonFields(V& v, Delegation& d) {
  v("type", d.Type);
  v("format", d.Format);
  v("version", d.Version);
  v("root", d.Root);
  v("keys", d.Keys);
  v("expires", d.Expires);
}

namespace {

// The root key signs both kinds, so the type keeps one from being read as the other.
base::Status checkFormat(std::string_view type, std::string_view want, int64_t format) {
  if (type != want) return base::Fail("it is not a {} statement (type {})", want, base::Q(type));
  if (format != kTrustFormat) {
    return base::Fail("format {} is not supported (this launcher reads {})", format, kTrustFormat);
  }
  return {};
}

}  // namespace

std::string RootStatementKey(int64_t version) { return fmt::format("keys/root/{}.json", version); }

std::string RootStatementSigKey(int64_t version) { return RootStatementKey(version) + ".sig"; }

std::string EncodeRootStatement(const RootStatement& s) { return base::json::Encode(s) + "\n"; }

std::string EncodeDelegation(const Delegation& d) { return base::json::Encode(d) + "\n"; }

// Empty text stands for a key that is not valid, and the decoders use the function as that test.
std::string RawKey(std::string_view hex) {
  if (!isHex64(hex)) return {};
  return base::HexDecode(hex).value_or("");
}

base::Result<RootStatement> DecodeRootStatement(std::string_view bytes, int64_t version) {
  auto s = base::json::Decode<RootStatement>(bytes);
  if (!s) return s;
  if (auto st = checkFormat(s->Type, "root", s->Format); !st) return std::unexpected(st.error());
  // Ties the content to the file it was asked from: a statement of version 2 found in
  // keys/root/3.json is refused.
  if (s->Version != version) return base::Fail("it says it is root version {}", s->Version);
  if (RawKey(s->Previous).empty() || RawKey(s->Key).empty()) {
    return base::Fail("a key is not 64 lowercase hexadecimal digits");
  }
  // The walk would otherwise revoke the very key it then follows as root.
  if (s->Previous == s->Key) return base::Fail("it hands the root to the same key");
  return s;
}

base::Result<Delegation> DecodeDelegation(std::string_view bytes) {
  auto d = base::json::Decode<Delegation>(bytes);
  if (!d) return d;
  if (auto st = checkFormat(d->Type, "delegation", d->Format); !st) {
    return std::unexpected(st.error());
  }
  if (d->Version < 1 || d->Root < 1) return base::Fail("its version or root version is below 1");
  if (d->Keys.empty() || d->Keys.size() > kMaxDelegatedKeys) {
    return base::Fail("it names {} keys, not 1 to {}", d->Keys.size(), kMaxDelegatedKeys);
  }
  for (size_t i = 0; i < d->Keys.size(); ++i) {
    if (RawKey(d->Keys[i]).empty()) {
      return base::Fail("key {} is not 64 lowercase hexadecimal digits", base::Q(d->Keys[i]));
    }
    for (size_t k = 0; k < i; ++k) {
      if (d->Keys[k] == d->Keys[i]) return base::Fail("key {} is named twice", d->Keys[i]);
    }
  }
  // An unreadable time is refused here, since verifySignature would count it as expired and turn
  // down each signature by these keys.
  if (!ParseUTC(d->Expires))
    return base::Fail("its expiry time {} is not valid", base::Q(d->Expires));
  return d;
}

}  // namespace patch
