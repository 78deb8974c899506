#include "launcher/handoff.h"

#include "base/crypto.h"
#include "launcher/printer.h"
#include "patch/manifest.h"
#include "patch/update.h"
#include "platform/platform.h"

namespace launcher {
namespace {

std::string orNone(std::string_view text) { return text.empty() ? "(none)" : std::string(text); }

// The updated launcher, run in this one's place: it finishes the start with the same root and
// game arguments, never updating again.
platform::Command relaunchCommand(const settings& s) {
  platform::Command cmd;
  cmd.program = platform::Join({s.root, patch::kSelfPath});
  cmd.args.push_back(cmd.program);
  if (s.noLaunch) cmd.args.emplace_back("-no-launch");
  cmd.args.insert(cmd.args.end(), {"-no-update", "-root", s.root, "--"});
  cmd.args.insert(cmd.args.end(), s.gameArgs.begin(), s.gameArgs.end());
  return cmd;
}

}  // namespace

std::optional<int> handOff(const handOffInput& in) {
  const settings& s = in.s;
  std::string pubKey;
  if (s.pubkeyUnusable) return in.fail("the launcher's public key is not valid");
  if (!s.pubkey.empty()) {
    auto key = base::HexDecode(s.pubkey);
    if (!key || key->size() != base::kEd25519PublicKeySize) {
      return in.fail("the launcher's public key is not valid");
    }
    pubKey = std::move(*key);
  } else {
    in.log("No public key is configured; releases are not authenticated.");
  }

  printer progress = newPrinter(in.out);
  patch::Options opts;
  opts.Root = s.root;
  opts.BaseURL = s.base;
  opts.Mirrors = s.mirrors;
  opts.Channel = s.channel;
  opts.PubKey = std::move(pubKey);
  opts.Verify = s.verify;
  opts.RequireSignedChannels = s.requireSignedChannels;
  opts.MaxRate = s.maxRate;
  opts.Progress = [&progress](const patch::Progress& p) { progress.show(p); };
  opts.Log = [&log = in.log](std::string_view message) { log.line(message); };
  auto result = patch::Update(in.interrupt, std::move(opts));
  progress.end();

  if (!result) {
    in.log("Could not update: {}", result.error());
    auto installed = patch::Installed(s.root);
    if (!installed || !*installed) {
      return in.fail(
          "The game is not installed yet and could not be downloaded. Check your connection and "
          "try again.");
    }
    in.log("Starting the installed version instead.");
    return std::nullopt;
  }
  if (result->UpToDate) {
    in.log("Up to date ({}).", result->To);
    return std::nullopt;
  }
  in.log("Updated {} -> {}: {} files changed, {} downloaded, {} reused.", orNone(result->From),
         result->To, result->FilesChanged, human(result->Downloaded), human(result->Reused));
  if (!result->SelfUpdated) return std::nullopt;

  in.lock.release();
  auto code = platform::RunProcess(relaunchCommand(s));
  if (!code) return in.fail("could not start the updated launcher: {}", code.error());
  return *code;
}

}  // namespace launcher
