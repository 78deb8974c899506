/*
 * Gathers the settings of a run from three sources: the built-in values, the configuration file
 * and the command line. parseCommandLine and readConfig each read one source on its own, and
 * mergeSettings then lays them over each other, the command line last. Problems in the
 * configuration file become warnings where the rest can still be used, and travel through the
 * config into the settings for the caller to log. Key and signing settings get stricter care: they
 * are searched for even in a file that does not decode.
 */
#include "launcher/settings.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/human.h"
#include "base/json.h"
#include "base/unicode.h"
#include "launcher/option_parser.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace launcher {

std::string exeDir(std::string_view exePath) {
  // With an unknown path the current folder becomes the default root.
  if (exePath.empty()) return ".";
  return platform::Dir(exePath);
}

std::optional<commandLine> parseCommandLine(std::span<const std::string> args,
                                            std::string_view defaultRoot, std::FILE* err) {
  commandLine cl;
  cl.root = std::string(defaultRoot);
  // Only the first "--" splits the line. After "-verify -- -a -- b" the game gets "-a", "--" and
  // "b", and the parser sees just "-verify".
  const auto split = std::ranges::find(args, "--");
  if (split != args.end()) cl.gameArgs.assign(split + 1, args.end());

  optionSet set{"RoDizudizi", {}};
  // cl.root is both the target and the shown default, so it must hold the default root before this
  // call.
  addText(set, "root", &cl.root, "install folder (game/ and state/ live here)", cl.root);
  addText(set, "base", &cl.base, "download address of the release store");
  // The default is only named in the usage. Storing it in cl.channel would make mergeSettings
  // override the file's channel with it.
  addText(set, "channel", &cl.channel,
          fmt::format("release channel (default {})", patch::kDefaultChannel));
  addFlag(set, "no-update", &cl.noUpdate, "start the installed game without checking for updates");
  addFlag(set, "no-launch", &cl.noLaunch, "update only; do not start the game");
  addFlag(set, "verify", &cl.verify, "re-hash every installed file and repair what is damaged");
  addFlag(set, "no-pause", &cl.noPause, "never wait for Enter after an error");
  addFlag(set, "version", &cl.version, "print the launcher version and exit");
  addFlag(set, "status", &cl.status,
          "print the installed and the available version as one JSON object; update nothing");
  addFlag(set, "json", &cl.json,
          "write messages and progress as one JSON object a line, then the run's result");
  addSize(set, "max-rate", &cl.maxRate,
          "download at most this many bytes per second, like 5M or 500K (0: no limit)");
  const auto optionArgs = args.subspan(0, static_cast<size_t>(split - args.begin()));
  // Help and a faulty line both end as none, which run turns into exit code 2.
  if (parseOptions(set, optionArgs, err) != parseOutcome::kOk) return std::nullopt;
  return cl;
}

namespace {

// One member of the configuration file, read by itself from the whole document.
template <typename T>
struct member {
  std::string_view name;
  T value{};
};

// The name comes from the object at run time, so one template serves every member read singly.
template <typename V, typename T>
void JsonFields(V& v, member<T>& m) {
  v(m.name, m.value);
}

// No member at all: decoding it tells whether the text is one JSON object.
struct anyObject {};

template <typename V>
void JsonFields(V&, anyObject&) {}

// The file's text as UTF-8. Windows editors put a byte-order mark before UTF-8, and Windows
// PowerShell 5.1 writes UTF-16 with one ("> rodizudizi.json", Out-File).
std::string configText(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  // The mark also tells the byte order: FF FE is little-endian, FE FF big-endian.
  if (bytes.starts_with("\xFF\xFE"))
    return base::Utf16ToUtf8(std::string_view(bytes).substr(2), false);
  if (bytes.starts_with("\xFE\xFF"))
    return base::Utf16ToUtf8(std::string_view(bytes).substr(2), true);
  return bytes;
}

// Reads the member name of text into field; says why in c.Warnings when it does not fit.
template <typename T>
bool readMember(std::string_view text, std::string_view name, T& field, config& c,
                std::string_view path) {
  // Decoding goes into a local, so a member that does not fit leaves field as it was.
  member<T> m{name};
  if (base::Status st = base::json::Decode(text, m); !st) {
    c.Warnings.push_back(
        fmt::format("Ignoring a member of the configuration file {}: {}.", path, st.error()));
    return false;
  }
  field = std::move(m.value);
  return true;
}

// Where the text names member (in any letter case, as the JSON rules match names), the position
// just past its quoted name and the colon after it; npos when no such place is left after from.
size_t memberValueAt(std::string_view text, std::string_view name, size_t from) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = text.find('"', from); at != std::string_view::npos;
       at = text.find('"', at + 1)) {
    // The name and its two quotes must fit in what is left; this test comes first because the
    // index in the last one relies on it.
    if (at + name.size() + 2 > text.size() ||
        !base::EqualFoldASCII(text.substr(at + 1, name.size()), name) ||
        text[at + name.size() + 1] != '"') {
      continue;
    }
    size_t i = at + name.size() + 2;
    while (i < text.size() && blank(text[i])) ++i;
    // A string value that happens to equal the name has no colon after it and is passed over.
    if (i == text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    // This may equal text.size() when nothing follows the colon; substr accepts that and gives an
    // empty view. It lies past the name, so a search resumed from here moves on.
    return i;
  }
  return std::string_view::npos;
}

