/*
 * Builds the store's keys and converts its small text formats to and from values. Pointer files go
 * through one JSON member list, and the short EncodePointer overload fills a Pointer and hands it
 * to the full one. Times have a single fixed-width form, which ParseUTC checks character by
 * character before it computes anything. The functions share no state and can be called in any
 * order; bad times and signatures come back as an empty optional or false.
 */
#include "patch/store.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace patch {

// The order of these calls is the order of members in the file. A detached signature covers exact
// bytes, so reordering them changes what has to be signed.
template <typename V>
void JsonFields(V& v, Pointer& p) {
  v("version", p.Version);
  v("manifest", p.Manifest);
  v("sha256", p.SHA256);
  v("channel", p.Channel, base::json::kOmitEmpty);
  v("sequence", p.Sequence, base::json::kOmitEmpty);
  v("expires", p.Expires, base::json::kOmitEmpty);
}

std::string ChannelKey(std::string_view channel) { return fmt::format("channels/{}.json", channel); }

std::string ChannelSigKey(std::string_view channel) {
  return fmt::format("channels/{}.json.sig", channel);
}

std::string ManifestKey(std::string_view version) {
  return fmt::format("manifests/{}.json", version);
}

std::string SigKey(std::string_view version) { return fmt::format("manifests/{}.json.sig", version); }

// A hash starting "ab12" goes under "objects/ab/ab12...". The hash is not checked here: one
// shorter than two characters does not throw but gives an odd key.
std::string ObjectKey(std::string_view hash) {
  return fmt::format("objects/{}/{}", hash.substr(0, 2), hash);
}

std::string ZObjectKey(std::string_view hash) { return ObjectKey(hash) + ".zst"; }

std::string EncodePointer(const Pointer& p) { return base::json::Encode(p) + "\n"; }

std::string EncodePointer(std::string_view version, std::string_view sha256) {
  // Filled by position, so it depends on the field order of Pointer. The last three fields keep
  // their defaults and are therefore omitted from the JSON.
  return EncodePointer(Pointer{std::string(version), ManifestKey(version), std::string(sha256)});
}

// "a b#1" becomes "a%20b%231". Since "%" is escaped too, a key must pass through here only once: a
// second pass turns "%20" into "%2520".
std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    // Plain char may be negative for bytes above 127, which would make the shift below index
    // outside kHex.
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

std::string FormatUTC(std::chrono::sys_seconds t) {
  // floor rounds down even before 1970, so the time of day is never negative. 90061 seconds gives
  // day 1 and 01:01:01, written "1970-01-02T01:01:01Z".
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> ParseUTC(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SSZ": digits where digits belong, and nothing else.
  constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
  // Equal length keeps every fixed offset used below within the text.
  if (text.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // ok() refuses dates that do not exist, such as 2023-02-29, before they are converted. Second 60
  // is refused as well, so leap seconds cannot be written.
  if (!ymd.ok() || ymd.year() < std::chrono::year(1970) || h > 23 || m > 59 || sec > 59) {
    return std::nullopt;
  }
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

bool SignatureFileValid(std::string_view pubKey, std::string_view bytes, std::string_view sigFile) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = sigFile.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  // A non-space character is known to exist by now, so the search from the end cannot fail.
  sigFile = sigFile.substr(first, sigFile.find_last_not_of(kSpace) - first + 1);
  auto sig = base::HexDecode(sigFile);
  if (!sig) return false;
  auto ok = base::Ed25519Verify(pubKey, bytes, *sig);
  // An error from the verifier and a signature that does not match both give false; the caller
  // cannot tell them apart.
  return ok && *ok;
}

}  // namespace patch
