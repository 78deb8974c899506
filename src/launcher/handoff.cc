/*
 * Runs the update and decides how the launcher goes on. handOff builds the engine's options from
 * the settings, runs patch::Update with a progress printer and reads the outcome. No value means
 * the caller starts the game; a code ends the run, either after a failure or because an updated
 * launcher has already done the rest.
 */
#include "launcher/handoff.h"

#include "base/crypto.h"
#include "http/http_client.h"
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
  if (s.json) cmd.args.emplace_back("-json");
  // "--" ends the launcher's options, so a game argument such as "-root" is passed on and not read
  // as one.
  cmd.args.insert(cmd.args.end(), {"-no-update", "-root", s.root, "--"});
  cmd.args.insert(cmd.args.end(), s.gameArgs.begin(), s.gameArgs.end());
  return cmd;
}

}  // namespace

base::Result<patch::Options> updateOptions(const settings& s, const logFunc& log) {
  std::string pubKey;
  // Tested before the empty key, so that an unusable key is an error and cannot slip into the
  // unauthenticated branch below.
  if (s.pubkeyUnusable) return base::Fail("the launcher's public key is not valid");
  if (!s.pubkey.empty()) {
    auto key = base::HexDecode(s.pubkey);
    // 64 hexadecimal digits decode to the 32 bytes of an Ed25519 key; any other length is refused.
    if (!key || key->size() != base::kEd25519PublicKeySize) {
      return base::Fail("the launcher's public key is not valid");
    }
    pubKey = std::move(*key);
  } else {
    log("No public key is configured; releases are not authenticated.");
  }
  patch::Options opts;
  opts.Root = s.root;
  opts.BaseURL = s.base;
  opts.Mirrors = s.mirrors;
  opts.Channel = s.channel;
  opts.PubKey = std::move(pubKey);
  opts.Verify = s.verify;
  opts.RequireSignedChannels = s.requireSignedChannels;
  opts.MaxRate = s.maxRate;
  // Holds log by reference, so log must outlive the returned options.
  opts.Log = [&log](std::string_view message) { log.line(message); };
  return opts;
}

std::optional<int> handOff(const handOffInput& in) {
  const settings& s = in.s;
  auto opts = updateOptions(s, in.log);
  // A bad key ends the run even when a game is installed, unlike a failed update.
  if (!opts) return in.fail("{}", opts.error());

  printer progress = newPrinter(in.out, s.json);
  opts->Progress = [&progress](const patch::Progress& p) { progress.show(p); };
  auto result = patch::Update(in.interrupt, std::move(*opts));
  // Called on success and failure alike, before anything below is logged.
  progress.end();

  if (!result) {
    // The manifest on disk decides whether a failed update is fatal: with a game installed the run
    // goes on.
    auto installed = patch::Installed(s.root);
    if (!installed || !*installed) {
      in.log("Could not update: {}", result.error());
      return in.fail(
          "The game is not installed yet and could not be downloaded. Check your connection and "
          "try again.");
    }
    if (base::Is(result.error(), http::kErrUnreachable)) {
      in.log("The store could not be reached ({}); starting the installed version.",
             result.error());
    } else {
      in.log("Could not update: {}", result.error());
      in.log("Starting the installed version instead.");
    }
    return std::nullopt;
  }
  if (in.result != nullptr) {
    // With From and To both "7", this is false when UpToDate is set and true when it is not.
    in.result->updated = !result->UpToDate || result->From != result->To;
    in.result->downloaded = result->Downloaded;
    in.result->reused = result->Reused;
  }
  if (result->UpToDate) {
    in.log("Up to date ({}).", result->To);
    return std::nullopt;
  }
  in.log("Updated {} -> {}: {} files changed, {} downloaded, {} reused.", orNone(result->From),
         result->To, result->FilesChanged, human(result->Downloaded), human(result->Reused));
  if (!result->SelfUpdated) return std::nullopt;

  // The updated launcher uses the same root and would be refused while this run still held the
  // lock.
  in.lock.release();
  auto code = platform::RunProcess(relaunchCommand(s));
  if (!code) return in.fail("could not start the updated launcher: {}", code.error());
  // The updated launcher has started the game, with its own events before this run's result.
  if (in.result != nullptr) in.result->started = *code == 0 && !s.noLaunch;
  // Returning the child's code, even 0, keeps the caller from starting the game a second time.
  return *code;
}

}  // namespace launcher