// The members of a broken file that can only make updating safer, found in its text; the last
// occurrence counts, as in a document that reads. A key that is named but not 64 hexadecimal
// digits makes the key unusable.
config securityMembers(std::string_view text) {
  config c;
  bool named = false;
  for (size_t at = memberValueAt(text, "pubkey", 0); at != std::string_view::npos;
       at = memberValueAt(text, "pubkey", at)) {
    named = true;
    const std::string_view value = text.substr(at);
    // A quoted key takes 66 characters: a quote at 0, the digits at 1 to 64 and a quote at 65. The
    // size test guards those indexes.
    const bool hex = value.size() >= 66 && value[0] == '"' && value[65] == '"' &&
                     std::all_of(value.begin() + 1, value.begin() + 65, [](char ch) {
                       return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                     });
    // A malformed later occurrence clears a good earlier one, so the key then counts as unusable.
    c.PubKey = hex ? std::string(value.substr(1, 64)) : "";
  }
  c.PubKeyUnusable = named && c.PubKey.empty();
  for (size_t at = memberValueAt(text, "requireSignedChannels", 0); at != std::string_view::npos;
       at = memberValueAt(text, "requireSignedChannels", at)) {
    c.RequireSignedChannels = text.substr(at).starts_with("true");
  }
  return c;
}

}  // namespace

