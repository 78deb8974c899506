#include "launcher/settings.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/human.h"
#include "base/json.h"
#include "launcher/option_parser.h"
#include "patch/store.h"
#include "platform/platform.h"

namespace launcher {

std::string exeDir(std::string_view exePath) {
  if (exePath.empty()) return ".";
  return platform::Dir(exePath);
}

std::optional<commandLine> parseCommandLine(std::span<const std::string> args,
                                            std::string_view defaultRoot, std::FILE* err) {
  commandLine cl;
  cl.root = std::string(defaultRoot);
  const auto split = std::ranges::find(args, "--");
  if (split != args.end()) cl.gameArgs.assign(split + 1, args.end());

  optionSet set{"RoDizudizi", {}};
  addText(set, "root", &cl.root, "install folder (game/ and state/ live here)", cl.root);
  addText(set, "base", &cl.base, "download address of the release store");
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
  if (parseOptions(set, optionArgs, err) != parseOutcome::kOk) return std::nullopt;
  return cl;
}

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
  auto c = base::json::Decode<config>(*bytes);
  if (!c) return base::Fail("{}: {}", path, base::W(c.error()));
  if (!c->MaxRate.empty()) {
    if (auto n = base::parseSize(c->MaxRate); !n) {
      return base::Fail("{}: maxRate: {}", path, base::W(n.error()));
    }
  }
  return *c;
}

namespace {

// The address as requests use it: without trailing "/".
std::string_view trimmed(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

// Keeps the usable entries of the file's mirror list in s.mirrors, and says why of the others.
void checkMirrors(settings& s, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::optional<std::string> why = badAddress(entry);
    const auto same = [&](std::string_view other) { return trimmed(other) == trimmed(entry); };
    if (!why && same(s.base)) why = "it is the base address";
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

std::optional<std::string> badAddress(std::string_view text) {
  if (text.empty()) return "it is empty";
  for (const char c : text) {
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
  const auto apply = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  if (file) {
    apply(s.base, file->Base);
    apply(s.channel, file->Channel);
    apply(s.pubkey, file->PubKey);
    s.requireSignedChannels = s.requireSignedChannels || file->RequireSignedChannels;
    // readConfig has checked it.
    if (!file->MaxRate.empty()) s.maxRate = base::parseSize(file->MaxRate).value_or(0);
  }
  if (cl.maxRate >= 0) s.maxRate = cl.maxRate;
  apply(s.base, cl.base);
  apply(s.channel, cl.channel);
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
