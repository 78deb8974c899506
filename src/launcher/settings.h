// The launcher's settings: built-in values, the configuration file beside the executable and
// the command line, merged in that order.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// The configuration file's name; it lies in the folder of the launcher's executable.
inline constexpr std::string_view kConfigName = "rodizudizi.json";
// A configuration file larger than this is not read (it counts as unreadable).
inline constexpr int64_t kConfigLimit = 1 << 20;

// What the command line says.
struct commandLine {
  std::string root;  // starts as the default: the executable's folder
  std::string base;
  std::string channel;
  bool noUpdate = false;
  bool noLaunch = false;
  bool verify = false;
  bool noPause = false;
  bool version = false;
  bool status = false;                // print what a check finds as one JSON object, change nothing
  bool json = false;                  // messages and progress as JSON lines
  int64_t maxRate = -1;               // -max-rate in bytes per second; -1 when not given
  std::vector<std::string> gameArgs;  // everything after the first "--"
};

// The configuration file "rodizudizi.json"; every member optional.
struct config {
  std::string Base;     // "base"
  std::string Channel;  // "channel"
  std::string PubKey;   // "pubkey"
  // "requireSignedChannels": refuse channel pointers without a signature from the start (see
  // patch::Options::RequireSignedChannels). Can switch the built-in value on, never off.
  bool RequireSignedChannels = false;
  // "maxRate": the download rate limit as a size per second ("5M", "500K"; base::parseSize),
  // "0" for none. A text that is no size makes the file unusable, like a member of a wrong type.
  std::string MaxRate;
  // "mirrors": further base addresses of the same store, tried in this order after the base
  // address. An entry that is no address is skipped with a warning (checkMirrors).
  std::vector<std::string> Mirrors;

  // Not members: what reading the file found. A "pubkey" the file names but that cannot be read
  // (a number, say): updating is refused rather than done without the key the publisher meant.
  bool PubKeyUnusable = false;
  // Why members were skipped: one sentence each, for the log.
  std::vector<std::string> Warnings;
};

template <typename V>
void JsonFields(V& v, config& c) {
  v("base", c.Base);
  v("channel", c.Channel);
  v("pubkey", c.PubKey);
  v("requireSignedChannels", c.RequireSignedChannels);
  v("maxRate", c.MaxRate);
  v("mirrors", c.Mirrors);
}

// The merged settings of one run.
struct settings {
  std::string root;
  std::string base;
  std::string channel;  // may be empty: the engine then picks its default channel
  std::string pubkey;   // 64 hexadecimal digits or empty; checked only when updating
  bool pubkeyUnusable = false;  // the file names a key that cannot be read: no update
  bool requireSignedChannels = false;
  int64_t maxRate = 0;  // bytes per second shared by every download; 0: no limit
  std::vector<std::string> mirrors;  // checked, without base and without repeats
  // Why entries of the file's "mirrors" were skipped: one sentence each, for the log.
  std::vector<std::string> warnings;
  bool noUpdate = false;
  bool noLaunch = false;
  bool verify = false;
  bool noPause = false;
  bool status = false;
  bool json = false;
  std::vector<std::string> gameArgs;
};

// The folder of the launcher's executable, "." when its path is unknown (empty).
std::string exeDir(std::string_view exePath);

// Splits args (without the program name) at the first "--" and parses the options before it,
// with defaultRoot as the default of -root. On an invalid option or a help request the parser's
// message and the usage listing have gone to err and the result is empty.
[[nodiscard]] std::optional<commandLine> parseCommandLine(std::span<const std::string> args,
                                                          std::string_view defaultRoot,
                                                          std::FILE* err);

// The configuration file in dir, or none when it is missing. Its text is UTF-8, with or without a
// byte-order mark, or UTF-16 with one (what Windows PowerShell 5.1 writes), converted. Each member
// is read by itself: one of the wrong type (or a "maxRate" that is no size) is skipped with a
// warning in Warnings and the others apply, since a typo must not silently drop a setting such
// as the public key. A file that is not a JSON object at all keeps only what can only make
// updating safer: a "pubkey" of 64 hexadecimal digits and a "requireSignedChannels" of true, found
// in its text, with a warning; a "pubkey" member that cannot be read sets PubKeyUnusable. A file
// of which nothing can be used (unreadable, too large, not JSON and naming no key) gives an
// error that names the file and the reason; the caller ignores it and logs why.
[[nodiscard]] base::Result<std::optional<config>> readConfig(std::string_view dir);

// Why text cannot be a base address of the store, or none: it must be an http or https address
// with a host, without blanks or control characters.
std::optional<std::string> badAddress(std::string_view text);

// Merges built-in values, the configuration file and the command line; an empty text never
// overrides (nor an unset rate limit), and "require signed channels" is on when the build or the
// file turns it on. The file's mirrors go with its store: a -base on the command line names
// another, so they are left out then. Mirror entries that are no address, or repeat the base or
// an earlier entry, are left out with a warning: the other bases still serve the player.
settings mergeSettings(const commandLine& cl, std::string_view builtinBase,
                       std::string_view builtinPubKey, const std::optional<config>& file,
                       bool builtinRequireSigned = false);

}  // namespace launcher