// Gives none when there is no file, and a failure when it cannot be read, is too large, or is
// broken with no security setting to save. run logs such a failure and goes on without the file.
base::Result<std::optional<config>> readConfig(std::string_view dir) {
  const std::string path = platform::Join({dir, kConfigName});
  auto bytes = platform::ReadFile(path, kConfigLimit);
  if (!bytes) {
    if (base::HasKind(bytes.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return base::Fail("{}: {}", path, base::W(bytes.error()));
  }
  if (static_cast<int64_t>(bytes->size()) > kConfigLimit) {
    return base::Fail("{}: larger than {} bytes", path, kConfigLimit);
  }
  const std::string text = configText(std::move(*bytes));
  // The whole text is tested first. Once it is known to be an object, each member is decoded
  // separately, so one of the wrong type costs only itself.
  if (auto object = base::json::Decode<anyObject>(text); !object) {
    config c = securityMembers(text);
    if (c.PubKey.empty() && !c.PubKeyUnusable && !c.RequireSignedChannels) {
      return base::Fail("{}: {}", path, base::W(object.error()));
    }
    c.Warnings.push_back(
        fmt::format("Ignoring the configuration file {} ({}) except its security settings.", path,
                    object.error()));
    return c;
  }
  config c;
  (void)readMember(text, "base", c.Base, c, path);
  (void)readMember(text, "channel", c.Channel, c, path);
  // The flag keeps a key of the wrong type apart from an absent one, since PubKey alone would be
  // empty in both cases.
  c.PubKeyUnusable = !readMember(text, "pubkey", c.PubKey, c, path);
  (void)readMember(text, "requireSignedChannels", c.RequireSignedChannels, c, path);
  if (readMember(text, "maxRate", c.MaxRate, c, path) && !c.MaxRate.empty()) {
    if (auto n = base::parseSize(c.MaxRate); !n) {
      c.Warnings.push_back(fmt::format(
          "Ignoring a member of the configuration file {}: maxRate: {}.", path, n.error()));
      // Cleared so that mergeSettings meets only an empty rate or one that parses.
      c.MaxRate.clear();
    }
  }
  (void)readMember(text, "mirrors", c.Mirrors, c, path);
  return c;
}

namespace {

// The address as requests use it: without trailing "/".
std::string_view trimmed(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

// Keeps the usable entries of the file's mirror list in s.mirrors, and says why of the others.
void checkMirrors(settings& s, const std::vector<std::string>& entries) {
  // s.base must be final by now, because entries are compared with it. Trailing slashes do not
  // count in the comparison, but a kept entry is stored as written.
  for (const std::string& entry : entries) {
    std::optional<std::string> why = badAddress(entry);
    const auto same = [&](std::string_view other) { return trimmed(other) == trimmed(entry); };
    if (!why && same(s.base)) why = "it is the base address";
    // Only kept entries are in s.mirrors, so a rejected one never makes a later entry a duplicate.
    if (!why && std::ranges::any_of(s.mirrors, same)) why = "it is listed twice";
    if (why) {
      s.warnings.push_back(
          fmt::format("Ignoring the mirror {} in {}: {}.", base::Q(entry), kConfigName, *why));
    } else {
      s.mirrors.push_back(entry);
    }
  }
}

}  // namespace

// Returns the reason as a clause that fits behind a colon in a warning, or none when the address
// passes. Only the form is examined; nothing is contacted.
std::optional<std::string> badAddress(std::string_view text) {
  if (text.empty()) return "it is empty";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as blanks without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return "it holds a blank or a control character";
  }
  std::string_view rest;
  if (base::StartsWithFoldASCII(text, "https://")) {
    rest = text.substr(8);
  } else if (base::StartsWithFoldASCII(text, "http://")) {
    rest = text.substr(7);
  } else {
    return "it is not an http or https address";
  }
  // Each of these characters ends the host part or starts what follows it, so in front it means an
  // empty host.
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#' ||
      rest.front() == ':') {
    return "it names no host";
  }
  return std::nullopt;
}

settings mergeSettings(const commandLine& cl, std::string_view builtinBase,
                       std::string_view builtinPubKey, const std::optional<config>& file,
                       bool builtinRequireSigned) {
  settings s;
  s.root = cl.root;
  s.base = std::string(builtinBase);
  s.pubkey = std::string(builtinPubKey);
  s.requireSignedChannels = builtinRequireSigned;
  // Empty means not set: a source can replace an earlier value but cannot blank it.
  const auto apply = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  if (file) {
    s.warnings = file->Warnings;
    s.pubkeyUnusable = file->PubKeyUnusable;
    apply(s.base, file->Base);
    apply(s.channel, file->Channel);
    apply(s.pubkey, file->PubKey);
    // The file can turn the requirement on but never off when it is built in.
    s.requireSignedChannels = s.requireSignedChannels || file->RequireSignedChannels;
    // readConfig has checked it.
    if (!file->MaxRate.empty()) s.maxRate = base::parseSize(file->MaxRate).value_or(0);
  }
  // Zero counts as given, so "-max-rate 0" lifts a limit set in the file, while a negative value
  // leaves the file's rate.
  if (cl.maxRate >= 0) s.maxRate = cl.maxRate;
  apply(s.base, cl.base);
  apply(s.channel, cl.channel);
  // The file's mirrors are left out when the command line names its own base address. This has to
  // follow the two steps that settle s.base.
  if (file && !file->Mirrors.empty() && cl.base.empty()) {
    if (s.base.empty()) {
      s.warnings.push_back(
          fmt::format("Ignoring the mirrors in {}: there is no base address.", kConfigName));
    } else {
      checkMirrors(s, file->Mirrors);
    }
  }
  s.noUpdate = cl.noUpdate;
  s.noLaunch = cl.noLaunch;
  s.verify = cl.verify;
  s.noPause = cl.noPause;
  s.status = cl.status;
  s.json = cl.json;
  s.gameArgs = cl.gameArgs;
  return s;
}

}  // namespace launcher
